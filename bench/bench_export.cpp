// The export path per frame: widening, quantising, encoding, and one whole
// 1920x1080 frame from the host's half-precision pixels to spliced bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "export/animation_export.h"
#include "export/float_pixel_kernels.h"
#include "export/gray_frame_encoder.h"
#include "export/pixel_kernels.h"
#include "tests/support/frame_encoding.h"

using namespace lumareel;

namespace {

constexpr int frame_width = 1920;
constexpr int frame_height = 1080;

// binary16 of a value in [0, 1], rounded to nearest.
std::uint16_t to_half(float value) {
    if (value <= 0.0f)
        return 0;
    int exponent;
    const float mantissa = std::frexp(value, &exponent); // value = mantissa * 2^exponent, mantissa in [0.5, 1)
    const int biased = exponent - 1 + 15;
    if (biased < 1)
        return static_cast<std::uint16_t>(std::lround(value * 16777216.0f));
    const auto bits = static_cast<std::uint32_t>(std::lround((mantissa * 2.0f - 1.0f) * 1024.0f));
    return static_cast<std::uint16_t>((biased << 10) + bits);
}

// Typical content: a colour gradient, premultiplied, with a soft edge and a
// fully transparent surround.
std::vector<std::uint16_t> typical_frame() {
    std::vector<std::uint16_t> pixels;
    pixels.reserve(static_cast<std::size_t>(frame_width) * frame_height * 4);
    for (int y = 0; y < frame_height; ++y) {
        for (int x = 0; x < frame_width; ++x) {
            const float dx = (x - frame_width / 2.0f) / (frame_width * 0.4f);
            const float dy = (y - frame_height / 2.0f) / (frame_height * 0.4f);
            const float distance = std::sqrt(dx * dx + dy * dy);
            const float alpha = distance < 0.9f ? 1.0f : (distance < 1.0f ? (1.0f - distance) * 10.0f : 0.0f);
            const float red = static_cast<float>(x) / frame_width;
            const float green = static_cast<float>(y) / frame_height;
            const float blue = 1.0f - red;
            for (const float v : {red * alpha, green * alpha, blue * alpha, alpha})
                pixels.push_back(to_half(v));
        }
    }
    return pixels;
}

const std::vector<std::uint16_t>& source() {
    static const std::vector<std::uint16_t> pixels = typical_frame();
    return pixels;
}

// A title over a transparent canvas: a lower-third band of a quarter of the
// rows, feathered at its top and bottom, with a gradient and some noise;
// three quarters of the pixels are fully transparent.
std::vector<std::uint16_t> title_overlay_frame() {
    constexpr int band_top = 756, band_rows = frame_height / 4, feather = 24;
    std::vector<std::uint16_t> pixels(static_cast<std::size_t>(frame_width) * frame_height * 4, 0);
    std::uint32_t seed = 1;
    for (int y = band_top; y < band_top + band_rows; ++y) {
        const int edge = std::min(y - band_top, band_top + band_rows - 1 - y);
        const float alpha = edge < feather ? (edge + 1) / static_cast<float>(feather + 1) : 1.0f;
        for (int x = 0; x < frame_width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const float noise = static_cast<float>(seed >> 24) / 1024.0f;
            const float red = static_cast<float>(x) / frame_width * 0.75f + noise;
            const float green = 0.5f + noise;
            const float blue = 0.75f - static_cast<float>(x) / frame_width * 0.5f;
            std::uint16_t* out = pixels.data() + (static_cast<std::size_t>(y) * frame_width + x) * 4;
            for (const float v : {red * alpha, green * alpha, blue * alpha, alpha})
                *out++ = to_half(v);
        }
    }
    return pixels;
}

// The frame a benchmark's second argument names: 0 the typical one, 1 the
// title overlay.
const std::uint8_t* content(benchmark::State& state) {
    static const std::vector<std::uint16_t> overlay = title_overlay_frame();
    return reinterpret_cast<const std::uint8_t*>(state.range(1) == 0 ? source().data() : overlay.data());
}

void report_megapixels(benchmark::State& state) {
    state.counters["Mpx/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * frame_width * frame_height / 1e6, benchmark::Counter::kIsRate);
}

// Run by the library's loader notification.
void fill_tables(benchmark::State& state) {
    for (auto _ : state) {
        fill_half_scale_table();
        benchmark::DoNotOptimize(half_value_table);
    }
}
BENCHMARK(fill_tables)->Unit(benchmark::kMicrosecond);

void widen(benchmark::State& state) {
    fill_half_scale_table();
    std::vector<float> frame(static_cast<std::size_t>(frame_width) * frame_height * 4);
    for (auto _ : state) {
        widen_frame(source().data(), frame.data(), frame_width * frame_height, 1);
        benchmark::DoNotOptimize(frame.data());
    }
    report_megapixels(state);
}
BENCHMARK(widen)->Unit(benchmark::kMillisecond);

void quantise(benchmark::State& state) {
    fill_half_scale_table();
    std::vector<float> frame(static_cast<std::size_t>(frame_width) * frame_height * 4);
    widen_frame(source().data(), frame.data(), frame_width * frame_height, 1);
    std::vector<std::uint8_t> indices(static_cast<std::size_t>(frame_width) * frame_height);
    for (auto _ : state) {
        quantise_frame(frame.data(), frame_width, frame_height, indices.data(), frame_width);
        benchmark::DoNotOptimize(indices.data());
    }
    report_megapixels(state);
}
BENCHMARK(quantise)->Unit(benchmark::kMillisecond);

// The export's conversion from half-precision pixels to indices, one row at
// a time on one thread, on the path given by the first argument (0 plain,
// 1 SSE2, 2 AVX2 with F16C): in two passes through a few cached floats as the
// export did before, and in one pass.
bool choose_path(benchmark::State& state) {
    const auto path = static_cast<PixelPath>(state.range(0));
    if (!pixel_path_available(path)) {
        state.SkipWithError("path not available on this processor");
        return false;
    }
    fill_half_scale_table();
    return true;
}

void widen_then_quantise_rows(benchmark::State& state) {
    if (!choose_path(state))
        return;
    const auto path = static_cast<PixelPath>(state.range(0));
    constexpr std::size_t chunk = 2048;
    std::vector<float> floats(4 * chunk);
    std::vector<std::uint8_t> indices(static_cast<std::size_t>(frame_width) * frame_height);
    const std::uint8_t* halves = content(state);
    for (auto _ : state) {
        for (std::size_t y = 0; y < frame_height; ++y) {
            for (std::size_t x = 0; x < frame_width; x += chunk) {
                const std::size_t count = std::min<std::size_t>(chunk, frame_width - x);
                const std::size_t first = y * frame_width + x;
                widen_pixels(path, halves + 8 * first, floats.data(), count, true);
                quantise_pixels(path, floats.data(), indices.data() + first, count);
            }
        }
        benchmark::DoNotOptimize(indices.data());
    }
    report_megapixels(state);
}
BENCHMARK(widen_then_quantise_rows)
    ->ArgNames({"path", "overlay"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void widen_quantise_rows(benchmark::State& state) {
    if (!choose_path(state))
        return;
    const auto path = static_cast<PixelPath>(state.range(0));
    std::vector<std::uint8_t> indices(static_cast<std::size_t>(frame_width) * frame_height);
    const std::uint8_t* halves = content(state);
    for (auto _ : state) {
        for (std::size_t y = 0; y < frame_height; ++y)
            widen_quantise_pixels(path, halves + 8 * y * frame_width, indices.data() + y * frame_width, frame_width,
                                  true);
        benchmark::DoNotOptimize(indices.data());
    }
    report_megapixels(state);
}
BENCHMARK(widen_quantise_rows)
    ->ArgNames({"path", "overlay"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void encode_frame(benchmark::State& state) {
    fill_half_scale_table();
    const GrayPalette palette = make_gray_palette();
    std::vector<float> frame(static_cast<std::size_t>(frame_width) * frame_height * 4);
    widen_frame(source().data(), frame.data(), frame_width * frame_height, 1);
    std::int32_t size = 0;
    for (auto _ : state) {
        const GifFrameStream stream(encode_gray_frame(frame.data(), frame_width, frame_height, &size, &palette), size);
        benchmark::DoNotOptimize(stream.bytes());
    }
    state.counters["stream KiB"] = size / 1024.0;
    report_megapixels(state);
}
BENCHMARK(encode_frame)->Unit(benchmark::kMillisecond);

// Half-precision pixels to the bytes the export writes for one frame: widen,
// encode, then the splice's copy of everything past the header.
void whole_frame(benchmark::State& state) {
    fill_half_scale_table();
    const GrayPalette palette = make_gray_palette();
    std::vector<float> frame(static_cast<std::size_t>(frame_width) * frame_height * 4);
    std::vector<std::uint8_t> spliced;
    for (auto _ : state) {
        widen_frame(source().data(), frame.data(), frame_width * frame_height, 1);
        std::int32_t size = 0;
        const GifFrameStream stream(encode_gray_frame(frame.data(), frame_width, frame_height, &size, &palette), size);
        spliced.assign(stream.bytes() + 781, stream.bytes() + size - 1);
        benchmark::DoNotOptimize(spliced.data());
    }
    report_megapixels(state);
}
BENCHMARK(whole_frame)->Unit(benchmark::kMillisecond);

// The export's own path for one frame: bands of rows widened and quantised
// straight from the half-precision pixels on the export's workers (as many
// as the machine has cores), the LZW segments coded on them too, and the
// splice's copy. Compare with whole_frame, the plain sequence on one thread.
void whole_frame_on_workers(benchmark::State& state) {
    fill_half_scale_table();
    const GrayPalette palette = make_gray_palette();
    std::vector<std::uint8_t> spliced;
    platform::WorkerPool* workers = platform::create_worker_pool();
    for (auto _ : state) {
        const GifFrameStream stream =
            encode_gray_frame_from_halves(source().data(), 1, frame_width, frame_height, &palette, workers);
        spliced.assign(stream.bytes() + 781, stream.bytes() + stream.size() - 1);
        benchmark::DoNotOptimize(spliced.data());
    }
    state.counters["workers"] = platform::worker_count(workers);
    platform::destroy_worker_pool(workers);
    report_megapixels(state);
}
BENCHMARK(whole_frame_on_workers)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole export of 1080p frames held in memory, as a host with its frames
// ready hands them over: each frame quantised on the workers while the one
// before is encoded on the side thread, spliced and written to a file, with
// the 1 ms pause a frame. Compare its time a frame with whole_frame_on_workers.
constexpr std::int32_t export_frames_count = 30;
// The settings a freshly loaded plug-in has: straightened, looping forever.
constexpr ExportSettings initial_settings{.straighten = 1, .repeat = 0};

const void* fetch_from_memory(std::int32_t, std::int32_t) {
    return source().data();
}
bool never_abort() {
    return false;
}
bool ignore_progress(std::int32_t, std::int32_t) {
    return true;
}

void export_frames(benchmark::State& state) {
    fill_half_scale_table();
    const std::string path = (std::filesystem::temp_directory_path() / "lumareel_bench_export.gif").string();
    const std::u16string path16(path.begin(), path.end());
    ExportJob job{};
    job.width = frame_width;
    job.height = frame_height;
    job.rate = 30000;
    job.scale = 1001;
    job.frame_count = export_frames_count;
    job.output_path = path16.c_str();
    job.fetch_frame = fetch_from_memory;
    job.abort_requested = never_abort;
    job.report_progress = ignore_progress;
    for (auto _ : state) {
        if (run_export(&job, initial_settings) != export_ok)
            state.SkipWithError("the export failed");
    }
    std::filesystem::remove(path);
    state.counters["Mpx/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * export_frames_count *
                                                     frame_width * frame_height / 1e6,
                                                 benchmark::Counter::kIsRate);
    // Frames a second, in thousands, inverted: milliseconds a frame.
    state.counters["ms/frame"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * export_frames_count / 1000.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(export_frames)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
