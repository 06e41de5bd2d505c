// The per-pixel arithmetic: binary16 widening, un-premultiplying and the
// gray quantisation.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "export/gray_frame_encoder.h"
#include "export/pixel_kernels.h"

using namespace lumareel;

namespace {

constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_value = std::numeric_limits<float>::infinity();

// SetUp runs before each test, so no test relies on another having filled the table first.
class Widening : public ::testing::Test {
protected:
    void SetUp() override { fill_half_scale_table(); }
};

// An entry scales the significand taken as an integer, 1024 + mantissa for normal values: for
// exponent 15 the entry is 2^-10, and 1024 * 2^-10 = 1. Entries 0 and 1 are both 2^-24, since
// subnormals share the scale of the lowest normal exponent and only lack the leading 1024.
TEST_F(Widening, TableHoldsPowersOfTwo) {
    EXPECT_EQ(HalfScaleTable[0], std::ldexp(1.0, -24));
    for (int e = 1; e < 32; ++e)
        EXPECT_EQ(HalfScaleTable[e], std::ldexp(1.0, e - 25)) << "entry " << e;
}

// Every binary16 pattern against IEEE 754 binary16 decoded in double
// precision, where the value is exact.
TEST_F(Widening, EveryHalfPatternMatchesIeee754) {
    // The counter is wider than 16 bits because a std::uint16_t could never reach 0x10000 and the
    // loop would not end.
    for (std::uint32_t h = 0; h < 0x10000; ++h) {
        const int sign = (h & 0x8000) ? -1 : 1;
        const int exponent = (h >> 10) & 0x1F;
        const int mantissa = h & 0x3FF;
        const float widened = widen_half(static_cast<std::uint16_t>(h));
        // Only being a NaN is asked for here, not which NaN bits come out.
        if (exponent == 31 && mantissa != 0) {
            EXPECT_TRUE(std::isnan(widened)) << std::hex << h;
            continue;
        }
        // 0x3E00 has exponent 15 and mantissa 512, so (1 + 0.5) * 2^0 = 1.5; 0x8001 has exponent 0
        // and no implied leading one, so it is -1 * 2^-24.
        double expected;
        if (exponent == 31)
            expected = sign * std::numeric_limits<double>::infinity();
        else if (exponent == 0)
            expected = sign * std::ldexp(static_cast<double>(mantissa), -24);
        else
            expected = sign * std::ldexp(1.0 + mantissa / 1024.0, exponent - 15);
        // The cast loses nothing: a binary16 value has at most 11 significant bits, and even its
        // smallest subnormal is a normal float. Comparing bits rather than values also tells -0
        // from +0, which == would take as equal.
        const auto expected_float = static_cast<float>(expected);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(widened), std::bit_cast<std::uint32_t>(expected_float))
            << "half 0x" << std::hex << h;
    }
}

// widen_frame looks values up in half_value_table: every pattern, as each of
// the three colours, must come out as widen_half gives it.
TEST_F(Widening, FrameWideningAgreesWithWidenHalfForEveryPattern) {
    // Each of the three colour expressions runs through all 65536 patterns as h does, in a
    // different order, so a mix-up of channels shows. Alpha stays 0x3C00, which is 1, so
    // straightening multiplies by 1 and the result can be held against plain widen_half.
    std::vector<std::uint16_t> pixels;
    for (std::uint32_t h = 0; h < 0x10000; ++h)
        pixels.insert(pixels.end(), {static_cast<std::uint16_t>(h), static_cast<std::uint16_t>(h ^ 0x8000),
                                     static_cast<std::uint16_t>(0xFFFF - h), 0x3C00});
    std::vector<float> frame(pixels.size());
    widen_frame(pixels.data(), frame.data(), 0x10000, 1);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        const float expected = widen_half(pixels[i]);
        if (std::isnan(expected))
            ASSERT_TRUE(std::isnan(frame[i])) << i;
        else
            ASSERT_EQ(std::bit_cast<std::uint32_t>(frame[i]), std::bit_cast<std::uint32_t>(expected)) << i;
    }
}

// One pixel, three colours and then alpha, as binary16 patterns, with the floats it must give. A
// NaN in `out` accepts any NaN.
struct WidenCase {
    const char* name;
    std::uint16_t in[4];
    int straighten;
    float out[4];
};

// Widening already derives from ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class WidenFrame : public Widening, public ::testing::WithParamInterface<WidenCase> {};

// With straighten set, colours are multiplied by 1 / alpha: 0.25 under alpha 0.5 gives 0.25 * 2 =
// 0.5, and an infinite alpha has reciprocal 0, so colours of 1 become 0. A zero alpha of either
// sign skips this step, which would otherwise make the colours infinite. Alpha itself is only
// widened.
TEST_P(WidenFrame, WidensAndStraightens) {
    const WidenCase& c = GetParam();
    float out[4];
    widen_frame(c.in, out, 1, c.straighten);
    for (int i = 0; i < 4; ++i) {
        if (std::isnan(c.out[i]))
            EXPECT_TRUE(std::isnan(out[i])) << "channel " << i;
        else
            EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(c.out[i])) << "channel " << i;
    }
}

// 0x3400 = 0.25, 0x3800 = 0.5, 0x3C00 = 1, 0x8001 = the smallest negative subnormal.
INSTANTIATE_TEST_SUITE_P(
    Cases, WidenFrame,
    ::testing::Values(
        WidenCase{"premultiplied_quarter_straightened", {0x3400, 0x3400, 0x3400, 0x3800}, 1, {0.5f, 0.5f, 0.5f, 0.5f}},
        WidenCase{"premultiplied_quarter_kept", {0x3400, 0x3400, 0x3400, 0x3800}, 0, {0.25f, 0.25f, 0.25f, 0.5f}},
        WidenCase{"zero_alpha_left_alone", {0x3400, 0x3800, 0x3C00, 0x0000}, 1, {0.25f, 0.5f, 1.0f, 0.0f}},
        WidenCase{"negative_zero_alpha_left_alone", {0x3400, 0x3800, 0x3C00, 0x8000}, 1, {0.25f, 0.5f, 1.0f, -0.0f}},
        WidenCase{"nan_alpha_poisons_colours",
                  {0x3400, 0x3800, 0x3C00, 0x7E00},
                  1,
                  {nan_value, nan_value, nan_value, nan_value}},
        WidenCase{"negative_subnormal_alpha",
                  {0x3C00, 0x3C00, 0x3C00, 0x8001},
                  0,
                  {1.0f, 1.0f, 1.0f, -5.9604644775390625e-8f}},
        WidenCase{
            "infinite_alpha_gives_zero_colours", {0x3C00, 0x3C00, 0x3C00, 0x7C00}, 1, {0.0f, 0.0f, 0.0f, inf_value}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(Widening, MultipliesByTheReciprocalRatherThanDividing) {
    // Find premultiplied values whose quotient and reciprocal product differ,
    // then demand the product.
    int differing = 0;
    // Positive halves order as their bit patterns do, so r < a keeps each colour below its alpha,
    // as premultiplied values are. Alpha starts at 2^-7 and stays below 1; the steps of 7 and 13
    // vary the mantissas so that inexact reciprocals turn up.
    for (std::uint16_t a = 0x2000; a < 0x3C00 && differing < 50; a += 7) {
        for (std::uint16_t r = 0x1000; r < a && differing < 50; r += 13) {
            const std::uint16_t pixel[4] = {r, r, r, a};
            float out[4];
            widen_frame(pixel, out, 1, 1);
            const float red = widen_half(r);
            const float alpha = widen_half(a);
            // Exact equality is meant: a quotient may differ from the product in the last bit, and
            // that bit is what this test is about.
            ASSERT_EQ(out[0], red * (1.0f / alpha));
            differing += (red / alpha != red * (1.0f / alpha));
        }
    }
    // Without a differing pixel the loop would pass for a dividing implementation too and prove
    // nothing.
    EXPECT_GT(differing, 0) << "no pixel where the two roundings differ was found";
}

// The host's frame pointer may be odd (or otherwise unaligned): the values
// are read bytewise and widen exactly as from an aligned copy.
TEST_F(Widening, FramesAtAnyAddressWidenAsAligned) {
    // Here alpha varies as well: h * 7 cut to 16 bits scatters it over a third of all patterns,
    // zero among them, so straightening meets unusual alphas too.
    std::vector<std::uint16_t> pixels;
    for (std::uint32_t h = 0; h < 0x10000; h += 3)
        pixels.insert(pixels.end(), {static_cast<std::uint16_t>(h), static_cast<std::uint16_t>(h ^ 0x8000),
                                     static_cast<std::uint16_t>(0xFFFF - h), static_cast<std::uint16_t>(h * 7)});
    const auto pixel_count = static_cast<std::int32_t>(pixels.size() / 4);
    const std::size_t bytes = pixels.size() * sizeof(std::uint16_t);
    for (const int straighten : {0, 1}) {
        std::vector<float> aligned(pixels.size());
        widen_frame(pixels.data(), aligned.data(), pixel_count, straighten);
        // Offset 2 keeps 16-bit alignment but breaks that of wider loads; the odd offsets break
        // both.
        for (const std::size_t offset : {1u, 2u, 3u, 5u, 7u}) {
            std::vector<unsigned char> shifted(offset + bytes, 0xEE);
            std::memcpy(shifted.data() + offset, pixels.data(), bytes);
            std::vector<float> out(pixels.size());
            widen_frame(shifted.data() + offset, out.data(), pixel_count, straighten);
            // memcmp compares NaNs by their bits too, so both calls must produce identical ones, a
            // stricter demand than the isnan checks above.
            ASSERT_EQ(std::memcmp(out.data(), aligned.data(), out.size() * sizeof(float)), 0)
                << "offset " << offset << ", straighten " << straighten;
        }
    }
}

// Zero and negative counts must both return before writing. The white pixel would widen to 1, so a
// 7 still in place shows that nothing was stored.
TEST_F(Widening, NothingIsDoneForNoPixels) {
    float out[4] = {7, 7, 7, 7};
    const std::uint16_t pixel[4] = {0x3C00, 0x3C00, 0x3C00, 0x3C00};
    widen_frame(pixel, out, 0, 1);
    widen_frame(pixel, out, -1, 1);
    EXPECT_EQ(out[0], 7.0f);
}

// A pixel as floats and its expected palette index: 0 is kept for transparent, so opaque pixels
// fall in 1..255.
struct QuantiseCase {
    const char* name;
    float red, green, blue, alpha;
    int index;
};

class Quantise : public ::testing::TestWithParam<QuantiseCase> {};

// The gray is 0.299 red + 0.587 green + 0.114 blue, times 255, plus 0.5, cut to an integer and
// clamped to 1..255: pure red gives 76.245 + 0.5, so 76. Only an alpha above zero counts as
// opaque, however tiny; NaN fails that comparison and gives 0.
TEST_P(Quantise, GivesTheIndex) {
    const QuantiseCase& c = GetParam();
    EXPECT_EQ(quantise_pixel(c.red, c.green, c.blue, c.alpha), c.index);
}

// Large grays split at the range of a 32-bit integer: 1e6 scales to 2.55e8, which fits and clamps
// to 255, while 1e8 scales to 2.55e10, which does not fit and must give 1. Infinite and NaN grays
// give 1 as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, Quantise,
    ::testing::Values(QuantiseCase{"white", 1, 1, 1, 1, 255}, QuantiseCase{"mid_gray", 0.5f, 0.5f, 0.5f, 1, 128},
                      QuantiseCase{"quarter_gray", 0.25f, 0.25f, 0.25f, 1, 64}, QuantiseCase{"red", 1, 0, 0, 1, 76},
                      QuantiseCase{"green", 0, 1, 0, 1, 150}, QuantiseCase{"blue", 0, 0, 1, 1, 29},
                      QuantiseCase{"black_is_not_transparent", 0, 0, 0, 1, 1},
                      QuantiseCase{"over_white", 2, 2, 2, 1, 255}, QuantiseCase{"below_black", -1, -1, -1, 1, 1},
                      QuantiseCase{"nan_red", nan_value, 0, 0, 1, 1}, QuantiseCase{"bright_red", 1.5f, 0, 0, 1, 114},
                      QuantiseCase{"large_but_in_range", 1e6f, 1e6f, 1e6f, 1, 255},
                      QuantiseCase{"gray_reaching_2_to_31", 1e8f, 1e8f, 1e8f, 1, 1},
                      QuantiseCase{"infinite_gray", inf_value, inf_value, inf_value, 1, 1},
                      QuantiseCase{"negative_infinite_gray", -inf_value, 0, 0, 1, 1},
                      QuantiseCase{"tiny_alpha_is_opaque", 0.5f, 0.5f, 0.5f, 1e-30f, 128},
                      QuantiseCase{"zero_alpha", 1, 1, 1, 0, 0}, QuantiseCase{"negative_zero_alpha", 1, 1, 1, -0.0f, 0},
                      QuantiseCase{"negative_alpha", 1, 1, 1, -0.5f, 0},
                      QuantiseCase{"nan_alpha", 1, 1, 1, nan_value, 0},
                      QuantiseCase{"negative_subnormal_alpha", 1, 1, 1, -5.9604644775390625e-8f, 0}),
    [](const auto& test) { return std::string(test.param.name); });

// The exact order of operations matters at the rounding boundaries: compare
// against the same sequence evaluated with volatile temporaries, which the
// compiler cannot fuse or reorder, over a sweep of values.
TEST(QuantiseOrder, MatchesStepwiseSinglePrecision) {
    // The three moduli are distinct primes, so no colour triple repeats within the sweep. Channels
    // reach slightly past 1 (1.012, 1.008 and 1.018), so the upper clamp is exercised, and i = 0
    // is black, which exercises the lower one.
    for (int i = 0; i < 200000; ++i) {
        const float red = static_cast<float>(i % 1013) / 1000.0f;
        const float green = static_cast<float>((i * 7) % 1009) / 1000.0f;
        const float blue = static_cast<float>((i * 13) % 1019) / 1000.0f;
        volatile float a = red * 0.299f;
        volatile float b = green * 0.587f;
        volatile float v = a + b;
        volatile float c = blue * 0.114f;
        v = v + c;
        v = v * 255.0f;
        v = v + 0.5f;
        // The sum stays below 260 here, so the conversion to int is well defined.
        int expected = static_cast<int>(v);
        expected = expected > 255 ? 255 : (expected < 1 ? 1 : expected);
        ASSERT_EQ(quantise_pixel(red, green, blue, 1.0f), expected) << red << " " << green << " " << blue;
    }
}

// A stride of 8 over a width of 5 leaves three padding bytes a row, and the middle row has alpha 0
// while its colours match the others, so its zeros can come from alpha alone.
TEST(QuantiseFrame, FillsRowsAtTheStrideAndLeavesPaddingAlone) {
    const int width = 5, height = 3, stride = 8;
    std::vector<float> frame;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            frame.insert(frame.end(), {x * 0.25f, x * 0.25f, x * 0.25f, y == 1 ? 0.0f : 1.0f});
    // 0xEE is 238, which none of the expected indices equals, so an unwritten pixel or an
    // overwritten padding byte shows.
    std::vector<std::uint8_t> indices(stride * height, 0xEE);
    quantise_frame(frame.data(), width, height, indices.data(), stride);
    // Grays of 0, 0.25, 0.5, 0.75 and 1: the fourth is 191.25 + 0.5 = 191.75, cut to 191, and the
    // first is lifted from 0 to 1 by the clamp.
    const std::uint8_t row[5] = {1, 64, 128, 191, 255};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            EXPECT_EQ(indices[y * stride + x], y == 1 ? 0 : row[x]) << x << "," << y;
        // The buffer holds a full stride for the last row too, so a write past that row's width is
        // caught as well.
        for (int x = width; x < stride; ++x)
            EXPECT_EQ(indices[y * stride + x], 0xEE);
    }
}

} // namespace
