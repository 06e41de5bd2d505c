// The LZW coder of the GIF encoder: one image's indices in, its image data
// out (the "table based image data" of GIF89a: the LZW minimum code size,
// the codes in data sub-blocks, the block terminator). The rest of a GIF
// stream around it is gif/frame_encoder.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gif {

// The LZW minimum code size: GIF allows 2 to 8 bits, whatever the image's
// indices (an image of two colours is coded at 2 bits too).
inline constexpr int min_lzw_code_size = 2;
inline constexpr int max_lzw_code_size = 8;

// Appends the image data of `width` x `height` 8-bit indices (rows `stride`
// bytes apart; the bytes between a row's end and the next row's start are
// not read) to `out`: minimum code size byte `min_code_size`, data
// sub-blocks of at most 255 bytes, block terminator. Every index must be
// below 2^min_code_size (one that is not is read back as another); a size
// outside 2..8 throws std::invalid_argument. An image of no indices (width
// or height 0 or less) is coded as the clear and end codes alone.
//
// The image is coded in the spans of giflib's plain coding at the same
// minimum code size, whose table starts over whenever it is full; each span
// plainly, or, where that takes fewer bits, keeping the full table before
// it or starting over early, before codes widen to 12 bits. So the data is
// never larger than plain coding's, and the bytes depend on the indices and
// the size alone. At 8 bits, the default, the bytes are those this coder
// made before it took other sizes.
//
// Each thread that codes keeps a little over 8 MB of tables for all its
// images, of which an image touches what its strings need (a 16x16 image a
// few pages), and two blocks for the codes, of max_lzw_data_size of the
// largest image. Allocation failure throws std::bad_alloc.
void write_lzw_data(const std::uint8_t* indices, std::int32_t width, std::int32_t height, std::int32_t stride,
                    std::vector<std::uint8_t>& out, int min_code_size = max_lzw_code_size);

// The smallest minimum code size whose single-index codes hold `colours`
// indices (0 to colours - 1): at least 2, at most 8.
int lzw_code_size_for(std::uint32_t colours);

// The most bytes write_lzw_data appends for an image of `count` indices, at
// any minimum code size.
std::size_t max_lzw_data_size(std::size_t count);

} // namespace gif
