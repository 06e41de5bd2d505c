// The GIF encoder's LZW coding, round trip: any indices, at any size
// and row stride, written as a GIF and decoded by giflib must come back the
// same, in no more bytes than giflib's plain coding of them (its table
// started over whenever it is full). Inputs that repeat a few values make the
// long strings and full code tables (the dictionary reset at 4096 codes) that
// plain noise rarely reaches; a pattern that starts with 0xFF and eight bytes
// more picks a random patchwork by those bytes instead (flat areas,
// gradients, value noise, grain, boxes and holes, tests/support/patchwork.h).
// The same indices are coded at every smaller minimum code size that holds
// them too, with the same checks against giflib at that size.
#include <algorithm>
#include <iterator>
#include <vector>

#include "gif/frame_encoder.h"
#include "gif/lzw_encoder.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/gif_decode.h"
#include "tests/support/giflib_encode.h"
#include "tests/support/patchwork.h"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in({data, size});
    std::int32_t width = 1 + in.u16() % 512;
    std::int32_t height = 1 + in.u16() % 512;
    while (std::int64_t{width} * height > 200000)
        height = 1 + height / 2;
    const std::int32_t stride = width + static_cast<std::int32_t>(in.below(9));
    const std::uint32_t alphabet = 1 + in.u8(); // 1..256 distinct values
    const std::uint32_t run = 1 + in.below(64);
    const auto pattern = in.rest();

    std::vector<std::uint8_t> expected;
    if (pattern.size() >= 9 && pattern[0] == 0xFF) {
        std::uint64_t seed = 0;
        for (std::size_t i = 1; i < 9; ++i)
            seed = seed << 8 | pattern[i];
        const patchwork::Patchwork animation(width, height, seed, (seed & 1) != 0);
        expected = animation.frame(static_cast<std::int32_t>(seed >> 8 & 7)).indices;
    } else {
        expected.reserve(static_cast<std::size_t>(width) * height);
        for (std::size_t k = 0; k < static_cast<std::size_t>(width) * height; ++k)
            expected.push_back(pattern.empty() ? 0 : pattern[(k / run) % pattern.size()] % alphabet);
    }
    std::vector<std::uint8_t> indices(static_cast<std::size_t>(stride) * height, 0xEE);
    for (std::int32_t y = 0; y < height; ++y)
        std::copy_n(expected.begin() + static_cast<std::ptrdiff_t>(y) * width, width,
                    indices.begin() + static_cast<std::ptrdiff_t>(y) * stride);

    gif::Palette palette{};
    for (std::uint32_t i = 0; i < 256; ++i)
        palette[i] = 0xFF000000u | (i * 0x010101u);
    std::vector<std::uint8_t> gif = {0xAB}; // appended to, never replaced
    check(gif::write_frame(indices.data(), width, height, stride, palette, gif),
          "the encoder refused a valid size");
    check(gif[0] == 0xAB, "the encoder overwrote what was before it");
    gif.erase(gif.begin());
    std::string error;
    const auto decoded = decode_gif(gif, &error);
    check(decoded.has_value(), "giflib rejects the encoder's GIF: " + error);
    check(decoded->frames.size() == 1 && decoded->width == width && decoded->height == height, "wrong image size");
    check(decoded->frames[0].indices == expected, "LZW round trip changed the indices");

    // The image data alone is the same coding.
    std::vector<std::uint8_t> lzw;
    gif::write_lzw_data(indices.data(), width, height, stride, lzw);
    check(lzw.size() > 2 && lzw.front() == 8 && lzw.back() == 0, "image data without code size 8 or terminator");
    check(std::search(gif.begin(), gif.end(), lzw.begin(), lzw.end()) != gif.end(),
          "the image data differs from the GIF's");
    // Sub-blocks: lengths chain exactly to the terminator.
    std::size_t p = 1;
    while (p < lzw.size() && lzw[p] != 0)
        p += 1 + lzw[p];
    check(p == lzw.size() - 1, "data sub-blocks do not chain to the terminator");
    const std::vector<std::uint8_t> plain = giflib_image_data(indices.data(), width, height, stride);
    check(!plain.empty(), "giflib failed to code the indices");
    check(lzw.size() <= plain.size(), "the image data is larger than giflib's plain coding of it");

    // At every smaller minimum code size that holds the indices: read back
    // the same by giflib (from a GIF whose global table has that many
    // bits), no larger than giflib's plain coding at that size.
    const std::uint32_t colours = 1u + *std::max_element(expected.begin(), expected.end());
    for (int size = gif::lzw_code_size_for(colours); size < gif::max_lzw_code_size; ++size) {
        std::vector<std::uint8_t> small;
        gif::write_lzw_data(indices.data(), width, height, stride, small, size);
        check(small.size() > 2 && small.front() == size && small.back() == 0,
              "image data without its code size or terminator");
        std::vector<std::uint8_t> small_gif(gif.begin(), gif.begin() + 13);
        small_gif[10] = static_cast<std::uint8_t>(0x80 | (size - 1));
        for (int i = 0; i < 1 << size; ++i)
            small_gif.insert(small_gif.end(), 3, static_cast<std::uint8_t>(i));
        const std::uint8_t descriptor[] = {0x2C, 0, 0, 0, 0, gif[6], gif[7], gif[8], gif[9], 0};
        small_gif.insert(small_gif.end(), std::begin(descriptor), std::end(descriptor));
        small_gif.insert(small_gif.end(), small.begin(), small.end());
        small_gif.push_back(0x3B);
        const auto small_decoded = decode_gif(small_gif, &error);
        check(small_decoded.has_value(), "giflib rejects the data at a smaller code size: " + error);
        check(small_decoded->frames.size() == 1 && small_decoded->frames[0].indices == expected,
              "LZW round trip at a smaller code size changed the indices");
        const std::vector<std::uint8_t> small_plain = giflib_image_data(indices.data(), width, height, stride, size);
        check(!small_plain.empty(), "giflib failed to code the indices at a smaller code size");
        check(small.size() <= small_plain.size(),
              "the image data is larger than giflib's plain coding of it at the same code size");
    }

    // GIF dimensions are 16-bit; outside 1..65535 nothing is written.
    std::vector<std::uint8_t> untouched = {1, 2, 3};
    const std::int32_t bad = in.flag() ? 0 : 65536;
    check(!gif::write_frame(indices.data(), bad, 1, stride, palette, untouched) && untouched.size() == 3,
          "a GIF of an impossible size was written");
    return 0;
}
