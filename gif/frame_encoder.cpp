// The GIF encoder: the blocks of a single-image GIF89a around the LZW coder's
// image data, written in the order of gif/frame_layout.h.
#include "gif/frame_encoder.h"

#include <cstddef>

#include "gif/format.h"
#include "gif/lzw_encoder.h"

namespace gif {

namespace {

void put_u16(std::vector<std::uint8_t>& out, std::int32_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

} // namespace

bool write_frame(const std::uint8_t* indices, std::int32_t width, std::int32_t height, std::int32_t stride,
                 PaletteColours palette, std::vector<std::uint8_t>& out) {
    if (width < 1 || width > max_dimension || height < 1 || height > max_dimension)
        return false;

    // Growing `out` step by step would copy it over and over: room for the
    // blocks before the image data, the data and the trailer.
    out.reserve(out.size() + gif_frame::image_data_at + max_lzw_data_size(static_cast<std::size_t>(width) * height) +
                1);

    out.insert(out.end(), gif89a_signature.begin(), gif89a_signature.end());

    put_u16(out, width);
    put_u16(out, height);
    out.push_back(gif_frame::screen_packed);
    out.push_back(0x00); // background colour index
    out.push_back(0x00); // no aspect ratio given

    for (const std::uint32_t argb : palette) {
        out.push_back(static_cast<std::uint8_t>(argb >> 16));
        out.push_back(static_cast<std::uint8_t>(argb >> 8));
        out.push_back(static_cast<std::uint8_t>(argb));
    }

    out.push_back(extension_introducer);
    out.push_back(graphic_control_label);
    out.push_back(graphic_control_block_size);
    out.push_back(gif_frame::control_packed);
    put_u16(out, 0); // delay, in hundredths of a second
    out.push_back(gif_frame::transparent_index);
    out.push_back(block_terminator);

    out.push_back(image_separator);
    put_u16(out, 0); // left
    put_u16(out, 0); // top
    put_u16(out, width);
    put_u16(out, height);
    out.push_back(0x00); // no local colour table, not interlaced

    write_lzw_data(indices, width, height, stride, out);

    out.push_back(trailer);
    return true;
}

} // namespace gif
