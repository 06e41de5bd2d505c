// A decoder of GIF's variable-length LZW (appendix F of the GIF89a
// standard), fast enough to read back a whole export: the optimiser reads
// the plug-in's GIF frame by frame through it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace gif_optimize {

// Decodes the codes of one image, `codes` being its data sub-blocks joined
// without their size bytes, with `min_code_size` (2..8) as the image data
// gave it, into `out`. Returns the number of indices decoded: out.size()
// when the image is complete. Fewer when the codes end early, name a code
// not yet defined or run past out.size(); the caller treats that as a
// broken image. Never reads or writes outside the two spans.
std::size_t decode_lzw(std::span<const std::uint8_t> codes, int min_code_size, std::span<std::uint8_t> out);
// The same, each index written as `index_as` has it: every string of the
// image is made of indices coded alone, so this renumbers the image for the
// cost of its single-index codes, not of its pixels.
std::size_t decode_lzw(std::span<const std::uint8_t> codes, int min_code_size, std::span<std::uint8_t> out,
                       const std::array<std::uint8_t, 256>& index_as);

// Marks in `used` every index the codes of one image (as decode_lzw takes
// them) draw, without decoding it: each string the table holds is made of
// indices coded alone before it, so the indices of an image are those of
// its single-index codes. A broken image may mark more than it draws,
// never fewer. Returns false for a minimum code size outside 2..8.
bool mark_lzw_indices(std::span<const std::uint8_t> codes, int min_code_size, std::array<bool, 256>& used);

} // namespace gif_optimize
