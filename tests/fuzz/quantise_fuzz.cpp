// Widening and quantisation, scalar against vector and both against a
// reference written from their definitions: any half-precision pixels (NaNs,
// infinities, subnormals, negative alpha), both settings of straighten, any
// row stride, frames at any byte alignment. Every path this processor runs
// must give the plain path's floats (a NaN for a NaN) and, pixel for pixel,
// the reference's palette index, in two passes and in one; the frame path
// must leave the padding of each row alone.
#include <algorithm>
#include <vector>

#include "export/float_pixel_kernels.h"
#include "export/gray_frame_encoder.h"
#include "export/pixel_kernels.h"
#include "tests/fuzz/fuzz_support.h"

using namespace lumareel;

using fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fill_half_scale_table();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in({data, size});
    const bool straighten = in.flag();
    const std::int32_t width = 1 + static_cast<std::int32_t>(in.below(67));
    const std::int32_t stride = width + static_cast<std::int32_t>(in.below(5));
    const auto bytes = in.rest();
    const std::size_t values = bytes.size() / 2;
    const std::int32_t height = static_cast<std::int32_t>(std::max<std::size_t>(1, values / 4 / width));
    const std::size_t pixels = static_cast<std::size_t>(width) * height;

    std::vector<std::uint16_t> source(pixels * 4);
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] =
            values == 0
                ? 0x3C00
                : static_cast<std::uint16_t>(bytes[(2 * i) % (2 * values)] | (bytes[(2 * i + 1) % (2 * values)] << 8));

    for (std::size_t i = 0; i < source.size(); ++i) {
        const float got = widen_half(source[i]), want = reference_widen(source[i]);
        check(std::memcmp(&got, &want, sizeof got) == 0 || (std::isnan(got) && std::isnan(want)),
              "widen_half differs from the reference for " + std::to_string(source[i]));
    }

    // Each path, from a copy of the frame at an odd byte offset.
    const std::size_t offset = in.below(8);
    std::vector<std::uint8_t> unaligned(offset + source.size() * 2);
    std::memcpy(unaligned.data() + offset, source.data(), source.size() * 2);
    std::vector<float> plain(pixels * 4);
    widen_pixels(PixelPath::scalar, unaligned.data() + offset, plain.data(), pixels, straighten);
    for (const PixelPath path : {PixelPath::scalar, PixelPath::sse2, PixelPath::avx2}) {
        if (!pixel_path_available(path))
            continue;
        const std::string name = "path " + std::to_string(static_cast<int>(path));
        std::vector<float> widened(pixels * 4);
        widen_pixels(path, unaligned.data() + offset, widened.data(), pixels, straighten);
        for (std::size_t i = 0; i < widened.size(); ++i)
            check(std::memcmp(&widened[i], &plain[i], sizeof(float)) == 0 ||
                      (std::isnan(widened[i]) && std::isnan(plain[i])),
                  name + " widens value " + std::to_string(i) + " differently from the plain path");
        std::vector<std::uint8_t> got(pixels + 1, 0xEE);
        quantise_pixels(path, widened.data(), got.data(), pixels);
        check(got[pixels] == 0xEE, name + " quantised past the last pixel");
        for (std::size_t p = 0; p < pixels; ++p)
            check(got[p] == fuzz::reference_index(&source[4 * p], straighten),
                  name + " quantises pixel " + std::to_string(p) + " differently from the reference");
        std::vector<std::uint8_t> one_pass(pixels + 1, 0xEE);
        widen_quantise_pixels(path, unaligned.data() + offset, one_pass.data(), pixels, straighten);
        check(one_pass[pixels] == 0xEE, name + " converted past the last pixel in one pass");
        for (std::size_t p = 0; p < pixels; ++p)
            check(one_pass[p] == got[p],
                  name + " converts pixel " + std::to_string(p) + " in one pass differently from two");
    }

    std::vector<float> frame(pixels * 4);
    widen_frame(source.data(), frame.data(), static_cast<std::int32_t>(pixels), straighten ? 1 : 0);
    std::vector<std::uint8_t> indices(static_cast<std::size_t>(stride) * height, 0xEE);
    quantise_frame(frame.data(), width, height, indices.data(), stride);
    for (std::int32_t y = 0; y < height; ++y)
        for (std::int32_t x = 0; x < stride; ++x) {
            const std::size_t p = static_cast<std::size_t>(y) * width + x;
            const std::uint8_t got = indices[static_cast<std::size_t>(y) * stride + x];
            if (x >= width) {
                check(got == 0xEE, "quantisation wrote into a row's padding");
                continue;
            }
            const std::uint8_t want = fuzz::reference_index(&source[4 * p], straighten);
            check(got == want, "pixel " + std::to_string(p) + " quantised to " + std::to_string(got) + ", expected " +
                                   std::to_string(want));
        }
    return 0;
}
