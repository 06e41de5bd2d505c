// A decoder of GIF's variable-length LZW (appendix F of the GIF89a
// standard), fast enough to read back a whole export: the optimiser reads
// the plug-in's GIF frame by frame through it.
#pragma once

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

} // namespace gif_optimize
