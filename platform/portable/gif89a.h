// The portable imaging library's GIF encoder: one 8-bit indexed image to a
// complete single-image GIF89a in the frame layout of
// platform/gif_frame_layout.h, the same one the Windows encoder's output is
// brought to: packed screen byte 0xF7 (global colour table of 256 entries),
// background 0, aspect 0; the palette's 256 colours as the global colour
// table; a graphic control extension naming transparent index 0 with delay 0;
// an image descriptor without a local colour table; LZW minimum code size 8.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace portable {

// Appends the GIF for `width` x `height` indices (rows `stride` bytes apart)
// to `out`. GIF dimensions are 16-bit: returns false, leaving `out` as it
// was, when width or height is outside 1..65535.
LUMAREEL_PLATFORM_API bool write_gif89a(const std::uint8_t* indices, std::int32_t width, std::int32_t height,
                                        std::int32_t stride, const platform::Palette256& palette,
                                        std::vector<std::uint8_t>& out);

// The LZW-coded image data alone: minimum code size byte 8, data sub-blocks
// of at most 255 bytes, block terminator. Appended to `out`.
//
// The whole image is one run of the coder, whose table starts over when it
// is full, or early, before codes widen to 12 bits, where its strings have
// been no longer than noise makes them. The bytes depend on the indices
// alone.
LUMAREEL_PLATFORM_API void write_gif_lzw(const std::uint8_t* indices, std::int32_t width, std::int32_t height,
                                         std::int32_t stride, std::vector<std::uint8_t>& out);

} // namespace portable
