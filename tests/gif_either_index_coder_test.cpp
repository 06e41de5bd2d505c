// The optimiser's coder of pixels that may each be one of two indices
// (gif/optimize/either_index_coder.h), read back by giflib: every pixel
// decodes to one of its two indices, and to its one index where the two
// are the same.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "gif/optimize/either_index_coder.h"
#include "tests/support/gif_decode.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

enum class Content {
    noise,       // every pixel any index
    few_indices, // every pixel one of three
    runs,        // runs of one index, as a still screen has
    stripes,     // the same row again and again
};

// The two indices of each pixel: `first` of `content`, and where a pixel
// may be either (a share of `either_percent` of them, in runs as unchanged
// areas are), `second` another index of the same content.
struct Pixels {
    Bytes first, second;
};

Pixels pixels_of(Content content, std::size_t count, std::uint32_t width, int min_code_size, int either_percent,
                 std::uint32_t seed) {
    std::mt19937 random(seed);
    const std::uint32_t limit = 1u << min_code_size;
    Pixels pixels{Bytes(count), Bytes(count)};
    std::uint8_t run_index = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t index = 0;
        switch (content) {
        case Content::noise:
            index = static_cast<std::uint8_t>(random() % limit);
            break;
        case Content::few_indices:
            index = static_cast<std::uint8_t>(random() % std::min(limit, 3u));
            break;
        case Content::runs:
            if (random() % 40 == 0)
                run_index = static_cast<std::uint8_t>(random() % limit);
            index = run_index;
            break;
        case Content::stripes:
            index = static_cast<std::uint8_t>((i % width) * 7 / std::max(width, 1u) % limit);
            break;
        }
        pixels.first[i] = index;
    }
    // The pixels that may be either, in runs of 1 to 32; their second index
    // the first index of a pixel elsewhere, so that both make strings.
    bool either = false;
    for (std::size_t i = 0; i < count; ++i) {
        if (random() % 16 == 0)
            either = static_cast<int>(random() % 100) < either_percent;
        pixels.second[i] = either ? pixels.first[(i * 2654435761u + 17) % count] : pixels.first[i];
    }
    return pixels;
}

void expect_each_pixel_allowed(const Pixels& pixels, std::uint32_t width, std::uint32_t height, int min_code_size,
                               gif_optimize::EitherIndexCoder& coder) {
    Bytes data = {0x5A}; // appended to
    coder.write(pixels.first.data(), pixels.second.data(), pixels.first.size(), data, min_code_size);
    ASSERT_GT(data.size(), 3u);
    EXPECT_EQ(data[0], 0x5A);
    data.erase(data.begin());
    EXPECT_EQ(data[0], min_code_size);
    std::string error;
    const auto gif = decode_gif(gif_of_image_data(data, width, height, min_code_size), &error);
    ASSERT_TRUE(gif.has_value()) << "giflib rejects the image data: " << error;
    ASSERT_EQ(gif->frames.size(), 1u);
    const Bytes& decoded = gif->frames[0].indices;
    ASSERT_EQ(decoded.size(), pixels.first.size());
    std::size_t wrong = 0, first_wrong = 0;
    for (std::size_t i = 0; i < decoded.size(); ++i)
        if (decoded[i] != pixels.first[i] && decoded[i] != pixels.second[i] && wrong++ == 0)
            first_wrong = i;
    EXPECT_EQ(wrong, 0u) << "first at pixel " << first_wrong;
}

struct CoderCase {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    Content content;
    int either_percent; // of the pixels, about, that may be either index
};

const CoderCase coder_cases[] = {
    {"one_pixel", 1, 1, Content::noise, 0},
    {"one_pixel_either", 1, 1, Content::noise, 100},
    {"two_pixels_either", 2, 1, Content::few_indices, 100},
    {"row_65535_runs", 65535, 1, Content::runs, 50},
    {"row_65535_noise", 65535, 1, Content::noise, 30},
    {"column_noise_only_one_index", 1, 5000, Content::noise, 0},
    {"noise_half_either", 101, 97, Content::noise, 50},
    {"noise_all_either", 64, 64, Content::noise, 100},
    {"few_indices_either", 200, 150, Content::few_indices, 60},
    {"runs_mostly_either", 320, 180, Content::runs, 90},
    {"stripes_some_either", 160, 90, Content::stripes, 25},
    {"stripes_only_one_index", 160, 90, Content::stripes, 0},
};

class EitherIndexCoderTable : public testing::TestWithParam<CoderCase> {};

TEST_P(EitherIndexCoderTable, EachPixelDecodesToAnIndexItAllows) {
    const CoderCase& c = GetParam();
    // One coder for every size, as the optimiser keeps it, the sizes
    // growing and then shrinking: its table is laid out anew for each.
    gif_optimize::EitherIndexCoder coder;
    for (const int size : {2, 3, 4, 5, 6, 7, 8, 5, 2}) {
        for (std::uint32_t seed = 0; seed < 3; ++seed) {
            SCOPED_TRACE("minimum code size " + std::to_string(size) + " seed " + std::to_string(seed));
            const Pixels pixels = pixels_of(c.content, std::size_t{c.width} * c.height, c.width, size, c.either_percent,
                                            seed * 131 + static_cast<std::uint32_t>(size));
            expect_each_pixel_allowed(pixels, c.width, c.height, size, coder);
            if (testing::Test::HasFailure())
                return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Content, EitherIndexCoderTable, testing::ValuesIn(coder_cases),
                         [](const testing::TestParamInfo<CoderCase>& param) { return std::string(param.param.name); });

// Images that end at every point around where the table fills and starts
// over, and where the codes widen: one long random row cut at each length
// in a window past the first clear, at every code size.
TEST(EitherIndexCoder, EndsAtEveryPointAroundAFullTable) {
    gif_optimize::EitherIndexCoder coder;
    for (int size = 2; size <= 8; ++size) {
        for (const Content content : {Content::noise, Content::few_indices}) {
            const Pixels all = pixels_of(content, 40000, 40000, size, 50, static_cast<std::uint32_t>(size));
            // Codes of noise at 8 bits are about one a pixel and fill the
            // table after some 4000 pixels, so each length around there is
            // tried; fewer indices and two of them make strings longer, and
            // the table fills (some 20000 pixels of noise at 2 bits) and
            // starts over more than once in the lengths swept coarser.
            const bool dense = size == 8 && content == Content::noise;
            const std::size_t step = dense ? 1 : 97;
            const std::size_t last = dense ? 4700 : all.first.size();
            for (std::size_t length = dense ? 3000 : 1; length <= last; length += step) {
                SCOPED_TRACE("minimum code size " + std::to_string(size) + ", " + std::to_string(length) + " pixels");
                const Pixels cut{Bytes(all.first.begin(), all.first.begin() + static_cast<std::ptrdiff_t>(length)),
                                 Bytes(all.second.begin(), all.second.begin() + static_cast<std::ptrdiff_t>(length))};
                expect_each_pixel_allowed(cut, static_cast<std::uint32_t>(length), 1, size, coder);
                if (testing::Test::HasFailure())
                    return;
            }
        }
    }
}

TEST(EitherIndexCoder, RefusesSizesAndIndicesGifCannotHold) {
    gif_optimize::EitherIndexCoder coder;
    const Bytes fits = {0, 1, 2, 3};
    const Bytes too_large = {0, 1, 4, 3};
    Bytes out;
    EXPECT_THROW(coder.write(fits.data(), fits.data(), fits.size(), out, 1), std::invalid_argument);
    EXPECT_THROW(coder.write(fits.data(), fits.data(), fits.size(), out, 9), std::invalid_argument);
    EXPECT_THROW(coder.write(fits.data(), too_large.data(), fits.size(), out, 2), std::invalid_argument);
    EXPECT_THROW(coder.write(too_large.data(), fits.data(), fits.size(), out, 2), std::invalid_argument);
    EXPECT_TRUE(out.empty());
}

} // namespace
