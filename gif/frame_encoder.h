// The GIF encoder: one 8-bit indexed image and its palette to a complete
// single-image GIF89a in the frame layout of gif/frame_layout.h: packed
// screen byte 0xF7 (global colour table of 256 entries), background 0,
// aspect 0; the palette's 256 colours as the global colour table; a graphic
// control extension naming transparent index 0 with delay 0; an image
// descriptor without a local colour table; the image data of
// gif/lzw_encoder.h; the trailer.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "gif/frame_layout.h"

namespace gif {

// The palette's colours, each 0xAARRGGBB (the alpha byte is not written).
using PaletteColours = std::span<const std::uint32_t, gif_frame::colour_count>;
using Palette = std::array<std::uint32_t, gif_frame::colour_count>;

// Appends the GIF for `width` x `height` indices (rows `stride` bytes apart)
// to `out`. GIF dimensions are 16-bit: returns false, leaving `out` as it
// was, when width or height is outside 1..65535. Allocation failure throws
// std::bad_alloc.
bool write_frame(const std::uint8_t* indices, std::int32_t width, std::int32_t height, std::int32_t stride,
                 PaletteColours palette, std::vector<std::uint8_t>& out);

} // namespace gif
