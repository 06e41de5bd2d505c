// A deterministic title overlay for the peer benchmark: premultiplied
// half-precision RGBA frames, as the editor hands them to the plug-in, and
// the index frames the export must turn them into (widened and quantised on
// the plain path, so the vector paths under test do not grade themselves).
//
// Usage: generate_frames WIDTH HEIGHT FRAMES HALF_FRAMES.raw INDEX_FRAMES.idx
//
// Each frame: a transparent canvas (about 75 % of the pixels); a feathered
// gradient bar; hard-edged blocks; a soft disc with a 50 % shadow; and a
// panel of per-frame noise that dominates the GIF's bytes.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "export/gray_frame_encoder.h"
#include "export/pixel_kernels.h"

namespace {

// binary16 of a value in [0, 1], rounded to nearest.
std::uint16_t to_half(float value) {
    if (value <= 0.0f)
        return 0;
    if (value >= 1.0f)
        return 0x3C00;
    int exponent;
    const float mantissa = std::frexp(value, &exponent);
    const int biased = exponent - 1 + 15;
    if (biased < 1)
        return static_cast<std::uint16_t>(std::lround(value * 16777216.0f));
    const auto bits = static_cast<std::uint32_t>(std::lround((mantissa * 2.0f - 1.0f) * 1024.0f));
    return static_cast<std::uint16_t>((biased << 10) + bits);
}

struct Rgba {
    float r, g, b, a;
};

// Source-over of a straight colour with coverage `a` onto a premultiplied pixel.
void over(Rgba& p, float r, float g, float b, float a) {
    p.r = r * a + p.r * (1 - a);
    p.g = g * a + p.g * (1 - a);
    p.b = b * a + p.b * (1 - a);
    p.a = a + p.a * (1 - a);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s WIDTH HEIGHT FRAMES HALF_FRAMES.raw INDEX_FRAMES.idx\n", argv[0]);
        return 2;
    }
    const int width = std::atoi(argv[1]);
    const int height = std::atoi(argv[2]);
    const int frames = std::atoi(argv[3]);
    std::FILE* half_file = std::fopen(argv[4], "wb");
    std::FILE* index_file = std::fopen(argv[5], "wb");
    if (width < 64 || height < 64 || frames < 1 || half_file == nullptr || index_file == nullptr) {
        std::fprintf(stderr, "bad arguments or cannot open the outputs\n");
        return 1;
    }
    fill_half_scale_table();
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    std::vector<std::uint16_t> halves(4 * pixels);
    std::vector<float> floats(4 * pixels);
    std::vector<std::uint8_t> indices(pixels);
    std::vector<Rgba> canvas(pixels);
    std::mt19937 random(20261214);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const float sx = width / 1920.0f, sy = height / 1080.0f;
    for (int f = 0; f < frames; ++f) {
        const float t = static_cast<float>(f) / frames;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                Rgba p{0, 0, 0, 0};
                // Gradient bar across the lower third, feathered top and bottom.
                const float bar_top = 760 * sy, bar_bottom = 860 * sy, feather = 24 * sy;
                if (y > bar_top - feather && y < bar_bottom + feather && x > 120 * sx && x < 1800 * sx) {
                    float a = 1.0f;
                    if (y < bar_top)
                        a = (y - (bar_top - feather)) / feather;
                    else if (y > bar_bottom)
                        a = ((bar_bottom + feather) - y) / feather;
                    const float u = (x - 120 * sx) / (1680 * sx);
                    over(p, u, 0.3f + 0.4f * t, 1.0f - u, a * 0.9f);
                }
                // Hard-edged blocks along the top, moving with time.
                const int bx = static_cast<int>((x + f * 8 * sx) / (96 * sx));
                if (y > 80 * sy && y < 176 * sy && bx % 3 == 0)
                    over(p, 0.9f, 0.8f, 0.2f, 1.0f);
                // A soft disc with a 50 % shadow.
                const float cx = (300 + 200 * t) * sx, cy = 480 * sy, radius = 140 * sy;
                const float shadow = std::hypot(x - cx - 20 * sx, y - cy - 20 * sy) / radius;
                if (shadow < 1.0f)
                    over(p, 0, 0, 0, 0.5f);
                const float disc = std::hypot(x - cx, y - cy) / radius;
                if (disc < 1.0f)
                    over(p, 0.2f, 0.6f, 0.9f, disc < 0.85f ? 1.0f : (1.0f - disc) / 0.15f);
                // A 460x420 panel of per-frame noise.
                if (x >= 1300 * sx && x < 1760 * sx && y >= 250 * sy && y < 670 * sy)
                    over(p, unit(random), unit(random), unit(random), 1.0f);
                canvas[static_cast<std::size_t>(y) * width + x] = p;
            }
        }
        for (std::size_t i = 0; i < pixels; ++i) {
            const Rgba& p = canvas[i];
            halves[4 * i] = to_half(p.r);
            halves[4 * i + 1] = to_half(p.g);
            halves[4 * i + 2] = to_half(p.b);
            halves[4 * i + 3] = to_half(p.a);
        }
        widen_pixels(PixelPath::scalar, reinterpret_cast<const std::uint8_t*>(halves.data()), floats.data(), pixels,
                     true);
        quantise_pixels(PixelPath::scalar, floats.data(), indices.data(), pixels);
        if (std::fwrite(halves.data(), 2, halves.size(), half_file) != halves.size() ||
            std::fwrite(indices.data(), 1, indices.size(), index_file) != indices.size()) {
            std::fprintf(stderr, "write failed\n");
            return 1;
        }
    }
    if (std::fclose(half_file) != 0 || std::fclose(index_file) != 0) {
        std::fprintf(stderr, "close failed\n");
        return 1;
    }
    return 0;
}
