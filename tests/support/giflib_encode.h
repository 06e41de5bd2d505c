// giflib's encoder, a coder nobody here wrote, as the measure of the LZW
// coder's bytes: its plain coding starts the table over whenever it is full.
#pragma once

#include <cstdint>
#include <vector>

// The image data giflib writes for `width` x `height` indices (rows `stride`
// bytes apart) at the minimum code size `min_code_size` (2..8; giflib takes
// it from a colour table of 2^min_code_size entries): the minimum code size
// byte, the data sub-blocks and the block terminator, as gif::write_lzw_data
// lays them out. Empty when giflib fails.
std::vector<std::uint8_t> giflib_image_data(const std::uint8_t* indices, std::int32_t width, std::int32_t height,
                                            std::int32_t stride, int min_code_size = 8);
