// Unit tests of the reference host's frames: the half-precision conversion,
// reading a frame ahead, the reproducible sines and lengths, and the frame
// sources (host/frames).
// The host working with the plug-in is tested end to end in the Python tests
// beside this file.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/cli/destination.h"
#include "host/convert/child_process.h"
#include "host/convert/converter.h"
#include "host/system/file_facts.h"
#include "host/system/stop.h"
#include "host/system/forced_stop_removal.h"
#include "host/system/file.h"
#include "host/convert/ffmpeg_plan.h"
#include "host/frames/frame_prefetch.h"
#include "host/frames/frame_source.h"
#include "host/frames/half_float.h"
#include "host/system/host_error.h"
#include "host/cli/options.h"
#include "host/cli/size_watch.h"
#include "host/cli/written_line.h"
#include "host/session/plugin_session.h"
#include "host/cli/progress_bar.h"
#include "host/frames/reproducible_math.h"
#include "host/system/text.h"

#include "tests/host/host_test_support.h"

using namespace lumareel_host;
using namespace host_test;

namespace {

// ---------------------------------------------------------------------------
// float_to_half

TEST(FloatToHalf, KeepsEveryHalfValue) {
    // The counter is wider than the 16 bits it walks through. A 16-bit counter would wrap from
    // 0xFFFF to 0, and the loop would not end.
    for (std::uint32_t half = 0; half <= 0xFFFF; ++half) {
        const auto bits = static_cast<std::uint16_t>(half);
        const std::uint16_t back = float_to_half(widen(bits));
        // For a NaN just two things are held to: the result is a NaN again and its sign is kept.
        // The payload may change, so the bits are not compared as a whole.
        if (is_nan_half(bits)) {
            EXPECT_TRUE(is_nan_half(back)) << std::hex << half;
            EXPECT_EQ(back & 0x8000, bits & 0x8000) << std::hex << half;
        } else {
            EXPECT_EQ(back, bits) << std::hex << half;
        }
    }
}

TEST(FloatToHalf, RoundsTiesToEvenBetweenEveryPairOfNeighbours) {
    // Between each finite half and the next lies a midpoint that a float
    // holds exactly; it goes to the neighbour whose last bit is 0. A float
    // step either side of it goes to the nearer neighbour.
    // (Past the largest finite half lies infinity: see NamedCases.)
    for (std::uint32_t low = 0; low < 0x7BFF; ++low) {
        // The sign bit is laid over the same magnitude, so for negative values "below" means
        // nearer to zero. With low = 0 and sign 0x8000 the pair is -0 and the smallest negative
        // subnormal, and the tie must give 0x8000, not 0x0000.
        for (const std::uint32_t sign : {0x0000u, 0x8000u}) {
            const auto below = static_cast<std::uint16_t>(sign | low);
            const auto above = static_cast<std::uint16_t>(sign | (low + 1));
            // The sum and the halving are exact: a half has 11 significant bits, the midpoint
            // needs 12 and a float has 24. For 0x3C00 and 0x3C01 it is 1 + 2^-11.
            const float midpoint = (widen(below) + widen(above)) / 2;
            // Neighbours differ by one in their bit pattern, so exactly one of them is even. The
            // pair 0x3C00 and 0x3C01 goes down to 0x3C00, the pair 0x3C01 and 0x3C02 goes up to
            // 0x3C02. This holds across a change of exponent too, as from 0x3FFF to 0x4000.
            const std::uint16_t even = (low & 1) == 0 ? below : above;
            EXPECT_EQ(float_to_half(midpoint), even) << std::hex << below;
            // One float step off the midpoint catches a conversion that drops the low bits of the
            // float before it decides on a tie.
            const float toward_below = std::nextafter(midpoint, widen(below));
            const float toward_above = std::nextafter(midpoint, widen(above));
            EXPECT_EQ(float_to_half(toward_below), below) << std::hex << below;
            EXPECT_EQ(float_to_half(toward_above), above) << std::hex << below;
        }
    }
}

TEST(FloatToHalf, AgreesWithTheCompilerAcrossAllFloats) {
    // Every 4099th bit pattern: over a million floats of every exponent and
    // sign, infinities included.
    for (std::uint64_t bits = 0; bits <= 0xFFFFFFFF; bits += 4099) {
        // The 64-bit counter can step past 0xFFFFFFFF and end the loop, and inside the loop it
        // still fits the 32-bit cast. The step is odd, so the low mantissa bits vary from one
        // sample to the next instead of staying zero.
        const auto value = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        // NaNs are split off because their payload is not part of the agreement with the
        // reference; the other floats must match it bit for bit.
        if (std::isnan(value))
            EXPECT_TRUE(is_nan_half(float_to_half(value))) << std::hex << bits;
        else
            EXPECT_EQ(float_to_half(value), reference_half(value)) << std::hex << bits;
    }
}

TEST(FloatToHalf, NamedCases) {
    // 2^-24 is the distance between neighbouring subnormal halves, so the table can state such
    // inputs as multiples of it: 1.5 steps lie between 0x0001 and 0x0002 and go to the even
    // 0x0002, and 1023.5 steps go up to 0x0400.
    const float smallest_subnormal = std::ldexp(1.0f, -24);
    struct Case {
        const char* name;
        float value;
        // The expected value is held as bits, because 0x0000 and 0x8000 would compare equal as
        // floats. At the top end, 65520 lies midway between 65504 and 65536; 0x7BFF is odd, so the
        // tie goes up to 0x7C00, infinity.
        std::uint16_t half;
    } cases[] = {
        {"zero", 0.0f, 0x0000},
        {"negative zero", -0.0f, 0x8000},
        {"one", 1.0f, 0x3C00},
        {"minus two", -2.0f, 0xC000},
        {"one half", 0.5f, 0x3800},
        {"largest half", 65504.0f, 0x7BFF},
        {"just below the rounding point to infinity", 65519.996f, 0x7BFF},
        {"halfway past the largest half", 65520.0f, 0x7C00},
        {"float maximum", std::numeric_limits<float>::max(), 0x7C00},
        {"infinity", std::numeric_limits<float>::infinity(), 0x7C00},
        {"negative infinity", -std::numeric_limits<float>::infinity(), 0xFC00},
        {"smallest normal half", std::ldexp(1.0f, -14), 0x0400},
        {"smallest subnormal half", smallest_subnormal, 0x0001},
        {"half the smallest subnormal: tie to zero", smallest_subnormal / 2, 0x0000},
        {"just over half the smallest subnormal", std::nextafter(smallest_subnormal / 2, 1.0f), 0x0001},
        {"one and a half subnormal steps: tie to two", smallest_subnormal * 1.5f, 0x0002},
        {"largest subnormal rounding up to the smallest normal", std::ldexp(1023.5f, -24), 0x0400},
        {"float subnormal", std::numeric_limits<float>::denorm_min(), 0x0000},
        {"one plus half a step: tie to one", 1.0f + std::ldexp(1.0f, -11), 0x3C00},
        {"one plus three half steps: tie to one plus two steps", 1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},
        {"0.2", 0.2f, 0x3266},
        {"0.6", 0.6f, 0x38CD},
    };
    for (const auto& c : cases)
        EXPECT_EQ(float_to_half(c.value), c.half) << c.name;
    // NaN cases stand outside the table because they are checked by kind, not by one expected bit
    // pattern.
    EXPECT_TRUE(is_nan_half(float_to_half(std::numeric_limits<float>::quiet_NaN())));
    // This NaN has just its lowest mantissa bit set. Keeping the top 10 of 23 bits would leave a
    // zero mantissa, which is 0x7C00, infinity; the conversion has to set a mantissa bit itself.
    EXPECT_TRUE(is_nan_half(float_to_half(std::bit_cast<float>(0x7F800001u)))) << "a NaN whose payload half drops";
}

// ---------------------------------------------------------------------------
// premultiply_rgba64_to_half

TEST(PremultiplyRgba64ToHalf, Pixels) {
    // Each channel is divided by 65535, multiplied by alpha, then rounded to half. For gray 32768
    // at alpha 32768, 0.5000076 squared is 0.2500076, which rounds to 0.25 (0x3400), while alpha
    // itself rounds to 0.5 (0x3800).
    struct Case {
        const char* name;
        std::uint16_t in[4];  // red, green, blue, alpha: 0 to 65535, straight
        std::uint16_t out[4]; // half bits, premultiplied
    } cases[] = {
        {"opaque white", {65535, 65535, 65535, 65535}, {0x3C00, 0x3C00, 0x3C00, 0x3C00}},
        {"opaque black", {0, 0, 0, 65535}, {0, 0, 0, 0x3C00}},
        {"opaque red", {65535, 0, 0, 65535}, {0x3C00, 0, 0, 0x3C00}},
        {"transparent colour drops to zero", {65535, 30000, 12345, 0}, {0, 0, 0, 0}},
        {"white at half alpha", {65535, 65535, 65535, 32768}, {0x3800, 0x3800, 0x3800, 0x3800}},
        {"white at quarter alpha", {65535, 65535, 65535, 16384}, {0x3400, 0x3400, 0x3400, 0x3400}},
        {"fifths, opaque", {13107, 39321, 65535, 65535}, {0x3266, 0x38CD, 0x3C00, 0x3C00}},
        {"half gray at half alpha", {32768, 32768, 32768, 32768}, {0x3400, 0x3400, 0x3400, 0x3800}},
    };
    for (const auto& c : cases) {
        // A pixel is 8 bytes on both sides, four little-endian 16-bit channels, which is what
        // makes converting in place possible.
        std::uint8_t in[8], out[8];
        for (int i = 0; i < 4; ++i)
            store_le16(in + 2 * i, c.in[i]);
        premultiply_rgba64_to_half(in, out);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(load_le16(out + 2 * i), c.out[i]) << c.name << ", channel " << i;

        // This call overwrites the input, so it comes last, after the separate output has been
        // checked and can serve as the expected value.
        premultiply_rgba64_to_half(in, in);
        EXPECT_EQ(std::memcmp(in, out, 8), 0) << c.name << ", converted in place";
    }
}

// premultiply_rgba8_to_half: every level under every alpha gives what the
// 16-bit conversion gives for the level widened exactly (c * 257), read
// from a separate buffer and from the last half of the frame's own, with a
// pixel count that is odd.
TEST(PremultiplyRgba8ToHalf, EqualsTheExactlyWidened16BitConversion) {
    // 65536 pixels pair each of the 256 levels with each of the 256 alphas. The 3 extra make the
    // count odd, 65539; their alpha, p / 256 = 256, wraps to 0 in the cast.
    constexpr std::size_t pixels = 256 * 256 + 3;
    std::vector<std::uint8_t> narrow(pixels * 4), wide(pixels * 8);
    for (std::size_t p = 0; p < pixels; ++p) {
        // Red takes the low byte of p and alpha the next one. Green runs backwards, and blue
        // multiplies by 7, which is odd and so still meets each level once per alpha.
        const std::uint8_t levels[4] = {static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(255 - p % 256),
                                        static_cast<std::uint8_t>(p * 7 % 256), static_cast<std::uint8_t>(p / 256)};
        for (int c = 0; c < 4; ++c) {
            narrow[p * 4 + c] = levels[c];
            // 257 maps 0 to 255 exactly onto 0 to 65535: 255 * 257 = 65535 and 65535 = 255 * 257,
            // so c * 257 / 65535 equals c / 255 with no rounding. For example, 128 becomes 32896.
            store_le16(&wide[p * 8 + 2 * c], static_cast<std::uint16_t>(levels[c] * 257));
        }
    }
    std::vector<std::uint8_t> expected(wide.size());
    premultiply_rgba64_to_half(wide, expected);

    std::vector<std::uint8_t> out(pixels * 8);
    premultiply_rgba8_to_half(narrow, out);
    EXPECT_EQ(out, expected) << "from a buffer of its own";

    // The filler 0xAB makes output bytes that were left unwritten show up in the comparison.
    std::vector<std::uint8_t> frame(pixels * 8, 0xAB);
    // The narrow pixels sit at the end of the frame so that writing from the front does not
    // overtake reading. Output pixel p ends at byte 8p + 8, and the input after pixel p starts at
    // 4 * pixels + 4p + 4, which is not smaller as long as p is below the pixel count. Placed at
    // the front, the input would be overwritten before it was read.
    std::copy(narrow.begin(), narrow.end(), frame.begin() + static_cast<std::ptrdiff_t>(pixels * 4));
    premultiply_rgba8_to_half(std::span(frame).subspan(pixels * 4), frame);
    EXPECT_EQ(frame, expected) << "in place from the frame's last half";

    // Opaque gray c is the half nearest c / 255: 0x3C00 for 255, 0x3804 for 128.
    std::uint8_t gray[8] = {}, half_gray[16];
    const std::uint8_t grays[2][4] = {{255, 255, 255, 255}, {128, 128, 128, 255}};
    std::memcpy(gray, grays, 8);
    premultiply_rgba8_to_half(std::span(gray, 8), half_gray);
    EXPECT_EQ(load_le16(half_gray + 0), 0x3C00);
    // 128 / 255 is 0.50196. Halves from 0.5 to 1 are 1/2048 apart, so this is 1028.02 steps,
    // rounded to 1028; that is 4 steps above 0.5 (0x3800), giving 0x3804. Offset 8 is the red of
    // the second pixel, offset 14 its alpha.
    EXPECT_EQ(load_le16(half_gray + 8), 0x3804);
    EXPECT_EQ(load_le16(half_gray + 14), 0x3C00);
}

TEST(PremultiplyRgba64ToHalf, MatchesSinglePrecisionArithmeticForEveryAlpha) {
    // One pixel per alpha level, its colours spread over the range.
    std::vector<std::uint8_t> in(65536 * 8), out(in.size());
    for (std::uint32_t alpha = 0; alpha <= 65535; ++alpha) {
        // The multiplier is odd, so modulo 65536 it permutes the levels: red takes each level
        // once, unrelated to alpha. The product stays below 2^32, at most about 519 million.
        store_le16(&in[alpha * 8 + 0], static_cast<std::uint16_t>(alpha * 7919 % 65536));
        store_le16(&in[alpha * 8 + 2], static_cast<std::uint16_t>(65535 - alpha));
        store_le16(&in[alpha * 8 + 4], static_cast<std::uint16_t>(alpha / 2));
        store_le16(&in[alpha * 8 + 6], static_cast<std::uint16_t>(alpha));
    }
    premultiply_rgba64_to_half(in, out);
    for (std::uint32_t pixel = 0; pixel <= 65535; ++pixel) {
        // The expected value follows a fixed order in single precision: divide each level by
        // 65535, then multiply. Another order, such as multiplying the integers first, can round
        // differently and change the last bit of the half.
        const float alpha = static_cast<float>(load_le16(&in[pixel * 8 + 6])) / 65535.0f;
        for (int c = 0; c < 3; ++c) {
            const float colour = static_cast<float>(load_le16(&in[pixel * 8 + 2 * c])) / 65535.0f;
            // An assertion that stops at the first mismatch keeps one wrong rounding rule from
            // printing many thousands of failures.
            ASSERT_EQ(load_le16(&out[pixel * 8 + 2 * c]), reference_half(colour * alpha)) << pixel << " " << c;
        }
        ASSERT_EQ(load_le16(&out[pixel * 8 + 6]), reference_half(alpha)) << pixel;
    }
}

TEST(PremultiplyRgba64ToHalf, EveryAlphaWithColoursFromDarkToBright) {
    // Every alpha level with colour levels over the whole range, the
    // smallest ones (whose products are subnormal halves) and the largest;
    // a frame length that is no whole number of the conversion's blocks.
    std::vector<std::uint16_t> colours = {0, 1, 2, 3, 5, 17, 65533, 65534, 65535};
    // This adds 65 levels, 0 to 65344, to the nine chosen ones. Level 1 at full alpha is 1 /
    // 65535, or 256 steps of 2^-24, a subnormal half (0x0100).
    for (std::uint32_t level = 0; level < 65536; level += 1021)
        colours.push_back(static_cast<std::uint16_t>(level));
    // The 77 pixels past 65536 repeat alphas 0 to 76. They make up the uneven remainder after the
    // conversion's blocks.
    constexpr std::size_t pixels = 65536 + 77;
    std::vector<std::uint8_t> in(pixels * 8), out(in.size());
    for (std::size_t k = 0; k < colours.size(); ++k) {
        for (std::size_t pixel = 0; pixel < pixels; ++pixel) {
            store_le16(&in[pixel * 8 + 0], colours[k]);
            // Green and blue take the next two levels, wrapping at the end of the list, so over
            // the rounds each level passes through the three colour channels, and a channel mix-up
            // shows as a wrong product.
            store_le16(&in[pixel * 8 + 2], colours[(k + 1) % colours.size()]);
            store_le16(&in[pixel * 8 + 4], colours[(k + 2) % colours.size()]);
            store_le16(&in[pixel * 8 + 6], static_cast<std::uint16_t>(pixel % 65536));
        }
        premultiply_rgba64_to_half(in, out);
        for (std::size_t pixel = 0; pixel < pixels; ++pixel) {
            // Alpha is worked out from the pixel index, not read back from the buffer, so the
            // input buffer is not trusted to still hold it.
            const float alpha = static_cast<float>(pixel % 65536) / 65535.0f;
            for (int c = 0; c < 3; ++c) {
                const float colour = static_cast<float>(load_le16(&in[pixel * 8 + 2 * c])) / 65535.0f;
                ASSERT_EQ(load_le16(&out[pixel * 8 + 2 * c]), reference_half(colour * alpha))
                    << "level " << load_le16(&in[pixel * 8 + 2 * c]) << ", alpha " << pixel % 65536;
            }
            ASSERT_EQ(load_le16(&out[pixel * 8 + 6]), reference_half(alpha)) << pixel;
        }
    }
}

// ---------------------------------------------------------------------------
// Reading a frame ahead

// Frames whose every byte is their number, a given count of them, then the
// end or a failure; it notes how far it ran ahead of what was taken.
class CountingSource final : public FrameSource {
public:
    // The announced count is 5 more than the source delivers and it declares that it may end
    // early, so the end or the failure comes before the announced count is reached.
    CountingSource(std::int32_t frames, bool fails_at_end)
        : format_{.size = {3, 2},
                  .rate = {25, 1},
                  .frame_count = frames + 5,
                  .description = "counting",
                  .may_end_early = true,
                  .expected_frames = std::nullopt,
                  .warnings = {},
                  .command = {}},
          frames_(frames), fails_at_end_(fails_at_end) {}
    const SourceFormat& format() const override { return format_; }
    bool read_frame(std::span<std::uint8_t> frame) override {
        // Neither way out changes read_, so asking again after the end gives the same answer, and
        // read_ counts delivered frames alone.
        if (read_ == frames_) {
            if (fails_at_end_)
                throw HostError("the input broke");
            return false;
        }
        // The frame is filled before read_ goes up, so a frame that the counter includes is
        // complete. The number is cut to a byte, which tells frames apart up to 256 of them.
        std::fill(frame.begin(), frame.end(), static_cast<std::uint8_t>(read_));
        ++read_;
        return true;
    }
    // Atomic because the prefetcher's thread raises it while the test's thread reads it.
    std::atomic<std::int32_t> read_{0};

private:
    SourceFormat format_;
    std::int32_t frames_;
    bool fails_at_end_;
};

TEST(FramePrefetcher, HandsOutEveryFrameInOrderAndKeepsEachUntilTheNext) {
    // The last field is the answer expected once the frames run out. The limit comes before the
    // source's own end: with 5 frames and limit 5 the answer is "beyond", as the source is not
    // asked for a sixth, and with limit 3 the failure behind frame 5 is not met at all.
    struct Case {
        std::int32_t frames, limit;
        bool fails;
        FramePrefetcher::Next last;
    } cases[] = {
        {5, 10, false, FramePrefetcher::Next::ended}, {5, 10, true, FramePrefetcher::Next::failed},
        {5, 5, false, FramePrefetcher::Next::beyond}, {5, 3, true, FramePrefetcher::Next::beyond},
        {0, 10, false, FramePrefetcher::Next::ended}, {4, 0, false, FramePrefetcher::Next::beyond},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames, limit " << c.limit << (c.fails ? ", failing" : ""));
        // The source is declared before the prefetcher that reads from it, so it is destroyed
        // after it and outlives the reading thread.
        CountingSource source(c.frames, c.fails);
        FramePrefetcher prefetcher(source, c.limit);
        std::span<const std::uint8_t> previous;
        std::int32_t taken = 0;
        while (prefetcher.wait_for_next() == FramePrefetcher::Next::frame) {
            // By now the thread has read this frame, and never one more.
            EXPECT_EQ(source.read_.load(), taken + 1);
            const auto frame = prefetcher.take();
            // 3 by 2 pixels of 8 bytes each: 48 bytes.
            ASSERT_EQ(frame.size(), 3u * 2 * 8);
            EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [&](std::uint8_t b) { return b == taken; }));
            if (!previous.empty()) {
                EXPECT_NE(previous.data(), frame.data()) << "two buffers, in turn";
            }
            // The frame handed out is untouched while the next one is read.
            prefetcher.wait_for_next();
            // Waiting does not take a frame. The wait above and the one in the loop condition meet
            // the same result, so no frame is skipped by asking twice.
            EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [&](std::uint8_t b) { return b == taken; }));
            previous = frame;
            ++taken;
        }
        EXPECT_EQ(taken, std::min(c.frames, c.limit));
        EXPECT_EQ(prefetcher.taken(), taken);
        // The final state stays: this wait comes after the loop has already seen the same answer.
        EXPECT_EQ(prefetcher.wait_for_next(), c.last);
        if (c.last == FramePrefetcher::Next::failed) {
            // The text of the exception thrown on the reading thread has to arrive here unchanged.
            EXPECT_EQ(prefetcher.failure(), "the input broke");
        }
        // Checked again after the end, when the thread could have gone on: it must not have read
        // beyond the limit.
        EXPECT_LE(source.read_.load(), std::min(c.frames, c.limit));
    }
}

TEST(FramePrefetcher, EndsWhileNothingIsTaken) {
    CountingSource source(100, false);
    { const FramePrefetcher prefetcher(source, 100); }
    // The inner scope destroys the prefetcher with a frame possibly read and not taken. A
    // destructor that waited for that frame to be taken would hang the test here. The count is 0
    // if the thread was stopped before its first read, otherwise 1.
    EXPECT_LE(source.read_.load(), 1);
}

// ---------------------------------------------------------------------------
// Reproducible sines and lengths

// The float after `value`, away from zero: one unit in the last place.
float unit_in_last_place(float value) {
    const float size = std::fabs(value);
    // At a power of two this is the wider step above it: for 1 it gives 2^-23, although floats
    // just below 1 are 2^-24 apart. For 0 it gives the smallest subnormal float, so callers near
    // zero need a tolerance of their own.
    return std::nextafter(size, std::numeric_limits<float>::infinity()) - size;
}

TEST(ReproducibleMath, WholeQuarterTurnsAreExact) {
    // The large entries sit where floats grow coarse: at 2^21 they are 0.25 apart, at 2^22 0.5,
    // and from 2^23 on they are whole numbers, hence whole turns with sine 0 and cosine 1. 3e38
    // also fits no integer type, so the whole turns cannot be removed by an integer cast.
    struct Case {
        float turns;
        float sine, cosine;
    } cases[] = {
        {0, 0, 1},
        {0.25f, 1, 0},
        {0.5f, 0, -1},
        {0.75f, -1, 0},
        {1, 0, 1},
        {-0.25f, -1, 0},
        {-0.5f, 0, -1},
        {-1.75f, 1, 0},
        {12.5f, 0, -1},
        {1000.25f, 1, 0},
        {0x1p21f + 0.75f, -1, 0},
        {0x1p22f + 0.5f, 0, -1},
        {0x1p23f, 0, 1},
        {-0x1p30f, 0, 1},
        {3e38f, 0, 1},
    };
    for (const auto& c : cases) {
        const SineCosine got = sine_cosine_of_turns(c.turns);
        // Compared by value, so a zero of either sign passes here.
        EXPECT_EQ(got.sine, c.sine) << c.turns;
        EXPECT_EQ(got.cosine, c.cosine) << c.turns;
    }
}

TEST(ReproducibleMath, NotANumberForInfinitiesAndNotANumber) {
    for (const float turns : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN()}) {
        const SineCosine got = sine_cosine_of_turns(turns);
        EXPECT_TRUE(std::isnan(got.sine)) << turns;
        EXPECT_TRUE(std::isnan(got.cosine)) << turns;
    }
}

TEST(ReproducibleMath, WithinAUnitInTheLastPlace) {
    // Against the C library in double precision, over many turns and the
    // built-in animation's own angles. Where the exact value is near zero
    // the double reference itself is off by some 1e-16.
    std::vector<float> angles;
    // Covers about four turns in both directions. 997 is odd, so apart from whole turns no sample
    // falls on a quarter turn, where the result would be exact anyway.
    for (int i = -4000; i <= 4000; ++i)
        angles.push_back(static_cast<float>(i) / 997.0f);
    for (int frame = 0; frame < builtin_loop_frames; ++frame) {
        const float time = static_cast<float>(frame) / builtin_loop_frames;
        angles.insert(angles.end(), {time, 2 * time, time / 4});
    }
    angles.insert(angles.end(), {1e-30f, -1e-8f, 0.1f, 1.0f / 3, 0.125f, 1.0f / 12, 5000.3f, 123456.7f});
    for (const float turns : angles) {
        // The float turns widen to double exactly; the error of the reference comes from pi and
        // from rounding the product.
        const double radians = 2 * std::numbers::pi * static_cast<double>(turns);
        const double sine = std::sin(radians), cosine = std::cos(radians);
        const SineCosine got = sine_cosine_of_turns(turns);
        // The error of the reference grows with the angle, so the tolerance does too. At 123456.7
        // turns it is about 8e-10, still far below a float step near 1, so it decides only where
        // the sine or cosine is tiny.
        const double near_zero = 1e-15 * (1 + std::fabs(radians));
        // The type is given because the two arguments, a float and a double, would not deduce to
        // one type.
        EXPECT_LE(std::fabs(got.sine - sine), std::max<double>(unit_in_last_place(static_cast<float>(sine)), near_zero))
            << turns;
        EXPECT_LE(std::fabs(got.cosine - cosine),
                  std::max<double>(unit_in_last_place(static_cast<float>(cosine)), near_zero))
            << turns;
    }
}

TEST(ReproducibleMath, SymmetricAndPeriodicToTheBit) {
    for (int i = 0; i < 4096; ++i) {
        const float turns = static_cast<float>(i) / 1024.0f; // exact, as is turns + 1
        const SineCosine at = sine_cosine_of_turns(turns);
        const SineCosine mirrored = sine_cosine_of_turns(-turns);
        const SineCosine next = sine_cosine_of_turns(turns + 1);
        // The mirrored values are compared as numbers, because negating a zero sine yields -0. The
        // comparison one turn later is stricter and takes the bits, where +0 and -0 differ.
        EXPECT_EQ(mirrored.sine, -at.sine) << turns;
        EXPECT_EQ(mirrored.cosine, at.cosine) << turns;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(next.sine), std::bit_cast<std::uint32_t>(at.sine)) << turns;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(next.cosine), std::bit_cast<std::uint32_t>(at.cosine)) << turns;
        // A quarter turn later, (sine, cosine) is (cosine, -sine).
        const SineCosine quarter = sine_cosine_of_turns(turns + 0.25f);
        // Quarter turns must come down to swapping and negating the same two results. Computing
        // the sine and the cosine by unrelated approximations would break this in the last bit.
        EXPECT_EQ(quarter.sine, at.cosine) << turns;
        EXPECT_EQ(quarter.cosine, -at.sine) << turns;
    }
}

// The lengths must match exactly, not within a tolerance: the square root is correctly rounded, so
// the result is fixed once the squares are summed in single precision. A routine with more
// precision inside could differ in the last bit for 0.3 and 0.4.
TEST(ReproducibleMath, VectorLength) {
    struct Case {
        float x, y, length;
    } cases[] = {
        {0, 0, 0},
        {3, 4, 5},
        {-3, -4, 5},
        {0, -2.5f, 2.5f},
        {5, 12, 13},
        {1, 1, std::sqrt(2.0f)},
        {0.3f, 0.4f, std::sqrt(0.3f * 0.3f + 0.4f * 0.4f)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vector_length(c.x, c.y), c.length) << c.x << "," << c.y;
}

// ---------------------------------------------------------------------------
// Frame sources

// The four channels of a pixel of a frame, widened.
std::array<float, 4> pixel_at(std::span<const std::uint8_t> frame, std::int32_t width, std::int32_t x, std::int32_t y) {
    // Rows follow one another without padding, 8 bytes a pixel: in a frame 320 wide, pixel (0, 1)
    // starts at byte 2560. The cast comes before the multiplication so that it is done in the wide
    // type.
    const std::size_t offset = (static_cast<std::size_t>(y) * width + x) * 8;
    return {widen(load_le16(&frame[offset])), widen(load_le16(&frame[offset + 2])),
            widen(load_le16(&frame[offset + 4])), widen(load_le16(&frame[offset + 6]))};
}

TEST(BuiltinAnimation, IsPremultipliedOverATransparentBackground) {
    const auto source = open_builtin_animation(builtin_default_size, 3);
    EXPECT_EQ(source->format().size, builtin_default_size);
    EXPECT_EQ(source->format().rate, (FrameRate{30000, 1001}));
    EXPECT_EQ(source->format().frame_count, 3);
    const auto frame = next_frame(*source);
    ASSERT_EQ(frame.size(), 320u * 180 * 8);

    // A pixel adds to exactly one of these. Requiring each to be above zero later keeps a blank or
    // fully covered frame, which would pass the checks on single pixels, from passing the test.
    int transparent = 0, opaque = 0, partial = 0;
    for (std::int32_t y = 0; y < 180; ++y) {
        for (std::int32_t x = 0; x < 320; ++x) {
            const auto [red, green, blue, alpha] = pixel_at(frame, 320, x, y);
            ASSERT_TRUE(alpha >= 0 && alpha <= 1) << x << "," << y;
            // Premultiplied: no colour above its alpha.
            for (const float colour : {red, green, blue})
                ASSERT_TRUE(colour >= 0 && colour <= alpha) << x << "," << y;
            (alpha == 0 ? transparent : alpha == 1 ? opaque : partial) += 1;
        }
    }
    for (const auto& [x, y] : {std::pair{0, 0}, {319, 0}, {0, 179}, {319, 179}})
        EXPECT_EQ(pixel_at(frame, 320, x, y), (std::array<float, 4>{0, 0, 0, 0})) << "corner " << x << "," << y;
    EXPECT_GT(transparent, 0);
    EXPECT_GT(opaque, 0);
    EXPECT_GT(partial, 0);
}

TEST(BuiltinAnimation, MovesAndLoops) {
    // One frame more than the loop, so that the last one read shows the first picture again.
    const auto source = open_builtin_animation({64, 36}, builtin_loop_frames + 1);
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::int32_t i = 0; i <= builtin_loop_frames; ++i) {
        const auto frame = next_frame(*source);
        // Frames are copied out because they are compared with each other after the reading is
        // over.
        frames.emplace_back(frame.begin(), frame.end());
    }
    for (std::int32_t i = 1; i < builtin_loop_frames; ++i)
        EXPECT_NE(frames[i], frames[i - 1]) << "frame " << i << " repeats its predecessor";
    // Byte for byte equal, which requires the picture to depend on the position in the loop and
    // not on the running frame number.
    EXPECT_EQ(frames[builtin_loop_frames], frames[0]);
}

TEST(BuiltinAnimation, RibbonHoldsTheSixColoursAndWhite) {
    // Along the row through the ribbon's opaque part, the flat stretches of
    // colour in order from the left.
    const auto source = open_builtin_animation(builtin_default_size, 1);
    const auto frame = next_frame(*source);
    const std::int32_t row = 135; // the ribbon covers rows 130 to 165
    std::vector<std::array<float, 4>> stretches;
    std::int32_t run = 0;
    for (std::int32_t x = 1; x < 320; ++x) {
        const auto pixel = pixel_at(frame, 320, x, row);
        // Counts how many pixels in a row equal their left neighbour, and starts over at a change
        // of colour.
        run = pixel == pixel_at(frame, 320, x - 1, row) ? run + 1 : 0;
        // Testing for exactly 8 records a stretch once, however long it is: 20 equal pixels take
        // the run from 1 to 19 and pass 8 a single time. Blended edges narrower than nine equal
        // pixels are left out, and the alpha test drops the background.
        if (run == 8 && pixel[3] != 0)
            stretches.push_back(pixel);
    }
    const std::vector<std::array<float, 4>> expected = {{1, 0, 0, 1}, {1, 1, 0, 1}, {0, 1, 0, 1}, {0, 1, 1, 1},
                                                        {0, 0, 1, 1}, {1, 0, 1, 1}, {1, 1, 1, 1}};
    // The whole list is compared, so a missing, doubled or misplaced colour fails as well as a
    // wrong one.
    EXPECT_EQ(stretches, expected);
}

TEST(RawFrames, PassFramesThroughUnchanged) {
    const ScratchFolder folder;
    const auto bytes = numbered_bytes(3 * 4 * 2 * 8); // three 4x2 frames
    const std::string path = folder.file("three.raw", bytes);
    struct Case {
        std::optional<std::int32_t> limit;
        std::int32_t frames;
    } cases[] = {{std::nullopt, 3}, {2, 2}, {3, 3}, {100, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit.value_or(-1));
        const auto source = open_raw_frames(path, {4, 2}, c.limit);
        // The count is the smaller of the limit and what the file holds: a limit of 100 on three
        // frames gives 3.
        EXPECT_EQ(source->format().frame_count, c.frames);
        EXPECT_EQ(source->format().size, (FrameSize{4, 2}));
        for (std::int32_t i = 0; i < c.frames; ++i) {
            const auto frame = next_frame(*source);
            // A 4x2 frame takes 64 bytes, so frame i is bytes 64i up to 64(i + 1) of the file.
            EXPECT_TRUE(std::equal(frame.begin(), frame.end(), bytes.begin() + i * 64, bytes.begin() + (i + 1) * 64));
        }
    }
}

// What the export is given: a regular file's frames are handed out where
// they are mapped, and are the file's bytes all the same.
TEST(RawFrames, HandedOutInPlaceAsTheyAreInTheFile) {
    const ScratchFolder folder;
    constexpr FrameSize size{64, 48}; // 24 KB a frame: whole pages, as large frames are
    constexpr std::size_t frame_bytes = 64 * 48 * 8;
    const auto bytes = numbered_bytes(5 * frame_bytes);
    const std::string path = folder.file("five.raw", bytes);
    for (const std::optional<std::int32_t> limit : {std::optional<std::int32_t>{}, std::optional<std::int32_t>{3}}) {
        SCOPED_TRACE(limit.value_or(-1));
        const auto source = open_raw_frames(path, size, limit);
        EXPECT_TRUE(source->frames_in_place());
        // The limit equals the source's own count, so the loop ends by the limit without a read
        // past the last frame.
        FramePrefetcher prefetcher(*source, source->format().frame_count);
        std::int32_t taken = 0;
        while (prefetcher.wait_for_next() == FramePrefetcher::Next::frame) {
            const auto frame = prefetcher.take();
            ASSERT_EQ(frame.size(), frame_bytes);
            EXPECT_TRUE(std::equal(frame.begin(), frame.end(), bytes.begin() + taken * frame_bytes));
            ++taken;
        }
        EXPECT_EQ(taken, limit.value_or(5));
        // Asked after the last frame was read: a file that kept its size leaves nothing to report.
        EXPECT_EQ(source->failure_after_delivery(), std::nullopt);
    }
}

// A file cut short while its frames are read: the frame being read reads
// zeros past the cut instead of ending the program, the next frame is not
// delivered, and the source says why, for the export to be failed.
TEST(RawFrames, AFileCutShortWhileItsFramesAreReadIsAFailureNotACrash) {
    const ScratchFolder folder;
    constexpr FrameSize size{64, 48};
    constexpr std::size_t frame_bytes = 64 * 48 * 8;
    const auto bytes = numbered_bytes(3 * frame_bytes);
    const std::string path = folder.file("cut.raw", bytes);
    const auto source = open_raw_frames(path, size, std::nullopt);
    // Without frames handed out in place, the cut would not reach the bytes already taken and the
    // rest would test nothing, so the test stops here.
    ASSERT_TRUE(source->frames_in_place());
    FramePrefetcher prefetcher(*source, 3);
    ASSERT_EQ(prefetcher.wait_for_next(), FramePrefetcher::Next::frame);
    const auto first = prefetcher.take();
    // Waiting for the second frame before the cut settles the order: the reading thread has
    // finished with it and cannot start on the third until another take. Cutting earlier would
    // race with that thread.
    ASSERT_EQ(prefetcher.wait_for_next(), FramePrefetcher::Next::frame);
    EXPECT_EQ(source->failure_after_delivery(), std::nullopt);

    // The file keeps half of its first frame; the frame handed out reads
    // on, as the plug-in would.
    constexpr std::size_t kept = frame_bytes / 2;
    // Half a frame is 12288 bytes, three pages of 4096, so with such pages the cut falls on a page
    // boundary and the other half lies wholly past the end of the file.
    std::filesystem::resize_file(path, kept);
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + kept, bytes.begin()));
    // Touching a mapped page past the end of its file raises SIGBUS, which ends a process by
    // default. Reading zeros here shows that the fault was dealt with.
    EXPECT_TRUE(std::all_of(first.begin() + kept, first.end(), [](std::uint8_t b) { return b == 0; }));
    // Checked with an assertion because the next line dereferences the optional.
    ASSERT_NE(source->failure_after_delivery(), std::nullopt);
    EXPECT_NE(source->failure_after_delivery()->find("shrank while it was read"), std::string::npos);

    // The second frame was brought in before the cut; the third cannot be.
    static_cast<void>(prefetcher.take());
    // The take above frees a buffer, and the thread then goes for the third frame. It has to
    // answer "failed" and not "ended", or the shortened file would pass for a complete one.
    EXPECT_EQ(prefetcher.wait_for_next(), FramePrefetcher::Next::failed);
    EXPECT_NE(prefetcher.failure().find("shrank while it was read"), std::string::npos) << prefetcher.failure();
}

TEST(RawFrames, RejectBadFiles) {
    const ScratchFolder folder;
    // The message is a part of the error text, not the whole. The first file is one 64-byte frame
    // and 10 bytes, 74 in total, so it fails on the remainder and not for being empty.
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {folder.file("partial.raw", numbered_bytes(64 + 10)),
         "is not a whole number of 4x2 rgbaf16le frames (64 bytes each): it holds 74 bytes"},
        {folder.file("empty.raw", {}), "holds no frames"},
        {folder.path(), "it is a directory"},
        {folder.path() + "/missing.raw", "cannot open"},
    };
    for (const auto& c : cases) {
        try {
            open_raw_frames(c.path, {4, 2}, std::nullopt);
            // Reached only if opening did not throw. It records the failure without throwing, so
            // the remaining cases still run.
            ADD_FAILURE() << c.path << " accepted";
        } catch (const HostError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST(RawFrames, FileNamesInAnyScript) {
    const ScratchFolder folder;
    const auto bytes = numbered_bytes(2 * 4 * 2 * 8); // two 4x2 frames
    // The names cover multi-byte UTF-8, a space and a four-byte sequence, the last spelled as
    // escapes so that it does not depend on the encoding of the source text.
    for (const std::string name : {"フレーム.raw", "émigré frames.raw", "\xF0\x9F\x8E\x9E.raw"}) {
        SCOPED_TRACE(name);
        const std::string path = folder.file(name, bytes);
        const auto source = open_raw_frames(path, {4, 2}, std::nullopt);
        EXPECT_EQ(source->format().frame_count, 2);
        // The path must come back in the description byte for byte, between single quotes, with
        // nothing escaped or replaced.
        EXPECT_EQ(source->format().description, "'" + path + "'");
        const auto frame = next_frame(*source);
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), bytes.begin()));
    }
}

} // namespace
