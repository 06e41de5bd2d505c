// The vector paths of widening and quantisation against the plain one: the
// same floats (a NaN for a NaN) and the same indices, for every binary16
// pattern and for random frames full of NaN, infinities, subnormals and
// negative values, at every alignment and length; the one-pass conversion on
// every path against the plain widening and quantising; and the export's
// banded, threaded pass against widen_frame followed by encode_gray_frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include <xmmintrin.h>

#include "export/float_pixel_kernels.h"
#include "export/gray_frame_encoder.h"
#include "export/pixel_kernels.h"
#include "platform/linux/linux_platform.h"
#include "tests/support/frame_encoding.h"

using namespace lumareel;

namespace {

struct PathCase {
    const char* name;
    PixelPath path;
};

const PathCase vector_paths[] = {{"sse2", PixelPath::sse2}, {"avx2", PixelPath::avx2}};

// Floats equal bit for bit, or both NaN.
::testing::AssertionResult same_floats(const std::vector<float>& expected, const std::vector<float>& actual) {
    if (expected.size() != actual.size())
        return ::testing::AssertionFailure() << "sizes differ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const bool both_nan = std::isnan(expected[i]) && std::isnan(actual[i]);
        if (!both_nan && std::bit_cast<std::uint32_t>(expected[i]) != std::bit_cast<std::uint32_t>(actual[i]))
            return ::testing::AssertionFailure() << "float " << i << " (pixel " << i / 4 << ", channel " << i % 4
                                                 << "): expected " << expected[i] << ", got " << actual[i];
    }
    return ::testing::AssertionSuccess();
}

// binary16 patterns with many special values: NaN, infinities, zeros,
// subnormals, negative values, and plain numbers.
std::vector<std::uint16_t> random_halves(std::size_t count, std::uint32_t seed) {
    std::mt19937 random(seed);
    const std::uint16_t specials[] = {0x0000, 0x8000, 0x7C00, 0xFC00, 0x7E00, 0xFE00, 0x7C01, 0x0001, 0x8001,
                                      0x03FF, 0x83FF, 0x0400, 0x3C00, 0xBC00, 0x3800, 0x7BFF, 0xFBFF, 0x1000};
    std::vector<std::uint16_t> halves(count);
    for (std::uint16_t& h : halves) {
        const std::uint32_t r = random();
        if (r % 4 == 0)
            h = specials[(r >> 8) % std::size(specials)];
        else if (r % 4 == 1)
            h = static_cast<std::uint16_t>(0x3000 + (r >> 8) % 0x0E00); // 0.125 .. 1: ordinary colours
        else
            h = static_cast<std::uint16_t>(r >> 8);
    }
    return halves;
}

// Frames like a title over a transparent canvas: runs of pixels whose alpha
// is not above zero (zeros, negative values, NaN; any colours) between runs of
// random pixels, and now and then a pixel of random alpha among them.
std::vector<std::uint16_t> overlay_halves(std::size_t pixels, std::uint32_t seed) {
    std::vector<std::uint16_t> halves = random_halves(4 * pixels, seed);
    std::mt19937 random(seed ^ 0x5EED);
    const std::uint16_t hidden[] = {0x0000, 0x8000, 0x8001, 0x83FF, 0xBC00, 0xFC00, 0xFBFF, 0x7C01, 0x7E00, 0xFFFF};
    for (std::size_t i = 0; i < pixels;) {
        const std::size_t end = std::min(pixels, i + 1 + random() % 40);
        const bool transparent = random() % 4 != 0;
        for (; i < end; ++i)
            if (transparent && random() % 16 != 0)
                halves[4 * i + 3] = hidden[random() % std::size(hidden)];
    }
    return halves;
}

class VectorPath : public ::testing::TestWithParam<PathCase> {
protected:
    void SetUp() override {
        fill_half_scale_table();
        if (!pixel_path_available(GetParam().path))
            GTEST_SKIP() << GetParam().name << " is not available on this processor";
    }

    // Widens `halves` (whole pixels) from `offset` bytes past an aligned
    // address, on the plain path and on the path under test.
    void expect_same_widening(const std::vector<std::uint16_t>& halves, std::size_t offset, bool straighten) {
        std::vector<std::uint8_t> bytes(halves.size() * 2 + 64);
        std::memcpy(bytes.data() + offset, halves.data(), halves.size() * 2);
        const std::size_t count = halves.size() / 4;
        std::vector<float> expected(count * 4), actual(count * 4);
        widen_pixels(PixelPath::scalar, bytes.data() + offset, expected.data(), count, straighten);
        widen_pixels(GetParam().path, bytes.data() + offset, actual.data(), count, straighten);
        ASSERT_TRUE(same_floats(expected, actual)) << "offset " << offset << ", straighten " << straighten;

        std::vector<std::uint8_t> expected_indices(count + 1, 0xEE), actual_indices(count + 1, 0xEE);
        quantise_pixels(PixelPath::scalar, expected.data(), expected_indices.data(), count);
        quantise_pixels(GetParam().path, expected.data(), actual_indices.data(), count);
        ASSERT_EQ(expected_indices, actual_indices) << "offset " << offset << ", straighten " << straighten;
    }
};

// Every pattern as each colour and as alpha, straighten on and off.
TEST_P(VectorPath, EveryHalfPatternWidensAndQuantisesAsThePlainPath) {
    std::vector<std::uint16_t> as_colour, as_alpha;
    for (std::uint32_t h = 0; h < 0x10000; ++h) {
        const auto half = static_cast<std::uint16_t>(h);
        as_colour.insert(as_colour.end(), {half, static_cast<std::uint16_t>(half ^ 0x8000),
                                           static_cast<std::uint16_t>(0xFFFF - half), 0x3800});
        as_alpha.insert(as_alpha.end(), {0x3555, 0x2E66, half, half});
    }
    for (const bool straighten : {true, false}) {
        expect_same_widening(as_colour, 0, straighten);
        expect_same_widening(as_alpha, 0, straighten);
    }
}

// Random frames at every byte alignment and at lengths that leave every
// possible remainder for the plain loop.
TEST_P(VectorPath, RandomPixelsAtAnyAlignmentAndLength) {
    for (std::size_t pixels = 1; pixels <= 41; ++pixels)
        for (std::size_t offset = 0; offset < 8; ++offset)
            for (const bool straighten : {true, false})
                expect_same_widening(random_halves(pixels * 4, static_cast<std::uint32_t>(pixels * 8 + offset)), offset,
                                     straighten);
    for (const bool straighten : {true, false})
        expect_same_widening(random_halves(4 * 100003, 7), 3, straighten);
}

// Quantisation of floats that widening never makes: random bit patterns,
// values near the rounding boundaries and beyond the 32-bit range.
TEST_P(VectorPath, QuantisesAnyFloatsAsThePlainPath) {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> unit(-0.1f, 1.1f);
    const float specials[] = {0.0f,  -0.0f,  1e-40f,   -1e-40f,   1e8f, -1e8f, 2147483648.0f, -2147483648.0f,
                              1e30f, -1e30f, INFINITY, -INFINITY, NAN,  -NAN,  0.998f,        1.0f / 255};
    const std::size_t count = 200003;
    std::vector<float> pixels(4 * count);
    for (float& v : pixels) {
        const std::uint32_t r = random();
        if (r % 5 == 0)
            v = specials[(r >> 8) % std::size(specials)];
        else if (r % 5 == 1)
            v = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
        else
            v = unit(random);
    }
    for (std::size_t offset = 0; offset < 4; ++offset) {
        std::vector<std::uint8_t> expected(count), actual(count);
        quantise_pixels(PixelPath::scalar, pixels.data() + offset, expected.data(), count - 1);
        quantise_pixels(GetParam().path, pixels.data() + offset, actual.data(), count - 1);
        ASSERT_EQ(expected, actual) << "float offset " << offset;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, VectorPath, ::testing::ValuesIn(vector_paths),
                         [](const auto& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------
// Widening and quantising in one pass, on every path (the plain one too),
// against widening then quantising on the plain path.

const PathCase every_path[] = {{"scalar", PixelPath::scalar}, {"sse2", PixelPath::sse2}, {"avx2", PixelPath::avx2}};

class OnePass : public ::testing::TestWithParam<PathCase> {
protected:
    void SetUp() override {
        fill_half_scale_table();
        if (!pixel_path_available(GetParam().path))
            GTEST_SKIP() << GetParam().name << " is not available on this processor";
    }

    // Converts `halves` (whole pixels) from `offset` bytes past an aligned
    // address; the byte after the last index must stay as it was.
    void expect_indices_of_widen_then_quantise(const std::vector<std::uint16_t>& halves, std::size_t offset,
                                               bool straighten) {
        std::vector<std::uint8_t> bytes(halves.size() * 2 + 64);
        std::memcpy(bytes.data() + offset, halves.data(), halves.size() * 2);
        const std::size_t count = halves.size() / 4;
        std::vector<float> floats(count * 4);
        widen_pixels(PixelPath::scalar, bytes.data() + offset, floats.data(), count, straighten);
        std::vector<std::uint8_t> expected(count + 1, 0xEE), actual(count + 1, 0xEE);
        quantise_pixels(PixelPath::scalar, floats.data(), expected.data(), count);
        widen_quantise_pixels(GetParam().path, bytes.data() + offset, actual.data(), count, straighten);
        for (std::size_t i = 0; i <= count; ++i)
            ASSERT_EQ(expected[i], actual[i])
                << "index " << i << " of " << count << ", offset " << offset << ", straighten " << straighten
                << std::hex << ", halves " << (i < count ? halves[4 * i] : 0) << " "
                << (i < count ? halves[4 * i + 1] : 0) << " " << (i < count ? halves[4 * i + 2] : 0) << " "
                << (i < count ? halves[4 * i + 3] : 0);
    }
};

// Every pattern in each of the four places, beside colours and alphas that
// reach the edges: the least subnormal alpha, the largest finite one,
// infinity, and NaN or infinite colours.
TEST_P(OnePass, EveryHalfPatternInEveryChannel) {
    struct Others {
        std::uint16_t red, green, blue, alpha;
    };
    const Others colour_cases[] = {{0x3555, 0x2E66, 0x3A00, 0x3C00}, {0x3555, 0x2E66, 0x3A00, 0x3800},
                                   {0x3555, 0x2E66, 0x3A00, 0x0001}, {0x3555, 0x2E66, 0x3A00, 0x7BFF},
                                   {0x3555, 0x2E66, 0x3A00, 0x7C00}, {0x7BFF, 0x7BFF, 0x7BFF, 0x0001}};
    const Others alpha_cases[] = {{0x3555, 0x2E66, 0x3A00, 0},
                                  {0x3C00, 0x3C00, 0x3C00, 0},
                                  {0x0001, 0x8001, 0x7BFF, 0},
                                  {0x7E00, 0x7C00, 0xFC00, 0}};
    for (int channel = 0; channel < 4; ++channel) {
        for (const Others& others :
             channel == 3 ? std::span<const Others>(alpha_cases) : std::span<const Others>(colour_cases)) {
            std::vector<std::uint16_t> halves;
            for (std::uint32_t h = 0; h < 0x10000; ++h) {
                std::uint16_t pixel[4] = {others.red, others.green, others.blue, others.alpha};
                pixel[channel] = static_cast<std::uint16_t>(h);
                halves.insert(halves.end(), std::begin(pixel), std::end(pixel));
            }
            for (const bool straighten : {true, false}) {
                SCOPED_TRACE(::testing::Message() << "channel " << channel << ", alpha " << others.alpha);
                expect_indices_of_widen_then_quantise(halves, 0, straighten);
            }
        }
    }
}

// A host may run with the processor flushing subnormal floats to zero, on
// input (DAZ) and on output (FTZ), as audio and video programs often do for
// speed. Half-precision subnormals are ordinary floats once widened, so
// every path must give the same floats and indices in that mode too.
class FlushDenormals {
public:
    FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040); }
    ~FlushDenormals() { _mm_setcsr(saved_); }
    FlushDenormals(const FlushDenormals&) = delete;
    FlushDenormals& operator=(const FlushDenormals&) = delete;

private:
    unsigned saved_;
};

TEST_P(OnePass, EveryHalfPatternWhenTheHostFlushesDenormals) {
    std::vector<std::uint16_t> halves;
    for (std::uint32_t h = 0; h < 0x10000; ++h) {
        const auto half = static_cast<std::uint16_t>(h);
        halves.insert(halves.end(), {half, 0x2E66, half, 0x3800}); // as colours
        halves.insert(halves.end(), {0x3555, half, 0x3A00, half}); // as alpha and a colour
    }
    const std::size_t count = halves.size() / 4;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(halves.data());
    for (const bool straighten : {true, false}) {
        std::vector<float> expected_floats(count * 4), floats(count * 4);
        std::vector<std::uint8_t> expected(count), one_pass(count), two_passes(count);
        widen_pixels(PixelPath::scalar, bytes, expected_floats.data(), count, straighten);
        quantise_pixels(PixelPath::scalar, expected_floats.data(), expected.data(), count);
        {
            const FlushDenormals flushing;
            widen_quantise_pixels(GetParam().path, bytes, one_pass.data(), count, straighten);
            widen_pixels(GetParam().path, bytes, floats.data(), count, straighten);
            quantise_pixels(GetParam().path, floats.data(), two_passes.data(), count);
        }
        EXPECT_TRUE(same_floats(expected_floats, floats)) << "straighten " << straighten;
        EXPECT_EQ(expected, one_pass) << "straighten " << straighten;
        EXPECT_EQ(expected, two_passes) << "straighten " << straighten;
    }
}

// Every alpha pattern as the one that decides a group of otherwise
// transparent pixels (with colours that would give a gray), at each place in
// the group: one visible pixel, infinity included, must not be dropped with
// the rest, and a NaN one must not be kept.
TEST_P(OnePass, EveryAlphaPatternAloneAmongTransparentPixels) {
    const std::uint16_t hidden[] = {0x0000, 0x8000, 0x7C01, 0xFFFF, 0xFC00, 0x8001, 0x7E00};
    for (std::size_t group : {4u, 8u, 16u}) {
        std::vector<std::uint16_t> halves;
        for (std::uint32_t h = 0; h < 0x10000; ++h)
            for (std::size_t k = 0; k < group; ++k) {
                const bool lone = k == h % group;
                halves.insert(halves.end(),
                              {0x3800, static_cast<std::uint16_t>(lone ? 0x3400 : 0x7C00), 0x3A00,
                               lone ? static_cast<std::uint16_t>(h) : hidden[(h + k) % std::size(hidden)]});
            }
        for (const bool straighten : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "groups of " << group);
            expect_indices_of_widen_then_quantise(halves, 0, straighten);
        }
    }
}

// Random pixels and mostly transparent overlays at every byte alignment and
// at lengths that leave every remainder for the plain loop.
TEST_P(OnePass, RandomFramesAtAnyAlignmentAndLength) {
    for (std::size_t pixels = 1; pixels <= 41; ++pixels)
        for (std::size_t offset = 0; offset < 8; ++offset)
            for (const bool straighten : {true, false}) {
                const auto seed = static_cast<std::uint32_t>(pixels * 8 + offset);
                expect_indices_of_widen_then_quantise(random_halves(pixels * 4, seed), offset, straighten);
                expect_indices_of_widen_then_quantise(overlay_halves(pixels, seed), offset, straighten);
            }
    for (const bool straighten : {true, false}) {
        expect_indices_of_widen_then_quantise(random_halves(4 * 100003, 7), 3, straighten);
        expect_indices_of_widen_then_quantise(overlay_halves(100003, 8), 5, straighten);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, OnePass, ::testing::ValuesIn(every_path),
                         [](const auto& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------
// The export's pass: bands of rows on the workers, straight from the halves.

struct BandedCase {
    const char* name;
    std::int32_t width, height;
    std::int32_t workers;
    std::size_t offset; // bytes past an aligned address
    std::int32_t straighten;
};

class BandedPass : public ::testing::TestWithParam<BandedCase> {
protected:
    void SetUp() override {
        fill_half_scale_table();
        baseline_ = portable::live_resources();
    }
    void TearDown() override {
        portable::set_worker_count(0);
        EXPECT_EQ(portable::live_resources(), baseline_) << "a resource was not released";
    }
    portable::LiveResources baseline_;
};

TEST_P(BandedPass, GivesTheStreamOfWidenFrameAndEncodeGrayFrame) {
    const BandedCase& c = GetParam();
    const GrayPalette palette = make_gray_palette();
    const std::size_t pixels = static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height);
    const std::vector<std::uint16_t> halves = random_halves(4 * pixels, static_cast<std::uint32_t>(pixels));

    std::vector<float> frame(4 * pixels);
    widen_frame(halves.data(), frame.data(), static_cast<std::int32_t>(pixels), c.straighten);
    std::int32_t expected_size = 0;
    const GifFrameStream expected(encode_gray_frame(frame.data(), c.width, c.height, &expected_size, &palette),
                                  expected_size);
    ASSERT_TRUE(expected);

    std::vector<std::uint8_t> bytes(halves.size() * 2 + 16);
    std::memcpy(bytes.data() + c.offset, halves.data(), halves.size() * 2);
    portable::set_worker_count(c.workers);
    platform::WorkerPool* pool = platform::create_worker_pool();
    ASSERT_EQ(platform::worker_count(pool), c.workers);
    const GifFrameStream actual =
        encode_gray_frame_from_halves(bytes.data() + c.offset, c.straighten, c.width, c.height, &palette, pool);
    platform::destroy_worker_pool(pool);
    ASSERT_TRUE(actual);
    ASSERT_EQ(actual.size(), expected_size);
    EXPECT_EQ(0, std::memcmp(actual.bytes(), expected.bytes(), static_cast<std::size_t>(expected_size)));
}

INSTANTIATE_TEST_SUITE_P(Frames, BandedPass,
                         ::testing::Values(BandedCase{"one_pixel_three_workers", 1, 1, 3, 0, 1},
                                           BandedCase{"odd_width_padded_rows", 5, 7, 2, 1, 1},
                                           BandedCase{"one_worker", 321, 203, 1, 0, 1},
                                           BandedCase{"two_workers", 321, 203, 2, 2, 1},
                                           BandedCase{"three_workers_straighten_off", 321, 203, 3, 5, 0},
                                           BandedCase{"wide_rows_chunked", 5000, 30, 2, 3, 1},
                                           BandedCase{"tall_thin", 3, 4000, 4, 6, 1}),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace
