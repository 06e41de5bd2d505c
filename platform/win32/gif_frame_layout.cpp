// Bringing a GIF encoder's single-frame stream to the frame layout; see
// gif/frame_layout.h for the byte offsets.
#include "platform/win32/gif_frame_layout.h"

#include <cstring>

namespace win32 {
namespace {

constexpr std::uint8_t extension_introducer = 0x21;
constexpr std::uint8_t graphic_control_label = 0xF9;
constexpr std::uint8_t image_separator = 0x2C;
constexpr std::uint8_t trailer = 0x3B;

constexpr std::uint8_t colour_table_flag = 0x80; // screen descriptor and image descriptor packed bytes
constexpr std::uint8_t colour_table_size_bits = 0x07;
constexpr std::uint8_t interlace_flag = 0x40;    // image descriptor packed byte
constexpr std::uint8_t screen_packed_256 = 0xF7; // global table, 8-bit colour resolution, 256 entries
constexpr std::uint8_t transparent_colour_flag = 0x01;

using gif_frame::colour_table_at;
using gif_frame::control_extension_at;
using gif_frame::image_descriptor_at;
using gif_frame::image_descriptor_size;
using gif_frame::screen_aspect_at;
using gif_frame::screen_background_at;
using gif_frame::screen_packed_at;
using gif_frame::screen_width_at;
// In any GIF, the screen descriptor ends where a global colour table starts.
constexpr std::size_t screen_end = colour_table_at;

std::size_t colour_table_bytes(std::uint8_t packed) {
    return std::size_t{3} << ((packed & colour_table_size_bits) + 1);
}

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

// Moves `at` past a chain of data sub-blocks and its terminator; false when
// the chain runs past the end.
bool skip_sub_blocks(const std::uint8_t* bytes, std::size_t size, std::size_t& at) {
    while (at < size) {
        const std::size_t length = bytes[at];
        ++at;
        if (length == 0)
            return true;
        if (length > size - at)
            return false;
        at += length;
    }
    return false;
}

} // namespace

bool has_frame_layout(const std::uint8_t* bytes, std::size_t size) {
    if (bytes == nullptr || size < image_descriptor_at)
        return false;
    const std::uint8_t* extension = bytes + control_extension_at;
    return std::memcmp(bytes, "GIF89a", 6) == 0 &&
           (bytes[screen_packed_at] & (colour_table_flag | colour_table_size_bits)) ==
               (colour_table_flag | colour_table_size_bits) &&
           extension[0] == extension_introducer && extension[1] == graphic_control_label && extension[2] == 4 &&
           extension[6] == 0 /* transparent index */ && extension[7] == 0 /* terminator */;
}

bool rebuild_frame_layout(const std::uint8_t* bytes, std::size_t size, const platform::Palette256& palette,
                          std::vector<std::uint8_t>& out) {
    out.clear();
    if (bytes == nullptr || size < screen_end ||
        (std::memcmp(bytes, "GIF89a", 6) != 0 && std::memcmp(bytes, "GIF87a", 6) != 0))
        return false;

    // The encoder's global colour table, if any, must be the palette's.
    std::size_t at = screen_end;
    const std::uint8_t screen_packed = bytes[screen_packed_at];
    const bool has_global_table = (screen_packed & colour_table_flag) != 0;
    if (has_global_table) {
        const std::size_t table = colour_table_bytes(screen_packed);
        if (table > size - at || !table_matches_palette(bytes + at, table, palette))
            return false;
        at += table;
    }

    // Exactly one image; extensions are dropped.
    const std::uint8_t* descriptor = nullptr;
    std::size_t data_begin = 0;
    std::size_t data_end = 0;
    for (;;) {
        if (at >= size)
            return false;
        const std::uint8_t introducer = bytes[at];
        if (introducer == trailer)
            break;
        if (introducer == extension_introducer) {
            if (size - at < 2)
                return false;
            at += 2;
            if (!skip_sub_blocks(bytes, size, at))
                return false;
        } else if (introducer == image_separator) {
            if (descriptor != nullptr || size - at < image_descriptor_size)
                return false;
            descriptor = bytes + at;
            at += image_descriptor_size;
            const std::uint8_t image_packed = descriptor[9];
            if ((image_packed & colour_table_flag) != 0) {
                const std::size_t table = colour_table_bytes(image_packed);
                if (table > size - at || !table_matches_palette(bytes + at, table, palette))
                    return false;
                at += table;
            } else if (!has_global_table) {
                return false;
            }
            data_begin = at; // LZW minimum code size, then the data sub-blocks
            if (at >= size)
                return false;
            ++at;
            if (!skip_sub_blocks(bytes, size, at))
                return false;
            data_end = at;
        } else {
            return false;
        }
    }
    if (descriptor == nullptr)
        return false;

    // Written by offset: 0..5 signature; 6..12 the encoder's screen size,
    // background and aspect with a global colour table of 256 entries;
    // 13..780 the palette; 781..788 the graphic control extension; 789..798
    // the encoder's image descriptor without a local colour table; then the
    // encoder's LZW data as they are, and the trailer.
    const std::size_t data_size = data_end - data_begin;
    out.assign(image_descriptor_at + image_descriptor_size + data_size + 1, 0);
    std::uint8_t* o = out.data();
    std::memcpy(o, "GIF89a", 6);
    std::memcpy(o + screen_width_at, bytes + screen_width_at, 4);
    o[screen_packed_at] = screen_packed_256;
    o[screen_background_at] = bytes[screen_background_at];
    o[screen_aspect_at] = bytes[screen_aspect_at];
    for (std::size_t i = 0; i < 256; ++i) {
        const std::uint32_t colour = palette.entries[i];
        o[colour_table_at + 3 * i] = static_cast<std::uint8_t>(colour >> 16);
        o[colour_table_at + 3 * i + 1] = static_cast<std::uint8_t>(colour >> 8);
        o[colour_table_at + 3 * i + 2] = static_cast<std::uint8_t>(colour);
    }
    const std::uint8_t control[8] = {extension_introducer, graphic_control_label,     4, transparent_colour_flag, 0,
                                     0 /* delay */,        0 /* transparent index */, 0 /* terminator */};
    std::memcpy(o + control_extension_at, control, sizeof control);
    std::memcpy(o + image_descriptor_at, descriptor, image_descriptor_size - 1);
    o[image_descriptor_at + image_descriptor_size - 1] = static_cast<std::uint8_t>(descriptor[9] & interlace_flag);
    std::memcpy(o + image_descriptor_at + image_descriptor_size, bytes + data_begin, data_size);
    out.back() = trailer;
    return true;
}

} // namespace win32
