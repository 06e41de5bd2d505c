// The GIF encoder (gif/). What it writes is decoded three ways: by a strict
// LZW decoder here, which also checks the code stream's framing (clear code
// first, code widths, end code, padding), by giflib, and, where Pillow is
// installed, by Pillow; every decoder must give back the exact indices.
#include <gif_lib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <ostream>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gif/frame_encoder.h"
#include "gif/lzw_encoder.h"
#include "tests/support/gif_decode.h"
#include "tests/support/giflib_encode.h"
#include "tests/support/patchwork.h"
#include "tests/support/strict_lzw.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Byte offsets in the single-image stream.
constexpr std::size_t screen_descriptor_at = 6;
constexpr std::size_t colour_table_at = 13;
constexpr std::size_t control_extension_at = 781;
constexpr std::size_t image_descriptor_at = 789;
constexpr std::size_t image_data_at = 799;

// An index image with its own row padding; the padding bytes are never 0 so
// that an encoder reading them would show it.
struct Image {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t stride = 0;
    Bytes bytes;

    // The image's indices alone, row after row.
    Bytes indices() const {
        Bytes packed;
        packed.reserve(static_cast<std::size_t>(width) * height);
        for (std::int32_t y = 0; y < height; ++y) {
            const auto row = bytes.begin() + static_cast<std::ptrdiff_t>(y) * stride;
            packed.insert(packed.end(), row, row + width);
        }
        return packed;
    }
};

enum class Content {
    constant, // every index 0 (all transparent)
    ramp,     // 0, 1, 2, ... 255, 0, 1, ... along the rows
    random,   // uniformly random indices
    gradient, // a diagonal gray gradient (1..255) with a transparent margin
    runs,     // runs of 1 to 400 equal indices, mostly 0, across rows
    overlay,  // a title overlay: transparent surround, a gradient bar, flat blocks, a panel of noise
    runs_then_random, // the upper half runs, the lower half random
};

std::int32_t stride_for(std::int32_t width) {
    return (width + 3) / 4 * 4;
}

Image make_image(std::int32_t width, std::int32_t height, Content content, unsigned seed = 1) {
    Image image{width, height, stride_for(width), {}};
    image.bytes.resize(static_cast<std::size_t>(image.stride) * height);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> any_index(0, 255);
    std::uniform_int_distribution<int> padding(1, 255);
    std::uniform_int_distribution<int> run_length(1, 400);
    const std::uint8_t run_values[] = {0, 0, 0, 1, 2, 255};
    std::uniform_int_distribution<std::size_t> run_value(0, std::size(run_values) - 1);
    std::uint8_t value = 0;
    int run_left = 0;
    const std::int32_t margin_x = width / 8;
    const std::int32_t margin_y = height / 8;
    std::size_t n = 0;
    for (std::int32_t y = 0; y < height; ++y) {
        std::uint8_t* row = image.bytes.data() + static_cast<std::size_t>(y) * image.stride;
        for (std::int32_t x = 0; x < width; ++x, ++n) {
            switch (content) {
            case Content::constant:
                row[x] = 0;
                break;
            case Content::ramp:
                row[x] = static_cast<std::uint8_t>(n);
                break;
            case Content::random:
                row[x] = static_cast<std::uint8_t>(any_index(random));
                break;
            case Content::gradient: {
                const bool inside = x >= margin_x && x < width - margin_x && y >= margin_y && y < height - margin_y;
                row[x] = inside ? static_cast<std::uint8_t>(1 + 254LL * (x + y) / (width + height)) : 0;
                break;
            }
            case Content::overlay: {
                const bool panel = x >= width / 2 && x < width / 2 + width * 23 / 96 && y >= height / 4 &&
                                   y < height / 4 + height * 7 / 18;
                const bool bar = y >= height * 3 / 4 && y < height * 3 / 4 + height / 12;
                const bool block = (x / 64 + y / 64) % 5 == 0 && y < height / 4;
                row[x] = panel   ? static_cast<std::uint8_t>(1 + any_index(random) % 255)
                         : bar   ? static_cast<std::uint8_t>(1 + 254LL * x / width)
                         : block ? 200
                                 : 0;
                break;
            }
            case Content::runs_then_random:
                if (y >= height / 2) {
                    row[x] = static_cast<std::uint8_t>(any_index(random));
                    break;
                }
                [[fallthrough]];
            case Content::runs:
                if (run_left-- == 0) {
                    value = run_values[run_value(random)];
                    run_left = run_length(random) - 1;
                }
                row[x] = value;
                break;
            }
        }
        for (std::int32_t x = width; x < image.stride; ++x)
            row[x] = static_cast<std::uint8_t>(padding(random));
    }
    return image;
}

gif::Palette gray_palette() {
    gif::Palette palette{};
    for (std::uint32_t i = 1; i < 256; ++i)
        palette[i] = 0xFF000000u + i * 0x010101u;
    return palette;
}

// Every channel different, so that a swapped or misplaced channel shows.
gif::Palette scrambled_palette() {
    gif::Palette palette{};
    for (std::uint32_t i = 0; i < 256; ++i)
        palette[i] = (i * 0x3Bu & 0xFF) << 24 | i << 16 | (255 - i) << 8 | (i * 7 + 3) % 256;
    return palette;
}

Bytes encode(const Image& image, const gif::Palette& palette) {
    Bytes out;
    EXPECT_TRUE(gif::write_frame(image.bytes.data(), image.width, image.height, image.stride, palette, out));
    return out;
}

// ---------------------------------------------------------------------------
// giflib, reading from memory.

struct MemoryReader {
    const Bytes* bytes;
    std::size_t at;
};

int read_memory(GifFileType* gif, GifByteType* destination, int count) {
    auto* reader = static_cast<MemoryReader*>(gif->UserData);
    const std::size_t available = reader->bytes->size() - reader->at;
    const std::size_t n = std::min(available, static_cast<std::size_t>(count));
    std::copy_n(reader->bytes->data() + reader->at, n, destination);
    reader->at += n;
    return static_cast<int>(n);
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

// Decodes `gif` with giflib and checks everything it reports against the
// image and palette it was written from.
void expect_giflib_reads(const Bytes& gif, const Image& image, const gif::Palette& palette) {
    MemoryReader reader{&gif, 0};
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> file(DGifOpen(&reader, read_memory, &error));
    ASSERT_NE(file, nullptr) << GifErrorString(error);
    ASSERT_EQ(DGifSlurp(file.get()), GIF_OK) << GifErrorString(file->Error);

    EXPECT_EQ(file->SWidth, image.width);
    EXPECT_EQ(file->SHeight, image.height);
    EXPECT_EQ(file->SBackGroundColor, 0);
    EXPECT_EQ(file->AspectByte, 0);
    ASSERT_NE(file->SColorMap, nullptr);
    ASSERT_EQ(file->SColorMap->ColorCount, 256);
    for (int i = 0; i < 256; ++i) {
        const std::uint32_t argb = palette[i];
        const GifColorType& colour = file->SColorMap->Colors[i];
        EXPECT_EQ(colour.Red, argb >> 16 & 0xFF) << "entry " << i;
        EXPECT_EQ(colour.Green, argb >> 8 & 0xFF) << "entry " << i;
        EXPECT_EQ(colour.Blue, argb & 0xFF) << "entry " << i;
    }

    ASSERT_EQ(file->ImageCount, 1);
    const SavedImage& saved = file->SavedImages[0];
    EXPECT_EQ(saved.ImageDesc.Left, 0);
    EXPECT_EQ(saved.ImageDesc.Top, 0);
    EXPECT_EQ(saved.ImageDesc.Width, image.width);
    EXPECT_EQ(saved.ImageDesc.Height, image.height);
    EXPECT_FALSE(saved.ImageDesc.Interlace);
    EXPECT_EQ(saved.ImageDesc.ColorMap, nullptr);

    GraphicsControlBlock control{};
    ASSERT_EQ(DGifSavedExtensionToGCB(file.get(), 0, &control), GIF_OK);
    EXPECT_EQ(control.DisposalMode, DISPOSAL_UNSPECIFIED);
    EXPECT_FALSE(control.UserInputFlag);
    EXPECT_EQ(control.DelayTime, 0);
    EXPECT_EQ(control.TransparentColor, 0);

    const Bytes expected = image.indices();
    ASSERT_NE(saved.RasterBits, nullptr);
    const Bytes decoded(saved.RasterBits, saved.RasterBits + expected.size());
    EXPECT_TRUE(decoded == expected) << "giflib decodes other indices";
}

// Checks the fixed parts of the stream byte by byte and returns the strict
// decoding of its image data.
StrictDecoding expect_stream_layout(const Bytes& gif, const Image& image, const gif::Palette& palette) {
    if (gif.size() <= image_data_at) {
        ADD_FAILURE() << "stream of " << gif.size() << " bytes";
        return {};
    }
    auto bytes_at = [&](std::size_t at, std::size_t size) { return Bytes(gif.begin() + at, gif.begin() + at + size); };
    const std::uint8_t w0 = image.width & 0xFF, w1 = image.width >> 8 & 0xFF;
    const std::uint8_t h0 = image.height & 0xFF, h1 = image.height >> 8 & 0xFF;

    EXPECT_EQ(bytes_at(0, 6), (Bytes{'G', 'I', 'F', '8', '9', 'a'}));
    EXPECT_EQ(bytes_at(screen_descriptor_at, 7), (Bytes{w0, w1, h0, h1, 0xF7, 0x00, 0x00}));
    Bytes colours;
    for (const std::uint32_t argb : palette)
        colours.insert(colours.end(), {std::uint8_t(argb >> 16), std::uint8_t(argb >> 8), std::uint8_t(argb)});
    EXPECT_TRUE(bytes_at(colour_table_at, 768) == colours) << "colour table differs";
    // Transparent colour flag set, no disposal, delay 0, transparent index 0.
    EXPECT_EQ(bytes_at(control_extension_at, 8), (Bytes{0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00}));
    // At the origin, no local colour table, not interlaced.
    EXPECT_EQ(bytes_at(image_descriptor_at, 10), (Bytes{0x2C, 0x00, 0x00, 0x00, 0x00, w0, w1, h0, h1, 0x00}));

    StrictDecoding decoding = strict_decode(gif.data() + image_data_at, gif.size() - image_data_at);
    EXPECT_EQ(decoding.error, "");
    EXPECT_EQ(image_data_at + decoding.data_size + 1, gif.size()) << "something between image data and trailer";
    EXPECT_EQ(gif.back(), 0x3B);
    EXPECT_TRUE(decoding.indices == image.indices()) << "strict decoder gets other indices";
    return decoding;
}

// ---------------------------------------------------------------------------
// Round trips.

struct RoundTrip {
    const char* name;
    std::int32_t width;
    std::int32_t height;
    Content content;
    int min_clear_codes; // table resets the image must cause, plus the leading clear code
    std::int32_t min_full_table_codes = 0; // codes it must write with the table full
};

// A constant image needs about 7.4 million pixels to fill the 4096-code
// table (its strings grow by one index per code), and the full table then
// codes the rest as well as it did while filling, so it is kept to the end.
// Random indices start their table over before it fills, about every 2500
// pixels. Runs fill a table that codes them well; random indices after them
// do worse with it, and it starts over.
const RoundTrip round_trips[] = {
    {"one_pixel", 1, 1, Content::random, 1},
    {"width_1", 1, 5, Content::ramp, 1},
    {"width_2", 2, 5, Content::ramp, 1},
    {"width_3", 3, 5, Content::ramp, 1},
    {"width_4", 4, 5, Content::ramp, 1},
    {"width_5", 5, 5, Content::ramp, 1},
    {"width_6", 6, 5, Content::random, 1},
    {"width_7", 7, 5, Content::random, 1},
    {"width_8", 8, 5, Content::random, 1},
    {"width_9", 9, 5, Content::random, 1},
    {"all_indices_in_a_row", 256, 1, Content::ramp, 1},
    {"all_indices_in_a_square", 16, 16, Content::ramp, 1},
    {"ramp_repeated", 1000, 300, Content::ramp, 1},
    {"runs_across_narrow_rows", 5, 20000, Content::runs, 1},
    {"runs_1000x1000", 1000, 1000, Content::runs, 1},
    {"constant_odd_width", 7, 3000, Content::constant, 1},
    {"gradient_with_margin", 1920, 1080, Content::gradient, 1},
    {"random_1000x1000", 1000, 1000, Content::random, 200},
    {"constant_1000x1000", 1000, 1000, Content::constant, 1},
    {"constant_4096x4096", 4096, 4096, Content::constant, 1, 1000},
    {"runs_then_random", 1000, 2000, Content::runs_then_random, 300, 256},
    {"widest_constant", 65535, 1, Content::constant, 1},
    {"widest_random", 65535, 1, Content::random, 10},
    {"tallest_constant", 1, 65535, Content::constant, 1},
    {"tallest_random", 1, 65535, Content::random, 10},
};

void PrintTo(const RoundTrip& trip, std::ostream* out) {
    *out << trip.name;
}

class Gif89aRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(Gif89aRoundTrip, DecodersGetTheIndicesBack) {
    const RoundTrip& trip = GetParam();
    const Image image = make_image(trip.width, trip.height, trip.content);
    for (const gif::Palette& palette : {gray_palette(), scrambled_palette()}) {
        const Bytes gif = encode(image, palette);
        const StrictDecoding decoding = expect_stream_layout(gif, image, palette);
        EXPECT_GE(decoding.clear_codes, trip.min_clear_codes);
        EXPECT_GE(decoding.full_table_codes, trip.min_full_table_codes);
        const StrictDecoding redefining =
            strict_decode(gif.data() + image_data_at, gif.size() - image_data_at, FullTable::last_code_redefined);
        EXPECT_EQ(redefining.error, "");
        EXPECT_TRUE(redefining.indices == image.indices()) << "a decoder that redefines code 4095 gets other indices";
        expect_giflib_reads(gif, image, palette);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, Gif89aRoundTrip, ::testing::ValuesIn(round_trips),
                         [](const auto& test) { return std::string(test.param.name); });

// Code widths. In a row where no pair of neighbouring indices repeats, every
// index but the last starts a new string, so each index costs exactly one
// code and the code count, and with it every width change and table reset,
// is known from the length. After a clear code the decoder reads 255 codes
// of 9 bits, 512 of 10, 1024 of 11 and then 12-bit codes. Plain coding
// fills its table in 3838 codes here (a string added for each but the
// last), which make a span. Every code stands for one index, so the coder
// starts the span's table over once the decoder's has 2048 strings, after
// 1791 codes, rather than widen to 12 bits, wherever that pays: the clear
// code (12 bits) and the new table's first codes cost less than as many
// 12-bit codes from 4 indices on. The second table, as noise-like, starts
// over after as many codes, and the third ends with the span, 256 codes
// later; the next span starts from a clear code.
constexpr std::int32_t span_codes = 3838;
constexpr std::int32_t first_table_codes = 1791;

// All 65536 pairs of indices, each once: the de Bruijn sequence of order 2
// over 256 symbols, as the Lyndon words 0, 0 1, 0 2, ..., 0 255, 1, 1 2, ...
// in order.
Bytes every_pair_once() {
    Bytes row;
    for (int a = 0; a < 256; ++a) {
        row.push_back(static_cast<std::uint8_t>(a));
        for (int b = a + 1; b < 256; ++b) {
            row.push_back(static_cast<std::uint8_t>(a));
            row.push_back(static_cast<std::uint8_t>(b));
        }
    }
    return row;
}

struct WidthCase {
    std::string name;
    std::int32_t length;
    int clear_codes; // including the leading one
    int end_code_bits;
    bool end_code_wider;
};

// Each width change in each of twelve tables (three a span), so that the
// end code starts at every bit position of a byte: one bit too narrow, the
// end code would run past the data in one of them, and a decoder sees its
// padding as part of it in all others.
std::vector<WidthCase> width_cases() {
    std::vector<WidthCase> cases;
    const std::int32_t codes_before[] = {255, 767};
    auto changes = [&](const std::string& prefix, std::int32_t start, int table, int last_bits) {
        for (int bits = 10; bits <= last_bits; ++bits) {
            const std::int32_t change = start + codes_before[bits - 10];
            const std::string to = "to_" + std::to_string(bits) + "_bits";
            cases.push_back({prefix + "just_before_change_" + to, change - 1, table, bits - 1, false});
            cases.push_back({prefix + "end_code_at_change_" + to, change, table, bits, true});
            cases.push_back({prefix + "just_after_change_" + to, change + 1, table, bits, false});
        }
    };
    for (int span = 0; span < 4; ++span) {
        const std::int32_t start = span * span_codes;
        const int first = 3 * span + 1, second = first + 1, third = first + 2;
        const std::string first_prefix = "table" + std::to_string(first) + "_";
        changes(first_prefix, start, first, 11);
        const std::int32_t restart = start + first_table_codes;
        cases.push_back({first_prefix + "just_before_restart", restart - 1, first, 11, false});
        cases.push_back({first_prefix + "ends_at_restart", restart, first, 12, true});
        // One index after it, a new table would cost more than a 12-bit code.
        cases.push_back({first_prefix + "restart_does_not_pay", restart + 1, first, 12, false});
        cases.push_back({first_prefix + "restart_pays", restart + 4, second, 9, false});

        const std::string second_prefix = "table" + std::to_string(second) + "_";
        changes(second_prefix, restart, second, 11);
        const std::int32_t second_restart = restart + first_table_codes;
        cases.push_back({second_prefix + "just_before_restart", second_restart - 1, second, 11, false});
        cases.push_back({second_prefix + "ends_at_restart", second_restart, second, 12, true});
        cases.push_back({second_prefix + "ends_after_restart", second_restart + 1, third, 9, false});

        const std::string third_prefix = "table" + std::to_string(third) + "_";
        changes(third_prefix, second_restart, third, 10);
        cases.push_back({third_prefix + "ends_after_the_span", start + span_codes + 1, third + 1, 9, false});
    }
    return cases;
}

void PrintTo(const WidthCase& width, std::ostream* out) {
    *out << width.name;
}

class Gif89aCodeWidths : public ::testing::TestWithParam<WidthCase> {};

TEST_P(Gif89aCodeWidths, EndCodeFollowsTheDecodersWidth) {
    const WidthCase& width = GetParam();
    static const Bytes pairs = every_pair_once();
    const Image image{width.length, 1, width.length, Bytes(pairs.begin(), pairs.begin() + width.length)};
    Bytes data;
    gif::write_lzw_data(image.bytes.data(), image.width, image.height, image.stride, data);

    const StrictDecoding decoding = strict_decode(data.data(), data.size());
    ASSERT_EQ(decoding.error, "");
    EXPECT_EQ(decoding.data_size, data.size());
    EXPECT_EQ(decoding.index_codes, width.length) << "not one code per index";
    EXPECT_EQ(decoding.clear_codes, width.clear_codes);
    EXPECT_EQ(decoding.end_code_bits, width.end_code_bits);
    EXPECT_EQ(decoding.end_code_wider, width.end_code_wider);
    EXPECT_TRUE(decoding.indices == image.indices());
    expect_giflib_reads(encode(image, gray_palette()), image, gray_palette());
}

INSTANTIATE_TEST_SUITE_P(Lengths, Gif89aCodeWidths, ::testing::ValuesIn(width_cases()),
                         [](const auto& test) { return test.param.name; });

// Hand-coded streams: codes are packed least significant bit first.
struct KnownData {
    const char* name;
    Bytes indices;
    std::int32_t width;
    Bytes data;
};

const KnownData known_data[] = {
    // clear 256, end 257, 9 bits each
    {"no_pixels", {}, 0, {0x08, 0x03, 0x00, 0x03, 0x02, 0x00}},
    // clear 256, 0, end 257
    {"one_zero", {0x00}, 1, {0x08, 0x04, 0x00, 0x01, 0x04, 0x04, 0x00}},
    // clear 256, 0xFF, end 257
    {"one_255", {0xFF}, 1, {0x08, 0x04, 0x00, 0xFF, 0x05, 0x04, 0x00}},
    // clear 256, 7 (adds 258 = "7 7"), 258 (adds 259 = "7 7 7"), 7, end 257
    {"run_of_four", {7, 7, 7, 7}, 4, {0x08, 0x06, 0x00, 0x0F, 0x08, 0x3C, 0x10, 0x10, 0x00}},
};

void PrintTo(const KnownData& known, std::ostream* out) {
    *out << known.name;
}

class Gif89aKnownData : public ::testing::TestWithParam<KnownData> {};

TEST_P(Gif89aKnownData, CodesArePackedLeastSignificantBitFirst) {
    const KnownData& known = GetParam();
    Bytes out = {0xAB, 0xCD};
    gif::write_lzw_data(known.indices.data(), known.width, known.width > 0 ? 1 : 0, known.width, out);
    Bytes expected = {0xAB, 0xCD};
    expected.insert(expected.end(), known.data.begin(), known.data.end());
    EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(Streams, Gif89aKnownData, ::testing::ValuesIn(known_data),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(Gif89aSubBlocks, AreFullUntilTheLast) {
    const Image image = make_image(1000, 1000, Content::random, 3);
    const Bytes gif = encode(image, gray_palette());
    std::size_t at = image_data_at + 1;
    std::vector<std::size_t> sizes;
    while (at < gif.size() && gif[at] != 0) {
        sizes.push_back(gif[at]);
        at += gif[at] + 1;
    }
    ASSERT_GT(sizes.size(), 2u);
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i)
        ASSERT_EQ(sizes[i], 255u) << "sub-block " << i;
    EXPECT_EQ(at + 2, gif.size());
}

// ---------------------------------------------------------------------------
// Dimensions a GIF cannot hold.

struct BadSize {
    std::int32_t width;
    std::int32_t height;
};

void PrintTo(const BadSize& size, std::ostream* out) {
    *out << size.width << " x " << size.height;
}

class Gif89aRejects : public ::testing::TestWithParam<BadSize> {};

TEST_P(Gif89aRejects, LeavesTheOutputAlone) {
    const BadSize size = GetParam();
    const Bytes pixels(16, 5);
    Bytes out = {1, 2, 3};
    EXPECT_FALSE(gif::write_frame(pixels.data(), size.width, size.height, 4, gray_palette(), out));
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(Sizes, Gif89aRejects,
                         ::testing::Values(BadSize{0, 1}, BadSize{1, 0}, BadSize{0, 0}, BadSize{-1, 1}, BadSize{1, -1},
                                           BadSize{65536, 1}, BadSize{1, 65536}, BadSize{INT32_MIN, 1},
                                           BadSize{1, INT32_MAX}),
                         [](const auto& test) {
                             auto name = [](std::int32_t v) {
                                 return v < 0 ? "minus" + std::to_string(-static_cast<std::int64_t>(v))
                                              : std::to_string(v);
                             };
                             return name(test.param.width) + "x" + name(test.param.height);
                         });

TEST(Gif89aAppends, KeepsWhatTheOutputHeld) {
    const Image image = make_image(3, 2, Content::ramp);
    Bytes alone;
    ASSERT_TRUE(gif::write_frame(image.bytes.data(), 3, 2, image.stride, gray_palette(), alone));
    Bytes out = {9, 8, 7};
    ASSERT_TRUE(gif::write_frame(image.bytes.data(), 3, 2, image.stride, gray_palette(), out));
    Bytes expected = {9, 8, 7};
    expected.insert(expected.end(), alone.begin(), alone.end());
    EXPECT_EQ(out, expected);
}

// The coded bytes are fully determined by the indices: work on the coder's
// string table or its loop must not change a single byte, since files made
// before and after are meant to be the same. Each case pins the size and an
// FNV-1a digest of the LZW data; a deliberate change of coding needs new
// values here (these are of the whole image in one run of the coder).
struct PinnedStream {
    const char* name;
    std::int32_t width;
    std::int32_t height;
    Content content;
    std::size_t size;
    std::uint64_t digest;
};

const PinnedStream pinned_streams[] = {
    {"random_1000x1000", 1000, 1000, Content::random, 1281181, 0xCD4662CE28ABECADu},
    {"gradient_1080p", 1920, 1080, Content::gradient, 203114, 0x07AF4185BB5184A2u},
    {"runs_1000x1000", 1000, 1000, Content::runs, 7492, 0x4D885056C2C660F8u},
    {"overlay_1080p", 1920, 1080, Content::overlay, 308407, 0x51223E2C6EF9741Fu},
    {"ramp_1000x300", 1000, 300, Content::ramp, 30790, 0xA2AF69AA83A70E4Fu},
    {"runs_across_narrow_rows", 5, 20000, Content::runs, 1353, 0xCD4A2BD13B75A934u},
    {"tallest_random", 1, 65535, Content::random, 83982, 0x481A0FF692A51360u},
    {"constant_4096x4096", 4096, 4096, Content::constant, 9126, 0xDB9DB45672966070u},
};

void PrintTo(const PinnedStream& pinned, std::ostream* out) {
    *out << pinned.name;
}

std::uint64_t fnv1a(const Bytes& bytes) {
    std::uint64_t hash = 0xCBF29CE484222325u;
    for (const std::uint8_t byte : bytes)
        hash = (hash ^ byte) * 0x100000001B3u;
    return hash;
}

class Gif89aPinnedStreams : public ::testing::TestWithParam<PinnedStream> {};

TEST_P(Gif89aPinnedStreams, CodedBytesStayTheSame) {
    const PinnedStream& pinned = GetParam();
    const Image image = make_image(pinned.width, pinned.height, pinned.content, 11);
    Bytes data;
    gif::write_lzw_data(image.bytes.data(), image.width, image.height, image.stride, data);
    EXPECT_EQ(data.size(), pinned.size);
    EXPECT_EQ(fnv1a(data), pinned.digest) << std::hex << "0x" << fnv1a(data);
}

INSTANTIATE_TEST_SUITE_P(Images, Gif89aPinnedStreams, ::testing::ValuesIn(pinned_streams),
                         [](const auto& test) { return std::string(test.param.name); });

// Threads encoding at the same time get the same streams as one alone.
TEST(Gif89aThreads, EncodeAtTheSameTime) {
    const Image images[] = {make_image(640, 480, Content::random, 21), make_image(640, 480, Content::runs, 22)};
    const Bytes alone[] = {encode(images[0], gray_palette()), encode(images[1], gray_palette())};
    int differing[2] = {};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&, t] {
                for (int round = 0; round < 20; ++round) {
                    Bytes out;
                    gif::write_frame(images[t].bytes.data(), images[t].width, images[t].height, images[t].stride,
                                           gray_palette(), out);
                    differing[t] += out != alone[t];
                }
            });
    }
    EXPECT_EQ(differing[0], 0);
    EXPECT_EQ(differing[1], 0);
}

// Codes `images` one after another on one thread, in `order` (an image may
// come more than once; the last coding of each is kept), and expects each
// as a fresh thread codes it, and as giflib reads it.
void expect_one_thread_codes_as_fresh_ones(std::span<const Image> images, const std::vector<std::size_t>& order) {
    std::vector<Bytes> fresh(images.size());
    for (std::size_t i = 0; i < images.size(); ++i)
        std::jthread([&, i] { fresh[i] = encode(images[i], gray_palette()); }).join();
    std::vector<Bytes> after(images.size());
    std::jthread([&] {
        for (const std::size_t i : order)
            after[i] = encode(images[i], gray_palette());
    }).join();
    for (std::size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(after[i], fresh[i]);
        expect_giflib_reads(after[i], images[i], gray_palette());
    }
}

// A thread's coder keeps its table memory from image to image, and codes of
// earlier tables stay in some of its slots. Images of every kind and odd
// sizes, coded one after another on one thread, in an order that leaves
// each at a different point of that memory's history, come out as they do
// on a fresh thread, and giflib reads them back.
TEST(Gif89aThreads, ImagesDoNotSeeTheOnesBefore) {
    const Image images[] = {
        make_image(1000, 300, Content::random, 31), make_image(61, 7, Content::random, 32),
        make_image(333, 77, Content::overlay, 33),  make_image(640, 480, Content::runs, 34),
        make_image(257, 255, Content::random, 35),  make_image(199, 101, Content::gradient, 36),
        make_image(1, 1, Content::random, 37),      make_image(700, 333, Content::random, 38),
    };
    constexpr std::size_t count = std::size(images);
    std::vector<std::size_t> order;
    for (int pass = 0; pass < 3; ++pass)
        for (std::size_t i = 0; i < count; ++i)
            order.push_back((i * 3 + pass) % count);
    expect_one_thread_codes_as_fresh_ones(images, order);
}

// A thread whose first images are small (below the size at which the coder
// asks for its table's large page, so it holds ordinary pages of the table
// already when that is asked) codes the large ones after them as a fresh
// thread does.
TEST(Gif89aThreads, SmallImagesFirst) {
    const Image images[] = {
        make_image(16, 16, Content::random, 41),       make_image(16, 16, Content::gradient, 42),
        make_image(63, 65, Content::random, 43),       make_image(1, 4095, Content::random, 44),
        make_image(1920, 1080, Content::overlay, 45),  make_image(320, 180, Content::random, 46),
        make_image(16, 16, Content::random, 47),       make_image(1000, 1000, Content::random, 48),
    };
    std::vector<std::size_t> order(std::size(images));
    std::iota(order.begin(), order.end(), std::size_t{0});
    expect_one_thread_codes_as_fresh_ones(images, order);
}

// ---------------------------------------------------------------------------
// Against giflib: large images too are one run of the coder, whose image
// data come out no larger than giflib's encoder makes them, whether tables
// fill up (smooth content, runs) or start over early (noise-like detail).

struct GiflibCase {
    const char* name;
    std::int32_t width;
    std::int32_t height;
    Content content;
};

const GiflibCase giflib_cases[] = {
    {"overlay_1080p", 1920, 1080, Content::overlay},   {"random_1080p", 1920, 1080, Content::random},
    {"gradient_1080p", 1920, 1080, Content::gradient}, {"runs_1080p", 1920, 1080, Content::runs},
    {"constant_4k", 3840, 2160, Content::constant},    {"ramp_widest_rows", 65535, 20, Content::ramp},
    {"runs_narrow_rows", 9, 65535, Content::runs},
};

void PrintTo(const GiflibCase& giflib, std::ostream* out) {
    *out << giflib.name;
}

// The same image through giflib's encoder, line by line.
Bytes giflib_encoded(const Image& image) {
    struct Sink {
        static int write(GifFileType* gif, const GifByteType* bytes, int count) {
            static_cast<Bytes*>(gif->UserData)->insert(static_cast<Bytes*>(gif->UserData)->end(), bytes, bytes + count);
            return count;
        }
    };
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, Sink::write, &error);
    EXPECT_NE(gif, nullptr);
    if (gif == nullptr)
        return {};
    std::vector<GifColorType> colours(256);
    for (int i = 0; i < 256; ++i)
        colours[i] =
            GifColorType{static_cast<GifByteType>(i), static_cast<GifByteType>(i), static_cast<GifByteType>(i)};
    ColorMapObject* map = GifMakeMapObject(256, colours.data());
    EGifSetGifVersion(gif, true);
    bool ok = EGifPutScreenDesc(gif, image.width, image.height, 8, 0, map) == GIF_OK;
    GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 0, 0};
    GifByteType extension[4];
    const std::size_t extension_size = EGifGCBToExtension(&control, extension);
    ok = ok && EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(extension_size), extension) == GIF_OK;
    ok = ok && EGifPutImageDesc(gif, 0, 0, image.width, image.height, false, nullptr) == GIF_OK;
    Bytes row;
    for (std::int32_t y = 0; ok && y < image.height; ++y) {
        row.assign(image.bytes.begin() + static_cast<std::ptrdiff_t>(y) * image.stride,
                   image.bytes.begin() + static_cast<std::ptrdiff_t>(y) * image.stride + image.width);
        ok = EGifPutLine(gif, row.data(), image.width) == GIF_OK;
    }
    EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
    GifFreeMapObject(map);
    EXPECT_TRUE(ok);
    return out;
}

class Gif89aAgainstGiflib : public ::testing::TestWithParam<GiflibCase> {};

TEST_P(Gif89aAgainstGiflib, ImageDataNoLargerThanGiflibs) {
    const GiflibCase& c = GetParam();
    const Image image = make_image(c.width, c.height, c.content, 5);
    const Bytes ours = encode(image, gray_palette());
    expect_stream_layout(ours, image, gray_palette());
    expect_giflib_reads(ours, image, gray_palette());
    const Bytes theirs = giflib_encoded(image);
    // Both put the image data after a header, a 256-entry colour table, a
    // graphic control extension and an image descriptor.
    ASSERT_GT(theirs.size(), image_data_at);
    const Bytes our_data(ours.begin() + image_data_at, ours.end());
    const Bytes their_data(theirs.begin() + image_data_at, theirs.end());
    EXPECT_LE(our_data.size(), their_data.size());
}

INSTANTIATE_TEST_SUITE_P(Images, Gif89aAgainstGiflib, ::testing::ValuesIn(giflib_cases),
                         [](const auto& test) { return std::string(test.param.name); });

// The same bound on random families: every frame of many seeds of random
// patchworks (flat areas, gradients, value noise at random scales, grain,
// hard-edged boxes, transparent holes; opaque and transparent), and of the
// overlay-style title, codes to no more bytes than giflib's plain coding of
// it, and reads back exactly, in giflib, in the strict decoder and in one
// that redefines code 4095 of a full table.
struct FamilyCase {
    const char* name;
    std::int32_t width;
    std::int32_t height;
    std::uint64_t seeds; // patchworks 1 to seeds; 0 for the title
    std::vector<std::int32_t> frames;
};

const FamilyCase family_cases[] = {
    {"patchworks_160x90", 160, 90, 96, {0, 5}},
    {"patchworks_333x77", 333, 77, 48, {1}},
    {"patchworks_640x360", 640, 360, 40, {0, 3}},
    {"patchworks_1280x720", 1280, 720, 8, {0}},
    {"title_640x360", 640, 360, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
    {"title_1920x1080", 1920, 1080, 0, {0, 30}},
};

void PrintTo(const FamilyCase& family, std::ostream* out) {
    *out << family.name;
}

// A patchwork frame as an Image, with row padding of its own.
Image image_of(const patchwork::Frame& frame) {
    Image image{frame.width, frame.height, stride_for(frame.width), {}};
    image.bytes.assign(static_cast<std::size_t>(image.stride) * frame.height, 0xA5);
    for (std::int32_t y = 0; y < frame.height; ++y)
        std::copy_n(frame.indices.begin() + static_cast<std::ptrdiff_t>(y) * frame.width, frame.width,
                    image.bytes.begin() + static_cast<std::ptrdiff_t>(y) * image.stride);
    return image;
}

class Gif89aRandomFamilies : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(Gif89aRandomFamilies, NoFrameLargerThanGiflibsPlainCoding) {
    const FamilyCase& family = GetParam();
    std::vector<std::pair<std::uint64_t, std::int32_t>> frames; // seed, frame
    for (std::uint64_t seed = family.seeds == 0 ? 0 : 1; seed <= family.seeds; ++seed)
        for (const std::int32_t f : family.frames)
            frames.emplace_back(seed, f);
    for (const auto& [seed, f] : frames) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", frame " + std::to_string(f));
        const Image image = image_of(
            family.seeds == 0
                ? patchwork::title_overlay(family.width, family.height, f, family.frames.back() + 1)
                : patchwork::Patchwork(family.width, family.height, seed, seed % 2 == 0).frame(f));
        Bytes data;
        gif::write_lzw_data(image.bytes.data(), image.width, image.height, image.stride, data);
        const Bytes plain = giflib_image_data(image.bytes.data(), image.width, image.height, image.stride);
        ASSERT_FALSE(plain.empty());
        EXPECT_LE(data.size(), plain.size());
        for (const FullTable full_table : {FullTable::kept, FullTable::last_code_redefined}) {
            const StrictDecoding decoding = strict_decode(data.data(), data.size(), full_table);
            EXPECT_EQ(decoding.error, "");
            EXPECT_EQ(decoding.data_size, data.size());
            EXPECT_TRUE(decoding.indices == image.indices()) << "the strict decoder gets other indices";
        }
        expect_giflib_reads(encode(image, gray_palette()), image, gray_palette());
    }
}

INSTANTIATE_TEST_SUITE_P(Families, Gif89aRandomFamilies, ::testing::ValuesIn(family_cases),
                         [](const auto& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------
// Pillow, a decoder of another lineage. The checker script writes the decoded
// indices to a file and prints the size, the transparent index and the
// colour table; it exits with 77 when Pillow is missing.

#if defined(LUMAREEL_PILLOW_PYTHON) && defined(LUMAREEL_PILLOW_CHECKER)

struct PillowCase {
    const char* name;
    std::int32_t width;
    std::int32_t height;
    Content content;
    bool gray;
};

const PillowCase pillow_cases[] = {
    {"random_with_resets_gray", 700, 300, Content::random, true},
    {"gradient_scrambled_palette", 640, 360, Content::gradient, false},
    {"odd_width_ramp_gray", 7, 9, Content::ramp, true},
    {"runs_1080p_gray", 1920, 1080, Content::runs, true},
    {"random_scrambled_palette", 1000, 700, Content::random, false},
};

void PrintTo(const PillowCase& pillow, std::ostream* out) {
    *out << pillow.name;
}

class Gif89aPillow : public ::testing::TestWithParam<PillowCase> {};

TEST_P(Gif89aPillow, PillowGetsTheIndicesBack) {
    const PillowCase& pillow = GetParam();
    const Image image = make_image(pillow.width, pillow.height, pillow.content, 11);
    const gif::Palette palette = pillow.gray ? gray_palette() : scrambled_palette();
    const Bytes gif = encode(image, palette);

    const std::string base = ::testing::TempDir() + "gif89a_pillow_" + pillow.name;
    const std::string gif_path = base + ".gif";
    const std::string indices_path = base + ".indices";
    {
        std::ofstream file(gif_path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(gif.data()), static_cast<std::streamsize>(gif.size()));
        ASSERT_TRUE(file.good());
    }
    const std::string command = std::string("'") + LUMAREEL_PILLOW_PYTHON + "' '" + LUMAREEL_PILLOW_CHECKER + "' '" +
                                gif_path + "' '" + indices_path + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string report;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        report.append(buffer, n);
    const int status = pclose(pipe);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "Pillow is not installed";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;

    std::string expected_report = std::to_string(image.width) + " " + std::to_string(image.height) + " 0\n";
    for (const std::uint32_t argb : palette) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%06x", argb & 0xFFFFFF);
        expected_report += hex;
    }
    expected_report += "\n";
    EXPECT_EQ(report, expected_report);

    std::ifstream file(indices_path, std::ios::binary);
    const Bytes decoded((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(decoded == image.indices()) << "Pillow decodes other indices";
    std::remove(gif_path.c_str());
    std::remove(indices_path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Images, Gif89aPillow, ::testing::ValuesIn(pillow_cases),
                         [](const auto& test) { return std::string(test.param.name); });

#endif

} // namespace

// ---------------------------------------------------------------------------
// Minimum code sizes below 8: images of few indices (each index taken modulo
// the case's number of colours) coded at the smallest size that holds them,
// and at every larger one. At each size the data starts with that size, reads
// back exactly in the strict decoder, in one that redefines code 4095 of a
// full table and in giflib (from a GIF whose global table has 2^size
// entries), and is no larger than giflib's plain coding at the same size.

// `image` with each index taken modulo `colours`; the padding is left as it
// is (0xA5, above every index of a small size, so that reading it shows).
Image with_colours(Image image, std::uint32_t colours) {
    for (std::int32_t y = 0; y < image.height; ++y)
        for (std::int32_t x = 0; x < image.width; ++x) {
            std::uint8_t& index = image.bytes[static_cast<std::size_t>(y) * image.stride + x];
            index = static_cast<std::uint8_t>(index % colours);
        }
    return image;
}

Bytes giflib_decodes(const Bytes& gif, std::size_t count) {
    MemoryReader reader{&gif, 0};
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> file(DGifOpen(&reader, read_memory, &error));
    if (file == nullptr || DGifSlurp(file.get()) != GIF_OK || file->ImageCount != 1 ||
        file->SavedImages[0].RasterBits == nullptr)
        return {};
    return Bytes(file->SavedImages[0].RasterBits, file->SavedImages[0].RasterBits + count);
}

void expect_small_code_size(const Image& image, int min_code_size) {
    SCOPED_TRACE("minimum code size " + std::to_string(min_code_size));
    Bytes data = {0x5A}; // appended to
    gif::write_lzw_data(image.bytes.data(), image.width, image.height, image.stride, data, min_code_size);
    ASSERT_GT(data.size(), 2u);
    EXPECT_EQ(data[0], 0x5A);
    data.erase(data.begin());
    EXPECT_EQ(data[0], min_code_size);
    const Bytes expected = image.indices();
    for (const FullTable full_table : {FullTable::kept, FullTable::last_code_redefined}) {
        const StrictDecoding decoding = strict_decode(data.data(), data.size(), full_table);
        EXPECT_EQ(decoding.error, "");
        EXPECT_EQ(decoding.data_size, data.size());
        EXPECT_TRUE(decoding.indices == expected) << "the strict decoder gets other indices";
    }
    EXPECT_TRUE(giflib_decodes(gif_of_image_data(data, image.width, image.height, min_code_size), expected.size()) ==
                expected)
        << "giflib decodes other indices";
    const Bytes plain =
        giflib_image_data(image.bytes.data(), image.width, image.height, image.stride, min_code_size);
    ASSERT_FALSE(plain.empty());
    EXPECT_LE(data.size(), plain.size()) << "larger than giflib's plain coding at the same size";
}

struct SmallCodeSizeCase {
    const char* name;
    std::int32_t width;
    std::int32_t height;
    Content content;
    std::uint32_t colours;
};

const SmallCodeSizeCase small_code_size_cases[] = {
    {"one_pixel_2_colours", 1, 1, Content::random, 2},
    {"constant", 640, 480, Content::constant, 1},
    {"ramp_4_colours", 1000, 300, Content::ramp, 4},
    {"ramp_5_colours", 1000, 300, Content::ramp, 5},
    {"random_2_colours", 640, 480, Content::random, 2},
    {"random_3_colours", 640, 480, Content::random, 3},
    {"random_16_colours", 800, 600, Content::random, 16},
    {"random_100_colours", 640, 480, Content::random, 100},
    {"random_128_colours", 640, 480, Content::random, 128},
    {"gradient_32_colours", 640, 480, Content::gradient, 32},
    {"runs_8_colours", 5, 20000, Content::runs, 8},
    {"overlay_64_colours", 1280, 720, Content::overlay, 64},
    {"runs_then_random_6_colours", 1024, 768, Content::runs_then_random, 6},
    {"tallest_random_4_colours", 1, 65535, Content::random, 4},
};

void PrintTo(const SmallCodeSizeCase& small, std::ostream* out) {
    *out << small.name;
}

class Gif89aSmallCodeSizes : public ::testing::TestWithParam<SmallCodeSizeCase> {};

TEST_P(Gif89aSmallCodeSizes, ReadBackAndNoLargerThanGiflibsPlainCoding) {
    const SmallCodeSizeCase& small = GetParam();
    const Image image = with_colours(make_image(small.width, small.height, small.content, 5), small.colours);
    for (int size = gif::lzw_code_size_for(small.colours); size <= gif::max_lzw_code_size; ++size)
        expect_small_code_size(image, size);
}

INSTANTIATE_TEST_SUITE_P(Images, Gif89aSmallCodeSizes, ::testing::ValuesIn(small_code_size_cases),
                         [](const auto& test) { return std::string(test.param.name); });

// Random patchworks of 2 to 255 colours, at the smallest size that holds
// them.
TEST(Gif89aSmallCodeSizes, RandomPatchworksOfFewColours) {
    for (std::uint64_t seed = 1; seed <= 48; ++seed) {
        const std::uint32_t colours = 2 + static_cast<std::uint32_t>(seed * 2654435761u % 254);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(colours) + " colours");
        const std::int32_t width = seed % 3 == 0 ? 640 : 200, height = seed % 3 == 0 ? 360 : 150;
        const Image image =
            with_colours(image_of(patchwork::Patchwork(width, height, seed, seed % 2 == 0).frame(seed % 4)), colours);
        expect_small_code_size(image, gif::lzw_code_size_for(colours));
    }
}

// Known streams at 2 bits: clear 4, end 5, 3 bits each at first.
TEST(Gif89aSmallCodeSizes, KnownStreamsAtTwoBits) {
    Bytes none;
    gif::write_lzw_data(nullptr, 0, 0, 0, none, 2);
    // clear 4 (100), end 5 (101): bits 001 101 from the first, 0x2C
    EXPECT_EQ(none, (Bytes{0x02, 0x01, 0x2C, 0x00}));
    const std::uint8_t zero = 0;
    Bytes one;
    gif::write_lzw_data(&zero, 1, 1, 1, one, 2);
    // clear 4, 0, end 5: 0x44 0x01
    EXPECT_EQ(one, (Bytes{0x02, 0x02, 0x44, 0x01, 0x00}));
}

TEST(Gif89aSmallCodeSizes, SizesOutsideTwoToEightAreRefused) {
    const std::uint8_t zero = 0;
    for (const int size : {-1, 0, 1, 9, 12}) {
        Bytes out = {7};
        EXPECT_THROW(gif::write_lzw_data(&zero, 1, 1, 1, out, size), std::invalid_argument);
        EXPECT_EQ(out, Bytes{7});
    }
    EXPECT_EQ(gif::lzw_code_size_for(0), 2);
    EXPECT_EQ(gif::lzw_code_size_for(4), 2);
    EXPECT_EQ(gif::lzw_code_size_for(5), 3);
    EXPECT_EQ(gif::lzw_code_size_for(128), 7);
    EXPECT_EQ(gif::lzw_code_size_for(129), 8);
    EXPECT_EQ(gif::lzw_code_size_for(256), 8);
}

// One thread's tables serve every size in turn: images coded at sizes that
// go down and up code the same as each alone on a fresh thread.
TEST(Gif89aSmallCodeSizes, SizesInTurnCodeAsEachAlone) {
    const Image image = with_colours(make_image(640, 480, Content::random, 9), 4);
    const int sizes[] = {8, 2, 8, 5, 2, 3, 8, 7, 2};
    std::vector<Bytes> alone;
    for (const int size : sizes)
        std::jthread([&] {
            Bytes data;
            gif::write_lzw_data(image.bytes.data(), image.width, image.height, image.stride, data, size);
            alone.push_back(std::move(data));
        });
    std::jthread([&] {
        for (int repeat = 0; repeat < 40; ++repeat)
            for (std::size_t i = 0; i < std::size(sizes); ++i) {
                Bytes data;
                gif::write_lzw_data(image.bytes.data(), image.width, image.height, image.stride, data, sizes[i]);
                EXPECT_TRUE(data == alone[i]) << "size " << sizes[i] << " after others, round " << repeat;
            }
    });
}
