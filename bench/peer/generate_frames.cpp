// Deterministic inputs for the peer benchmark: premultiplied half-precision
// RGBA frames, as the editor hands them to the plug-in, and the index frames
// the export must turn them into (widened and quantised on the plain path,
// so the vector paths under test do not grade themselves).
//
// Usage: generate_frames CONTENT WIDTH HEIGHT FRAMES HALF_FRAMES.raw INDEX_FRAMES.idx
//
// CONTENT is one of:
//   panel     a transparent canvas (about 75 % of the pixels); a feathered
//             gradient bar; hard-edged blocks; a soft disc with a 50 %
//             shadow; and a panel of per-frame noise that dominates the
//             GIF's bytes
//   title     a title overlay, about 75 % transparent: a translucent
//             lower-third bar sliding in, a caption box, anti-aliased
//             lettering in three sizes, a logo ring and a thin line; no
//             noise
//   gradient  an opaque smooth gradient drifting across the frame
//   noise     opaque uniform noise, new in every frame
//   video     like camera footage: an opaque scene of soft light, textured
//             ground and moving blurred shapes, panning, with sensor noise
//   builtin   the host's built-in animation
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "export/float_pixel_kernels.h"
#include "export/gray_frame_encoder.h"
#include "export/pixel_kernels.h"
#include "host/frames/frame_source.h"

using namespace lumareel;
using namespace lumareel_host;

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

// Coverage of the segment a..b (in pixels) by the interval lo..hi, for
// anti-aliased edges: 0 to 1.
float span_coverage(float a, float b, float lo, float hi) {
    return std::clamp(std::min(b, hi) - std::max(a, lo), 0.0f, b - a) / (b - a);
}

// A 5x7 pixel font for the title's letters: each glyph is 7 rows of 5 bits,
// most significant bit on the left.
struct Glyph {
    char letter;
    unsigned char rows[7];
};
constexpr Glyph glyphs[] = {
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}}, {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}}, {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}}, {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}}, {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x1B, 0x11}}, {'Y', {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04}},
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
};

bool glyph_bit(char letter, int column, int row) {
    for (const Glyph& glyph : glyphs)
        if (glyph.letter == letter)
            return column >= 0 && column < 5 && row >= 0 && row < 7 && ((glyph.rows[row] >> (4 - column)) & 1) != 0;
    return false;
}

// Coverage of the pixel (x, y) by a line of `text` whose top left corner is
// at (left, top), each font pixel `cell` pixels wide, 4 x 4 samples a pixel.
float text_coverage(const std::string& text, float left, float top, float cell, int x, int y) {
    const float advance = 6 * cell;
    if (y + 1 < top || y > top + 7 * cell || x + 1 < left || x > left + advance * static_cast<float>(text.size()))
        return 0.0f;
    int covered = 0;
    for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
            const float px = x + (sx + 0.5f) / 4 - left, py = y + (sy + 0.5f) / 4 - top;
            const int letter = static_cast<int>(std::floor(px / advance));
            if (letter < 0 || letter >= static_cast<int>(text.size()))
                continue;
            const float in_letter = px - letter * advance;
            covered += glyph_bit(text[static_cast<std::size_t>(letter)], static_cast<int>(std::floor(in_letter / cell)),
                                 static_cast<int>(std::floor(py / cell)));
        }
    }
    return covered / 16.0f;
}

// Smooth value noise: a grid of random values every `cell` pixels, blended
// with a smoothstep between grid points.
class ValueNoise {
public:
    ValueNoise(int columns, int rows, std::mt19937& random) : columns_(columns), rows_(rows) {
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        values_.resize(static_cast<std::size_t>(columns) * rows);
        for (float& v : values_)
            v = unit(random);
    }
    float at(float gx, float gy) const {
        const int x0 = static_cast<int>(std::floor(gx)), y0 = static_cast<int>(std::floor(gy));
        const float fx = smooth(gx - x0), fy = smooth(gy - y0);
        const float top = value(x0, y0) + (value(x0 + 1, y0) - value(x0, y0)) * fx;
        const float bottom = value(x0, y0 + 1) + (value(x0 + 1, y0 + 1) - value(x0, y0 + 1)) * fx;
        return top + (bottom - top) * fy;
    }

private:
    static float smooth(float t) { return t * t * (3 - 2 * t); }
    float value(int x, int y) const {
        x = ((x % columns_) + columns_) % columns_;
        y = ((y % rows_) + rows_) % rows_;
        return values_[static_cast<std::size_t>(y) * columns_ + x];
    }
    int columns_, rows_;
    std::vector<float> values_;
};

struct Scene {
    int width, height, frames;
    float sx, sy; // pixels per pixel of 1920x1080
    std::mt19937 random{20261214};
    std::uniform_real_distribution<float> unit{0.0f, 1.0f};
    std::normal_distribution<float> sensor{0.0f, 1.0f};
    ValueNoise ground{64, 64, random};
    ValueNoise grain{256, 256, random};

    void panel(int f, std::vector<Rgba>& canvas) {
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
    }

    void title(int f, std::vector<Rgba>& canvas) {
        // The bar slides in from the left over the first 10 frames, its
        // lettering fades in from frame 12 to 22.
        const float slide = std::min(1.0f, f / 10.0f);
        const float ease = 1 - (1 - slide) * (1 - slide);
        const float letters = std::clamp((f - 12) / 10.0f, 0.0f, 1.0f);
        const float bar_left = (120 - 1700 * (1 - ease)) * sx, bar_right = bar_left + 1500 * sx;
        const float bar_top = 760 * sy, bar_bottom = 980 * sy;
        const float line_top = 985 * sy, line_bottom = 991 * sy;
        const float box_left = 80 * sx, box_right = 780 * sx, box_top = 60 * sy, box_bottom = 320 * sy;
        const float logo_x = 1740 * sx, logo_y = 130 * sy;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                Rgba p{0, 0, 0, 0};
                const float bar = span_coverage(static_cast<float>(x), x + 1.0f, bar_left, bar_right) *
                                  span_coverage(static_cast<float>(y), y + 1.0f, bar_top, bar_bottom);
                if (bar > 0) {
                    // Dark blue, lighter towards its right end, 80 % opaque.
                    const float u = std::clamp((x - bar_left) / (bar_right - bar_left), 0.0f, 1.0f);
                    over(p, 0.05f + 0.1f * u, 0.1f + 0.15f * u, 0.3f + 0.2f * u, 0.8f * bar);
                }
                const float line = span_coverage(static_cast<float>(x), x + 1.0f, bar_left, bar_right - 300 * sx) *
                                   span_coverage(static_cast<float>(y), y + 1.0f, line_top, line_bottom);
                if (line > 0)
                    over(p, 0.95f, 0.75f, 0.1f, line);
                if (letters > 0 && bar > 0) {
                    const float big =
                        text_coverage("LUMAREEL TITLES", bar_left + 40 * sx, bar_top + 40 * sy, 10 * sy, x, y);
                    if (big > 0) {
                        over(p, 0, 0, 0, 0.5f * big * letters); // shadow under the letters
                        over(p, 1, 1, 1, big * letters);
                    }
                    const float small = text_coverage("NEW IN 2026 SHOW THE RIGHT GRAYS", bar_left + 42 * sx,
                                                      bar_top + 140 * sy, 5 * sy, x, y);
                    if (small > 0)
                        over(p, 0.85f, 0.85f, 0.8f, small * letters);
                }
                // A caption box in the top left corner, its gray fading
                // downwards, with a line of lettering.
                const float box = span_coverage(static_cast<float>(x), x + 1.0f, box_left, box_right) *
                                  span_coverage(static_cast<float>(y), y + 1.0f, box_top, box_bottom);
                if (box > 0) {
                    const float v = (y - box_top) / (box_bottom - box_top);
                    over(p, 0.3f - 0.2f * v, 0.3f - 0.2f * v, 0.3f - 0.15f * v, 0.6f * box);
                    const float caption =
                        text_coverage("WATCH NOW", box_left + 50 * sx, box_top + 90 * sy, 10 * sy, x, y);
                    if (caption > 0)
                        over(p, 1, 0.9f, 0.3f, caption);
                }
                // A logo ring in the top right corner, anti-aliased.
                const float ring = std::abs(std::hypot(x + 0.5f - logo_x, y + 0.5f - logo_y) - 60 * sy) - 12 * sy;
                if (ring < 1.0f)
                    over(p, 0.9f, 0.3f, 0.2f, std::clamp(0.5f - ring, 0.0f, 1.0f) * 0.9f);
                canvas[static_cast<std::size_t>(y) * width + x] = p;
            }
        }
    }

    void gradient(int f, std::vector<Rgba>& canvas) {
        const float t = static_cast<float>(f) / frames;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const float u = static_cast<float>(x) / width, v = static_cast<float>(y) / height;
                const float r = 0.5f + 0.45f * std::sin(6.2831853f * (u * 0.7f + t));
                const float g = 0.2f + 0.7f * v;
                const float b = 0.5f + 0.4f * std::cos(6.2831853f * (u * 0.4f + v * 0.3f - t));
                canvas[static_cast<std::size_t>(y) * width + x] = Rgba{r, g, b, 1.0f};
            }
        }
    }

    void noise(int, std::vector<Rgba>& canvas) {
        for (Rgba& p : canvas) {
            const float v = unit(random);
            p = Rgba{v, v, v, 1.0f};
        }
    }

    void video(int f, std::vector<Rgba>& canvas) {
        const float pan = 3.0f * f * sx; // the camera pans right
        const float t = static_cast<float>(f) / frames;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const float wx = (x + pan) / sx, wy = y / sy; // in 1080p pixels
                float r, g, b;
                const float horizon = 560 + 40 * ground.at(wx / 600, 0.5f);
                if (wy < horizon) {
                    // Sky: a soft vertical gradient with faint clouds.
                    const float k = wy / horizon;
                    const float cloud = 0.12f * ground.at(wx / 300 + 20, wy / 120 + 20);
                    r = 0.45f + 0.3f * k + cloud;
                    g = 0.6f + 0.25f * k + cloud;
                    b = 0.9f + 0.05f * k + cloud;
                } else {
                    // Ground: textured at two scales, darker towards the bottom.
                    const float shade = 0.55f - 0.25f * (wy - horizon) / (1080 - horizon);
                    const float texture = 0.25f * ground.at(wx / 90, wy / 60) + 0.1f * grain.at(wx / 9, wy / 7);
                    r = shade * (0.6f + texture);
                    g = shade * (0.7f + texture);
                    b = shade * (0.4f + 0.5f * texture);
                }
                // Two blurred moving figures.
                const float fx = x - (400 + 900 * t) * sx, fy = y - 700 * sy;
                const float figure = std::exp(-(fx * fx / (120 * sx * 120 * sx) + fy * fy / (220 * sy * 220 * sy)));
                r = r + (0.8f - r) * figure;
                g = g + (0.3f - g) * figure;
                b = b + (0.2f - b) * figure;
                const float hx = x - (1500 - 500 * t) * sx, hy = y - 350 * sy;
                const float head = std::exp(-(hx * hx + hy * hy) / (80 * sy * 80 * sy));
                r = r + (0.95f - r) * head;
                g = g + (0.85f - g) * head;
                b = b + (0.7f - b) * head;
                // Sensor noise, about 1.5 levels of 255.
                const float n = 0.006f * sensor(random);
                canvas[static_cast<std::size_t>(y) * width + x] = Rgba{
                    std::clamp(r + n, 0.0f, 1.0f), std::clamp(g + n, 0.0f, 1.0f), std::clamp(b + n, 0.0f, 1.0f), 1.0f};
            }
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s CONTENT WIDTH HEIGHT FRAMES HALF_FRAMES.raw INDEX_FRAMES.idx\n", argv[0]);
        return 2;
    }
    const std::string content = argv[1];
    const int width = std::atoi(argv[2]);
    const int height = std::atoi(argv[3]);
    const int frames = std::atoi(argv[4]);
    using Paint = void (Scene::*)(int, std::vector<Rgba>&);
    Paint paint = nullptr;
    if (content == "panel")
        paint = &Scene::panel;
    else if (content == "title")
        paint = &Scene::title;
    else if (content == "gradient")
        paint = &Scene::gradient;
    else if (content == "noise")
        paint = &Scene::noise;
    else if (content == "video")
        paint = &Scene::video;
    else if (content != "builtin") {
        std::fprintf(stderr, "unknown content %s\n", argv[1]);
        return 2;
    }
    std::FILE* half_file = std::fopen(argv[5], "wb");
    std::FILE* index_file = std::fopen(argv[6], "wb");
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
    Scene scene{width, height, frames, width / 1920.0f, height / 1080.0f};
    const std::unique_ptr<FrameSource> builtin =
        paint == nullptr ? open_builtin_animation(FrameSize{width, height}, frames) : nullptr;
    for (int f = 0; f < frames; ++f) {
        if (paint != nullptr) {
            (scene.*paint)(f, canvas);
            for (std::size_t i = 0; i < pixels; ++i) {
                const Rgba& p = canvas[i];
                halves[4 * i] = to_half(p.r);
                halves[4 * i + 1] = to_half(p.g);
                halves[4 * i + 2] = to_half(p.b);
                halves[4 * i + 3] = to_half(p.a);
            }
        } else {
            builtin->read_frame(std::span(reinterpret_cast<std::uint8_t*>(halves.data()), 8 * pixels));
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
