// The host's widening of ffmpeg's straight-alpha pixels into the plug-in's
// premultiplied half-precision frames, one frame on one thread: from 8-bit
// RGBA through the table (in place, from the frame's last half, as the host
// does) and from 16-bit RGBA. Arguments: width, height, opaque (0: every
// alpha level, 1: full alpha, as in most video).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "host/frames/half_float.h"

using namespace lumareel_host;

namespace {

// Noise in every channel; with `opaque` (as in most video) full alpha,
// whose bytes are 255, or 65535 in 16 bits.
std::vector<std::uint8_t> pattern(std::size_t bytes, std::size_t pixel_bytes, bool opaque) {
    std::vector<std::uint8_t> data(bytes);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < bytes; ++i) {
        state = state * 1664525u + 1013904223u;
        const bool alpha = i % pixel_bytes >= pixel_bytes / 4 * 3;
        data[i] = opaque && alpha ? 255 : static_cast<std::uint8_t>(state >> 24);
    }
    return data;
}

void widen_rgba8(benchmark::State& state) {
    const auto pixels = static_cast<std::size_t>(state.range(0) * state.range(1));
    const std::vector<std::uint8_t> narrow = pattern(pixels * 4, 4, state.range(2) != 0);
    std::vector<std::uint8_t> frame(pixels * 8);
    const std::span<std::uint8_t> last_half = std::span(frame).subspan(pixels * 4);
    for (auto _ : state) {
        state.PauseTiming(); // the pipe's read fills the frame's last half
        std::copy(narrow.begin(), narrow.end(), last_half.begin());
        state.ResumeTiming();
        premultiply_rgba8_to_half(last_half, frame);
        benchmark::DoNotOptimize(frame.data());
    }
}

void widen_rgba64(benchmark::State& state) {
    const auto pixels = static_cast<std::size_t>(state.range(0) * state.range(1));
    const std::vector<std::uint8_t> wide = pattern(pixels * 8, 8, state.range(2) != 0);
    std::vector<std::uint8_t> frame(pixels * 8);
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(wide.begin(), wide.end(), frame.begin());
        state.ResumeTiming();
        premultiply_rgba64_to_half(frame, frame);
        benchmark::DoNotOptimize(frame.data());
    }
}

} // namespace

BENCHMARK(widen_rgba8)
    ->Args({640, 360, 0})
    ->Args({640, 360, 1})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(widen_rgba64)
    ->Args({640, 360, 0})
    ->Args({640, 360, 1})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Unit(benchmark::kMillisecond);
