// Unit tests of lumareel-host's own parts: the half-precision conversion,
// the command line, texts and file names, progress, the reproducible sines
// and lengths, the frame sources, files and child processes.
// The host working with the plug-in is tested end to end in host_test.py.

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
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gif/block_walker.h"
#include "gif/stream_bytes.h"
#include "host/cli/destination.h"
#include "host/system/child_process.h"
#include "host/system/file_facts.h"
#include "host/system/stop.h"
#include "host/system/file.h"
#include "host/frames/ffmpeg_plan.h"
#include "host/frames/frame_prefetch.h"
#include "host/frames/frame_source.h"
#include "host/frames/half_float.h"
#include "host/system/host_error.h"
#include "host/cli/options.h"
#include "host/session/plugin_session.h"
#include "host/cli/progress_bar.h"
#include "host/frames/reproducible_math.h"
#include "host/system/text.h"

namespace {

// The compiler's own binary16 type (GCC on x86-64), converting with the
// run-time library's round-to-nearest-even: the reference for float_to_half.
std::uint16_t reference_half(float value) {
    // The cast rounds once, from single to half precision, and bit_cast copies the resulting two
    // bytes, so a test can compare bits and tell 0x0000 from 0x8000, which compare equal as
    // numbers.
    return std::bit_cast<std::uint16_t>(static_cast<_Float16>(value));
}

float widen(std::uint16_t half) {
    // Each half value has an exact float, so nothing is rounded here. The round-trip test and the
    // midpoints below rest on that.
    return static_cast<float>(std::bit_cast<_Float16>(half));
}

bool is_nan_half(std::uint16_t half) {
    // Infinity shares the all-ones exponent and differs only by its zero fraction, so both parts
    // have to be looked at. The sign is left out: 0x7E00 and 0xFE00 both count.
    return (half & 0x7C00) == 0x7C00 && (half & 0x03FF) != 0;
}

std::uint16_t load_le16(const std::uint8_t* bytes) {
    // Written out byte by byte, so the result does not depend on the machine's byte order: the
    // bytes 66 32 give 0x3266. The caller must have two readable bytes at the pointer.
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

// The next frame of `source`, in a buffer of its own.
std::vector<std::uint8_t> next_frame(FrameSource& source) {
    std::vector<std::uint8_t> frame(source.format().frame_bytes());
    // A source that has already ended fails the test here but does not stop it: ASSERT cannot be
    // used in a function that returns a value, so the buffer is returned in either case.
    EXPECT_TRUE(source.read_frame(frame));
    return frame;
}

// ---------------------------------------------------------------------------
// float_to_half

TEST(FloatToHalf, KeepsEveryHalfValue) {
    // The counter is wider than the 16 bits it runs through; a 16-bit one would wrap from 0xFFFF
    // to 0 and the loop would not end.
    for (std::uint32_t half = 0; half <= 0xFFFF; ++half) {
        const auto bits = static_cast<std::uint16_t>(half);
        const std::uint16_t back = float_to_half(widen(bits));
        // NaNs are compared as a class, not bit for bit: the payload may change on the way through
        // float, but the result must still be a NaN and keep its sign.
        if (is_nan_half(bits)) {
            EXPECT_TRUE(is_nan_half(back)) << std::hex << half;
            EXPECT_EQ(back & 0x8000, bits & 0x8000) << std::hex << half;
        } else {
            // Comparing bits rather than numbers also makes sure that negative zero, 0x8000, does
            // not come back as 0x0000.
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
        // The sign bit is set on both neighbours, so in the negative round "below" is the one
        // nearer to zero and the same ties are tested mirrored.
        for (const std::uint32_t sign : {0x0000u, 0x8000u}) {
            const auto below = static_cast<std::uint16_t>(sign | low);
            const auto above = static_cast<std::uint16_t>(sign | (low + 1));
            // The sum of two neighbouring halves fits a float's 24-bit significand, so the
            // midpoint is exact and a true tie. For the topmost pair, 65472 and 65504, it is
            // 65488.
            const float midpoint = (widen(below) + widen(above)) / 2;
            // An even number has a last bit of 0. Between 0x3C00 and 0x3C01 the tie goes down to
            // 0x3C00, between 0x3C01 and 0x3C02 it goes up to 0x3C02. The sign bit plays no part
            // in this.
            const std::uint16_t even = (low & 1) == 0 ? below : above;
            EXPECT_EQ(float_to_half(midpoint), even) << std::hex << below;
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
        // The 64-bit counter can step past 0xFFFFFFFF and so end the loop; it is narrowed only
        // here, where its value is known to fit in 32 bits.
        const auto value = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        // For a NaN the two conversions may keep different payload bits, so only the class is
        // asked for. For any other value the bits must agree with the compiler's conversion.
        if (std::isnan(value))
            EXPECT_TRUE(is_nan_half(float_to_half(value))) << std::hex << bits;
        else
            EXPECT_EQ(float_to_half(value), reference_half(value)) << std::hex << bits;
    }
}

TEST(FloatToHalf, NamedCases) {
    // The step between neighbouring subnormal halves, whose own bits are 0x0001. The subnormal
    // cases are multiples of it: 1.5 steps lie between 1 and 2 and go to the even 2, and 1023.5
    // steps go to 1024, which is 0x0400, the smallest normal half.
    const float smallest_subnormal = std::ldexp(1.0f, -24);
    // The cases around infinity rest on the tie rule as well. The largest half is 65504 and the
    // next step up would be 65536; 65520 lies halfway, and as 0x7BFF is odd the tie goes up to
    // 0x7C00. The float just below 65520 still gives 0x7BFF.
    struct Case {
        const char* name;
        float value;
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
    EXPECT_TRUE(is_nan_half(float_to_half(std::numeric_limits<float>::quiet_NaN())));
    // Only the lowest of the 23 fraction bits is set, and a half keeps the top ten. Cutting the
    // rest off would leave a zero fraction, which is infinity, so the conversion has to keep some
    // fraction bit set.
    EXPECT_TRUE(is_nan_half(float_to_half(std::bit_cast<float>(0x7F800001u)))) << "a NaN whose payload half drops";
}

// ---------------------------------------------------------------------------
// premultiply_rgba64_to_half

TEST(PremultiplyRgba64ToHalf, Pixels) {
    // The levels are divided by 65535, so 32768 is slightly more than one half (0.5000076). The
    // half format's steps are far coarser at that point, so it rounds to exactly 0.5, 0x3800, and
    // the product of two such levels to 0.25, 0x3400.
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
        // One pixel takes eight bytes on either side: four 16-bit channels, little-endian.
        std::uint8_t in[8], out[8];
        for (int i = 0; i < 4; ++i)
            store_le16(in + 2 * i, c.in[i]);
        premultiply_rgba64_to_half(in, out);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(load_le16(out + 2 * i), c.out[i]) << c.name << ", channel " << i;

        // Input and output may be the same buffer. This has to come after the conversion into a
        // buffer of its own, because it overwrites the input that one needs.
        premultiply_rgba64_to_half(in, in);
        EXPECT_EQ(std::memcmp(in, out, 8), 0) << c.name << ", converted in place";
    }
}

// premultiply_rgba8_to_half: every level under every alpha gives what the
// 16-bit conversion gives for the level widened exactly (c * 257), read
// from a separate buffer and from the last half of the frame's own, with a
// pixel count that is odd.
TEST(PremultiplyRgba8ToHalf, EqualsTheExactlyWidened16BitConversion) {
    // The 65536 pixels pair each red level with each alpha once; three more make the count odd, so
    // that a conversion working in blocks is left with a remainder to handle.
    constexpr std::size_t pixels = 256 * 256 + 3;
    std::vector<std::uint8_t> narrow(pixels * 4), wide(pixels * 8);
    for (std::size_t p = 0; p < pixels; ++p) {
        // Red is the low byte of the pixel number and alpha the next one: pixel 0x8040 has red
        // 0x40 and alpha 0x80. Green runs against red and blue jumps about, so a mix-up of the
        // channels shows. The last three pixels wrap round to alpha 0.
        const std::uint8_t levels[4] = {static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(255 - p % 256),
                                        static_cast<std::uint8_t>(p * 7 % 256), static_cast<std::uint8_t>(p / 256)};
        for (int c = 0; c < 4; ++c) {
            narrow[p * 4 + c] = levels[c];
            // 257 is 65535 / 255, so a level c out of 255 and c * 257 out of 65535 are the same
            // fraction: 255 becomes 65535 and 128 becomes 32896. No rounding comes in between,
            // which is why the two results can be compared bit for bit.
            store_le16(&wide[p * 8 + 2 * c], static_cast<std::uint16_t>(levels[c] * 257));
        }
    }
    std::vector<std::uint8_t> expected(wide.size());
    // The 16-bit conversion serves as the reference here; its own tests compare it with
    // single-precision arithmetic.
    premultiply_rgba64_to_half(wide, expected);

    std::vector<std::uint8_t> out(pixels * 8);
    premultiply_rgba8_to_half(narrow, out);
    EXPECT_EQ(out, expected) << "from a buffer of its own";

    // The 0xAB bytes stand in the half of the frame that holds no input, so a byte the conversion
    // fails to write would not look like a plausible zero.
    std::vector<std::uint8_t> frame(pixels * 8, 0xAB);
    std::copy(narrow.begin(), narrow.end(), frame.begin() + static_cast<std::ptrdiff_t>(pixels * 4));
    // The input occupies the upper half of the output. Going from front to back, no unread pixel
    // is overwritten: writing pixel p ends at byte 8p + 8, and the next unread one starts at 4 *
    // pixels + 4p + 4, which is no smaller as long as p is below the pixel count.
    premultiply_rgba8_to_half(std::span(frame).subspan(pixels * 4), frame);
    EXPECT_EQ(frame, expected) << "in place from the frame's last half";

    // Opaque gray c is the half nearest c / 255: 0x3C00 for 255, 0x3804 for 128.
    std::uint8_t gray[8] = {}, half_gray[16];
    const std::uint8_t grays[2][4] = {{255, 255, 255, 255}, {128, 128, 128, 255}};
    std::memcpy(gray, grays, 8);
    premultiply_rgba8_to_half(std::span(gray, 8), half_gray);
    EXPECT_EQ(load_le16(half_gray + 0), 0x3C00);
    // 128 / 255 is 0.50196. Above 0.5 a half goes up in steps of 0.5 / 1024, and that value lies
    // 4.02 steps up, so it rounds to 0x3800 + 4.
    EXPECT_EQ(load_le16(half_gray + 8), 0x3804);
    // Byte 14 is the alpha of the second pixel, which is opaque although its colour is gray.
    EXPECT_EQ(load_le16(half_gray + 14), 0x3C00);
}

TEST(PremultiplyRgba64ToHalf, MatchesSinglePrecisionArithmeticForEveryAlpha) {
    // One pixel per alpha level, its colours spread over the range.
    std::vector<std::uint8_t> in(65536 * 8), out(in.size());
    // The alpha level is also the pixel number, so a failure names the level at once.
    for (std::uint32_t alpha = 0; alpha <= 65535; ++alpha) {
        // 7919 is odd, so multiplying by it modulo 65536 gives each level exactly once: red takes
        // all its values over the frame, in an order that has nothing to do with alpha. The
        // largest product, about 519 million, still fits in 32 bits.
        store_le16(&in[alpha * 8 + 0], static_cast<std::uint16_t>(alpha * 7919 % 65536));
        store_le16(&in[alpha * 8 + 2], static_cast<std::uint16_t>(65535 - alpha));
        store_le16(&in[alpha * 8 + 4], static_cast<std::uint16_t>(alpha / 2));
        store_le16(&in[alpha * 8 + 6], static_cast<std::uint16_t>(alpha));
    }
    premultiply_rgba64_to_half(in, out);
    for (std::uint32_t pixel = 0; pixel <= 65535; ++pixel) {
        // The order of operations is part of the expectation: each level is divided by 65535 in
        // single precision, the two quotients are multiplied, and only the product is rounded to
        // half. The comparison is of bits, so a conversion that multiplied before dividing could
        // differ.
        const float alpha = static_cast<float>(load_le16(&in[pixel * 8 + 6])) / 65535.0f;
        for (int c = 0; c < 3; ++c) {
            const float colour = static_cast<float>(load_le16(&in[pixel * 8 + 2 * c])) / 65535.0f;
            // ASSERT stops at the first pixel that differs; a general mistake would otherwise
            // print hundreds of thousands of lines.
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
    // Steps of 1021 add 65 levels, from 0 to 65344, to the nine named above, which makes 74 rounds
    // of the outer loop.
    for (std::uint32_t level = 0; level < 65536; level += 1021)
        colours.push_back(static_cast<std::uint16_t>(level));
    // The 77 pixels past the full range of alpha start again at alpha 0, so the remainder at the
    // end of the frame has known values as well.
    constexpr std::size_t pixels = 65536 + 77;
    std::vector<std::uint8_t> in(pixels * 8), out(in.size());
    for (std::size_t k = 0; k < colours.size(); ++k) {
        for (std::size_t pixel = 0; pixel < pixels; ++pixel) {
            // Neighbouring entries of the list go to the three channels, and the index wraps at
            // the end of the list. Over all rounds each level therefore appears in red, in green
            // and in blue, under each alpha.
            store_le16(&in[pixel * 8 + 0], colours[k]);
            store_le16(&in[pixel * 8 + 2], colours[(k + 1) % colours.size()]);
            store_le16(&in[pixel * 8 + 4], colours[(k + 2) % colours.size()]);
            store_le16(&in[pixel * 8 + 6], static_cast<std::uint16_t>(pixel % 65536));
        }
        premultiply_rgba64_to_half(in, out);
        for (std::size_t pixel = 0; pixel < pixels; ++pixel) {
            // Alpha is computed from the pixel number rather than read back from the input,
            // matching how it was stored above; the colours are read back.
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
    // The format promises five frames more than the source delivers and says that it may end
    // early. The consumer thus has to learn of the end from read_frame and cannot rely on the
    // count. A frame is 3x2 pixels of 8 bytes, 48 bytes.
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
    // Once all frames are out the counter no longer moves, so any further call ends the same way:
    // with the exception for a failing source, with false for the others.
    bool read_frame(std::span<std::uint8_t> frame) override {
        if (read_ == frames_) {
            if (fails_at_end_)
                throw HostError("the input broke");
            return false;
        }
        // The number before the increment is the content, so frame 0 is all zeros and frame 4 all
        // fours. The test recognises a frame by that byte.
        std::fill(frame.begin(), frame.end(), static_cast<std::uint8_t>(read_));
        // Counted only after the frame is filled, so a reader of the counter sees frames that are
        // complete.
        ++read_;
        return true;
    }
    // Atomic because the prefetcher's thread counts it up while the test's thread looks at it.
    std::atomic<std::int32_t> read_{0};

private:
    SourceFormat format_;
    std::int32_t frames_;
    bool fails_at_end_;
};

TEST(FramePrefetcher, HandsOutEveryFrameInOrderAndKeepsEachUntilTheNext) {
    // The limit and the source's end compete, and the limit wins: five frames under a limit of 5
    // end as "beyond", since nobody asks the source for a sixth and its end is not met. For the
    // same reason a failing source under a limit of 3 does not get to fail.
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
        CountingSource source(c.frames, c.fails);
        FramePrefetcher prefetcher(source, c.limit);
        // Keeps the address of the frame taken before, to compare with the next one. Its content
        // is not read again, as that buffer may have been refilled by then.
        std::span<const std::uint8_t> previous;
        std::int32_t taken = 0;
        while (prefetcher.wait_for_next() == FramePrefetcher::Next::frame) {
            // By now the thread has read this frame, and never one more.
            EXPECT_EQ(source.read_.load(), taken + 1);
            // Taking the frame lets the thread go on to the next, so the counter has to be
            // compared before this call and not after it.
            const auto frame = prefetcher.take();
            ASSERT_EQ(frame.size(), 3u * 2 * 8);
            EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [&](std::uint8_t b) { return b == taken; }));
            if (!previous.empty()) {
                EXPECT_NE(previous.data(), frame.data()) << "two buffers, in turn";
            }
            // The frame handed out is untouched while the next one is read.
            prefetcher.wait_for_next();
            // The second look is the point of the test: the following frame has been read by now,
            // and it must have gone to the other buffer.
            EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [&](std::uint8_t b) { return b == taken; }));
            previous = frame;
            ++taken;
        }
        // With five frames and a limit of 3 the loop takes three; with a limit of 0 its body does
        // not run at all.
        EXPECT_EQ(taken, std::min(c.frames, c.limit));
        EXPECT_EQ(prefetcher.taken(), taken);
        // The end is lasting: the loop has already seen this answer once, and asking again must
        // give the same one.
        EXPECT_EQ(prefetcher.wait_for_next(), c.last);
        if (c.last == FramePrefetcher::Next::failed) {
            EXPECT_EQ(prefetcher.failure(), "the input broke");
        }
        // Holds for the whole run, so a limit of 0 must leave the source unread.
        EXPECT_LE(source.read_.load(), std::min(c.frames, c.limit));
    }
}

TEST(FramePrefetcher, EndsWhileNothingIsTaken) {
    CountingSource source(100, false);
    { const FramePrefetcher prefetcher(source, 100); }
    // At most one frame, not exactly one: the prefetcher goes away right after it is made, and the
    // thread may or may not have read its first frame by then. Its destructor must also not wait
    // for somebody to take that frame.
    EXPECT_LE(source.read_.load(), 1);
}

// ---------------------------------------------------------------------------
// Texts

TEST(Text, Utf8ToUtf16) {
    // The cases cover sequences of one to four bytes. The last two lie beyond U+FFFF and take two
    // UTF-16 units each: U+1F39E becomes D83C DF9E. U+10FFFF is the highest code point there is.
    struct Case {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"out.gif", u"out.gif"},
        {"caf\xC3\xA9", u"caf\u00E9"},
        {"\xE3\x83\xAB\xE3\x83\x9E\xE3\x83\xAA\xE3\x83\xBC\xE3\x83\xAB.gif", u"ルマリール.gif"},
        {"\xF0\x9F\x8E\x9E", u"\U0001F39E"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    };
    for (const auto& c : cases) {
        // Well-formed text has to survive both directions, so one table serves both functions.
        EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8) << c.utf8;
    }
}

TEST(Text, RejectsMalformedUtf8) {
    const char* cases[] = {
        "\x80",             // a continuation byte alone
        "\xC3",             // a lead byte cut short
        "\xE3\x83",         // a three-byte form cut short
        "\xC3\x28",         // a lead byte followed by no continuation
        "\xC0\xAF",         // an overlong '/'
        "\xE0\x80\xAF",     // an overlong '/' in three bytes
        "\xED\xA0\x80",     // a surrogate
        "\xF4\x90\x80\x80", // past U+10FFFF
        "\xFF",             // no UTF-8 byte at all
    };
    // Malformed input gives no text at all, not the part before the bad byte and not a replacement
    // character. The other direction is more lenient, as the next test shows.
    for (const char* c : cases)
        EXPECT_EQ(utf8_to_utf16(c), std::nullopt) << c;
}

TEST(Text, UnpairedSurrogatesBecomeReplacementCharacters) {
    // EF BF BD is U+FFFD in UTF-8. One unpaired unit gives one such character, and the text around
    // it is kept. The letter after the escape is a z because a hex digit there would be read as
    // part of the escape.
    EXPECT_EQ(utf16_to_utf8(u"a\xD800z"), "a\xEF\xBF\xBDz");
    // The other half of a pair, a low surrogate with nothing before it, is replaced in the same
    // way.
    EXPECT_EQ(utf16_to_utf8(u"\xDC00"), "\xEF\xBF\xBD");
}

TEST(Text, FileNamesToPathsAndBack) {
    // The names go through std::filesystem::path and back without a change of bytes, including a
    // space, directories with non-ASCII names and a character beyond U+FFFF. An empty name gives
    // an empty path and an empty last part.
    struct Case {
        std::string name;
        std::string file_name; // the last part
    } cases[] = {
        {"out.gif", "out.gif"},
        {"\xE3\x83\xAB\xE3\x83\x9E\xE3\x83\xAA\xE3\x83\xBC\xE3\x83\xAB.gif", "ルマリール.gif"},
        {"caf\xC3\xA9/フォルダ/フレーム.raw", "フレーム.raw"},
        {"/tmp/with space/\xF0\x9F\x8E\x9E.raw", "\xF0\x9F\x8E\x9E.raw"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::filesystem::path path = path_from_utf8(c.name);
        EXPECT_EQ(utf8_from_path(path), c.name);
        EXPECT_EQ(utf8_from_path(path.filename()), c.file_name) << c.name;
    }
}

// ---------------------------------------------------------------------------
// The command line

Options parse(std::vector<std::string_view> args) {
    return parse_options(args);
}

TEST(Options, Accepted) {
    struct Case {
        std::vector<std::string_view> args;
        // A lambda without captures converts to a plain function pointer, so each case can carry
        // its own checks in the table.
        void (*check)(const Options&);
    } cases[] = {
        {{"out.gif"},
         [](const Options& o) {
             EXPECT_EQ(o.output, "out.gif");
             // What is not given stays an empty optional instead of a default value. That keeps a
             // missing --loop apart from --loop 0, which a case below expects to be a real value.
             EXPECT_FALSE(o.request.input || o.request.size || o.rate || o.request.frames || o.loop || o.plugin);
             EXPECT_FALSE(o.no_straighten || o.config || o.summary || o.help || o.version);
         }},
        {{"--input", "clip.mov", "--frames", "12", "o.gif"},
         [](const Options& o) {
             EXPECT_EQ(o.request.input, "clip.mov");
             EXPECT_EQ(o.request.frames, 12);
             EXPECT_FALSE(o.request.size);
         }},
        {{"--input=-", "--size=64x48", "o.gif"},
         [](const Options& o) {
             EXPECT_EQ(o.request.input, "-");
             // The "--name=value" form gives the same as two separate words, and a lone "-" is
             // accepted as the input, although it is refused as the output.
             EXPECT_EQ(o.request.size, (FrameSize{64, 48}));
         }},
        {{"--rate", "30000/1001", "o.gif"},
         [](const Options& o) {
             EXPECT_EQ(o.rate, (FrameRate{30000, 1001}));
         }},
        {{"--rate", "24", "o.gif"},
         [](const Options& o) {
             EXPECT_EQ(o.rate, (FrameRate{24, 1}));
         }},
        {{"--loop", "0", "o.gif"}, [](const Options& o) { EXPECT_EQ(o.loop, 0); }},
        {{"--loop", "65535", "--no-straighten", "o.gif"},
         [](const Options& o) {
             EXPECT_EQ(o.loop, 65535);
             EXPECT_TRUE(o.no_straighten);
         }},
        {{"--summary"},
         [](const Options& o) {
             EXPECT_TRUE(o.summary);
             // Asking for the summary alone needs no output; the name is then empty rather than an
             // error.
             EXPECT_EQ(o.output, "");
         }},
        {{"--config", "--summary", "o.gif"},
         [](const Options& o) {
             EXPECT_TRUE(o.config && o.summary);
             EXPECT_EQ(o.output, "o.gif");
         }},
        {{"--plugin", "/opt/lumareel.dir2", "o.gif"},
         [](const Options& o) { EXPECT_EQ(o.plugin, "/opt/lumareel.dir2"); }},
        {{"--", "--odd-name.gif"}, [](const Options& o) { EXPECT_EQ(o.output, "--odd-name.gif"); }},
        {{"--size", "65535x1", "o.gif"},
         [](const Options& o) {
             EXPECT_EQ(o.request.size, (FrameSize{65535, 1}));
         }},
        {{"--size", "16384x32767", "o.gif"},
         [](const Options& o) {
             // 16384 x 32767 is 536854528 pixels. One more row makes 536870912, which the Rejected
             // test expects to be refused, so the limit is on the product and not only on each
             // side.
             EXPECT_EQ(o.request.size, (FrameSize{16384, 32767}));
         }},
        {{"-h"}, [](const Options& o) { EXPECT_TRUE(o.help); }},
        {{"--help", "o.gif"}, [](const Options& o) { EXPECT_TRUE(o.help); }},
        {{"--version"}, [](const Options& o) { EXPECT_TRUE(o.version); }},
        {{"o.gif"}, [](const Options& o) { EXPECT_FALSE(o.force || o.no_clobber || o.quiet || o.verbose); }},
        {{"--force", "-q", "o.gif"}, [](const Options& o) { EXPECT_TRUE(o.force && o.quiet); }},
        {{"-n", "-v", "o.gif"}, [](const Options& o) { EXPECT_TRUE(o.no_clobber && o.verbose); }},
        {{"--no-clobber", "--verbose", "o.gif"}, [](const Options& o) { EXPECT_TRUE(o.no_clobber && o.verbose); }},
        {{"--quiet", "o.gif"}, [](const Options& o) { EXPECT_TRUE(o.quiet); }},
        {{"-i", "clip.mov", "o.gif"},
         [](const Options& o) {
             EXPECT_EQ(o.request.input, "clip.mov");
             EXPECT_TRUE(o.notes.empty());
         }},
        {{"--frames", "5", "--frames", "7", "o.gif"},
         [](const Options& o) {
             EXPECT_EQ(o.request.frames, 7);
             // Repeating an option is no error: the last value holds, and the note tells the user
             // which one that was.
             EXPECT_EQ(o.notes, std::vector<std::string>{"--frames given more than once: the last, '7', holds"});
         }},
        {{"--rate", "12.5", "o.gif"},
         [](const Options& o) {
             EXPECT_EQ(o.rate, (FrameRate{25, 2}));
             // A decimal rate is turned into a fraction, 12.5 into 25/2, and the note shows what
             // was understood. The whole numbers and fractions in the cases above bring no such
             // check.
             EXPECT_EQ(o.notes, std::vector<std::string>{"--rate 12.5 taken as 25/2"});
         }},
        {{"--rate", "23.976", "o.gif"},
         [](const Options& o) {
             EXPECT_EQ(o.rate, (FrameRate{24000, 1001}));
             EXPECT_EQ(o.notes,
                       std::vector<std::string>{"--rate 23.976 taken as 24000/1001 (the NTSC rate it rounds)"});
         }},
        {{"-i", "c.mp4", "--fit", "300x300", "o.gif"},
         [](const Options& o) {
             // Giving --fit fills its own field; how the box becomes a frame size is decided
             // later, when the video's shape is known (see the fit cases of FfmpegPlan).
             EXPECT_EQ(o.request.fit, (FrameSize{300, 300}));
         }},
    };
    for (const auto& c : cases) {
        // Prints the arguments with any failure inside the case's own function, which could not
        // otherwise tell which case it belongs to.
        SCOPED_TRACE(testing::PrintToString(c.args));
        c.check(parse(c.args));
    }
}

TEST(Options, Rejected) {
    struct Case {
        std::vector<std::string_view> args;
        // A part of the expected message, not necessarily all of it, so a case can leave out the
        // tail that it does not care about.
        std::string message;
    } cases[] = {
        {{}, "missing OUTPUT.gif"},
        {{"a.gif", "b.gif"}, "one OUTPUT.gif expected, got 2 operands"},
        {{"-"}, "OUTPUT must name a file"},
        {{"--bogus", "o.gif"}, "unknown option '--bogus'"},
        {{"--st", "o.gif"}, "unknown option '--st'"}, // --start or --start-number: no guess
        {{"-x", "o.gif"}, "unknown option '-x'"},
        {{"o.gif", "--frames"}, "--frames needs a value"},
        {{"--summary=yes"}, "--summary takes no value"},
        {{"--size", "64", "o.gif"}, "--size: '64' is not a size like 320x180"},
        {{"--size", "0x48", "o.gif"}, "--size: '0' is out of range; a width is 1 to 65535"},
        {{"--size", "64x65536", "o.gif"}, "--size: '65536' is out of range; a height is 1 to 65535"},
        {{"--size", "64x", "o.gif"}, "--size: '' is not a whole number"},
        {{"--size", "x48", "o.gif"}, "--size: '' is not a whole number"},
        {{"--size", "64x48x2", "o.gif"}, "--size: '48x2' is not a whole number"},
        {{"--size", "16384x32768", "o.gif"}, "--size: '16384x32768' is too large"},
        {{"--rate", "0", "o.gif"}, "--rate: '0' is out of range; a frame rate is 1 to 2147483647"},
        {{"--rate", "25/0", "o.gif"}, "--rate: '0' is out of range; a rate denominator is 1 to 2147483647"},
        {{"--rate", "-25/1", "o.gif"}, "--rate: '-25' is out of range; a rate numerator is 1 to 2147483647"},
        {{"--rate", "2147483648", "o.gif"}, "--rate: '2147483648' is out of range"},
        {{"--frames", "0", "o.gif"}, "--frames: '0' is out of range; the number of frames is 1 to 2147483647"},
        {{"--frames", "ten", "o.gif"}, "--frames: 'ten' is not a whole number"},
        {{"--frames", " 5", "o.gif"}, "--frames: ' 5' is not a whole number"},
        {{"--frames", "+5", "o.gif"}, "--frames: '+5' is not a whole number"},
        {{"--loop", "-1", "o.gif"}, "--loop: '-1' is out of range; the loop count is 0 to 65535"},
        {{"--loop", "65536", "o.gif"}, "--loop: '65536' is out of range; the loop count is 0 to 65535"},
        {{"--loop", "99999999999999999999", "o.gif"}, "--loop: '99999999999999999999' is out of range"},
        {{"--force", "-n", "o.gif"}, "--force and --no-clobber contradict each other"},
        {{"-q", "--verbose", "o.gif"}, "--quiet and --verbose contradict each other"},
        {{"-n=1", "o.gif"}, "unknown option '-n=1'"},
        {{"-nq", "o.gif"}, "unknown option '-nq'"},
        // The option probably meant.
        {{"--inptu", "c.mov", "o.gif"}, "unknown option '--inptu'; did you mean --input?"},
        {{"--imput=c.mov", "o.gif"}, "unknown option '--imput'; did you mean --input?"},
        {{"-input", "c.mov", "o.gif"}, "unknown option '-input'; did you mean --input?"},
        {{"--Width", "3", "o.gif"}, "unknown option '--Width'; did you mean --width?"},
        {{"--no_clobber", "o.gif"}, "unknown option '--no_clobber'; did you mean --no-clobber?"},
        {{"--dur", "3", "o.gif"}, "unknown option '--dur'; did you mean --duration?"},
        {{"--verbos", "o.gif"}, "unknown option '--verbos'; did you mean --verbose?"},
        {{"-ss", "5", "o.gif"}, "unknown option '-ss'; did you mean --start?"},
        {{"-t", "5", "o.gif"}, "unknown option '-t'; did you mean --duration?"},
        {{"-r", "5", "o.gif"}, "unknown option '-r'; did you mean --fps?"},
        // Rates people write as decimals, and what is none.
        {{"--rate", "29.97.1", "o.gif"}, "--rate: '29.97.1' is not a frame rate like 25, 12.5 or 30000/1001"},
        {{"--rate", "29.9700001", "o.gif"}, "is not a frame rate like"},
        {{"--rate", "0.0", "o.gif"}, "--rate: '0.0' is out of range"},
        {{"--rate", "2147483648.5", "o.gif"}, "--rate: '2147483648.5' is out of range"},
        // A decimal whose lowest terms do not fit in 32 bits, once cast to
        // 1/1000000 (every delay 65535) and to a negative rate.
        {{"--rate", "4294.967297", "o.gif"},
         "--rate: '4294.967297' is 4294967297/1000000, and a rate's numerator is at most 2147483647"},
        {{"--fps", "4294.967297", "-i", "c.mp4", "o.gif"}, "--fps: '4294.967297' is 4294967297/1000000"},
        {{"--rate", "7771.600043", "o.gif"}, "--rate: '7771.600043' is 7771600043/1000000"},
        {{"--rate", "2147.483649", "o.gif"}, "--rate: '2147.483649' is 2147483649/1000000"},
        {{"--rate", "999999999.9", "o.gif"}, "--rate: '999999999.9' is 9999999999/10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        try {
            parse(c.args);
            // Reached only when parse returns without throwing. Only UsageError is caught below,
            // so another kind of exception also fails the test.
            ADD_FAILURE() << "accepted";
        } catch (const UsageError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST(Options, HelpNamesEveryOption) {
    const std::string help = usage_text();
    EXPECT_TRUE(help.starts_with("Usage: lumareel-host [OPTION]... OUTPUT.gif\n"));
    for (const auto& option : command_line_options()) {
        SCOPED_TRACE(option.name);
        // The line break in front and the two spaces behind tie the match to the start of an
        // option's own line; an option mentioned within another one's description does not count.
        const std::string line = '\n' + help_spelling(option) + "  ";
        EXPECT_NE(help.find(line), std::string::npos);
        // The first and the last match are the same one, so the option is listed exactly once.
        EXPECT_EQ(help.find(line), help.rfind(line));
        // Each spelling means that option to the parser.
        const std::string long_form = "--" + std::string(option.name);
        // An option without a short form has an empty one, which is skipped. The long form is a
        // view into the string above, which has to live as long as the loop.
        for (const std::string_view spelling : {std::string_view(long_form), option.short_form}) {
            if (spelling.empty())
                continue;
            std::vector<std::string_view> args = {spelling, "o.gif"};
            // The value goes between the option and the output name. An "x" is no valid number or
            // size, so options may well refuse it; the test allows that and objects only to the
            // option itself being unknown.
            if (option.takes_value())
                args.insert(args.begin() + 1, "x");
            try {
                parse(args);
            } catch (const UsageError& error) {
                EXPECT_EQ(std::string(error.what()).find("unknown option"), std::string::npos) << error.what();
            }
        }
    }
    // Up to the examples, which are command lines to copy, every line fits
    // 80 columns, as terminals and help2man show it.
    const std::string_view described = std::string_view(help).substr(0, help.find("\nExamples:\n"));
    // The end starts at 0 merely to enter the loop. On the last line find gives npos, which substr
    // takes as "up to the end", and the check is made before the condition ends the loop, so that
    // the final line is measured too.
    for (std::size_t start = 0, end = 0; end != std::string_view::npos; start = end + 1) {
        end = described.find('\n', start);
        EXPECT_LE(described.substr(start, end - start).size(), 80u) << described.substr(start, end - start);
    }
}

// The README's prose names every option, so that none is left out of it.
TEST(Options, ReadmeMentionsEveryOption) {
    // The build has to define LUMAREEL_SOURCE_DIR as a string literal, since it is joined to the
    // file name at compile time.
    std::ifstream file(LUMAREEL_SOURCE_DIR "/README.md", std::ios::binary);
    ASSERT_TRUE(file) << LUMAREEL_SOURCE_DIR "/README.md";
    // The extra parentheses round the first iterator keep the line from being read as the
    // declaration of a function.
    const std::string readme((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (const auto& option : command_line_options()) {
        // As a whole word: "--start" is not mentioned by "--start-number".
        const std::string long_form = "--" + std::string(option.name);
        // The search goes on past matches that are only the beginning of a longer name and stops
        // at the first that stands alone. For "--start" a match within "--start-number" is
        // followed by "-" and does not count.
        bool mentioned = false;
        for (std::size_t at = readme.find(long_form); at != std::string::npos && !mentioned;
             at = readme.find(long_form, at + 1)) {
            const std::size_t after = at + long_form.size();
            // The end of the text also ends a word, and it has to be tested first, because there
            // is no character to look at. isalnum is defined only for values an unsigned char can
            // hold, hence the cast for bytes of non-ASCII text.
            mentioned = after == readme.size() || !(std::isalnum(static_cast<unsigned char>(readme[after])) ||
                                                    readme[after] == '-' || readme[after] == '_');
        }
        EXPECT_TRUE(mentioned) << long_form << " is not in README.md";
    }
}

// Rates as people write them: whole, as a fraction, or as a decimal, which
// is exact unless it is an NTSC rate rounded to the digits given.
TEST(Options, FrameRates) {
    // A decimal is compared with the NTSC rates at its own number of digits. 30000/1001 is
    // 29.97002997, so 29.97, 29.9700 and 29.97003 all stand for it, while 29.9701 does not round
    // from it and stays the exact 299701/10000. Other decimals are reduced: 12.5 is 125/10, then
    // 25/2.
    const std::pair<const char*, FrameRate> rates[] = {
        {"25", {25, 1}},
        {"30000/1001", {30000, 1001}},
        {"12.5", {25, 2}},
        {"25.0", {25, 1}},
        {"30.0", {30, 1}},
        {"29.97", {30000, 1001}},
        {"29.970", {30000, 1001}},
        {"29.97003", {30000, 1001}},
        {"29.9700", {30000, 1001}},
        {"29.9", {299, 10}},
        {"29.98", {1499, 50}},
        {"29.9701", {299701, 10000}},
        {"59.94", {60000, 1001}},
        {"23.976", {24000, 1001}},
        {"23.98", {24000, 1001}},
        {"119.88", {120000, 1001}},
        {"47.952", {48000, 1001}},
        {"14.985", {2997, 200}}, // 15000/1001 is no rate of video people use
        {"24.975", {999, 40}},
        {"0.5", {1, 2}},
        {"0.000001", {1, 1000000}},
        {"2147483647.0", {2147483647, 1}},
        // The largest numerators, in lowest terms.
        {"2147.483647", {2147483647, 1000000}},
        {"2147.483648", {33554432, 15625}},
        {"214748364.7", {2147483647, 10}},
    };
    // The limit applies to the reduced fraction. 2147.483648 starts as 2147483648/1000000, whose
    // numerator is one too large for 32 bits, but dividing both by 64 gives 33554432/15625, which
    // fits.
    for (const auto& [text, rate] : rates)
        EXPECT_EQ(parse_frame_rate("--fps", text), rate) << text;
}

TEST(Options, VideoOptions) {
    const Options o = parse({"--input", "clip.mp4", "--fps", "30000/1001", "--width", "320", "--start", "1:02.5",
                             "--duration", "3", "--start-number", "7", "o.gif"});
    EXPECT_EQ(o.request.fps, (FrameRate{30000, 1001}));
    EXPECT_EQ(o.request.width, 320);
    EXPECT_FALSE(o.request.height || o.request.scale);
    // Times are kept in whole microseconds: 1:02.5 is one minute and 2.5 seconds, 62500000.
    EXPECT_EQ(o.request.start, 62500000);
    EXPECT_EQ(o.request.duration, 3000000);
    EXPECT_EQ(o.request.start_number, 7);
    // Width and height may be given together, in either order; only --scale and --fit have to
    // stand alone.
    EXPECT_EQ(parse({"--input", "c.mp4", "--height", "90", "--width", "100", "o.gif"}).request.height, 90);
    EXPECT_EQ(parse({"--input", "c.mp4", "--scale", "0.5", "o.gif"}).request.scale, 0.5);

    // Digits finer than a microsecond are cut off and not rounded: 0.0000019 seconds gives 1, and
    // 0.0009ms, which is 0.9 microseconds, gives 0. With hours, 1:02:03.25 is 3600 + 120 + 3.25
    // seconds.
    const std::pair<const char*, Microseconds> times[] = {
        {"0", 0},
        {"12", 12000000},
        {"1.5", 1500000},
        {"0.000001", 1},
        {"0.0000019", 1},
        {"02:03", 123000000},
        {"1:02:03.25", 3723250000},
        {"00:00:00.040", 40000},
        {"99:59:59", 359999000000},
        // ffmpeg's units.
        {"5s", 5000000},
        {"500ms", 500000},
        {"1.5ms", 1500},
        {"0.0009ms", 0},
        {"250us", 250},
        {"359999999999us", 359999999999},
        {"2.5s", 2500000},
    };
    for (const auto& [text, value] : times)
        EXPECT_EQ(parse_time("--start", text), value) << text;
    // What is refused keeps the accepted forms unambiguous: digits on both sides of the point,
    // minutes and seconds below 60 after a colon, no more than three parts, less than 100 hours,
    // and a unit only on a plain number. A lone "m" is no unit.
    for (const char* bad : {"", "1.", ".5", "1:60", "1:2:3:4", "1:60:00", "abc", "1e3", "100:00:00", "1,5", "1:5.5:2",
                            "5 s", "s", "ms", "5m", "5sec", "1:05s", "5ss", "1.5.5ms"})
        EXPECT_THROW(parse_time("--start", bad), UsageError) << bad;
}

TEST(Options, VideoOptionsRejected) {
    // These are refused for what the options mean together: which kind of input they need, and
    // which of them exclude each other. The time limit is 100 hours, or 360000 seconds, which is
    // itself refused, in seconds as in microseconds.
    struct Case {
        std::vector<std::string_view> args;
        std::string message;
    } cases[] = {
        {{"--fps", "25", "o.gif"}, "--fps works on a video read through ffmpeg (--input FILE without --size)"},
        {{"--input", "f.raw", "--size", "4x4", "--width", "2", "o.gif"},
         "--width works on a video read through ffmpeg"},
        {{"--start", "1", "o.gif"}, "--start works on a video"},
        {{"--input", "c.mp4", "--scale", "2", "--width", "10", "o.gif"}, "--scale goes alone"},
        {{"--input", "c.mp4", "--scale", "0", "o.gif"}, "--scale: '0' is out of range; a factor is 0.001 to 100"},
        {{"--input", "c.mp4", "--scale", "half", "o.gif"}, "--scale: 'half' is not a factor like 0.5"},
        {{"--input", "c.mp4", "--width", "0", "o.gif"}, "--width: '0' is out of range; a width is 1 to 65535"},
        {{"--input", "c.mp4", "--height", "65536", "o.gif"}, "--height: '65536' is out of range"},
        {{"--input", "c.mp4", "--fps", "0", "o.gif"}, "--fps: '0' is out of range"},
        {{"--input", "c.mp4", "--duration", "0", "o.gif"}, "--duration: the duration must be more than 0"},
        {{"--input", "c.mp4", "--start", "1:75", "o.gif"},
         "--start: '1:75' is not a time in seconds (12.5, 5s, 500ms)"},
        {{"--input", "c.mp4", "--start-number", "-1", "o.gif"}, "--start-number: '-1' is out of range"},
        {{"-i", "c.mp4", "--start", "-5", "o.gif"}, "--start: '-5': no negative times"},
        {{"-i", "c.mp4", "--duration", "-1:00", "o.gif"}, "--duration: '-1:00': no negative times"},
        {{"-i", "c.mp4", "--start", "360000s", "o.gif"}, "is out of range; a time is below 100 hours"},
        {{"-i", "c.mp4", "--start", "360000000000us", "o.gif"}, "is out of range; a time is below 100 hours"},
        {{"-i", "c.mp4", "--size", "320x180", "o.gif"},
         "--size is for raw frames; to scale 'c.mp4' give --width and --height, or --fit WxH"},
        {{"-i", "Clip.MOV", "--size", "320x180", "o.gif"}, "--size is for raw frames"},
        {{"-i", "c.mp4", "--fit", "300x300", "--width", "30", "o.gif"}, "--fit goes alone"},
        {{"-i", "c.mp4", "--fit", "300", "o.gif"}, "--fit: '300' is not a size like 320x180"},
        {{"--fit", "300x300", "o.gif"}, "--fit works on a video read through ffmpeg"},
        {{"-i", "/no/such/seq/*.png", "o.gif"},
         "--input '/no/such/seq/*.png': ffmpeg takes no wildcards here; name numbered images with a pattern like "
         "'/no/such/seq/%04d.png'"},
        {{"-i", "/no/such/img???.png", "o.gif"}, "a pattern like '/no/such/img%03d.png'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        try {
            // No file has to be present for these: the input is known as raw frames or as a video
            // from the options and the name alone.
            parse(c.args);
            ADD_FAILURE() << "accepted";
        } catch (const UsageError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

// ---------------------------------------------------------------------------
// What ffmpeg is asked to do

std::string joined(const std::vector<std::string>& words) {
    // Joins the words with single spaces and no quoting. That is enough for searching and for
    // failure messages, but an argument holding a space can no longer be told from two.
    std::string all;
    for (const auto& word : words)
        all += (all.empty() ? "" : " ") + word;
    return all;
}

TEST(FfmpegPlan, ReadsFfprobesFlatOutput) {
    // Only the first stream and the container are of interest. The prefix "streams.stream.0." is
    // taken off, "format." stays, and other sections as well as lines without an equals sign are
    // dropped.
    const ProbeValues values = parse_flat_probe("streams.stream.0.codec_name=\"vp9\"\n"
                                                "streams.stream.0.width=48\r\n"
                                                "streams.stream.0.tags.alpha_mode=\"1\"\n"
                                                "streams.stream.0.tags.title=\"a \\\"b\\\" c\"\n"
                                                "streams.stream.0.side_data_list.side_data.0.rotation=-90\n"
                                                "format.duration=\"1.000000\"\n"
                                                "programs.program.0.x=1\n"
                                                "no equals sign\n");
    // Quotes round a value are removed and escaped ones inside it restored, and the carriage
    // return after the width is not part of the value.
    const ProbeValues expected = {{"codec_name", "vp9"},
                                  {"width", "48"},
                                  {"tags.alpha_mode", "1"},
                                  {"tags.title", "a \"b\" c"},
                                  {"side_data_list.side_data.0.rotation", "-90"},
                                  {"format.duration", "1.000000"}};
    EXPECT_EQ(values, expected);
}

// ffprobe and ffmpeg read the input as the local file it names, however it
// begins: a bare name that begins like a protocol ("concat:", "http:",
// "subfile,,...:", "file:") or like an option is read as that.
TEST(FfmpegPlan, TheInputIsALocalFileWhateverItsName) {
    const struct {
        std::string path, url;
    } cases[] = {
        {"clip.mov", "file:./clip.mov"},
        {"sub/clip.mov", "file:./sub/clip.mov"},
        {"/tmp/clip.mov", "file:/tmp/clip.mov"},
        {"concat:a.mov|b.mov", "file:./concat:a.mov|b.mov"},
        {"subfile,,start,0,end,0,,:a.mov", "file:./subfile,,start,0,end,0,,:a.mov"},
        {"file:x.mov", "file:./file:x.mov"},
        {"http://example.com/x.mov", "file:./http://example.com/x.mov"},
        {"-x.mov", "file:./-x.mov"},
        {"seq-%03d.png", "file:./seq-%03d.png"},
    };
    // Enough of a probe for plan_ffmpeg to make a plan; neither ffprobe nor ffmpeg is started, as
    // only the command lines are looked at.
    const ProbeValues mp4 = {{"codec_name", "h264"}, {"width", "64"},           {"height", "48"},
                             {"pix_fmt", "yuv420p"}, {"r_frame_rate", "25/1"},  {"avg_frame_rate", "25/1"},
                             {"nb_frames", "25"},    {"format.duration", "1.0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(local_file_url(c.path), c.url);
        // The path is handed to the two functions directly and not through the parser, so that a
        // name such as "-x.mov" tests the commands alone.
        const FrameRequest request = parse({"--input", "in", "o.gif"}).request;
        for (const auto& command :
             {probe_command(c.path, request), plan_ffmpeg(c.path, "'in'", mp4, request).command}) {
            // The one input, after the file protocol alone is allowed.
            EXPECT_EQ(std::count(command.begin(), command.end(), "-i"), 1) << joined(command);
            const auto input = std::find(command.begin(), command.end(), "-i");
            // Checked before the iterator is moved two places back and one forward, which would
            // otherwise leave the vector.
            ASSERT_GE(input - command.begin(), 2) << joined(command);
            ASSERT_NE(input + 1, command.end());
            EXPECT_EQ(*(input + 1), c.url);
            // ffmpeg applies an option to the next file named, so the whitelist has to stand in
            // front of "-i". It keeps the input, and what a playlist in it may refer to, to the
            // file protocol.
            EXPECT_EQ(*(input - 2), "-protocol_whitelist");
            EXPECT_EQ(*(input - 1), "file");
            // Compares whole arguments: the bare path must not appear as a word of its own,
            // although it is contained in the URL.
            EXPECT_EQ(std::count(command.begin(), command.end(), c.path), 0) << joined(command);
        }
    }
}

TEST(FfmpegPlan, Helpers) {
    // The pattern's number is padded with zeros to the given width, with or without the leading 0:
    // "%4d" and 3 give 0003. "%%" stands for one percent sign.
    EXPECT_EQ(sequence_file_name("seq-%03d.png", 7), "seq-007.png");
    EXPECT_EQ(sequence_file_name("f%d.png", 12), "f12.png");
    EXPECT_EQ(sequence_file_name("100%%-%4d.tif", 3), "100%-0003.tif");
    EXPECT_EQ(sequence_file_name("plain.png", 0), std::nullopt);
    // A name counts as a sequence only with exactly one number in it. Two numbers, another
    // conversion or a stray percent sign give nothing rather than a guess.
    EXPECT_EQ(sequence_file_name("%d-%d.png", 0), std::nullopt);
    EXPECT_EQ(sequence_file_name("%s.png", 0), std::nullopt);
    EXPECT_EQ(sequence_file_name("50%", 0), std::nullopt);

    // The answer has three values: yes, no, and not known. A palette format belongs to the last,
    // since its name does not tell whether an entry is transparent; so do an empty and an unknown
    // name.
    for (const char* name : {"yuva420p", "rgba", "bgra", "argb", "abgr", "rgba64le", "gbrap16le", "ya8", "ya16le",
                             "ayuv64le", "yuva444p10le"})
        EXPECT_EQ(pixel_format_has_alpha(name), true) << name;
    for (const char* name : {"yuv420p", "rgb24", "gray", "gbrp", "nv12", "yuv444p10le", "rgb48le", "bgr0"})
        EXPECT_EQ(pixel_format_has_alpha(name), false) << name;
    for (const char* name : {"", "unknown", "pal8"})
        EXPECT_EQ(pixel_format_has_alpha(name), std::nullopt) << name;

    for (const char* name : {"yuv420p", "yuvj420p", "yuv444p", "nv12", "rgb24", "rgba", "bgra", "argb", "gray", "ya8",
                             "pal8", "gbrp", "gbrap", "yuva420p", "yuva444p", "rgb565le", "monob", "bgr0"})
        EXPECT_FALSE(pixel_format_is_deep(name)) << name;
    // A name that is not recognised counts as deep. The Plans test shows what follows from that:
    // such frames are asked for with 16 bits a channel, so no precision is lost when the guess is
    // too high.
    for (const char* name : {"yuv420p10le", "yuv422p10be", "yuva444p10le", "yuv444p12le", "p010le", "gray16le",
                             "gray10le", "ya16le", "rgb48le", "rgba64be", "gbrp16le", "gbrap12le", "gbrpf32le",
                             "x2rgb10le", "xyz12le", "", "unknown", "some_future_format"})
        EXPECT_TRUE(pixel_format_is_deep(name)) << name;

    // Builds a probe that holds this one entry, so each line below states just a key and an angle.
    const auto rotation = [](std::string key, std::string value) { return upright_rotation({{key, value}}); };
    const std::string matrix = "side_data_list.side_data.0.rotation";
    EXPECT_EQ(upright_rotation({}), 0);
    // The display matrix gives its angle anticlockwise and the result is the clockwise turn that
    // sets the picture upright, so 90 becomes 270 and -90 becomes 90. The older "rotate" tag is
    // already clockwise and keeps its 90.
    EXPECT_EQ(rotation(matrix, "90"), 270);
    EXPECT_EQ(rotation(matrix, "-90"), 90);
    EXPECT_EQ(rotation(matrix, "180"), 180);
    EXPECT_EQ(rotation(matrix, "-180"), 180);
    EXPECT_EQ(rotation(matrix, "-270"), 270);
    // Angles come as decimals and may be slightly off, so a near miss is taken as the quarter
    // turn. One that is no quarter turn, such as 45, gives no answer.
    EXPECT_EQ(rotation(matrix, "89.999"), 270);
    EXPECT_EQ(rotation(matrix, "45"), std::nullopt);
    EXPECT_EQ(rotation("tags.rotate", "90"), 90);
    EXPECT_EQ(rotation("tags.rotate", "-90"), 270);

    EXPECT_EQ(seconds_text(0), "0.000000");
    // Microseconds printed with all six decimals, so that nothing is lost on ffmpeg's command
    // line.
    EXPECT_EQ(seconds_text(62500001), "62.500001");
}

TEST(FfmpegPlan, Plans) {
    // A 64x48 H.264 clip of 25 frames at 25 fps, as an MP4 tells it.
    const ProbeValues mp4 = {{"codec_name", "h264"},   {"width", "64"},          {"height", "48"},
                             {"pix_fmt", "yuv420p"},   {"r_frame_rate", "25/1"}, {"avg_frame_rate", "25/1"},
                             {"duration", "1.000000"}, {"nb_frames", "25"},      {"format.duration", "1.000000"}};
    // Takes the probe by value and returns the changed copy, so the shared base values stay as
    // they are for the next case. A change to an empty string leaves the key in place with no
    // content.
    const auto with = [](ProbeValues probe, std::map<std::string, std::string> changes) {
        for (auto& [key, value] : changes)
            probe[key] = value;
        return probe;
    };
    // VP9 with alpha in WebM: no frame count, the length in a tag.
    const ProbeValues webm = {{"codec_name", "vp9"},
                              {"width", "48"},
                              {"height", "32"},
                              {"pix_fmt", "yuv420p"},
                              {"r_frame_rate", "30000/1001"},
                              {"avg_frame_rate", "30000/1001"},
                              {"duration", "N/A"},
                              {"nb_frames", "N/A"},
                              {"tags.alpha_mode", "1"},
                              {"tags.DURATION", "00:00:02.002000000"}};
    const std::string rotation = "side_data_list.side_data.0.rotation";
    struct Case {
        const char* name;
        ProbeValues probe;
        std::vector<std::string_view> args;
        // A side derived from the other one is made even: width 33 would give a height of 24.75
        // and gets 24, width 30 gives 22.5 and gets 22. With --fit it is only rounded: a 300x100
        // box gives 133x100, and a 30x100 box 30x23.
        FrameSize size;
        FrameRate rate;
        // A ceiling for the frames to read: the value of --frames, or the largest 32-bit integer
        // without it. It says nothing about how many frames there are.
        std::int32_t frame_count;
        // The frames likely to come, from length and rate where the header's count does not apply.
        // At --fps 10 a clip of one second gives 10; 0.4 seconds at 25 fps give 10; from 0.5 to
        // the end it is 12.5, so 13. The WebM's 2.002 seconds at 30000/1001 give 60.
        std::optional<std::int32_t> expected;
        // False only when the count comes from the container and the frames pass through
        // unchanged. Trimming, another rate, uneven frame times or a missing count make it an
        // estimate.
        bool estimate;
        std::string command_part; // in ffmpeg's command line
        // Only the number of warnings is compared here; their words are checked after the loop.
        std::size_t warnings;
    } cases[] = {
        {"plain",
         mp4,
         {},
         {64, 48},
         {25, 1},
         2147483647,
         25,
         false,
         "-noautorotate -protocol_whitelist file -i file:./in -map 0:v:0 -fps_mode cfr -r 25/1 -progress",
         0},
        {"first frames", mp4, {"--frames", "10"}, {64, 48}, {25, 1}, 10, 10, false, "-frames:v 10 -fps_mode", 0},
        {"more frames than there are", mp4, {"--frames", "99"}, {64, 48}, {25, 1}, 99, 25, false, "-frames:v 99", 0},
        {"rotated 90",
         with(mp4, {{rotation, "-90"}}),
         {},
         {48, 64},
         {25, 1},
         2147483647,
         25,
         false,
         "-vf transpose=clock",
         0},
        {"rotated 270",
         with(mp4, {{rotation, "90"}}),
         {},
         {48, 64},
         {25, 1},
         2147483647,
         25,
         false,
         "-vf transpose=cclock",
         0},
        {"rotated 180",
         with(mp4, {{rotation, "180"}}),
         {},
         {64, 48},
         {25, 1},
         2147483647,
         25,
         false,
         "-vf hflip,vflip",
         0},
        {"odd rotation",
         with(mp4, {{rotation, "30"}}),
         {},
         {64, 48},
         {25, 1},
         2147483647,
         25,
         false,
         "-map 0:v:0 -fps_mode cfr",
         1},
        {"width", mp4, {"--width", "33"}, {33, 24}, {25, 1}, 2147483647, 25, false, "-vf scale=33:24", 0},
        {"width, odd share", mp4, {"--width", "30"}, {30, 22}, {25, 1}, 2147483647, 25, false, "-vf scale=30:22", 0},
        {"height", mp4, {"--height", "30"}, {40, 30}, {25, 1}, 2147483647, 25, false, "-vf scale=40:30", 0},
        {"both sides",
         mp4,
         {"--width", "10", "--height", "90"},
         {10, 90},
         {25, 1},
         2147483647,
         25,
         false,
         "scale=10:90",
         1},
        {"both sides, same shape",
         mp4,
         {"--width", "32", "--height", "24"},
         {32, 24},
         {25, 1},
         2147483647,
         25,
         false,
         "scale=32:24",
         0},
        {"both sides, shape within 1%",
         mp4,
         {"--width", "200", "--height", "151"},
         {200, 151},
         {25, 1},
         2147483647,
         25,
         false,
         "scale=200:151",
         0},
        {"fit, a wide box", mp4, {"--fit", "300x100"}, {133, 100}, {25, 1}, 2147483647, 25, false, "scale=133:100", 0},
        {"fit, a tall box", mp4, {"--fit", "30x100"}, {30, 23}, {25, 1}, 2147483647, 25, false, "scale=30:23", 0},
        {"fit, the same shape", mp4, {"--fit", "32x24"}, {32, 24}, {25, 1}, 2147483647, 25, false, "scale=32:24", 0},
        {"fit, rotated",
         with(mp4, {{rotation, "-90"}}),
         {"--fit", "300x300"},
         {225, 300},
         {25, 1},
         2147483647,
         25,
         false,
         "transpose=clock,scale=225:300",
         0},
        {"fit, a thin line", mp4, {"--fit", "1x1000"}, {1, 1}, {25, 1}, 2147483647, 25, false, "scale=1:1", 0},
        {"scale", mp4, {"--scale", "0.25"}, {16, 12}, {25, 1}, 2147483647, 25, false, "-vf scale=16:12", 0},
        {"rotated and scaled",
         with(mp4, {{rotation, "-90"}}),
         {"--width", "24"},
         {24, 32},
         {25, 1},
         2147483647,
         25,
         false,
         "-vf transpose=clock,scale=24:32",
         0},
        {"fps", mp4, {"--fps", "10"}, {64, 48}, {10, 1}, 2147483647, 10, true, "-vf fps=10/1 -fps_mode passthrough", 0},
        {"trimmed",
         mp4,
         {"--start", "0.2", "--duration", "0.4"},
         {64, 48},
         {25, 1},
         2147483647,
         10,
         true,
         "-noautorotate -ss 0.200000 -t 0.400000 -protocol_whitelist file -i file:./in",
         0},
        {"trimmed to the end",
         mp4,
         {"--start", "0.5", "--duration", "9"},
         {64, 48},
         {25, 1},
         2147483647,
         13,
         true,
         "-ss 0.500000 -t 9.000000",
         0},
        {"vp9 with alpha",
         webm,
         {},
         {48, 32},
         {30000, 1001},
         2147483647,
         60,
         true,
         "-c:v libvpx-vp9 -noautorotate -protocol_whitelist file -i file:./in",
         0},
        {"vp8 with alpha",
         with(webm, {{"codec_name", "vp8"}}),
         {},
         {48, 32},
         {30000, 1001},
         2147483647,
         60,
         true,
         "-c:v libvpx -noautorotate",
         0},
        {"no length at all",
         with(webm, {{"tags.DURATION", ""}}),
         {},
         {48, 32},
         {30000, 1001},
         2147483647,
         std::nullopt,
         true,
         "-map 0:v:0 -fps_mode cfr -r 30000/1001",
         0},
        {"no length, some frames",
         with(webm, {{"tags.DURATION", ""}}),
         {"--frames", "7"},
         {48, 32},
         {30000, 1001},
         7,
         7,
         true,
         "-frames:v 7",
         0},
        {"an image sequence",
         with(mp4, {{"nb_frames", "N/A"}, {"duration", "0.160000"}, {"pix_fmt", "rgba"}}),
         {"--start-number", "7"},
         {64, 48},
         {25, 1},
         2147483647,
         4,
         true,
         "-noautorotate -start_number 7 -protocol_whitelist file -i file:./in",
         0},
        {"a palette",
         with(mp4, {{"pix_fmt", "pal8"}}),
         {},
         {64, 48},
         {25, 1},
         2147483647,
         25,
         false,
         "-i file:./in",
         0},
        {"10 bits",
         with(mp4, {{"pix_fmt", "yuv420p10le"}}),
         {},
         {64, 48},
         {25, 1},
         2147483647,
         25,
         false,
         "-i file:./in",
         0},
        {"ProRes 4444",
         with(mp4, {{"codec_name", "prores"}, {"pix_fmt", "yuva444p12le"}}),
         {},
         {64, 48},
         {25, 1},
         2147483647,
         25,
         false,
         "-i file:./in",
         0},
        // Frames at uneven times: the count in the header is of the frames
        // in, not of those the resampling gives, and a timestamp clock's
        // rate is no frame rate.
        {"variable rate",
         with(mp4, {{"nb_frames", "50"}, {"duration", "3.0"}, {"r_frame_rate", "30/1"}, {"avg_frame_rate", "50/3"}}),
         {},
         {64, 48},
         {30, 1},
         2147483647,
         90,
         true,
         "-fps_mode cfr -r 30/1 -progress pipe:2",
         0},
        {"a clock's rate",
         with(mp4, {{"nb_frames", "N/A"}, {"r_frame_rate", "90000/1"}, {"avg_frame_rate", "30/1"}}),
         {},
         {64, 48},
         {30, 1},
         2147483647,
         30,
         true,
         "-fps_mode cfr -r 30/1",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case's options go between the input and the output, just as a user would type them,
        // and pass through the real parser.
        std::vector<std::string_view> args = {"--input", "in"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("o.gif");
        // The probe values are those of the table; no file named "in" is opened.
        const FfmpegPlan plan = plan_ffmpeg("in", "'in'", c.probe, parse(args).request);
        EXPECT_EQ(plan.size, c.size);
        EXPECT_EQ(plan.rate, c.rate);
        EXPECT_EQ(plan.frame_count, c.frame_count);
        EXPECT_EQ(plan.expected_frames, c.expected);
        EXPECT_EQ(plan.expected_is_estimate, c.estimate);
        const std::string command = joined(plan.command);
        EXPECT_NE(command.find(c.command_part), std::string::npos) << command;
        // The opening is the same for each plan: ffmpeg must not read the terminal's input, and it
        // reports only errors, which keeps its messages apart from the progress report.
        EXPECT_TRUE(command.starts_with("ffmpeg -nostdin -v error ")) << command;
        // 8-bit sources are decoded to 8 bits, deeper ones to 16.
        const bool deep = pixel_format_is_deep(c.probe.at("pix_fmt"));
        // The pixel layout in the plan and the one on the command line have to agree, as the
        // frames are read from ffmpeg's output by that layout. A mismatch would put the frame
        // boundaries in the wrong place.
        EXPECT_EQ(plan.pixels, deep ? FfmpegPixels::rgba64le : FfmpegPixels::rgba);
        EXPECT_TRUE(command.ends_with(deep ? " -progress pipe:2 -f rawvideo -pix_fmt rgba64le -"
                                           : " -progress pipe:2 -f rawvideo -pix_fmt rgba -"))
            << command;
        // "-frames:v" appears exactly when a limit was given; the ceiling used without one is not
        // passed on to ffmpeg.
        EXPECT_EQ(command.find("-frames:v") != std::string::npos, c.frame_count != 2147483647) << command;
        EXPECT_EQ(plan.warnings.size(), c.warnings) << joined(plan.warnings);
    }
    // No alpha is the rule for H.264, said only with -v; for codecs that
    // can hold it, news.
    const std::vector<std::string> opaque = {"'in' has no alpha channel (yuv420p): every pixel will be opaque"};
    // The base clip is H.264 without alpha, so a plain run stays silent and the same plan with -v
    // reports it.
    EXPECT_EQ(plan_ffmpeg("in", "'in'", mp4, parse({"--input", "in", "o.gif"}).request).warnings,
              std::vector<std::string>{});
    EXPECT_EQ(plan_ffmpeg("in", "'in'", mp4, parse({"-v", "--input", "in", "o.gif"}).request).warnings, opaque);
    for (const char* codec : {"png", "prores", "qtrle", "vp9", "ffv1"})
        EXPECT_EQ(
            plan_ffmpeg("in", "'in'", with(mp4, {{"codec_name", codec}}), parse({"--input", "in", "o.gif"}).request)
                .warnings,
            opaque)
            << codec;
    // With an alpha channel in the pixel format there is nothing to report, even for a codec that
    // can hold one.
    EXPECT_EQ(plan_ffmpeg("in", "'in'", with(mp4, {{"codec_name", "png"}, {"pix_fmt", "rgba"}}),
                          parse({"--input", "in", "o.gif"}).request)
                  .warnings,
              std::vector<std::string>{});
    // A 64x48 picture in 300x300 changes its shape by far more than the 1% that the Plans cases
    // let pass, so the advice to use --fit is given. The comparison is with the whole list, so no
    // second warning may come along.
    EXPECT_EQ(plan_ffmpeg("in", "'in'", with(mp4, {{"pix_fmt", "rgba"}}),
                          parse({"--input", "in", "--width", "300", "--height", "300", "o.gif"}).request)
                  .warnings,
              std::vector<std::string>{"--width 300 --height 300 stretches 'in' (64x48); --fit 300x300 scales it to "
                                       "fit inside and keeps its shape"});
}

TEST(Text, NamesShowNoControlCharacters) {
    EXPECT_EQ(in_quotes("clip.mov"), "'clip.mov'");
    EXPECT_EQ(in_quotes("ルマリール.gif"), "'ルマリール.gif'");
    // Control characters are written out as visible escapes, so a file name cannot change the
    // terminal's colour or break a message into two lines.
    EXPECT_EQ(in_quotes("a\x1b[31mred\n.gif"), "'a\\x1B[31mred\\x0A.gif'");
    // The literal is split because the 2 that follows would otherwise be read as part of the hex
    // escape. C2 9B is U+009B, a control character outside ASCII, and it is escaped by its code
    // point; C2 A0 is a no-break space and stays.
    EXPECT_EQ(in_quotes("del\x7f \xc2\x9b"
                        "2J \xc2\xa0"),
              "'del\\x7F \\u009B2J \xc2\xa0'");
}

TEST(ChildProcess, MessagesApartFromTheProgressReport) {
    // ffmpeg's messages and its progress report arrive mixed in one stream, since the plans send
    // the report to pipe:2. The sample has messages before and between two reports, one of them
    // ending in a carriage return.
    const std::string errors = "[h264 @ 0x55d1c0a3e0c0] error while decoding MB 3 4\r\n"
                               "frame=12\nfps=0.00\nspeed=   0x\ndup_frames=3\nprogress=continue\n"
                               "Error while decoding stream #0:0: Invalid data found when processing input\n"
                               "dup_frames=40\ndrop_frames=0\nprogress=end\n";
    // Lines of the form key=value are taken as the report and left out, even with blanks after the
    // equals sign as in "speed=   0x". What remains keeps its order and loses its line ends.
    EXPECT_EQ(message_lines(errors),
              (std::vector<std::string>{"[h264 @ 0x55d1c0a3e0c0] error while decoding MB 3 4",
                                        "Error while decoding stream #0:0: Invalid data found when processing input"}));
    EXPECT_EQ(last_messages(errors), "[h264 @ 0x55d1c0a3e0c0] error while decoding MB 3 4 Error while decoding stream "
                                     "#0:0: Invalid data found when processing input");
    // Each report repeats the keys, so the last one holds: 3 at first, 40 at the end.
    EXPECT_EQ(progress_value(errors, "dup_frames"), "40");
    EXPECT_EQ(progress_value(errors, "drop_frames"), "0");
    // The key has to match as a whole; "dup" is only the beginning of one.
    EXPECT_EQ(progress_value(errors, "dup"), std::nullopt);
    EXPECT_EQ(progress_value("", "frame"), std::nullopt);
    // The text for a message is limited to 600 characters, however much the program wrote.
    EXPECT_EQ(last_messages(std::string(2000, 'x')).size(), 600u);
}

TEST(FfmpegPlan, Refusals) {
    const ProbeValues mp4 = {{"codec_name", "h264"}, {"width", "64"}, {"height", "48"}, {"duration", "1.0"}};
    // The probe is as much under test as the options: an empty one means no video stream, one with
    // a codec but no size is refused for that. With --height 65535 the width follows from 64x48 as
    // 87380, past what a GIF can hold, although the option itself is in range.
    struct Case {
        ProbeValues probe;
        std::vector<std::string_view> args;
        std::string message;
    } cases[] = {
        {{}, {}, "'in' holds no video stream"},
        {{{"codec_name", "h264"}}, {}, "ffprobe gives no frame size for 'in'"},
        {mp4, {"--start", "1"}, "--start 1 is past the end of 'in' (1.000 seconds long)"},
        {mp4, {"--start", "1.5"}, "--start 1.5 is past the end"},
        {mp4, {"--scale", "2000"}, "--scale: '2000' is not a factor"},
        {mp4, {"--width", "65535", "--height", "65535"}, "the plug-in takes at most 536870911 pixels a frame"},
        {mp4, {"--height", "65535"}, "'in' would be 87380x65535: a GIF is at most 65535 pixels wide and high"},
        {{{"width", "70000"}, {"height", "10"}}, {}, "a GIF is at most 65535 pixels wide and high; make it smaller"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string_view> args = {"--input", "in"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("o.gif");
        try {
            // Both the parser and the planner run inside the try: a factor of 2000 is refused by
            // the parser already, the rest by the planner. They may throw different types, so the
            // message decides.
            plan_ffmpeg("in", "'in'", c.probe, parse(args).request);
            ADD_FAILURE() << "planned";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST(ExportWarnings, RateAndSize) {
    // Small and short, so the size warning stays out of the way while the rate is tested.
    const SourceFormat small{.size = {64, 48},
                             .rate = {25, 1},
                             .frame_count = 10,
                             .description = "'in'",
                             .expected_frames = 10,
                             .warnings = {},
                             .command = {}};
    // GIF delays are whole hundredths of a second. 50 fps needs exactly 2, and 30000/1001 about
    // 3.3, so no delay falls below 2. At 60 fps it is 1.67, so some delays have to be 1.
    EXPECT_TRUE(export_warnings(small, {50, 1}, "o.gif").empty());
    EXPECT_TRUE(export_warnings(small, {30000, 1001}, "o.gif").empty());
    const auto fast = export_warnings(small, {60, 1}, "o.gif");
    ASSERT_EQ(fast.size(), 1u);
    EXPECT_EQ(fast[0], "at 60 fps some delays are below 2 hundredths of a second, which browsers play as 10 "
                       "(the GIF then runs slower); use --fps 50 or lower");
    EXPECT_EQ(export_warnings(small, {60000, 1001}, "o.gif").size(), 1u);
    SourceFormat huge = small;
    huge.size = {1920, 1080};
    // The estimate is a tenth of a byte a pixel: 1920 x 1080 x 3000 is 6.22 billion pixels, hence
    // 622 MB. 600 frames give 124 MB by the same sum.
    huge.expected_frames = 3000;
    const auto big = export_warnings(huge, {30, 1}, "o.gif");
    ASSERT_EQ(big.size(), 1u);
    EXPECT_EQ(big[0], "'o.gif' may grow past 100 MB (about 622 MB for 3000 frames of 1920x1080); "
                      "--width, --fps or --duration make it smaller");
    // Footage of this many pixels wrote 103 MB.
    huge.expected_frames = 600;
    EXPECT_EQ(export_warnings(huge, {30, 1}, "o.gif").at(0),
              "'o.gif' may grow past 100 MB (about 124 MB for 600 frames of 1920x1080); "
              "--width, --fps or --duration make it smaller");
    // About 83 MB by the same estimate, below the 100 MB from which the warning is given.
    huge.expected_frames = 400;
    EXPECT_TRUE(export_warnings(huge, {30, 1}, "o.gif").empty());
}

// A side past 32767 pixels is one that some decoders refuse; a GIF holds up
// to 65535, and the plug-in writes it.
TEST(ExportWarnings, SidesSomeDecodersRefuse) {
    const std::string refused = " has a side of more than 32767 pixels, which some decoders (Chromium's among them) "
                                "refuse to show";
    // The limit is on either side alone, so 32767x32767 passes while 32768x1 does not. When both
    // sides are too long there is still a single warning.
    const struct {
        FrameSize size;
        bool from_video;
        std::string warning; // empty: none
    } cases[] = {
        {{32767, 32767}, false, ""},
        {{32767, 1}, true, ""},
        {{32768, 1}, false, "a GIF of 32768x1" + refused},
        {{1, 32768}, false, "a GIF of 1x32768" + refused},
        {{65535, 2}, false, "a GIF of 65535x2" + refused},
        {{40000, 40000}, false, "a GIF of 40000x40000" + refused},
        {{32768, 16}, true, "a GIF of 32768x16" + refused + "; --width, --height or --fit make it smaller"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size.width) + "x" + std::to_string(c.size.height));
        // The command is what tells a video read through ffmpeg from other sources. Only there can
        // --width, --height or --fit help, so only there does the warning name them. With the
        // expected frames unknown, no warning about the file's size comes even for 40000x40000.
        const SourceFormat format{.size = c.size,
                                  .rate = {25, 1},
                                  .frame_count = 1,
                                  .description = "'in'",
                                  .expected_frames = std::nullopt,
                                  .warnings = {},
                                  .command = c.from_video ? std::vector<std::string>{"ffmpeg"}
                                                          : std::vector<std::string>{}};
        const auto warnings = export_warnings(format, {25, 1}, "o.gif");
        EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    }
}

// ---------------------------------------------------------------------------
// The settings text

TEST(SettingsSummary, Parsing) {
    // The parser is strict about the form: both names, in this order, each with one whole number,
    // and nothing before, between or after. A trailing space or comma is enough for a refusal.
    struct Case {
        std::string text;
        // The numbers are passed on without judging them: 70000 comes through although the command
        // line allows a loop count of 65535 at most. Only what does not fit in 32 bits, such as
        // 2147483648, is refused.
        std::optional<SettingsValues> values;
    } cases[] = {
        {"straighten,1,repeat,0", SettingsValues{1, 0}},
        {"straighten,0,repeat,65535", SettingsValues{0, 65535}},
        {"straighten,1,repeat,-5", SettingsValues{1, -5}},
        {"straighten,1,repeat,70000", SettingsValues{1, 70000}},
        {"straighten,1", std::nullopt},
        {"repeat,0,straighten,1", std::nullopt},
        {"straighten,,repeat,0", std::nullopt},
        {"straighten,1,repeat,0 ", std::nullopt},
        {"straighten,-1,repeat,2147483647", SettingsValues{-1, 2147483647}},
        {"straighten,1,repeat,2147483648", std::nullopt},
        {"straighten,1,2,repeat,0", std::nullopt},
        {"straighten,1,repeat,", std::nullopt},
        {"straighten,1,repeat,0,", std::nullopt},
        {"straighten,1,,repeat,0", std::nullopt},
        {"straighten,1repeat,0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_settings_summary(c.text), c.values) << c.text;
}

// The one total the progress and the messages show, and how the messages
// say it.
TEST(FrameTotals, FromTheSourceAndInWords) {
    // Serves as the frame count of a source of unknown length. The total must not show it: those
    // cases expect either the estimate or no total at all.
    constexpr std::int32_t ceiling = std::numeric_limits<std::int32_t>::max();
    // Fills in a complete format from the four values that matter here, which keeps each case on
    // one line.
    const auto source = [](std::int32_t frame_count, bool may_end_early, std::optional<std::int32_t> expected,
                           bool estimate) {
        SourceFormat format;
        format.size = {16, 16};
        format.rate = {10, 1};
        format.frame_count = frame_count;
        format.description = "clip";
        format.may_end_early = may_end_early;
        format.expected_frames = expected;
        format.expected_is_estimate = estimate;
        return format;
    };
    struct Case {
        const char* what;
        SourceFormat format;
        std::int32_t done;
        // The expected frames or the frames done, whichever is larger; 0 when nothing is known.
        // With 90 expected, 8 done gives 90 and 95 done gives 95, while the frame count of 106 is
        // ignored.
        std::int32_t count;
        bool estimated;
        std::string words;
    } cases[] = {
        {"an exact count", source(90, false, 90, false), 5, 90, false, "5 of 90 frames"},
        {"one frame", source(1, false, 1, false), 1, 1, false, "1 of 1 frame"},
        {"none of one", source(1, false, 1, false), 0, 1, false, "0 of 1 frame"},
        {"the container's count, not the ceiling", source(106, true, 90, false), 8, 90, false, "8 of 90 frames"},
        {"more than the container said", source(106, true, 90, false), 95, 95, false, "95 of 95 frames"},
        {"an estimate", source(ceiling, true, 600, true), 312, 600, true, "312 of about 600 frames"},
        {"past the estimate", source(ceiling, true, 600, true), 601, 601, true, "601 of about 601 frames"},
        {"no telling", source(ceiling, true, std::nullopt, false), 5, 0, false, "5 frames"},
        {"no telling, one frame", source(ceiling, true, std::nullopt, false), 1, 0, false, "1 frame"},
    };
    for (const auto& c : cases) {
        // The frames done take part in the total itself, so it can grow during an export, and a
        // message never claims more frames done than there are in all.
        const FrameTotal total = frame_total(c.format, c.done);
        EXPECT_EQ(total.count, c.count) << c.what;
        EXPECT_EQ(total.estimated, c.estimated) << c.what;
        EXPECT_EQ(frames_of_total(c.done, total), c.words) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Progress

// A bar of `filled` and `empty` columns between brackets, then the counts.
std::string bar_line(std::size_t filled, std::size_t empty, const std::string& counts) {
    // Builds the expected line from the widths, so a case shows how many columns are filled
    // instead of a row of signs to count.
    std::string line = "[";
    line.append(filled, '#');
    line.append(empty, '.');
    return line.append("] ").append(counts);
}

TEST(Progress, Lines) {
    // The bar is at most 40 wide and shrinks to what the text leaves. At 50 columns the text takes
    // 33 and the brackets and the space 3; one column stays free, so 13 are left, and 45 of 90
    // fill 6. At 40 columns only 3 would be left, and the bar is dropped.
    struct Case {
        std::int32_t done, total;
        // The time left is the remaining frames over this rate, rounded up: 45 frames at 30 a
        // second are 1.5 seconds, shown as 0:02. A rate near zero would give an absurd time, so it
        // is held at a billion seconds, which is 277777:46:40. With no rate yet, neither rate nor
        // time is shown.
        double rate;
        int columns;
        std::string line;
        // Puts a tilde before both the total and the time left, as the second follows from the
        // first. The cases that leave it out take false.
        bool estimated = false;
    } cases[] = {
        {0, 90, 0.0, 80, bar_line(0, 40, "0/90 frames")},
        {45, 90, 30.0, 80, bar_line(20, 20, "45/90 frames  30.0 fps  0:02 left")},
        {89, 90, 89 / 3.0, 80, bar_line(39, 1, "89/90 frames  29.7 fps  0:01 left")},
        {100, 7300, 10.0, 80, bar_line(0, 39, "100/7300 frames  10.0 fps  12:00 left")},
        {1, 40000, 1.0, 80, bar_line(0, 38, "1/40000 frames  1.0 fps  11:06:39 left")},
        {45, 90, 30.0, 50, bar_line(6, 7, "45/90 frames  30.0 fps  0:02 left")},
        {45, 90, 30.0, 40, "45/90 frames  30.0 fps  0:02 left"},
        {45, 90, 30.0, 20, "45/90 frames  30.0 "},
        {45, 90, 30.0, 80, bar_line(20, 20, "45/~90 frames  30.0 fps  ~0:02 left"), true},
        {45, 0, 30.0, 80, "45 frames  30.0 fps"},
        {0, 0, 0, 80, "0 frames"},
        {1, 0, 0, 80, "1 frame"},
        {1, 1, 0, 80, bar_line(40, 0, "1/1 frames")},
        {45, 9000, 1e-9, 80, bar_line(0, 34, "45/9000 frames  0.0 fps  277777:46:40 left")},
    };
    for (const auto& c : cases) {
        const std::string line = format_progress(c.done, c.total, c.rate, c.columns, c.estimated);
        EXPECT_EQ(line, c.line) << c.done << "/" << c.total << " in " << c.columns << " columns";
        // Less than, not equal: a line that filled the last column could make the terminal wrap.
        // At 20 columns the text itself is cut, to 19 characters.
        EXPECT_LT(static_cast<int>(line.size()), c.columns);
    }
}

// The pace leaves out the wait for the first frame (the input's and the
// plug-in's start) and follows the last seconds.
TEST(Progress, RateMeter) {
    // 10 frames a second for 20 seconds, then 1 a second for 20 more.
    std::vector<std::pair<std::int32_t, double>> slowing;
    // Frame 1 is done at 0 seconds and frame 201 at 20, ten a second.
    for (std::int32_t done = 1; done <= 201; ++done)
        slowing.emplace_back(done, (done - 1) / 10.0);
    // From there on a frame a second, up to frame 221 at 40 seconds. The old pace has to be
    // forgotten by then: the average over the whole run would be 5.5, and the test expects 1.
    for (std::int32_t done = 202; done <= 221; ++done)
        slowing.emplace_back(done, 20.0 + (done - 201));
    struct Case {
        const char* name;
        // The slow start shows what is left out: the first frame came after 5 seconds, and the
        // rate counts from there, 2 frames in 0.2 seconds, so 10. One frame alone gives no
        // interval and thus a rate of 0.
        std::vector<std::pair<std::int32_t, double>> frames; // done, seconds since frame 0 was asked for
        double rate;
    } cases[] = {
        {"nothing yet", {}, 0},
        {"the first frame alone", {{0, 0}, {1, 5.0}}, 0},
        {"a slow start is left out", {{0, 0}, {1, 5.0}, {2, 5.1}, {3, 5.2}}, 10},
        {"a change of pace is followed", slowing, 1},
        {"no time between frames", {{1, 2}, {2, 2}}, 0},
    };
    for (const auto& c : cases) {
        FrameRateMeter meter;
        for (const auto& [done, seconds] : c.frames)
            meter.frame(done, seconds);
        // Two frames at the same moment give 0 rather than a division by zero. The tolerance is
        // for the decimal times, which have no exact binary form.
        EXPECT_NEAR(meter.rate(), c.rate, 1e-9) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Reproducible sines and lengths

// The float after `value`, away from zero: one unit in the last place.
float unit_in_last_place(float value) {
    // Works on the magnitude, so negative values get the same spacing. For zero it is the smallest
    // subnormal, far below any real error, which is why the test that uses it adds a floor of its
    // own.
    const float size = std::fabs(value);
    return std::nextafter(size, std::numeric_limits<float>::infinity()) - size;
}

TEST(ReproducibleMath, WholeQuarterTurnsAreExact) {
    // Exact results also for large arguments, where the fraction of a turn is all that counts. At
    // 2^21 floats are a quarter apart, at 2^22 a half, and from 2^23 on each float is a whole
    // number of turns, so even 3e38 must give 0 and 1.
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
        // Compared as numbers, so a zero may carry either sign.
        EXPECT_EQ(got.sine, c.sine) << c.turns;
        EXPECT_EQ(got.cosine, c.cosine) << c.turns;
    }
}

TEST(ReproducibleMath, NotANumberForInfinitiesAndNotANumber) {
    // An infinite angle has no fraction of a turn, so there is no meaningful sine; the result must
    // show that instead of looking like a valid position.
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
    // Steps of 1/997 turn cover about four turns in either direction. Apart from the whole turns
    // these angles have no exact binary form, so they try the rounding and not only the special
    // points.
    for (int i = -4000; i <= 4000; ++i)
        angles.push_back(static_cast<float>(i) / 997.0f);
    // The multiples and the quarter of the loop time are the angles named above as the animation's
    // own, over one whole loop.
    for (int frame = 0; frame < builtin_loop_frames; ++frame) {
        const float time = static_cast<float>(frame) / builtin_loop_frames;
        angles.insert(angles.end(), {time, 2 * time, time / 4});
    }
    // A few by hand: tiny ones, where the sine is almost the angle itself, simple fractions, and
    // large ones, where little precision is left for the fraction.
    angles.insert(angles.end(), {1e-30f, -1e-8f, 0.1f, 1.0f / 3, 0.125f, 1.0f / 12, 5000.3f, 123456.7f});
    for (const float turns : angles) {
        const double radians = 2 * std::numbers::pi * static_cast<double>(turns);
        const double sine = std::sin(radians), cosine = std::cos(radians);
        const SineCosine got = sine_cosine_of_turns(turns);
        // The reference's angle in radians is itself rounded, by an amount that grows with the
        // angle, so the floor grows with it. At 5000.3 turns, about 31400 radians, it is some
        // 3e-11.
        const double near_zero = 1e-15 * (1 + std::fabs(radians));
        // The larger of the two bounds holds: normally the spacing of floats at the expected
        // value, and near a zero crossing, where that spacing becomes tiny, the floor.
        EXPECT_LE(std::fabs(got.sine - sine), std::max<double>(unit_in_last_place(static_cast<float>(sine)), near_zero))
            << turns;
        EXPECT_LE(std::fabs(got.cosine - cosine),
                  std::max<double>(unit_in_last_place(static_cast<float>(cosine)), near_zero))
            << turns;
    }
}

TEST(ReproducibleMath, SymmetricAndPeriodicToTheBit) {
    for (int i = 0; i < 4096; ++i) {
        // With steps of 1/1024 neither the division nor adding 1 or a quarter rounds, so any
        // difference below comes from the function and not from the angles.
        const float turns = static_cast<float>(i) / 1024.0f; // exact, as is turns + 1
        const SineCosine at = sine_cosine_of_turns(turns);
        const SineCosine mirrored = sine_cosine_of_turns(-turns);
        const SineCosine next = sine_cosine_of_turns(turns + 1);
        EXPECT_EQ(mirrored.sine, -at.sine) << turns;
        EXPECT_EQ(mirrored.cosine, at.cosine) << turns;
        // A whole turn later even the bits must match, including the sign of a zero. The mirrored
        // values above are compared as numbers, since negating a zero sine changes only its sign.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(next.sine), std::bit_cast<std::uint32_t>(at.sine)) << turns;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(next.cosine), std::bit_cast<std::uint32_t>(at.cosine)) << turns;
        // A quarter turn later, (sine, cosine) is (cosine, -sine).
        const SineCosine quarter = sine_cosine_of_turns(turns + 0.25f);
        // Links the two results with each other: whatever rounding the cosine has, the sine a
        // quarter turn later must have the same.
        EXPECT_EQ(quarter.sine, at.cosine) << turns;
        EXPECT_EQ(quarter.cosine, -at.sine) << turns;
    }
}

TEST(ReproducibleMath, VectorLength) {
    // The lengths must match exactly and not just closely. The last case repeats the plain formula
    // in single precision, square, add and take the root, so an approach that rounds differently
    // would show.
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
    // The cast comes first, so the product is computed in 64 bits on x86-64 and cannot overflow a
    // 32-bit integer in a large frame. Pixel (1, 2) of a frame 320 wide is number 641 and starts
    // at byte 5128.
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
    // ASSERT, because the loops below index the frame by this size.
    ASSERT_EQ(frame.size(), 320u * 180 * 8);

    // Each pixel is counted in one of the three by its alpha: 0, 1 or in between.
    int transparent = 0, opaque = 0, partial = 0;
    for (std::int32_t y = 0; y < 180; ++y) {
        for (std::int32_t x = 0; x < 320; ++x) {
            const auto [red, green, blue, alpha] = pixel_at(frame, 320, x, y);
            // Also refuses NaN, as both comparisons are then false.
            ASSERT_TRUE(alpha >= 0 && alpha <= 1) << x << "," << y;
            // Premultiplied: no colour above its alpha.
            for (const float colour : {red, green, blue})
                ASSERT_TRUE(colour >= 0 && colour <= alpha) << x << "," << y;
            (alpha == 0 ? transparent : alpha == 1 ? opaque : partial) += 1;
        }
    }
    for (const auto& [x, y] : {std::pair{0, 0}, {319, 0}, {0, 179}, {319, 179}})
        EXPECT_EQ(pixel_at(frame, 320, x, y), (std::array<float, 4>{0, 0, 0, 0})) << "corner " << x << "," << y;
    // All three kinds have to appear. A frame that was empty or uniformly opaque would pass the
    // checks in the loop without showing that the animation draws anything.
    EXPECT_GT(transparent, 0);
    EXPECT_GT(opaque, 0);
    EXPECT_GT(partial, 0);
}

TEST(BuiltinAnimation, MovesAndLoops) {
    // One frame more than the loop is long, so that the last one should be the first again.
    const auto source = open_builtin_animation({64, 36}, builtin_loop_frames + 1);
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::int32_t i = 0; i <= builtin_loop_frames; ++i) {
        const auto frame = next_frame(*source);
        frames.emplace_back(frame.begin(), frame.end());
    }
    for (std::int32_t i = 1; i < builtin_loop_frames; ++i)
        EXPECT_NE(frames[i], frames[i - 1]) << "frame " << i << " repeats its predecessor";
    // Equal to the byte, so the GIF can repeat without a jump. Equal neighbours are ruled out just
    // above, so a still picture does not pass.
    EXPECT_EQ(frames[builtin_loop_frames], frames[0]);
}

TEST(BuiltinAnimation, RibbonHoldsTheSixColoursAndWhite) {
    // Along the row through the ribbon's opaque part, the flat stretches of
    // colour in order from the left.
    const auto source = open_builtin_animation(builtin_default_size, 1);
    const auto frame = next_frame(*source);
    // The row lies inside the ribbon, five rows below its upper edge.
    const std::int32_t row = 135; // the ribbon covers rows 130 to 165
    std::vector<std::array<float, 4>> stretches;
    std::int32_t run = 0;
    for (std::int32_t x = 1; x < 320; ++x) {
        const auto pixel = pixel_at(frame, 320, x, row);
        // Counts how many pixels in a row equalled the one to their left, and starts again at 0 on
        // each change.
        run = pixel == pixel_at(frame, 320, x - 1, row) ? run + 1 : 0;
        // Equal to 8, not at least 8, so a stretch is noted once, at its ninth equal pixel,
        // however long it goes on. Blends between two colours change from pixel to pixel and do
        // not get that far; transparent stretches are left out by their alpha.
        if (run == 8 && pixel[3] != 0)
            stretches.push_back(pixel);
    }
    const std::vector<std::array<float, 4>> expected = {{1, 0, 0, 1}, {1, 1, 0, 1}, {0, 1, 0, 1}, {0, 1, 1, 1},
                                                        {0, 0, 1, 1}, {1, 0, 1, 1}, {1, 1, 1, 1}};
    EXPECT_EQ(stretches, expected);
}

// A scratch folder for one test.
class ScratchFolder {
public:
    // Needs a running test, from which it takes the name. For a parameterised test that name
    // contains a slash, so the path has a level more, which create_directories makes as well.
    ScratchFolder()
        : path_(std::filesystem::temp_directory_path() /
                ("lumareel-host-test-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()))) {
        // Clears what an interrupted run may have left, so a test that expects a missing file does
        // not find an old one.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchFolder() { std::filesystem::remove_all(path_); }
    // Replaces a file of the same name, which the Destination tests use to change what is at a
    // path. The returned path can be passed on to the function under test as it is.
    std::string file(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        const auto path = (path_ / name).string();
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // The stream may still hold bytes in its buffer. Closing writes them, and an error in
        // doing so is kept in the stream's state, where the next line sees it.
        out.close();
        EXPECT_TRUE(out.good()) << path;
        return path;
    }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

std::vector<std::uint8_t> numbered_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    // Multiplying by 31 makes neighbours differ, and i / 256 sets off each block of 256 against
    // the last: bytes 0, 1 and 256 are 0, 31 and 1. A frame read from a wrong offset therefore
    // does not compare equal by chance, as it would with a plain count.
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 256);
    return bytes;
}

TEST(RawFrames, PassFramesThroughUnchanged) {
    const ScratchFolder folder;
    // 192 bytes, 64 for each frame.
    const auto bytes = numbered_bytes(3 * 4 * 2 * 8); // three 4x2 frames
    const std::string path = folder.file("three.raw", bytes);
    // The limit only ever shortens: 100 on a file of three frames gives three, and the format
    // already says so before anything is read.
    struct Case {
        std::optional<std::int32_t> limit;
        std::int32_t frames;
    } cases[] = {{std::nullopt, 3}, {2, 2}, {3, 3}, {100, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit.value_or(-1));
        const auto source = open_raw_frames(path, {4, 2}, c.limit);
        EXPECT_EQ(source->format().frame_count, c.frames);
        EXPECT_EQ(source->format().size, (FrameSize{4, 2}));
        for (std::int32_t i = 0; i < c.frames; ++i) {
            const auto frame = next_frame(*source);
            // With both ends of both ranges given, std::equal also compares the lengths.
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
    // Each frame starts at another place in the pattern, so a frame handed out twice or out of
    // order is noticed.
    const auto bytes = numbered_bytes(5 * frame_bytes);
    const std::string path = folder.file("five.raw", bytes);
    for (const std::optional<std::int32_t> limit : {std::optional<std::int32_t>{}, std::optional<std::int32_t>{3}}) {
        SCOPED_TRACE(limit.value_or(-1));
        const auto source = open_raw_frames(path, size, limit);
        // The source has to say itself that its frames are handed out from the mapping; otherwise
        // the test would pass on copies without testing that path.
        EXPECT_TRUE(source->frames_in_place());
        // The prefetcher is used as for other sources and must give the same frames, although
        // nothing needs to be copied into its buffers.
        FramePrefetcher prefetcher(*source, source->format().frame_count);
        std::int32_t taken = 0;
        while (prefetcher.wait_for_next() == FramePrefetcher::Next::frame) {
            const auto frame = prefetcher.take();
            ASSERT_EQ(frame.size(), frame_bytes);
            EXPECT_TRUE(std::equal(frame.begin(), frame.end(), bytes.begin() + taken * frame_bytes));
            ++taken;
        }
        EXPECT_EQ(taken, limit.value_or(5));
        // The check that belongs after the last frame: with mapped frames a failure can come to
        // light after a frame was handed out, so success is certain only once this is empty.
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
    ASSERT_TRUE(source->frames_in_place());
    // The limit is the file's full three frames, so the end met below comes from the cut and not
    // from the limit.
    FramePrefetcher prefetcher(*source, 3);
    ASSERT_EQ(prefetcher.wait_for_next(), FramePrefetcher::Next::frame);
    const auto first = prefetcher.take();
    // The second frame must be in before the file is cut; without this wait the cut could come
    // first, and the later steps would depend on timing.
    ASSERT_EQ(prefetcher.wait_for_next(), FramePrefetcher::Next::frame);
    EXPECT_EQ(source->failure_after_delivery(), std::nullopt);

    // The file keeps half of its first frame; the frame handed out reads
    // on, as the plug-in would.
    constexpr std::size_t kept = frame_bytes / 2;
    // Half a frame is 12288 bytes, three pages of 4096. The cut falls on a page boundary, so the
    // pages after it are wholly gone and touching them raises SIGBUS. The frame taken earlier
    // still points into the mapping.
    std::filesystem::resize_file(path, kept);
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + kept, bytes.begin()));
    EXPECT_TRUE(std::all_of(first.begin() + kept, first.end(), [](std::uint8_t b) { return b == 0; }));
    // ASSERT, because the next line looks into the optional.
    ASSERT_NE(source->failure_after_delivery(), std::nullopt);
    EXPECT_NE(source->failure_after_delivery()->find("shrank while it was read"), std::string::npos);

    // The second frame was brought in before the cut; the third cannot be.
    static_cast<void>(prefetcher.take());
    // Taking the second frame lets the third be brought in, which now fails. The failure arrives
    // through the prefetcher as an ordinary answer with the same message.
    EXPECT_EQ(prefetcher.wait_for_next(), FramePrefetcher::Next::failed);
    EXPECT_NE(prefetcher.failure().find("shrank while it was read"), std::string::npos) << prefetcher.failure();
}

TEST(RawFrames, RejectBadFiles) {
    const ScratchFolder folder;
    // The size matters as a whole: 74 bytes are one frame of 64 and a rest, and the file is
    // refused rather than read as one frame. A directory gets a message of its own.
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
            // The refusal comes on opening, before a frame is asked for.
            open_raw_frames(c.path, {4, 2}, std::nullopt);
            ADD_FAILURE() << c.path << " accepted";
        } catch (const HostError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST(RawFrames, FileNamesInAnyScript) {
    const ScratchFolder folder;
    const auto bytes = numbered_bytes(2 * 4 * 2 * 8); // two 4x2 frames
    for (const std::string name : {"フレーム.raw", "émigré frames.raw", "\xF0\x9F\x8E\x9E.raw"}) {
        SCOPED_TRACE(name);
        const std::string path = folder.file(name, bytes);
        const auto source = open_raw_frames(path, {4, 2}, std::nullopt);
        EXPECT_EQ(source->format().frame_count, 2);
        // The description is the quoted path as it was given, so messages show the name in its own
        // script.
        EXPECT_EQ(source->format().description, "'" + path + "'");
        const auto frame = next_frame(*source);
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), bytes.begin()));
    }
}

// ---------------------------------------------------------------------------
// SIGBUS that is not the guarded mappings'

// The child's end of a pipe that its handlers note what they saw on.
int bus_notes = -1;

void note(char what) {
    // write may be called from a signal handler, unlike the buffered output functions. Its result
    // does not matter: a lost note shows as a difference in the end.
    static_cast<void>(::write(bus_notes, &what, 1));
}

extern "C" void note_and_return(int) {
    // Simply returns. After a signal sent by kill the program then goes on; after a bad read the
    // same instruction runs again and raises the signal anew.
    note('h');
}

extern "C" void note_info_then_default(int, siginfo_t* info, void*) {
    // A positive si_code means the kernel raised the signal for a bad access, while one sent with
    // kill has SI_USER, which is 0. The letter shows that the details reached this handler
    // unchanged.
    note(info->si_code > 0 ? 'f' : 's');
    struct sigaction plain {};
    // Without the default in place, returning into the same bad read would call this handler over
    // and over. With it, the second time ends the program.
    plain.sa_handler = SIG_DFL;
    ::sigemptyset(&plain.sa_mask);
    ::sigaction(SIGBUS, &plain, nullptr);
}

// Filled by sigsetjmp in the child's body before the signal is caused; the jump is valid only
// while that function is still running.
sigjmp_buf recovered;
extern "C" void recover_by_jumping(int) {
    // Noted before the jump, as nothing after it runs. The jump leaves the bad read for good
    // instead of returning to it, so the program can go on.
    note('j');
    ::siglongjmp(recovered, 1);
}

// The dispositions that can be in place before the first guarded mapping. take_previous turns each
// into a call of sigaction.
enum class BusPrevious {
    system_default,
    ignored,
    handler_reset_after_one, // SA_RESETHAND, as the host's crash handler
    siginfo_handler,         // SA_SIGINFO, putting the default back itself
    handler_that_recovers,   // siglongjmp out of the fault
};

// The difference is what happens after a handler returns: a bad read is repeated and raises SIGBUS
// again, while a signal that was sent is over. The same previous handler therefore ends in death
// in one case and in an ordinary exit in the other.
enum class BusCause { fault, sent };

struct ForeignBusCase {
    const char* what;
    BusPrevious previous;
    BusCause cause;
    bool dies; // of SIGBUS; otherwise it exits with 0
    // One letter for each event, in order: h, f, s and j from the handlers, g when the later
    // mapping was found guarded. "jg" means the handler jumped out once and the program went on to
    // the end.
    std::string notes;
};

// The end of `pid`: its wait status, or nothing when it had not ended
// within `limit` (it is then killed).
std::optional<int> wait_at_most(pid_t pid, std::chrono::seconds limit) {
    // The steady clock, so that setting the system's time does not stretch or shorten the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // WNOHANG makes the call return 0 at once while the child runs, so the deadline can be
        // looked at between the calls.
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid)
            return status;
        // The child is also waited for after the kill, so that no zombie is left behind. SIGKILL
        // cannot be caught, so that second wait is short.
        if (ended < 0 || std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void take_previous(BusPrevious previous) {
    // Starts from all zeros, so a case sets only the flags it needs.
    struct sigaction action {};
    ::sigemptyset(&action.sa_mask);
    switch (previous) {
    case BusPrevious::system_default: action.sa_handler = SIG_DFL; break;
    case BusPrevious::ignored: action.sa_handler = SIG_IGN; break;
    case BusPrevious::handler_reset_after_one:
        action.sa_handler = note_and_return;
        // SA_RESETHAND puts the default back on entry to the handler, and SA_NODEFER leaves SIGBUS
        // unblocked while it runs. The second bad read then meets the default and ends the
        // program.
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        break;
    case BusPrevious::siginfo_handler:
        action.sa_sigaction = note_info_then_default;
        action.sa_flags = SA_SIGINFO;
        break;
    case BusPrevious::handler_that_recovers: action.sa_handler = recover_by_jumping; break;
    }
    // The child leaves with _exit, so that it runs none of the test program's own cleanup and
    // writes none of its buffered output a second time. Each step that can go amiss has its own
    // status, 10 to 15, which the parent prints.
    if (::sigaction(SIGBUS, &action, nullptr) != 0)
        ::_exit(10);
}

// A read of the page of `path` once the file is cut to nothing; outside any
// guarded mapping, as the plug-in library's code is.
void read_cut_page(const std::string& path) {
    // Opened for writing too, as ftruncate needs that.
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0)
        ::_exit(11);
    // Mapped while the file still has its page. Cutting the file afterwards leaves the address
    // valid but with nothing behind it, and reading there raises SIGBUS instead of SIGSEGV.
    void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED || ::ftruncate(fd, 0) != 0)
        ::_exit(12);
    // Through a volatile pointer, so that the compiler keeps a read whose value goes nowhere.
    static_cast<void>(*static_cast<volatile const std::uint8_t*>(page));
    ::munmap(page, 4096);
    ::close(fd);
}

// The body of the child: a guarded mapping, so that the handler is in, then
// a SIGBUS it must leave to the previous disposition. Should the program go
// on, a mapping made afterwards is guarded again.
[[noreturn]] void meet_foreign_bus_error(const ForeignBusCase& c, const std::string& frames,
                                         const std::string& later_frames, const std::string& other) {
    // Has to come before the first guarded mapping, because what is in place at that moment is
    // what a foreign SIGBUS is passed on to.
    take_previous(c.previous);
    const auto source = open_raw_frames(frames, {64, 48}, std::nullopt);
    if (!source->frames_in_place())
        ::_exit(13);
    // Gives 0 when it is first passed and 1 after the jump, so the signal is not caused a second
    // time. The argument 1 saves the signal mask as well: SIGBUS is blocked inside its handler,
    // and left blocked, the next one from a bad read would end the program.
    if (sigsetjmp(recovered, 1) == 0) {
        if (c.cause == BusCause::fault)
            read_cut_page(other);
        else
            ::kill(::getpid(), SIGBUS);
    }
    // Shows that passing the foreign signal on did not remove the guard for mappings made later.
    const auto later = open_raw_frames(later_frames, {64, 48}, std::nullopt);
    const auto frame = later->frame_in_place(0);
    // The frame was handed out but not yet read, so all its bytes are read after the cut. The file
    // held a pattern that is not all zeros, so zeros can only come from the guard, and the source
    // must report the failure too.
    if (::truncate(later_frames.c_str(), 0) != 0)
        ::_exit(14);
    if (std::any_of(frame.begin(), frame.end(), [](std::uint8_t b) { return b != 0; }) ||
        !later->failure_after_delivery())
        ::_exit(15);
    // The last note before leaving: the parent can tell this ending from an exit on the way.
    note('g');
    ::_exit(0);
}

class ForeignBusError : public ::testing::TestWithParam<ForeignBusCase> {};

// A SIGBUS outside the guarded mappings (another mapped file cut short, the
// plug-in library truncated under the running host, one sent with kill)
// meets what SIGBUS did before the first mapping: it ends the program where
// that would, bounded here so that a handler returning into the same fault
// for ever fails the test instead of stalling it.
TEST_P(ForeignBusError, GoesToThePreviousDisposition) {
    const ForeignBusCase& c = GetParam();
    const ScratchFolder folder;
    // Files are made before the fork, so the child only has to open them. Two frames of 24 KB each
    // are enough for whole pages.
    const std::string frames = folder.file("frames.raw", numbered_bytes(2 * 64 * 48 * 8));
    const std::string later_frames = folder.file("later.raw", numbered_bytes(2 * 64 * 48 * 8));
    const std::string other = folder.file("other", numbered_bytes(4096));
    int notes[2];
    ASSERT_EQ(::pipe2(notes, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(notes[0]);
        // The handlers have no argument to carry the descriptor, so they find it in this variable.
        // It is set before any signal can come.
        bus_notes = notes[1];
        meet_foreign_bus_error(c, frames, later_frames, other);
    }
    ::close(notes[1]);
    // Waits before reading the notes. That works because a pipe holds far more than the few
    // letters expected, and a child that filled it by looping would be stopped by the limit.
    const std::optional<int> status = wait_at_most(child, std::chrono::seconds(20));
    std::string seen;
    char buffer[64];
    // read gives 0 only once all writing ends are closed. The parent has just closed its own, and
    // the child's went with the child.
    for (ssize_t got; (got = ::read(notes[0], buffer, sizeof buffer)) > 0;)
        seen.append(buffer, static_cast<std::size_t>(got));
    ::close(notes[0]);
    ASSERT_TRUE(status.has_value()) << "the child still ran after 20 s; its handlers noted " << seen.size()
                                    << " signals, beginning '" << seen.substr(0, 16) << "'";
    if (c.dies) {
        // Death by this very signal is asked for; an exit with a status of its own would mean that
        // some handler had swallowed it.
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGBUS) << "wait status " << *status;
    } else {
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    }
    EXPECT_EQ(seen, c.notes);
}

// Ignoring helps only against a signal that was sent: for a bad access the kernel ends the program
// even so, hence the two different results under "ignored". The names contain letters only, as
// test names may not hold spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignBusError,
    ::testing::Values(
        ForeignBusCase{"FaultWithTheDefault", BusPrevious::system_default, BusCause::fault, true, ""},
        ForeignBusCase{"FaultIgnored", BusPrevious::ignored, BusCause::fault, true, ""},
        // Once, then the default on the same fault again: no endless loop.
        ForeignBusCase{"FaultToAHandlerResetAfterOne", BusPrevious::handler_reset_after_one, BusCause::fault, true,
                       "h"},
        ForeignBusCase{"FaultToASiginfoHandler", BusPrevious::siginfo_handler, BusCause::fault, true, "f"},
        ForeignBusCase{"FaultToAHandlerThatRecovers", BusPrevious::handler_that_recovers, BusCause::fault, false,
                       "jg"},
        ForeignBusCase{"SentWithTheDefault", BusPrevious::system_default, BusCause::sent, true, ""},
        ForeignBusCase{"SentIgnored", BusPrevious::ignored, BusCause::sent, false, "g"},
        ForeignBusCase{"SentToAHandlerResetAfterOne", BusPrevious::handler_reset_after_one, BusCause::sent, false,
                       "hg"},
        ForeignBusCase{"SentToASiginfoHandler", BusPrevious::siginfo_handler, BusCause::sent, false, "sg"}),
    [](const auto& each) { return std::string(each.param.what); });

// ---------------------------------------------------------------------------
// Files

TEST(Files, OpenForReading) {
    const ScratchFolder folder;
    // A zero byte and 0xFF are in it to show that the content is read as bytes and not as text.
    const std::vector<std::uint8_t> bytes = {'l', 'u', 'm', 'a', 0, 0xFF};
    struct Case {
        std::string path;
        bool opens;
    } cases[] = {
        {folder.file("plain.raw", bytes), true},
        {folder.file("ルマリール.raw", bytes), true},
        {folder.path() + "/missing.raw", false},
        {folder.path() + "/無い.raw", false},
    };
    for (const auto& c : cases) {
        // Cleared first, so the ENOENT below can only come from this call.
        errno = 0;
        UniqueFile file = open_for_reading(c.path);
        ASSERT_EQ(static_cast<bool>(file), c.opens) << c.path;
        if (!c.opens) {
            EXPECT_EQ(errno, ENOENT) << c.path;
            continue;
        }
        // More room than the six bytes need, so a file that gave too much would be noticed; the
        // result is then cut to what was read.
        std::vector<std::uint8_t> read(16);
        read.resize(std::fread(read.data(), 1, read.size(), file.get()));
        EXPECT_EQ(read, bytes) << c.path;
        file.close(c.path);
    }
}

TEST(Files, TemporaryFileHoldsWhatIsWritten) {
    // Nothing, a single byte, and 3 MiB, which is far more than a stream's buffer and so has to
    // reach the file itself.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3} << 20}) {
        SCOPED_TRACE(size);
        UniqueFile file = open_temporary_file();
        ASSERT_TRUE(file);
        const auto bytes = numbered_bytes(size);
        // fwrite needs a valid pointer even for no bytes, and an empty
        // vector's data() may be null: write only what there is.
        if (!bytes.empty()) {
            ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file.get()), bytes.size());
        }
        // The position has to be set between writing and reading on the same stream: C requires
        // it, and reading would otherwise start after the last byte written.
        ASSERT_EQ(std::fseek(file.get(), 0, SEEK_SET), 0);
        // One byte more than was written, so that anything extra in the file would show.
        std::vector<std::uint8_t> read(size + 1);
        read.resize(std::fread(read.data(), 1, read.size(), file.get()));
        EXPECT_EQ(read, bytes);
        file.close("the temporary file");
    }
}

// ---------------------------------------------------------------------------
// Child processes

TEST(ChildProcess, PassesArgumentsWithoutAShell) {
    // printf repeats its format for each further argument, so the brackets show where every
    // argument begins and ends. A shell would have split, expanded or run parts of these.
    ChildProcess child({"printf", "[%s]", "two words", "$HOME", "; echo no", "*", "'quoted'"});
    EXPECT_EQ(child.read_all_output(), "[two words][$HOME][; echo no][*]['quoted']");
    // An empty result means that the program ended well; otherwise it describes how it ended.
    EXPECT_EQ(child.finish(), std::nullopt);
}

TEST(ChildProcess, ReportsHowItEnded) {
    ChildProcess child({"ls", "/no/such/folder/for/lumareel"});
    // The complaint goes to the error output, which is kept apart from the output read here and
    // turns up in the failure text.
    EXPECT_EQ(child.read_all_output(), "");
    const auto failure = child.finish();
    // ASSERT, because the text is used right after.
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->starts_with("ls exited with status 2: ")) << *failure;
    EXPECT_NE(failure->find("/no/such/folder/for/lumareel"), std::string::npos) << *failure;
}

TEST(ChildProcess, SaysWhenAProgramIsMissing) {
    try {
        // The missing program is reported by the constructor, not by a later read or by finish, so
        // the caller knows before any frame is handled.
        ChildProcess child({"lumareel-no-such-program"});
        ADD_FAILURE() << "started";
    } catch (const ProgramNotFound& error) {
        EXPECT_EQ(std::string(error.what()), "lumareel-no-such-program is not installed: it is not on the PATH");
    }
}

TEST(ChildProcess, StopsAChildThatIsStillWriting) {
    // `yes` writes for ever; leaving the scope ends it rather than hanging.
    ChildProcess child({"yes"});
    std::uint8_t some[16];
    // Waits until the child has really written something, so that it is certainly running when the
    // scope ends.
    EXPECT_EQ(child.read_output(some), sizeof some);
}

TEST(ChildProcess, StopsAChildThatIgnoresSigterm) {
    // The child ignores SIGTERM and sleeps on: it gets SIGKILL after a short wait.
    const auto started = std::chrono::steady_clock::now();
    {
        ChildProcess child({"sh", "-c", "trap '' TERM; echo ready; exec sleep 600"});
        std::uint8_t line[6];
        // Reading "ready" and its line end, six bytes, makes sure that the trap is set before the
        // child is asked to stop. The ignored signal stays ignored across exec, and exec keeps the
        // process the same, so it is sleep itself that has to be killed.
        EXPECT_EQ(child.read_output(line), sizeof line);
    }
    // Far below the 600 seconds of the sleep, and generous for the wait before the SIGKILL.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(ChildProcess, AStopRequestEndsTheWaitForOutput) {
    // Has to exist before the request is made, and stays until the status has been read.
    const StopHandling handling;
    ChildProcess child({"sleep", "600"});
    request_stop_for_test();
    std::uint8_t some[1];
    // The child writes nothing for ten minutes, so only the request can end this read. It does so
    // by an exception, which takes the caller out through its cleanup, where the child is stopped.
    EXPECT_THROW(child.read_output(some), StopRequested);
    // 130 is 128 plus the number of SIGINT, the status shells use for a program ended by Ctrl-C.
    EXPECT_EQ(stop_exit_status(), 130);
}

TEST(ChildProcess, CommandLinesCanBeObserved) {
    std::vector<std::vector<std::string>> seen;
    // The observer keeps a reference to the vector, so it has to be taken away again before the
    // vector goes.
    observe_command_lines([&seen](const std::vector<std::string>& arguments) { seen.push_back(arguments); });
    {
        ChildProcess child({"true", "an argument"});
        EXPECT_EQ(child.finish(), std::nullopt);
    }
    // An empty function ends the observing. The child started next shows that: its command must be
    // missing from the list.
    observe_command_lines({});
    ChildProcess unseen({"true"});
    EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"true", "an argument"}}));
}

// ---------------------------------------------------------------------------
// The destination

// The bytes of a GIF with `images` 1x1 images, each with an extension.
std::string small_gif(int images) {
    std::string gif = "GIF89a";
    // The length is given because the literal contains zero bytes, at which a string built from
    // the bare literal would end.
    gif += std::string("\x01\x00\x01\x00\x80\x00\x00", 7); // 1x1, global table of 2 colours
    gif += std::string(6, '\0');
    // Header, screen descriptor and colour table take 19 bytes, and each image adds 23. The cuts
    // in the CompleteImages test rest on these numbers.
    for (int i = 0; i < images; ++i) {
        gif += std::string("\x21\xF9\x04\x09\x04\x00\x00\x00", 8);          // graphic control extension
        gif += std::string("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10); // image descriptor
        gif += std::string("\x02\x02\x44\x01\x00", 5);                      // code size 2, one sub-block
    }
    // A comment extension and then the trailer byte 3B, so the walker has to step over a block
    // that belongs to no image before it meets the end.
    return gif + std::string("\x21\xFE\x03ZPH\x00\x3B", 8);
}

// The images of the GIF file at `path` when it is complete, read with the
// GIF layer's block walker.
std::optional<std::int64_t> complete_images_in(const std::string& path) {
    // A file that cannot be opened needs no case of its own: the stream has nothing to read, which
    // is no complete GIF either.
    std::ifstream in(path, std::ios::binary);
    gif::StreamBytes bytes(in);
    return gif::count_complete_images(bytes);
}

TEST(GifFile, CompleteImages) {
    const ScratchFolder folder;
    const std::string three = small_gif(3);
    // Without a proper end there is no count, even when whole images came before. Byte 40 lies in
    // the first image, which runs from 19 to 42, byte 15 in the colour table, and 19 is the first
    // place where a block may start.
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<std::int64_t> images;
    } cases[] = {
        {"none", small_gif(0), 0},
        {"one", small_gif(1), 1},
        {"three", three, 3},
        {"87a", "GIF87a" + three.substr(6), 3},
        {"cut before the trailer", three.substr(0, three.size() - 1), std::nullopt},
        {"cut in an image", three.substr(0, 40), std::nullopt},
        {"cut in the colour table", three.substr(0, 15), std::nullopt},
        {"bytes after the trailer", three + "x", std::nullopt},
        {"unknown block", three.substr(0, 19) + "\x01" + three.substr(19), std::nullopt},
        {"not a GIF", "PNG...", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(complete_images_in(folder.file("case.gif", bytes)), c.images);
    }
    // A missing file gives the same answer as a broken one: no count, and no exception.
    EXPECT_EQ(complete_images_in(folder.path() + "/missing.gif"), std::nullopt);
}

// What the host finds once the plug-in holds the destination, against what
// was there when the export was planned.
TEST(Destination, CheckedAgainOnceHeld) {
    const ScratchFolder folder;
    const std::vector<std::uint8_t> old_gif = {'G', 'I', 'F', '8', '9', 'a', 1};
    const std::vector<std::uint8_t> text = {'n', 'o', 't', 'e', 's'};
    // An empty file at the path is taken for the plug-in's placeholder and is let through even
    // under no-clobber. Otherwise the rules are those for a file found at the start: a GIF may be
    // replaced unless no-clobber is set, anything else only with force.
    struct Case {
        const char* name;
        std::optional<std::vector<std::uint8_t>> planned; // at the path when the export was planned
        std::optional<std::vector<std::uint8_t>> held;    // at the path once the plug-in holds it
        DestinationRules rules;
        bool refused;
    } cases[] = {
        {"new path, the plug-in's placeholder", std::nullopt, std::vector<std::uint8_t>{}, {}, false},
        {"new path, no-clobber, the placeholder", std::nullopt, std::vector<std::uint8_t>{}, {false, true}, false},
        {"new path, a GIF appeared", std::nullopt, old_gif, {}, false},
        {"new path, no-clobber, a GIF appeared", std::nullopt, old_gif, {false, true}, true},
        {"new path, a text appeared", std::nullopt, text, {}, true},
        {"new path, force, a text appeared", std::nullopt, text, {true, false}, false},
        {"a GIF, still a GIF", old_gif, old_gif, {}, false},
        {"a GIF, now a text", old_gif, text, {}, true},
        {"a GIF, now emptied", old_gif, std::vector<std::uint8_t>{}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.path() + "/out.gif";
        // The cases share one path, so each starts by clearing it.
        std::filesystem::remove(path);
        if (c.planned)
            folder.file("out.gif", *c.planned);
        // Looks at the path as it is now, when the export is planned. The file is exchanged only
        // afterwards, which is what check_held has to notice.
        Destination destination(path, c.rules, {});
        EXPECT_EQ(destination.existed(), c.planned.has_value());
        std::filesystem::remove(path);
        if (c.held)
            folder.file("out.gif", *c.held);
        const auto refused = destination.check_held();
        EXPECT_EQ(refused.has_value(), c.refused) << refused.value_or("");
        if (refused) {
            // The ending tells the user why a path that was fine at the start is refused now.
            EXPECT_TRUE(refused->ends_with(" (it appeared while the export ran)")) << *refused;
        }
        EXPECT_EQ(destination.check_before_move(), std::nullopt);
        // The note of the held destination lives outside the object. It is cleared here so that a
        // stop in a later case or test does not act on this path.
        note_held_destination({}, false);
    }
}

TEST(Destination, ItsFolderMovedBeforeTheGifIs) {
    const ScratchFolder folder;
    std::filesystem::create_directory(folder.path() + "/sub");
    // Made while the folder is in its place; the later check compares with what was found now.
    Destination destination(folder.path() + "/sub/out.gif", {}, {});
    EXPECT_EQ(destination.check_held(), std::nullopt);
    std::filesystem::rename(folder.path() + "/sub", folder.path() + "/moved");
    const auto refused = destination.check_before_move();
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->ends_with(" is no longer there (it was moved or removed while the export ran)")) << *refused;
    std::filesystem::create_directory(folder.path() + "/sub"); // another folder of that name
    // A folder of the same name is not enough: it has to be the one from the start, or the GIF
    // would land somewhere the user did not choose.
    EXPECT_TRUE(destination.check_before_move().has_value());
    note_held_destination({}, false);
}

TEST(Destination, WhyThePluginCannotOpenIt) {
    const ScratchFolder folder;
    folder.file("file", {'x'});
    const std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a'};
    folder.file("locked.gif", gif);
    // A lock taken with flock belongs to this opening of the file, so it also stands in the way of
    // another opening within the same process. That lets the test play the other program itself.
    const int locker = ::open((folder.path() + "/locked.gif").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(locker, 0);
    ASSERT_EQ(::flock(locker, LOCK_EX), 0);
    const struct {
        std::string path;
        std::optional<std::string> problem;
    } cases[] = {
        {folder.path() + "/out.gif", std::nullopt},
        {folder.path() + "/missing/out.gif", "its folder '" + folder.path() + "/missing' does not exist"},
        {folder.path() + "/file/out.gif", "'" + folder.path() + "/file' is not a folder"},
        {folder.path() + "/locked.gif", "another program is writing it (it holds it locked)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A path where no file is yet has no problem as long as its folder is there.
        EXPECT_EQ(output_open_problem(c.path), c.problem);
    }
    // Closing the descriptor releases the lock. That the same path is fine afterwards shows that
    // the lock, and nothing else about the file, was the problem.
    ASSERT_EQ(::close(locker), 0);
    EXPECT_EQ(output_open_problem(folder.path() + "/locked.gif"), std::nullopt);
}

TEST(Destination, AReadOnlyFileOpenedUpForTheExport) {
    const ScratchFolder folder;
    const std::string path = folder.file("out.gif", {'G', 'I', 'F', '8', '9', 'a'});
    // Asks the file system anew on each call and keeps only the permission bits, without the file
    // type.
    const auto mode = [&path] {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return info.st_mode & 07777;
    };
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    {
        // Adds write permission for the owner, 0444 to 0644, for as long as the export needs it.
        WriteAccessForExport access(path);
        // Root may write any file: it is left as it is.
        EXPECT_EQ(mode(), ::geteuid() == 0 ? 0444u : 0644u);
        access.put_back();
        EXPECT_EQ(mode(), 0444u);
        // Made after the mode was put back. When the scope ends the destructor must not put it
        // back once more, or this change would be lost.
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0); // the user's own change, later
    }
    EXPECT_EQ(mode(), 0640u);
}

// The third stop request ends the host at once and says what became of the
// destination, which the plug-in holds: left as it was (at a new path the
// plug-in's empty placeholder goes, but only while it is that empty file),
// or the new GIF, once the plug-in may have moved it there and another file
// than the one held is at the name.
struct ForcedStopCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    bool existing;      // a GIF was there, rather than the placeholder
    bool may_move;      // note_output_may_move was called
    bool moved;         // a new GIF was renamed over the destination
    bool written_into;  // another program wrote into the placeholder
    const char* left;   // what the destination holds after, or nullptr for nothing
    bool in_place;      // what the stop must say
};

// Adds nothing to the base class; it gives the parameterised test its name and the type of its
// cases.
class ForcedStop : public ::testing::TestWithParam<ForcedStopCase> {};

TEST_P(ForcedStop, SaysWhetherTheNewGifIsInPlace) {
    const ForcedStopCase& c = GetParam();
    const ScratchFolder folder;
    const std::filesystem::path destination = folder.path() + "/out.gif";
    if (c.existing)
        folder.file("out.gif", std::vector<std::uint8_t>{'G', 'I', 'F', '8', '9', 'a', 'o', 'l', 'd'});
    else
        folder.file("out.gif", {});
    // The two messages exclude each other, and the exit check below looks for this one in the
    // error output.
    const char* said =
        c.in_place ? "stopped at once; the GIF was already in place" : "stopped at once; the output was left as it was";
    // The block runs in a child process, which is what lets it raise real signals and end at once
    // without ending the tests. Its changes to the scratch folder remain, so the parent can look
    // at the destination afterwards.
    EXPECT_EXIT(
        {
            const StopHandling handling;
            note_held_destination(destination, !c.existing);
            if (c.may_move)
                note_output_may_move();
            if (c.written_into)
                std::ofstream(destination, std::ios::binary | std::ios::app) << "theirs";
            if (c.moved) {
                // Written under another name and renamed, as a finished GIF would be moved into
                // place. The destination is then a different file and not the old one with new
                // content, which is how the stop tells the two apart.
                std::ofstream(folder.path() + "/new", std::ios::binary) << "GIF89a new";
                std::filesystem::rename(folder.path() + "/new", destination);
            }
            for (int i = 0; i < forced_stop_count; ++i)
                std::raise(SIGINT);
        },
        ::testing::ExitedWithCode(128 + SIGINT), said);
    // Nothing may be left where there was only the untouched placeholder: the user had no file
    // there before the export.
    if (c.left == nullptr) {
        EXPECT_FALSE(std::filesystem::exists(destination));
    } else {
        std::ifstream in(destination, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes, c.left);
    }
}

// Both conditions are needed to say that the GIF is in place. In "another_file_before_it_may_move"
// a new file is at the name, but the plug-in could not have moved it there yet, so the stop
// reports the output as left alone and does not delete that file.
INSTANTIATE_TEST_SUITE_P(
    Steps, ForcedStop,
    ::testing::Values(
        ForcedStopCase{"existing_held", true, false, false, false, "GIF89aold", false},
        ForcedStopCase{"existing_may_move", true, true, false, false, "GIF89aold", false},
        ForcedStopCase{"existing_moved", true, true, true, false, "GIF89a new", true},
        ForcedStopCase{"placeholder_removed", false, false, false, false, nullptr, false},
        ForcedStopCase{"placeholder_may_move_removed", false, true, false, false, nullptr, false},
        ForcedStopCase{"placeholder_written_into_kept", false, false, false, true, "theirs", false},
        ForcedStopCase{"placeholder_moved", false, true, true, false, "GIF89a new", true},
        ForcedStopCase{"another_file_before_it_may_move", false, false, true, false, "GIF89a new", false}),
    [](const auto& test) { return std::string(test.param.name); });

// A forced stop gives a read-only destination opened up for the plug-in
// its own mode back.
TEST(ForcedStopMode, PutsAReadOnlyModeBack) {
    const ScratchFolder folder;
    const std::string path = folder.file("out.gif", {'G', 'I', 'F', '8', '9', 'a'});
    // The state during an export: the file was read-only and has been opened up.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    EXPECT_EXIT(
        {
            const StopHandling handling;
            restore_mode_on_forced_stop(path, 0444);
            for (int i = 0; i < forced_stop_count; ++i)
                std::raise(SIGINT);
        },
        ::testing::ExitedWithCode(128 + SIGINT), "stopped at once; the output was left as it was");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mode is put back although the process ended at once, without running destructors; the
    // handler itself has to do it.
    EXPECT_EQ(info.st_mode & 07777, 0444u);
}

TEST(Destination, ExaminesWithoutBlocking) {
    const ScratchFolder folder;
    const std::string fifo = folder.path() + "/fifo.gif";
    // Opening a FIFO for reading normally waits until somebody writes to it. Nobody does here, so
    // an examination that opened it that way would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(examine_file(fifo).kind, FileKind::other);
    EXPECT_EQ(examine_file("/dev/null").kind, FileKind::other);
    EXPECT_EQ(examine_file(folder.path()).kind, FileKind::directory);
    EXPECT_EQ(examine_file(folder.path() + "/missing.gif").kind, FileKind::none);
    // Eight bytes are enough: only the beginning is looked at, and the file need not be a complete
    // GIF.
    const auto gif = examine_file(folder.file("a.gif", {'G', 'I', 'F', '8', '7', 'a', 0, 0}));
    EXPECT_EQ(gif.kind, FileKind::regular);
    EXPECT_TRUE(starts_like_gif(gif.first_bytes));
    // Three bytes are too few for the six of a GIF's signature, so a short file must be turned
    // down and not compared past its end.
    EXPECT_FALSE(starts_like_gif(examine_file(folder.file("b.gif", {'G', 'I', 'F'})).first_bytes));
    // The second path leaves the folder and enters it again by name, so the texts differ while the
    // file is the same. Comparing the paths as strings would not do.
    EXPECT_TRUE(
        same_file(folder.path() + "/a.gif",
                  folder.path() + "/../" + std::filesystem::path(folder.path()).filename().string() + "/a.gif"));
    EXPECT_FALSE(same_file(folder.path() + "/a.gif", folder.path() + "/b.gif"));
    // A file that does not exist is the same as no other, and asking is no error.
    EXPECT_FALSE(same_file(folder.path() + "/a.gif", folder.path() + "/missing.gif"));
}

} // namespace
