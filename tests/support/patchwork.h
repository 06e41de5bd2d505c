// Random patchworks: index frames (8-bit, 0 transparent, 1..255 gray) made
// of the kinds of content an export meets, laid over one another at random:
// flat areas, gradients, value noise at random scales, grain, hard-edged
// boxes and transparent holes, over an opaque or a transparent ground. Each
// seed is an animation: its patches drift from frame to frame and its noise
// and grain change. Integer arithmetic and a generator of its own, so that
// a seed gives the same frames on every machine and with every compiler.
//
// Also the overlay-style title: a feathered bar, hard glyph boxes, a panel of
// value noise with grain (460x420 at 1920x1080), a soft disc with a 50 %
// shadow, 75 % transparent.
//
// Used by the LZW coder's property tests and the byte benchmark
// (bench/lzw_family.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace patchwork {

// SplitMix64: one 64-bit state, well mixed, the same everywhere.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    // Uniform in lo..hi (inclusive); the slight bias of the remainder does
    // not matter here.
    std::int32_t between(std::int32_t lo, std::int32_t hi) {
        return lo + static_cast<std::int32_t>(next() % static_cast<std::uint64_t>(hi - lo + 1));
    }
    bool chance(int percent) { return between(0, 99) < percent; }

private:
    std::uint64_t state_;
};

// A hash of a lattice point (or a pixel) and a seed, for noise that needs no
// table: 0..255.
inline std::uint32_t hash_byte(std::int64_t x, std::int64_t y, std::uint64_t seed) {
    std::uint64_t z = seed ^ (static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15u) ^
                      (static_cast<std::uint64_t>(y) * 0xC2B2AE3D27D4EB4Fu);
    z = (z ^ (z >> 29)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 32)) * 0x94D049BB133111EBu;
    return static_cast<std::uint32_t>((z ^ (z >> 29)) & 0xFF);
}

// Value noise: random values on a lattice `cell` pixels apart, bilinearly
// blended, 0..255.
inline std::int32_t value_noise(std::int64_t x, std::int64_t y, std::int32_t cell, std::uint64_t seed) {
    const std::int64_t gx = x >= 0 ? x / cell : (x - cell + 1) / cell;
    const std::int64_t gy = y >= 0 ? y / cell : (y - cell + 1) / cell;
    const std::int64_t fx = x - gx * cell, fy = y - gy * cell; // 0..cell-1
    const std::int64_t v00 = hash_byte(gx, gy, seed), v10 = hash_byte(gx + 1, gy, seed);
    const std::int64_t v01 = hash_byte(gx, gy + 1, seed), v11 = hash_byte(gx + 1, gy + 1, seed);
    const std::int64_t top = v00 * (cell - fx) + v10 * fx;
    const std::int64_t bottom = v01 * (cell - fx) + v11 * fx;
    return static_cast<std::int32_t>((top * (cell - fy) + bottom * fy) / (std::int64_t{cell} * cell));
}

inline std::uint8_t opaque(std::int64_t gray) {
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(gray, 1, 255));
}

struct Frame {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> indices; // rows packed, `width` bytes apart
};

enum class Kind { flat, gradient, value_noise, grain, boxes, hole };

// One rectangle of the patchwork and what fills it.
struct Patch {
    Kind kind;
    std::int32_t left, top, width, height;
    std::int32_t dx, dy;         // drift a frame, pixels
    std::int32_t value, value2;  // grays
    std::int32_t gx, gy;         // gradient direction (per mille), or box size
    std::int32_t cell;           // value noise scale, pixels
    std::int32_t grain;          // grain amplitude, levels
    std::uint64_t seed;
};

// An animation of random patches. `transparent`: the ground is transparent
// and holes may be cut; otherwise every pixel is opaque.
class Patchwork {
public:
    Patchwork(std::int32_t width, std::int32_t height, std::uint64_t seed, bool transparent)
        : width_(width), height_(height), transparent_(transparent) {
        Random random(seed * 0x2545F4914F6CDD1Du + 1);
        ground_ = transparent ? 0 : random.between(1, 255);
        ground2_ = random.between(1, 255);
        ground_gradient_ = !transparent && random.chance(50);
        const int count = random.between(3, 14);
        for (int i = 0; i < count; ++i) {
            Patch p{};
            const int kinds = transparent ? 6 : 5;
            p.kind = static_cast<Kind>(random.between(0, kinds - 1));
            p.width = std::max(1, width * random.between(5, 70) / 100);
            p.height = std::max(1, height * random.between(5, 70) / 100);
            p.left = random.between(-p.width / 4, width - p.width / 2);
            p.top = random.between(-p.height / 4, height - p.height / 2);
            p.dx = random.between(-12, 12);
            p.dy = random.between(-6, 6);
            p.value = random.between(1, 255);
            p.value2 = random.between(1, 255);
            p.gx = random.between(-1000, 1000);
            p.gy = random.between(-1000, 1000);
            // Scales from single pixels to a few hundred, spread evenly in
            // octaves.
            p.cell = 1 << random.between(1, 8);
            p.cell += random.between(0, p.cell - 1);
            p.grain = random.between(1, 48);
            if (p.kind == Kind::boxes)
                p.gx = random.between(2, 64);
            p.seed = random.next();
            patches_.push_back(p);
        }
    }

    Frame frame(std::int32_t f) const {
        Frame out{width_, height_, std::vector<std::uint8_t>(static_cast<std::size_t>(width_) * height_)};
        for (std::int32_t y = 0; y < height_; ++y) {
            std::uint8_t* row = out.indices.data() + static_cast<std::size_t>(y) * width_;
            for (std::int32_t x = 0; x < width_; ++x)
                row[x] = ground_gradient_ ? opaque(ground_ + (ground2_ - ground_) * std::int64_t{x} / width_)
                                          : static_cast<std::uint8_t>(ground_);
        }
        for (const Patch& p : patches_)
            paint(p, f, out);
        return out;
    }

private:
    void paint(const Patch& p, std::int32_t f, Frame& out) const {
        const std::int32_t left = p.left + p.dx * f, top = p.top + p.dy * f;
        const std::int32_t x0 = std::max(0, left), x1 = std::min(width_, left + p.width);
        const std::int32_t y0 = std::max(0, top), y1 = std::min(height_, top + p.height);
        const std::uint64_t frame_seed = p.seed + static_cast<std::uint64_t>(f) * 0x9E3779B97F4A7C15u;
        const std::int64_t span = std::int64_t{std::abs(p.gx)} * p.width + std::int64_t{std::abs(p.gy)} * p.height + 1;
        for (std::int32_t y = y0; y < y1; ++y) {
            std::uint8_t* row = out.indices.data() + static_cast<std::size_t>(y) * width_;
            for (std::int32_t x = x0; x < x1; ++x) {
                const std::int64_t u = x - left, v = y - top;
                // Along the gradient's direction, 0..span.
                const std::int64_t along = (p.gx >= 0 ? p.gx * u : -p.gx * (p.width - 1 - u)) +
                                           (p.gy >= 0 ? p.gy * v : -p.gy * (p.height - 1 - v));
                const std::int64_t ramp = p.value + (p.value2 - p.value) * along / span;
                switch (p.kind) {
                case Kind::flat:
                    row[x] = static_cast<std::uint8_t>(p.value);
                    break;
                case Kind::gradient:
                    row[x] = opaque(ramp);
                    break;
                case Kind::value_noise: // moves with the patch, its lattice drifting too
                    row[x] = opaque(1 + value_noise(u + f, v, p.cell, p.seed) * 254 / 255);
                    break;
                case Kind::grain: // new every frame, over the gradient
                    row[x] = opaque(ramp + static_cast<std::int32_t>(hash_byte(x, y, frame_seed) %
                                                                    (2 * p.grain + 1)) -
                                    p.grain);
                    break;
                case Kind::boxes: { // hard-edged squares of two grays, some left out
                    const std::uint32_t which = hash_byte(u / p.gx, v / p.gx, p.seed);
                    if (which < 160)
                        row[x] = static_cast<std::uint8_t>(which < 80 ? p.value : p.value2);
                    break;
                }
                case Kind::hole:
                    row[x] = 0;
                    break;
                }
            }
        }
    }

    std::int32_t width_, height_;
    bool transparent_;
    std::int32_t ground_, ground2_;
    bool ground_gradient_;
    std::vector<Patch> patches_;
};

// The overlay-style title, laid out on 1920x1080 and scaled to the frame;
// `frames` is the animation's length (the bar slides in over its first
// sixth, the disc crosses the frame, the panel's noise scrolls and its grain
// changes every frame).
inline Frame title_overlay(std::int32_t width, std::int32_t height, std::int32_t f, std::int32_t frames) {
    Frame out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height, 0)};
    // Positions in 1920x1080 units, in 1/1000 of a pixel of the frame.
    const std::int64_t sx = std::int64_t{width} * 1000 / 1920, sy = std::int64_t{height} * 1000 / 1080;
    auto X = [&](std::int64_t v) { return v * sx / 1000; };
    auto Y = [&](std::int64_t v) { return v * sy / 1000; };
    const std::int64_t slide = std::min<std::int64_t>(1000, std::int64_t{f} * 6000 / std::max(1, frames));
    const std::int64_t bar_left = X(120) - X(1700) * (1000 - slide) / 1000, bar_right = bar_left + X(1680);
    const std::int64_t bar_top = Y(760), bar_bottom = Y(860), feather = std::max<std::int64_t>(1, Y(24));
    const std::int64_t panel_left = X(1300), panel_right = panel_left + X(460);
    const std::int64_t panel_top = Y(250), panel_bottom = panel_top + Y(420);
    const std::int64_t disc_x = X(300) + X(600) * f / std::max(1, frames), disc_y = Y(480);
    const std::int64_t radius = Y(140), offset = Y(20), edge = std::max<std::int64_t>(1, Y(21));
    const std::int64_t cell = std::max<std::int64_t>(1, Y(12));
    const std::uint64_t grain_seed = 0x5EED0000u + static_cast<std::uint64_t>(f);
    for (std::int32_t y = 0; y < height; ++y) {
        std::uint8_t* row = out.indices.data() + static_cast<std::size_t>(y) * width;
        for (std::int32_t x = 0; x < width; ++x) {
            std::int64_t index = 0;
            // The bar: a gradient along it, feathered above and below (the
            // gray of a translucent pixel is its colour's, so the feather
            // shows as a blend towards the shadow gray it lies on).
            if (x > bar_left && x < bar_right && y > bar_top - feather && y < bar_bottom + feather) {
                const std::int64_t cover =
                    std::clamp<std::int64_t>(std::min(y - (bar_top - feather), bar_bottom + feather - y) * 1000 / feather,
                                             0, 1000);
                index = opaque(20 + (230 * (x - bar_left) / (bar_right - bar_left)) * cover / 1000);
            }
            // Hard glyph boxes: lettering as 5x7 cells of a blocky font.
            const std::int64_t glyph_cell = std::max<std::int64_t>(1, Y(10));
            const std::int64_t gx = x - X(160), gy = y - Y(100);
            if (gx >= 0 && gy >= 0 && gy < 7 * glyph_cell && gx < 6 * glyph_cell * 18) {
                const std::int64_t letter = gx / (6 * glyph_cell), column = gx / glyph_cell % 6, line = gy / glyph_cell;
                if (column < 5 && hash_byte(letter * 8 + column, line, 77) < 130)
                    index = 235;
            }
            // The disc over its shadow (black at 50 %, which is gray 1).
            const std::int64_t sdx = x - disc_x - offset, sdy = y - disc_y - offset;
            const std::int64_t ddx = x - disc_x, ddy = y - disc_y;
            const bool in_shadow = sdx * sdx + sdy * sdy < radius * radius;
            if (in_shadow)
                index = 1;
            const std::int64_t d2 = ddx * ddx + ddy * ddy;
            if (d2 < radius * radius) {
                // A soft rim: over the shadow, its colour blends with black.
                const std::int64_t inner = radius - edge;
                if (d2 < inner * inner || !in_shadow) {
                    index = 150;
                } else {
                    std::int64_t d = inner;
                    while ((d + 1) * (d + 1) <= d2)
                        ++d;
                    index = opaque(1 + 149 * (radius - d) / edge);
                }
            }
            // The panel: value noise that scrolls, with fresh grain.
            if (x >= panel_left && x < panel_right && y >= panel_top && y < panel_bottom) {
                const std::int32_t base = value_noise(x + 3 * f, y, static_cast<std::int32_t>(cell), 4242);
                const std::int32_t grain = static_cast<std::int32_t>(hash_byte(x, y, grain_seed) % 25) - 12;
                index = opaque(16 + base * 224 / 255 + grain);
            }
            row[x] = static_cast<std::uint8_t>(index);
        }
    }
    return out;
}

} // namespace patchwork
