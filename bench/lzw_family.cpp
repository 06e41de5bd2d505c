// The LZW coder's bytes against giflib's plain coding (a table started over
// whenever it is full) of the same indices, on a family of random
// patchworks (tests/support/patchwork.h) at several sizes and on the
// overlay-style title: per frame and per input (an animation's frames
// summed), the ratio of our image data to giflib's, as the median, the
// worst and how many came out larger.
//
//   bench_lzw_family [--seeds N] [--frames N] [--sizes 1280x720,1920x1080,3840x2160]
//                    [--title-frames N] [--list] [--time ROUNDS]
//
// Every size gets N seeds (odd seeds opaque, even ones with a transparent
// ground and holes), each an animation of --frames frames; the title runs
// --title-frames frames at 1920x1080 and half as many at 3840x2160. --list
// prints every input's line, with a digest (FNV-1a, 64 bits) of its frames'
// image data, so that the listings of two builds show whether their bytes
// are the same. Each frame is also decoded by giflib and
// compared with its indices.
//
// --time ROUNDS times the coding instead: for each input, the best of ROUNDS
// passes over its frames, ours and giflib's in turn, one line an input
// ("time WxH seed S: ours_ms giflib_ms"), then the distribution of ours /
// giflib's. Lines of two builds run one after the other compare the coders
// (bench/README.md).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gif/lzw_encoder.h"
#include "tests/support/gif_decode.h"
#include "tests/support/giflib_encode.h"
#include "tests/support/patchwork.h"

namespace {

struct Size {
    std::int32_t width, height;
};

struct Totals {
    std::vector<double> frame_ratios;
    std::vector<double> input_ratios;
    double ours = 0, theirs = 0;
    int decode_failures = 0;
};

// FNV-1a over `bytes`, from `digest`.
std::uint64_t fnv1a(std::uint64_t digest, const std::vector<std::uint8_t>& bytes) {
    for (const std::uint8_t byte : bytes)
        digest = (digest ^ byte) * 0x100000001b3u;
    return digest;
}
constexpr std::uint64_t fnv1a_start = 0xcbf29ce484222325u;

// Codes one frame both ways; returns ours / giflib's, and adds our image
// data to `digest`.
double code_frame(const patchwork::Frame& frame, Totals& totals, double& ours_sum, double& theirs_sum,
                  std::uint64_t& digest) {
    std::vector<std::uint8_t> ours;
    gif::write_lzw_data(frame.indices.data(), frame.width, frame.height, frame.width, ours);
    digest = fnv1a(digest, ours);
    const std::vector<std::uint8_t> theirs =
        giflib_image_data(frame.indices.data(), frame.width, frame.height, frame.width);
    if (theirs.empty()) {
        std::fprintf(stderr, "giflib failed to encode\n");
        std::exit(1);
    }
    const auto decoded = decode_gif(gif_of_image_data(ours, frame.width, frame.height, 8));
    if (!decoded || decoded->frames.size() != 1 || decoded->frames[0].indices != frame.indices)
        ++totals.decode_failures;
    ours_sum += static_cast<double>(ours.size());
    theirs_sum += static_cast<double>(theirs.size());
    const double ratio = static_cast<double>(ours.size()) / static_cast<double>(theirs.size());
    totals.frame_ratios.push_back(ratio);
    return ratio;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void summarise(const char* name, const std::vector<double>& ratios) {
    if (ratios.empty())
        return;
    const auto above = std::count_if(ratios.begin(), ratios.end(), [](double r) { return r > 1.0; });
    const auto [best, worst] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("  %-7s %5zu: median %+7.3f %%, best %+7.3f %%, worst %+7.3f %%, above giflib %td\n", name,
                ratios.size(), (median(ratios) - 1) * 100, (*best - 1) * 100, (*worst - 1) * 100, above);
}

void report(const char* what, const Totals& totals) {
    std::printf("%s: total %+.3f %% (%.0f against %.0f bytes)%s\n", what, (totals.ours / totals.theirs - 1) * 100,
                totals.ours, totals.theirs, totals.decode_failures ? ", DECODE FAILURES" : "");
    summarise("frames", totals.frame_ratios);
    summarise("inputs", totals.input_ratios);
    if (totals.decode_failures)
        std::printf("  %d frames did not decode to their indices with giflib\n", totals.decode_failures);
}

// The best of `rounds` passes of `code` over `frames`, in milliseconds.
template <typename Code>
double best_ms(const std::vector<patchwork::Frame>& frames, int rounds, Code code) {
    double best = 1e300;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (const patchwork::Frame& frame : frames)
            code(frame);
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

// Times both coders on every input of the family; returns the exit status.
int time_family(const std::vector<Size>& sizes, int seeds, int frames, int rounds) {
    std::vector<double> ratios;
    double ours_total = 0, theirs_total = 0;
    for (const Size size : sizes) {
        for (int seed = 1; seed <= seeds; ++seed) {
            const patchwork::Patchwork animation(size.width, size.height, static_cast<std::uint64_t>(seed),
                                                 seed % 2 == 0);
            std::vector<patchwork::Frame> coded;
            for (int f = 0; f < frames; ++f)
                coded.push_back(animation.frame(f));
            std::vector<std::uint8_t> out;
            double ours = 1e300, theirs = 1e300;
            for (int round = 0; round < rounds; ++round) {
                ours = std::min(ours, best_ms(coded, 1, [&](const patchwork::Frame& frame) {
                    out.clear();
                    gif::write_lzw_data(frame.indices.data(), frame.width, frame.height, frame.width, out);
                }));
                theirs = std::min(theirs, best_ms(coded, 1, [&](const patchwork::Frame& frame) {
                    out = giflib_image_data(frame.indices.data(), frame.width, frame.height, frame.width);
                }));
            }
            std::printf("time %dx%d seed %d: %.4f %.4f\n", size.width, size.height, seed, ours, theirs);
            ratios.push_back(ours / theirs);
            ours_total += ours;
            theirs_total += theirs;
        }
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("time ours / giflib: %zu inputs, median %.3f, best %.3f, worst %.3f; in all %.3f (%.1f against %.1f ms)\n",
                ratios.size(), median(ratios), ratios.front(), ratios.back(), ours_total / theirs_total, ours_total,
                theirs_total);
    return 0;
}

std::vector<Size> parse_sizes(const char* text) {
    std::vector<Size> sizes;
    for (const char* at = text; *at != '\0';) {
        char* end = nullptr;
        const long w = std::strtol(at, &end, 10);
        if (*end != 'x')
            break;
        const long h = std::strtol(end + 1, &end, 10);
        sizes.push_back({static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)});
        at = *end == ',' ? end + 1 : end;
    }
    return sizes;
}

} // namespace

int main(int argc, char** argv) {
    int seeds = 20, frames = 3, title_frames = 60, time_rounds = 0;
    bool list = false;
    std::vector<Size> sizes = {{1280, 720}, {1920, 1080}, {3840, 2160}};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (arg == "--seeds")
            seeds = std::atoi(value), ++i;
        else if (arg == "--frames")
            frames = std::atoi(value), ++i;
        else if (arg == "--title-frames")
            title_frames = std::atoi(value), ++i;
        else if (arg == "--sizes")
            sizes = parse_sizes(value), ++i;
        else if (arg == "--time")
            time_rounds = std::atoi(value), ++i;
        else if (arg == "--list")
            list = true;
        else {
            std::fprintf(stderr, "usage: %s [--seeds N] [--frames N] [--sizes WxH,...] [--title-frames N] [--list] [--time ROUNDS]\n",
                         argv[0]);
            return 2;
        }
    }

    if (time_rounds > 0)
        return time_family(sizes, seeds, frames, time_rounds);

    Totals all;
    for (const Size size : sizes) {
        Totals at_size;
        for (int seed = 1; seed <= seeds; ++seed) {
            const bool transparent = seed % 2 == 0;
            const patchwork::Patchwork animation(size.width, size.height, static_cast<std::uint64_t>(seed), transparent);
            double ours = 0, theirs = 0;
            double worst = 0;
            std::uint64_t digest = fnv1a_start;
            for (int f = 0; f < frames; ++f) {
                const double ratio = code_frame(animation.frame(f), at_size, ours, theirs, digest);
                worst = std::max(worst, ratio);
            }
            at_size.input_ratios.push_back(ours / theirs);
            at_size.ours += ours;
            at_size.theirs += theirs;
            if (list)
                std::printf("%dx%d seed %d %s: %+.3f %% (worst frame %+.3f %%), %.0f bytes, digest %016llx\n",
                            size.width, size.height, seed, transparent ? "transparent" : "opaque",
                            (ours / theirs - 1) * 100, (worst - 1) * 100, ours,
                            static_cast<unsigned long long>(digest));
        }
        const std::string what = "patchworks " + std::to_string(size.width) + "x" + std::to_string(size.height);
        report(what.c_str(), at_size);
        all.frame_ratios.insert(all.frame_ratios.end(), at_size.frame_ratios.begin(), at_size.frame_ratios.end());
        all.input_ratios.insert(all.input_ratios.end(), at_size.input_ratios.begin(), at_size.input_ratios.end());
        all.ours += at_size.ours;
        all.theirs += at_size.theirs;
        all.decode_failures += at_size.decode_failures;
    }
    if (sizes.size() > 1)
        report("patchworks, all sizes", all);

    if (title_frames > 0) {
        for (const Size size : {Size{1920, 1080}, Size{3840, 2160}}) {
            Totals title;
            const int count = size.width > 1920 ? title_frames / 2 : title_frames;
            double ours = 0, theirs = 0;
            std::uint64_t digest = fnv1a_start;
            for (int f = 0; f < count; ++f)
                code_frame(patchwork::title_overlay(size.width, size.height, f, count), title, ours, theirs, digest);
            title.ours = ours;
            title.theirs = theirs;
            const std::string what = "title overlay " + std::to_string(size.width) + "x" +
                                     std::to_string(size.height) + ", " + std::to_string(count) + " frames";
            report(what.c_str(), title);
            if (list)
                std::printf("  digest %016llx\n", static_cast<unsigned long long>(digest));
        }
    }
    return all.decode_failures == 0 ? 0 : 1;
}
