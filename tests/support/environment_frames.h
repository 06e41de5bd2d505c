// The frames and pixel paths the export is tried on under each
// floating-point environment a host may run with, alike in the native test
// (float_environment_test.cpp) and the Windows one
// (windows/float_environment_test.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <vector>

#include "export/pixel_kernels.h"
#include "tests/support/half_float.h"

namespace lumareel_test {

// Frames of the kinds a host sends.
struct FrameKind {
    const char* name;
    std::vector<HalfPixel> (*make)(int width, int height);
};

// A transparent canvas with an opaque gray panel.
inline std::vector<HalfPixel> transparent_frame(int width, int height) {
    std::vector<HalfPixel> frame;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            frame.push_back(x > 9 && x < 30 && y > 5 && y < 15 ? half_pixel(0.5f, 0.5f, 0.5f, 1.0f)
                                                               : half_pixel(0, 0, 0, 0));
    return frame;
}

// An 8-pixel anti-aliased edge of premultiplied colour: transparent, then
// alpha rising in eighths, then opaque.
inline std::vector<HalfPixel> antialiased_edge_frame(int width, int height) {
    std::vector<HalfPixel> frame;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int step = std::clamp(x - 20 + y % 3, 0, 8);
            const float alpha = static_cast<float>(step) / 8.0f;
            frame.push_back(half_pixel(0.75f * alpha, 0.5f * alpha, 0.25f * alpha, alpha));
        }
    }
    return frame;
}

// Every value in [0, 1], alpha 0 now and then.
inline std::vector<HalfPixel> random_frame(int width, int height) {
    std::mt19937 random(7);
    const auto value = [&random] { return static_cast<float>(random() % 1025) / 1024.0f; };
    std::vector<HalfPixel> frame;
    for (int i = 0; i < width * height; ++i) {
        const float alpha = random() % 5 == 0 ? 0.0f : value();
        frame.push_back(half_pixel(value(), value(), value(), alpha));
    }
    return frame;
}

// NaN, infinities, subnormals and negative values in every channel.
inline std::vector<HalfPixel> special_values_frame(int width, int height) {
    const std::uint16_t specials[] = {0x0000, 0x8000, 0x0001, 0x8001, 0x03FF, 0x0400, 0x3C00, 0x3800, 0xBC00,
                                      0x7BFF, 0x7C00, 0xFC00, 0x7C01, 0x7E00, 0xFE00, 0xFFFF, 0x1000};
    std::mt19937 random(11);
    std::vector<HalfPixel> frame;
    for (int i = 0; i < width * height; ++i) {
        std::uint16_t v[4];
        for (std::uint16_t& h : v)
            h = random() % 2 == 0 ? specials[random() % std::size(specials)]
                                  : static_cast<std::uint16_t>(0x2C00 + random() % 0x1000);
        frame.push_back({v[0], v[1], v[2], v[3]});
    }
    return frame;
}

inline const FrameKind frame_kinds[] = {
    {"transparent", transparent_frame},
    {"antialiased_edge", antialiased_edge_frame},
    {"random", random_frame},
    {"special_values", special_values_frame},
};

struct PathName {
    const char* name;
    lumareel::PixelPath path;
};

inline const PathName pixel_paths[] = {{"scalar", lumareel::PixelPath::scalar},
                                    {"sse2", lumareel::PixelPath::sse2},
                                    {"avx2", lumareel::PixelPath::avx2}};

} // namespace lumareel_test
