// Speed of the GIF encoder's LZW coding on a frame's indices.
//
// Typical content is a gray gradient (indices 1..255) inside a transparent
// margin of index 0, as an exported title or shape over nothing gives; random
// indices are the worst case, one code for little more than each index and a
// table reset about every 4000 indices. The overlay is a title as the peer
// benchmark's frames have it: three quarters transparent, a feathered
// gradient bar, hard-edged blocks, a soft disc with its shadow, and a panel
// of noise that makes most of the coded bytes.
//
// Small images (the converter's --optimize codes many rectangles of a few
// hundred indices) are timed twice: one after another on one thread, and
// each on a new thread, which pays for setting up the coder's tables.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "gif/frame_encoder.h"
#include "gif/lzw_encoder.h"

namespace {

enum Content : std::int64_t { gradient = 0, noise = 1, overlay = 2 };

struct Frame {
    std::int32_t width;
    std::int32_t height;
    std::int32_t stride;
    std::vector<std::uint8_t> indices;
};

// The overlay's shapes, laid out on 1920x1080 and scaled to the frame.
void draw_overlay(Frame& frame) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> any_index(1, 255);
    const double sx = frame.width / 1920.0;
    const double sy = frame.height / 1080.0;
    for (std::int32_t y = 0; y < frame.height; ++y) {
        std::uint8_t* row = frame.indices.data() + static_cast<std::size_t>(y) * frame.stride;
        const double fy = y / sy;
        for (std::int32_t x = 0; x < frame.width; ++x) {
            const double fx = x / sx;
            int index = 0;
            // Gradient bar, feathered over 24 rows above and below.
            if (fx > 120 && fx < 1800 && fy > 736 && fy < 884) {
                const double cover = std::clamp(std::min(fy - 736, 884 - fy) / 24, 0.0, 1.0);
                index = 1 + static_cast<int>(254 * cover * (fx - 120) / 1680);
            }
            // Hard-edged blocks, every third 96 columns.
            if (fy > 80 && fy < 176 && static_cast<int>(fx / 96) % 3 == 0)
                index = 210;
            // A soft disc over its shadow.
            const double shadow = std::hypot(fx - 320, fy - 500) / 140;
            const double disc = std::hypot(fx - 300, fy - 480) / 140;
            if (shadow < 1)
                index = 40;
            if (disc < 1)
                index = disc < 0.85 ? 150 : 1 + static_cast<int>(149 * (1 - disc) / 0.15);
            // The noise panel.
            if (fx >= 1300 && fx < 1760 && fy >= 250 && fy < 670)
                index = any_index(random);
            row[x] = static_cast<std::uint8_t>(index);
        }
    }
}

Frame make_frame(std::int32_t width, std::int32_t height, Content content) {
    Frame frame{width, height, (width + 3) / 4 * 4, {}};
    frame.indices.assign(static_cast<std::size_t>(frame.stride) * height, 0);
    if (content == overlay) {
        draw_overlay(frame);
        return frame;
    }
    std::mt19937 random(42);
    std::uniform_int_distribution<int> any_index(0, 255);
    const std::int32_t margin_x = width / 8;
    const std::int32_t margin_y = height / 8;
    for (std::int32_t y = 0; y < height; ++y) {
        std::uint8_t* row = frame.indices.data() + static_cast<std::size_t>(y) * frame.stride;
        for (std::int32_t x = 0; x < width; ++x) {
            if (content == noise) {
                row[x] = static_cast<std::uint8_t>(any_index(random));
            } else if (x >= margin_x && x < width - margin_x && y >= margin_y && y < height - margin_y) {
                row[x] = static_cast<std::uint8_t>(1 + 254LL * (x + y) / (width + height));
            }
        }
    }
    return frame;
}

void report(benchmark::State& state, const Frame& frame, std::size_t encoded_size) {
    const double pixels = static_cast<double>(frame.width) * frame.height;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pixels));
    // Megapixels per second; bytes_per_second counts indices, one byte each.
    state.counters["Mpx"] = benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["encoded_bytes"] = static_cast<double>(encoded_size);
}

// Arguments: width, height, content.
void BM_write_gif_lzw(benchmark::State& state) {
    const Frame frame = make_frame(static_cast<std::int32_t>(state.range(0)), static_cast<std::int32_t>(state.range(1)),
                                   static_cast<Content>(state.range(2)));
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        out.clear();
        gif::write_lzw_data(frame.indices.data(), frame.width, frame.height, frame.stride, out);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, frame, out.size());
}

// Each image coded on a thread of its own, started and joined in the
// iteration: what a thread's first image costs. Arguments as above.
void BM_write_gif_lzw_new_thread(benchmark::State& state) {
    const Frame frame = make_frame(static_cast<std::int32_t>(state.range(0)), static_cast<std::int32_t>(state.range(1)),
                                   static_cast<Content>(state.range(2)));
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        std::thread coder([&] {
            out.clear();
            gif::write_lzw_data(frame.indices.data(), frame.width, frame.height, frame.stride, out);
        });
        coder.join();
        benchmark::DoNotOptimize(out.data());
    }
    report(state, frame, out.size());
}

// The whole single-image stream, as the imaging library's save produces it
// into a fresh vector every frame.
void BM_write_gif89a(benchmark::State& state) {
    const Frame frame = make_frame(static_cast<std::int32_t>(state.range(0)), static_cast<std::int32_t>(state.range(1)),
                                   static_cast<Content>(state.range(2)));
    gif::Palette palette{};
    for (std::uint32_t i = 1; i < 256; ++i)
        palette[i] = 0xFF000000u + i * 0x010101u;
    std::size_t size = 0;
    for (auto _ : state) {
        std::vector<std::uint8_t> out;
        gif::write_frame(frame.indices.data(), frame.width, frame.height, frame.stride, palette, out);
        size = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    report(state, frame, size);
}

// One megapixel, and a 1920x1080 frame, of each content (0 gradient, 1
// noise, 2 overlay); the overlay at 1920x1080.
BENCHMARK(BM_write_gif_lzw)
    ->ArgNames({"width", "height", "content"})
    ->Args({1000, 1000, gradient})
    ->Args({1000, 1000, noise})
    ->Args({1920, 1080, gradient})
    ->Args({1920, 1080, noise})
    ->Args({1920, 1080, overlay})
    ->Unit(benchmark::kMillisecond);

// The optimiser's small rectangles.
BENCHMARK(BM_write_gif_lzw)
    ->Name("BM_write_gif_lzw_small")
    ->ArgNames({"width", "height", "content"})
    ->Args({16, 16, gradient})
    ->Args({16, 16, noise})
    ->Args({320, 180, gradient})
    ->Args({320, 180, noise})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_write_gif_lzw_new_thread)
    ->ArgNames({"width", "height", "content"})
    ->Args({16, 16, gradient})
    ->Args({16, 16, noise})
    ->Args({320, 180, gradient})
    ->Args({320, 180, noise})
    ->Args({1920, 1080, overlay})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_write_gif89a)
    ->ArgNames({"width", "height", "content"})
    ->Args({1920, 1080, gradient})
    ->Args({1920, 1080, noise})
    ->Unit(benchmark::kMillisecond);

} // namespace
