// The portable imaging library's GIF encoder: one 8-bit indexed image to a
// complete single-image GIF89a.
//
// Stream layout (the same one the Windows encoder's output is brought to):
//   0..5     "GIF89a"
//   6..12    logical screen descriptor: width, height (16-bit little-endian),
//            packed 0xF7 (global colour table of 256 entries), background 0,
//            aspect 0
//   13..780  global colour table: the palette's 256 colours as R, G, B
//   781..788 graphic control extension: 0x21 0xF9 0x04, packed (784),
//            delay (785..786), transparent index 0, terminator 0x00
//   789..    image descriptor (no local colour table), LZW minimum code size 8,
//            data sub-blocks, block terminator 0x00
//   last     trailer 0x3B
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
