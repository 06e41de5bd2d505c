// Bringing a GIF encoder's single-frame stream to the frame layout; see
// gif/frame_layout.h for the byte offsets.
#include "platform/win32/gif_frame_layout.h"

#include <cstring>
#include <optional>

#include "gif/block_walker.h"
#include "gif/format.h"

namespace win32 {
namespace {

using gif_frame::colour_table_at;
using gif_frame::control_extension_at;
using gif_frame::image_descriptor_at;
using gif_frame::image_descriptor_size;
using gif_frame::screen_aspect_at;
using gif_frame::screen_background_at;
using gif_frame::screen_packed_at;
using gif_frame::screen_width_at;

// True when the `table_bytes` bytes at `table` are the palette's first colours.
bool table_matches_palette(const std::uint8_t* table, std::size_t table_bytes, const platform::Palette256& palette) {
    for (std::size_t i = 0; i < table_bytes / 3; ++i) {
        const std::uint32_t colour = palette.entries[i];
        if (table[3 * i] != ((colour >> 16) & 0xFF) || table[3 * i + 1] != ((colour >> 8) & 0xFF) ||
            table[3 * i + 2] != (colour & 0xFF))
            return false;
    }
    return true;
}

} // namespace

bool has_frame_layout(const std::uint8_t* bytes, std::size_t size) {
    if (bytes == nullptr || size < image_descriptor_at)
        return false;
    const std::uint8_t* extension = bytes + control_extension_at;
    return gif::starts_with(bytes, size, gif::gif89a_signature) &&
           (bytes[screen_packed_at] & gif_frame::screen_table_256) == gif_frame::screen_table_256 &&
           extension[0] == gif::extension_introducer && extension[1] == gif::graphic_control_label &&
           extension[2] == gif::graphic_control_block_size &&
           extension[6] == gif_frame::transparent_index && extension[7] == gif::block_terminator;
}

bool rebuild_frame_layout(const std::uint8_t* bytes, std::size_t size, const platform::Palette256& palette,
                          std::vector<std::uint8_t>& out) {
    out.clear();
    gif::MemoryBytes source(bytes, size);
    gif::BlockWalker walker(source);

    // The encoder's global colour table, if any, must be the palette's.
    const std::optional<gif::Header> header = walker.read_header();
    if (!header || !table_matches_palette(bytes + header->colour_table_at, header->colour_table_size, palette))
        return false;
    const bool has_global_table = header->colour_table_size != 0;

    // Exactly one image; extensions are dropped.
    std::optional<gif::Block> image;
    for (;;) {
        const std::optional<gif::Block> block = walker.next_block();
        if (!block)
            return false;
        if (block->kind == gif::Block::Kind::end)
            break;
        if (block->kind != gif::Block::Kind::image)
            continue;
        if (image || (block->colour_table_size == 0 && !has_global_table) ||
            !table_matches_palette(bytes + block->colour_table_at, block->colour_table_size, palette))
            return false;
        image = block;
    }
    if (!image)
        return false;

    // Written by offset: 0..5 signature; 6..12 the encoder's screen size,
    // background and aspect with a global colour table of 256 entries;
    // 13..780 the palette; 781..788 the graphic control extension; 789..798
    // the encoder's image descriptor without a local colour table; then the
    // encoder's LZW data as they are, and the trailer.
    const std::uint8_t* const data = bytes + image->data_at;
    const std::size_t data_size = image->end - image->data_at;
    out.assign(image_descriptor_at + image_descriptor_size + data_size + 1, 0);
    std::uint8_t* o = out.data();
    std::memcpy(o, gif::gif89a_signature.data(), gif::signature_size);
    std::memcpy(o + screen_width_at, bytes + screen_width_at, 4);
    o[screen_packed_at] = gif_frame::screen_packed;
    o[screen_background_at] = bytes[screen_background_at];
    o[screen_aspect_at] = bytes[screen_aspect_at];
    for (std::size_t i = 0; i < gif_frame::colour_count; ++i) {
        const std::uint32_t colour = palette.entries[i];
        o[colour_table_at + 3 * i] = static_cast<std::uint8_t>(colour >> 16);
        o[colour_table_at + 3 * i + 1] = static_cast<std::uint8_t>(colour >> 8);
        o[colour_table_at + 3 * i + 2] = static_cast<std::uint8_t>(colour);
    }
    const std::uint8_t control[gif_frame::control_extension_size] = {
        gif::extension_introducer,    gif::graphic_control_label, gif::graphic_control_block_size,
        gif_frame::control_packed,    0,                          0 /* delay */,
        gif_frame::transparent_index, gif::block_terminator};
    std::memcpy(o + control_extension_at, control, sizeof control);
    std::memcpy(o + image_descriptor_at, image->descriptor.data(), image_descriptor_size - 1);
    o[image_descriptor_at + gif::image_descriptor_packed_at] =
        static_cast<std::uint8_t>(image->descriptor[gif::image_descriptor_packed_at] & gif::interlace_flag);
    std::memcpy(o + image_descriptor_at + image_descriptor_size, data, data_size);
    out.back() = gif::trailer;
    return true;
}

} // namespace win32
