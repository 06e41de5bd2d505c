// Widening and quantisation against a reference written from their
// definitions: any half-precision pixels (NaNs, infinities, subnormals,
// negative alpha), both settings of straighten, any row stride. The frame
// path must give, pixel for pixel, the reference's palette index, and leave
// the padding of each row alone.
#include <algorithm>
#include <vector>

#include "export/gray_frame_encoder.h"
#include "tests/fuzz/fuzz_support.h"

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
        const float got = widen_half(source[i]), want = fuzz::reference_widen(source[i]);
        check(std::memcmp(&got, &want, sizeof got) == 0 || (std::isnan(got) && std::isnan(want)),
              "widen_half differs from the reference for " + std::to_string(source[i]));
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
