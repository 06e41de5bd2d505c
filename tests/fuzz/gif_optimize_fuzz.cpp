// The GIF optimiser on random frame sequences: the pictures its GIF shows,
// composited from giflib's frames by disposal, must be the plain GIF's at
// every hundredth of a second, and the GIF it closes when stopped after any
// picture must show the pictures read. Pictures are made by changing a
// rectangle of the one before (to a gray, to the input's bytes, to
// transparency) or repeating it, so that repeats, small changes and pixels
// turning transparent and opaque again all come often. An input starting
// with an odd byte is instead handed to the reader as a whole file: whatever
// it holds, it is refused or optimised, never read past its end. The coder
// of pixels that may be either of two indices codes the first picture and
// the last as each pixel's two, and giflib must read every pixel back as
// one of them.
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "gif/lzw_encoder.h"
#include "gif/optimize/either_index_coder.h"
#include "gif/optimize/optimized_gif.h"
#include "gif/optimize/plain_gif.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/gif_decode.h"
#include "tests/support/plain_animation.h"

using fuzz::check;
using plain_animation::Bytes;

namespace {

struct Optimized {
    Bytes bytes;
    gif_optimize::OptimizeResult result;
};

Optimized optimize(std::span<const std::uint8_t> plain, std::uint64_t stop_at) {
    gif_optimize::PlainGif gif(plain);
    Optimized out;
    out.result = gif_optimize::optimize_gif(
        gif, [&](std::span<const std::uint8_t> bytes) { out.bytes.insert(out.bytes.end(), bytes.begin(), bytes.end()); },
        [&](std::uint64_t read) { return read < stop_at; });
    return out;
}

// Judged by the colours of `palette`, the plain GIF's: the optimised one's
// tables may be cut to the colours used.
plain_animation::Timeline timeline_of_gif(const Bytes& bytes, const char* which,
                                          const std::vector<std::uint32_t>& palette) {
    std::string error;
    const auto gif = decode_gif(bytes, &error);
    check(gif.has_value(), std::string("giflib rejects the ") + which + " GIF: " + error);
    const auto timeline = plain_animation::composited_timeline(*gif, &error, &palette);
    check(timeline.has_value(), std::string("the ") + which + " GIF: " + error);
    return *timeline;
}

void check_either_index_coder(const Bytes& first, const Bytes& second, int width, int height) {
    const std::uint8_t largest = std::max(*std::max_element(first.begin(), first.end()),
                                          *std::max_element(second.begin(), second.end()));
    const int min_code_size = gif::lzw_code_size_for(std::uint32_t{largest} + 1);
    gif_optimize::EitherIndexCoder coder;
    Bytes data;
    coder.write(first.data(), second.data(), first.size(), data, min_code_size);
    std::string error;
    const auto gif = decode_gif(gif_of_image_data(data, width, height, min_code_size), &error);
    check(gif.has_value(), "giflib rejects the coder's image data: " + error);
    check(gif->frames.size() == 1 && gif->frames[0].indices.size() == first.size(), "the coder's image is cut short");
    const Bytes& decoded = gif->frames[0].indices;
    for (std::size_t i = 0; i < decoded.size(); ++i)
        check(decoded[i] == first[i] || decoded[i] == second[i], "the coder's pixel is neither of its indices");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in({data, size});
    if (in.u8() % 2 == 1) {
        const auto file = in.rest();
        try {
            const Optimized optimized = optimize(file, UINT64_MAX);
            // Read whole: it shows what the file shows, as giflib has it.
            const Bytes plain(file.begin(), file.end());
            std::string error;
            if (const auto plain_gif = decode_gif(plain, &error))
                check(timeline_of_gif(optimized.bytes, "optimised", plain_gif->global_colours) ==
                          timeline_of_gif(plain, "plain", plain_gif->global_colours),
                      "a file read whole shows other pictures optimised");
        } catch (const gif_optimize::NotPlainGif&) {
        }
        return 0;
    }

    const int width = 1 + static_cast<int>(in.below(40));
    const int height = 1 + static_cast<int>(in.below(40));
    const int frames = 1 + static_cast<int>(in.below(16));
    const std::uint64_t stop_at = in.below(frames + 2);
    std::vector<plain_animation::Picture> pictures;
    Bytes picture(static_cast<std::size_t>(width) * height, 0);
    for (int f = 0; f < frames; ++f) {
        const int kind = static_cast<int>(in.below(4));
        const int left = static_cast<int>(in.below(width)), top = static_cast<int>(in.below(height));
        const int w = 1 + static_cast<int>(in.below(width - left)), h = 1 + static_cast<int>(in.below(height - top));
        const std::uint8_t gray = in.u8();
        if (kind != 3)
            for (int y = top; y < top + h; ++y)
                for (int x = left; x < left + w; ++x)
                    picture[static_cast<std::size_t>(y) * width + x] =
                        kind == 0 ? gray : kind == 1 ? in.u8() : std::uint8_t{0};
        const std::uint16_t delay = in.flag() ? in.u16() : static_cast<std::uint16_t>(in.below(10));
        pictures.push_back({picture, delay});
    }
    check_either_index_coder(pictures.front().indices, pictures.back().indices, width, height);
    const Bytes plain = plain_animation::plain_gif(width, height, pictures);
    const Optimized optimized = optimize(plain, UINT64_MAX);
    check(optimized.result.complete && optimized.result.pictures == pictures.size(), "not every picture was read");
    check(timeline_of_gif(optimized.bytes, "optimised", plain_animation::gray_colours()) == plain_animation::timeline_of(pictures),
          "the optimised GIF shows other pictures");
    // Played twice, as a loop plays it.
    {
        std::vector<plain_animation::Picture> twice = pictures;
        twice.insert(twice.end(), pictures.begin(), pictures.end());
        std::string error;
        auto gif = decode_gif(optimized.bytes, &error);
        const auto frames_once = gif->frames;
        gif->frames.insert(gif->frames.end(), frames_once.begin(), frames_once.end());
        const auto palette = plain_animation::gray_colours();
        check(plain_animation::composited_timeline(*gif, nullptr, &palette) == plain_animation::timeline_of(twice),
              "the loop starts over on other pictures");
    }
    if (stop_at <= pictures.size()) {
        const Optimized stopped = optimize(plain, stop_at);
        check(!stopped.result.complete && stopped.result.pictures == stop_at, "the stop was not taken");
        if (stop_at > 0) {
            const std::vector<plain_animation::Picture> read(pictures.begin(),
                                                             pictures.begin() + static_cast<std::ptrdiff_t>(stop_at));
            check(timeline_of_gif(stopped.bytes, "stopped", plain_animation::gray_colours()) == plain_animation::timeline_of(read),
                  "a stopped optimisation shows other pictures than those read");
        }
    }
    return 0;
}
