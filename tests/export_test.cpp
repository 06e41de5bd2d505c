// Whole exports through export_animation: timing, the loop block, the splice,
// cancellation, and every way an export can fail.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <utility>

#include "export/animation_export.h"
#include "export/float_pixel_kernels.h"
#include "export/gray_frame_encoder.h"
#include "export/pixel_kernels.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/text_codec.h"
#include "platform/staged_name.h"
#include "export/animation_export.h"
#include "plugin/plugin_settings.h"
#include "tests/support/decimal_arithmetic.h"
#include "tests/support/fake_host.h"
#include "tests/support/folder_names.h"
#include "tests/support/gif_decode.h"
#include "tests/support/in_child.h"
#include "tests/support/run_program.h"

using namespace lumareel;

namespace {

const std::vector<std::uint8_t> comment_and_trailer = {0x21, 0xFE, 0x03, 'Z', 'P', 'H', 0x00, 0x3B};

class Export : public ::testing::Test {
protected:
    void SetUp() override {
        fill_half_scale_table();
        portable::clear_faults();
        portable::set_stream_rewriter({});
        plugin_settings.straighten = 1;
        plugin_settings.repeat = 0;
        baseline_ = portable::live_resources();
        host_.output_path = dir_.file("out.gif");
        host_.frames = {host_.solid(half_pixel(0.5f, 0.5f, 0.5f, 1.0f))};
    }
    void TearDown() override {
        set_active_pixel_path(best_pixel_path());
        portable::clear_faults();
        portable::set_stream_rewriter({});
        plugin_settings.straighten = 1;
        plugin_settings.repeat = 0;
        EXPECT_EQ(portable::live_resources(), baseline_) << "a resource was not released";
    }

    ExportStatus run() {
        const ExportJob job = host_.job();
        return run_export(&job);
    }
    std::vector<std::uint8_t> output() const { return read_file(dir_.path() / "out.gif"); }
    DecodedGif decoded() const {
        std::string error;
        auto gif = decode_gif(output(), &error);
        EXPECT_TRUE(gif) << error;
        return gif.value_or(DecodedGif{});
    }
    std::vector<int> delays() const {
        std::vector<int> out;
        for (const DecodedFrame& frame : decoded().frames)
            out.push_back(frame.delay);
        return out;
    }

    TempDir dir_;
    FakeHost host_{2, 2};
    portable::LiveResources baseline_;
};

// ---------------------------------------------------------------------------
// Timing

std::string decimal(Hundredths value) {
    std::string out;
    do
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    while ((value /= 10) != 0);
    return out;
}

// Exact timing at every rate the host can give. Each case checks
// cumulative_time and frame_delay for frames first .. first + count - 1
// against the reference arithmetic above; cases from frame 0 also export
// that many frames and read the delays back with giflib.
struct TimingCase {
    const char* name;
    std::int32_t rate, scale;
    std::int32_t first, count;
    std::int64_t total = -1;                              // the exported delays add up to this (-1: not checked)
    std::vector<std::pair<std::int32_t, int>> nonzero{};  // when listed: the only frames with a delay
    std::optional<FrameRate> same_file_as = std::nullopt; // exporting at this rate writes the same bytes
};

class ExactTiming : public Export, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(ExactTiming, DelaysFollowTheExactCumulativeTime) {
    const TimingCase& c = GetParam();
    const FrameRate rate{c.rate, c.scale};
    for (std::int64_t i = c.first; i < static_cast<std::int64_t>(c.first) + c.count; ++i) {
        const auto index = static_cast<std::int32_t>(i);
        const std::string t = bignum::time(i, c.rate, c.scale);
        ASSERT_EQ(decimal(cumulative_time(index, rate)), t) << "frame " << i;
        ASSERT_EQ(frame_delay(index, rate), bignum::delay(t, bignum::time(i - 1, c.rate, c.scale))) << "frame " << i;
    }
    if (c.first != 0)
        return;

    host_.width = host_.height = 1;
    host_.frames = {host_.solid(half_pixel(1, 1, 1, 1))};
    host_.rate = c.rate;
    host_.scale = c.scale;
    host_.frame_count = c.count;
    ASSERT_EQ(run(), export_ok);
    const std::vector<std::uint8_t> file = output();
    const std::vector<int> got = delays();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.count));
    for (std::int32_t i = 0; i < c.count; ++i) {
        ASSERT_EQ(got[static_cast<std::size_t>(i)], frame_delay(i, rate)) << "frame " << i;
    }
    if (c.total >= 0) {
        EXPECT_EQ(std::accumulate(got.begin(), got.end(), std::int64_t{0}), c.total);
    }
    if (!c.nonzero.empty()) {
        std::vector<std::pair<std::int32_t, int>> nonzero;
        for (std::int32_t i = 0; i < c.count; ++i) {
            if (got[static_cast<std::size_t>(i)] != 0)
                nonzero.emplace_back(i, got[static_cast<std::size_t>(i)]);
        }
        EXPECT_EQ(nonzero, c.nonzero);
    }
    if (c.same_file_as) {
        host_.rate = c.same_file_as->rate;
        host_.scale = c.same_file_as->scale;
        ASSERT_EQ(run(), export_ok);
        EXPECT_EQ(output(), file);
    }
}

constexpr std::int32_t int32_max = 2147483647;

INSTANTIATE_TEST_SUITE_P(Rates, ExactTiming,
                         ::testing::Values(
                             // 119.88 fps: 600 frames last 5.005 s, so 500 hundredths (no longer 505).
                             TimingCase{"fourfold_ntsc_600_frames", 120000, 1001, 0, 600, 500},
                             // 10^6 fps: the running time first reaches a hundredth at frame 9999.
                             TimingCase{"million_per_second_10000_frames", 1000000, 1, 0, 10000, 1, {{9999, 1}}},
                             TimingCase{"ten_thousandths_as_film", 240000, 10000, 0, 48, 200, {}, FrameRate{24, 1}},
                             TimingCase{"ntsc_300_frames", 30000, 1001, 0, 300, 1001},
                             TimingCase{"rate_above_16_bits", 65536, 1, 0, 700, 1},
                             TimingCase{"largest_rate_and_scale", int32_max, int32_max, 0, 50, 5000},
                             // Products of 2^68: frame indices up to 2^31 - 1 with the largest scale.
                             TimingCase{"largest_scale_rate_1_first_frames", 1, int32_max, 0, 3},
                             TimingCase{"largest_scale_rate_1_last_frames", 1, int32_max, int32_max - 40, 41},
                             TimingCase{"largest_scale_rate_3_last_frames", 3, int32_max, int32_max - 40, 41},
                             TimingCase{"largest_rate_and_scale_last_frames", int32_max, int32_max, int32_max - 40, 41},
                             TimingCase{"largest_rate_scale_1_last_frames", int32_max, 1, int32_max - 40, 41},
                             TimingCase{"fourfold_ntsc_last_frames", 120000, 1001, int32_max - 1000, 1001},
                             TimingCase{"scale_0_last_frames", 25, 0, int32_max - 10, 11}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(CumulativeTime, EqualsThe32BitFormulaWhereThatFits) {
    const FrameRate ntsc{30000, 1001};
    for (std::int32_t i = 0; i < 21000; ++i) {
        const std::int32_t narrow = (i + 1) * 1001 * 100 / 30000; // no overflow below 21453 frames
        ASSERT_EQ(cumulative_time(i, ntsc), static_cast<Hundredths>(narrow)) << i;
    }
    // Two hours of 29.97 fps video: 32-bit products would have wrapped long before.
    EXPECT_EQ(cumulative_time(215999, ntsc), static_cast<Hundredths>(720720));
}

struct DelayCase {
    const char* name;
    std::int32_t rate, scale, frames;
    std::vector<int> delays; // the repeating pattern from the first frame
};

class ExportDelays : public Export, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(ExportDelays, FollowTheCumulativeTime) {
    const DelayCase& c = GetParam();
    host_.rate = c.rate;
    host_.scale = c.scale;
    host_.frame_count = c.frames;
    ASSERT_EQ(run(), export_ok);
    const std::vector<int> got = delays();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.frames));
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], c.delays[i % c.delays.size()]) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(Rates, ExportDelays,
                         ::testing::Values(DelayCase{"film", 24, 1, 48, {4, 4, 4, 4, 4, 5}},
                                           DelayCase{"film_in_ten_thousandths", 240000, 10000, 48, {4, 4, 4, 4, 4, 5}},
                                           DelayCase{"sixty", 60, 1, 30, {1, 2, 2}},
                                           DelayCase{"ntsc_first_frames", 30000, 1001, 30, {3, 3, 4}},
                                           DelayCase{"one_per_second", 65535, 65535, 340, {100}},
                                           DelayCase{"scale_zero", 25, 0, 5, {0}},
                                           DelayCase{"too_long_for_16_bits", 1, 1000, 3, {65535}}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(Export, NtscDelaysAddUpExactlyEvery300Frames) {
    host_.width = host_.height = 1;
    host_.frames = {host_.solid(half_pixel(1, 1, 1, 1))};
    host_.rate = 30000;
    host_.scale = 1001;
    host_.frame_count = 300;
    ASSERT_EQ(run(), export_ok);
    const std::vector<int> got = delays();
    ASSERT_EQ(got.size(), 300u);
    EXPECT_EQ(std::accumulate(got.begin(), got.end(), 0), 1001);
    EXPECT_EQ(std::count(got.begin(), got.end(), 4), 101);
    EXPECT_EQ(std::count(got.begin(), got.end(), 3), 199);
}

TEST_F(Export, RateGivenInTenThousandthsWritesTheSameFile) {
    host_.frame_count = 30;
    host_.rate = 24;
    host_.scale = 1;
    ASSERT_EQ(run(), export_ok);
    const std::vector<std::uint8_t> plain = output();
    host_.rate = 240000;
    host_.scale = 10000;
    ASSERT_EQ(run(), export_ok);
    EXPECT_EQ(output(), plain);
}

// ---------------------------------------------------------------------------
// File layout

struct LoopCase {
    std::int32_t repeat;
    std::uint8_t low, high;
};

class ExportLoop : public Export, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(ExportLoop, WritesTheLow16BitsOfTheSetting) {
    plugin_settings.repeat = GetParam().repeat;
    host_.frame_count = 2;
    ASSERT_EQ(run(), export_ok);
    const std::vector<std::uint8_t> file = output();
    ASSERT_GT(file.size(), 800u);
    const std::uint8_t expected[19] = {0x21,
                                       0xFF,
                                       0x0B,
                                       'N',
                                       'E',
                                       'T',
                                       'S',
                                       'C',
                                       'A',
                                       'P',
                                       'E',
                                       '2',
                                       '.',
                                       '0',
                                       0x03,
                                       0x01,
                                       GetParam().low,
                                       GetParam().high,
                                       0x00};
    EXPECT_EQ(std::memcmp(file.data() + 781, expected, sizeof expected), 0);
    EXPECT_EQ(decoded().loop_count, GetParam().low | (GetParam().high << 8));
}

INSTANTIATE_TEST_SUITE_P(Counts, ExportLoop,
                         ::testing::Values(LoopCase{0, 0x00, 0x00}, LoopCase{3, 0x03, 0x00},
                                           LoopCase{65536, 0x00, 0x00}, LoopCase{-1, 0xFF, 0xFF},
                                           LoopCase{-5, 0xFB, 0xFF}, LoopCase{70000, 0x70, 0x11}));

TEST_F(Export, FramesDecodeToTheExactIndicesWithTransparencyAndDisposal) {
    host_.width = 3;
    host_.height = 2;
    // Premultiplied colours: the straightened grays are 255, 128, 64 / 1, 0, 76.
    host_.frames = {{half_pixel(1, 1, 1, 1), half_pixel(0.25f, 0.25f, 0.25f, 0.5f), half_pixel(0.25f, 0.25f, 0.25f, 1),
                     half_pixel(0, 0, 0, 1), half_pixel(1, 1, 1, 0), half_pixel(0.5f, 0, 0, 0.5f)},
                    host_.solid(half_pixel(0, 1, 0, 1))};
    host_.frame_count = 3;
    ASSERT_EQ(run(), export_ok);
    const DecodedGif gif = decoded();
    EXPECT_EQ(gif.width, 3);
    EXPECT_EQ(gif.height, 2);
    ASSERT_EQ(gif.global_colours.size(), 256u);
    for (std::uint32_t i = 1; i < 256; ++i)
        ASSERT_EQ(gif.global_colours[i], i * 0x010101u);
    ASSERT_EQ(gif.frames.size(), 3u);
    const std::vector<std::uint8_t> first = {255, 128, 64, 1, 0, 76};
    const std::vector<std::uint8_t> green(6, 150);
    EXPECT_EQ(gif.frames[0].indices, first);
    EXPECT_EQ(gif.frames[1].indices, green);
    EXPECT_EQ(gif.frames[2].indices, first);
    for (const DecodedFrame& frame : gif.frames) {
        EXPECT_TRUE(frame.has_control);
        EXPECT_EQ(frame.disposal, 2) << "restore to background";
        EXPECT_EQ(frame.transparent_index, 0);
    }
    EXPECT_EQ(gif.comments, std::vector<std::string>{"ZPH"});
    EXPECT_TRUE(std::equal(comment_and_trailer.begin(), comment_and_trailer.end(), output().end() - 8));
}

// What a viewer shows: Pillow plays the file with the same frames, timing and
// loop count, index 0 transparent and every other index an opaque gray.
TEST_F(Export, PillowPlaysTheAnimation) {
    plugin_settings.repeat = 3;
    host_.width = 3;
    host_.height = 2;
    host_.rate = 24;
    host_.frames = {{half_pixel(1, 1, 1, 1), half_pixel(0.25f, 0.25f, 0.25f, 0.5f), half_pixel(1, 1, 1, 0),
                     half_pixel(0, 0, 0, 1), half_pixel(1, 0, 0, 1), half_pixel(0, 0, 1, 1)},
                    host_.solid(half_pixel(0, 1, 0, 1))};
    host_.frame_count = 6;
    ASSERT_EQ(run(), export_ok);
    const ProgramResult pillow =
        run_program({LUMAREEL_PILLOW_PYTHON, LUMAREEL_PILLOW_ANIMATION, (dir_.path() / "out.gif").string()});
    ASSERT_EQ(pillow.exit_code, 0) << "Pillow could not read the file (exit 77: Pillow is not installed)";
    const std::string first = "ffffffff"
                              "808080ff"
                              "00000000"
                              "010101ff"
                              "4c4c4cff"
                              "1d1d1dff";
    const std::string second = "969696ff969696ff969696ff969696ff969696ff969696ff";
    const std::string expected = "3 2 3 6\n"
                                 "40 " +
                                 first + "\n40 " + second + "\n40 " + first +
                                 "\n"
                                 "40 " +
                                 second + "\n40 " + first + "\n50 " + second + "\n";
    EXPECT_EQ(pillow.output, expected);
}

// A host may hand out frames at any address, odd ones included: the file is
// the one an aligned frame gives.
TEST_F(Export, FramesAtOddAddressesWriteTheSameFile) {
    host_.width = 5;
    host_.height = 3;
    std::vector<HalfPixel> gradient;
    for (int i = 0; i < 15; ++i)
        gradient.push_back(half_pixel(i / 16.0f, 1.0f - i / 16.0f, 0.25f, i == 7 ? 0.0f : 0.5f + i / 32.0f));
    host_.frames = {gradient, host_.solid(half_pixel(0.25f, 0.5f, 0.75f, 1.0f))};
    host_.frame_count = 4;
    ASSERT_EQ(run(), export_ok);
    const std::vector<std::uint8_t> aligned = output();
    ASSERT_EQ(decoded().frames.size(), 4u);
    for (const std::size_t offset : {1u, 2u, 3u, 7u}) {
        host_.frame_byte_offset = offset;
        ASSERT_EQ(run(), export_ok) << "offset " << offset;
        EXPECT_EQ(output(), aligned) << "offset " << offset;
    }
}

TEST_F(Export, StraightenOffKeepsPremultipliedColours) {
    plugin_settings.straighten = 0;
    host_.frames = {host_.solid(half_pixel(0.25f, 0.25f, 0.25f, 0.5f))};
    ASSERT_EQ(run(), export_ok);
    EXPECT_EQ(decoded().frames.at(0).indices, std::vector<std::uint8_t>(4, 64));
    plugin_settings.straighten = 1;
    ASSERT_EQ(run(), export_ok);
    EXPECT_EQ(decoded().frames.at(0).indices, std::vector<std::uint8_t>(4, 128));
}

// An export of no frames succeeds and writes nothing: a file that was there
// keeps its bytes, and none appears where there was none.
TEST_F(Export, EmptyExportsLeaveTheDestinationAsItWas) {
    const std::filesystem::path path = dir_.path() / "out.gif";
    for (const std::int32_t count : {0, -1, -100}) {
        std::filesystem::remove(path);
        host_.frame_count = count;
        host_.calls.clear();
        ASSERT_EQ(run(), export_ok) << count;
        EXPECT_FALSE(std::filesystem::exists(path)) << count;
        EXPECT_TRUE(host_.calls.empty());
        { std::ofstream(path, std::ios::binary) << "GIF89a kept"; }
        ASSERT_EQ(run(), export_ok) << count;
        const std::vector<std::uint8_t> bytes = output();
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "GIF89a kept") << count;
    }
}

// ---------------------------------------------------------------------------
// Callbacks and cancellation

TEST_F(Export, CallsBackInOrderAndNeverReportsTheTotal) {
    host_.frame_count = 3;
    ASSERT_EQ(run(), export_ok);
    const std::vector<std::string> expected = {"progress 0/3", "abort? 0", "fetch 0 HF64",
                                               "progress 1/3", "abort? 1", "fetch 1 HF64",
                                               "progress 2/3", "abort? 2", "fetch 2 HF64"};
    EXPECT_EQ(host_.calls, expected);
}

TEST_F(Export, CancelBeforeTheFirstFrameWritesNothing) {
    host_.frame_count = 5;
    host_.abort_at_frame = 0;
    EXPECT_TRUE([&] {
        const ExportJob job = host_.job();
        return export_animation(&job);
    }());
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "out.gif"));
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"progress 0/5", "abort? 0"}));
}

TEST_F(Export, CancelAfterSomeFramesGivesAShorterValidGif) {
    host_.frame_count = 10;
    host_.abort_at_frame = 4;
    ASSERT_EQ(run(), export_ok);
    EXPECT_EQ(decoded().frames.size(), 4u);
    EXPECT_EQ(host_.calls.back(), "abort? 4");
    EXPECT_EQ(host_.calls[host_.calls.size() - 2], "progress 4/10");
    EXPECT_TRUE(std::equal(comment_and_trailer.begin(), comment_and_trailer.end(), output().end() - 8));
}

// ---------------------------------------------------------------------------
// Streams of unusual shape

TEST_F(Export, StreamWithoutControlExtensionIsCopiedUnpatched) {
    portable::set_stream_rewriter([](std::vector<std::uint8_t>& s) { s.erase(s.begin() + 781, s.begin() + 789); });
    host_.frame_count = 2;
    ASSERT_EQ(run(), export_ok);
    const DecodedGif gif = decoded();
    ASSERT_EQ(gif.frames.size(), 2u);
    for (const DecodedFrame& frame : gif.frames) {
        EXPECT_FALSE(frame.has_control);
        EXPECT_EQ(frame.indices, std::vector<std::uint8_t>(4, 128));
    }
}

TEST_F(Export, StreamNotEndingInTerminatorAndTrailerIsCopiedToItsEnd) {
    // Without its trailer, a stream ends with the block terminator alone.
    portable::set_stream_rewriter([](std::vector<std::uint8_t>& s) { s.pop_back(); });
    host_.frame_count = 2;
    ASSERT_EQ(run(), export_ok);
    EXPECT_EQ(decoded().frames.size(), 2u);
    const std::vector<std::uint8_t> file = output();
    // The last frame's terminator, then the comment block and trailer.
    EXPECT_EQ(file[file.size() - 9], 0x00);
}

struct MalformedCase {
    const char* name;
    void (*rewrite)(std::vector<std::uint8_t>&);
};

class ExportMalformedStream : public Export, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(ExportMalformedStream, StopsAndWritesNothing) {
    static std::atomic<int> frame; // the rewriter runs on the encoding threads
    frame = 0;
    static void (*rewrite)(std::vector<std::uint8_t>&);
    rewrite = GetParam().rewrite;
    // The first two streams made are sound; the third is not.
    portable::set_stream_rewriter([](std::vector<std::uint8_t>& s) {
        if (frame++ == 2)
            rewrite(s);
    });
    host_.frame_count = 5;
    const ExportJob job = host_.job();
    EXPECT_FALSE(export_animation(&job));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "out.gif"));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ExportMalformedStream,
    ::testing::Values(MalformedCase{"empty", [](std::vector<std::uint8_t>& s) { s.clear(); }},
                      MalformedCase{"header_only", [](std::vector<std::uint8_t>& s) { s.resize(781); }},
                      MalformedCase{"cut_inside_control_extension",
                                    [](std::vector<std::uint8_t>& s) { s.resize(785); }},
                      MalformedCase{"gif87a", [](std::vector<std::uint8_t>& s) { s[4] = '7'; }},
                      MalformedCase{"not_a_gif", [](std::vector<std::uint8_t>& s) { s[0] = 'P'; }},
                      MalformedCase{"no_global_colour_table", [](std::vector<std::uint8_t>& s) { s[10] &= 0x7F; }},
                      MalformedCase{"small_global_colour_table",
                                    [](std::vector<std::uint8_t>& s) { s[10] = (s[10] & 0xF8) | 0x06; }}),
    [](const auto& test) { return std::string(test.param.name); });

// The export's worker threads: one worker and several write the same file,
// for frames large enough to be split into many bands of rows and coded as
// several segments, with detail, flat areas and transparency; the callbacks
// come in the same order on the host's thread, and no pool is left behind.
TEST_F(Export, OneWorkerAndSeveralWriteTheSameFile) {
    host_.width = 1283; // odd: padded rows, and vector loops with a remainder
    host_.height = 917;
    std::vector<HalfPixel> detail, overlay;
    std::uint32_t seed = 1;
    for (int y = 0; y < host_.height; ++y) {
        for (int x = 0; x < host_.width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const float noise = static_cast<float>(seed >> 24) / 256.0f; // exact in binary16
            const bool panel = x > 400 && x < 900 && y > 200 && y < 700;
            const float alpha = x < 100 ? 0.0f : (x < 164 ? (x - 100) / 64.0f : 1.0f);
            detail.push_back(panel ? half_pixel(noise, 1 - noise, 0.5f, 1) // the panel is opaque
                                   : half_pixel(0.25f * alpha, 0.5f * alpha, 0.75f * alpha, alpha));
            overlay.push_back(panel ? half_pixel(noise, noise, noise, 1) : half_pixel(0, 0, 0, 0));
        }
    }
    host_.frames = {detail, overlay};
    host_.frame_count = 4;
    std::vector<std::uint8_t> one_worker;
    std::vector<std::string> one_worker_calls;
    for (const std::int32_t workers : {1, 2, 3, 4}) {
        portable::set_worker_count(workers);
        host_.calls.clear();
        const ExportStatus status = run();
        portable::set_worker_count(0);
        ASSERT_EQ(status, export_ok) << workers << " workers";
        if (workers == 1) {
            one_worker = output();
            one_worker_calls = host_.calls;
            const DecodedGif gif = decoded();
            ASSERT_EQ(gif.frames.size(), 4u);
            continue;
        }
        EXPECT_TRUE(output() == one_worker) << workers << " workers write another file";
        EXPECT_EQ(host_.calls, one_worker_calls) << workers << " workers";
    }
}

// Every pixel path writes the same file, straightened or not, for frames of
// mostly transparent pixels (alphas of zero, negative or NaN beside colours
// of any kind) around pixels holding every kind of binary16 value; giflib
// reads the indices of the plain widening and quantising from it.
TEST_F(Export, EveryPixelPathWritesTheSameFile) {
    host_.width = 203; // odd: padded rows, and vector loops with a remainder
    host_.height = 61;
    const std::uint16_t specials[] = {0x0000, 0x8000, 0x0001, 0x8001, 0x03FF, 0x3C00, 0x3800, 0xBC00,
                                      0x7BFF, 0x7C00, 0xFC00, 0x7C01, 0x7E00, 0xFE00, 0xFFFF};
    const std::uint16_t hidden[] = {0x0000, 0x8000, 0x8001, 0xFC00, 0x7C01, 0xFFFF};
    std::uint32_t seed = 5;
    const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (int f = 0; f < 2; ++f) {
        std::vector<HalfPixel> frame;
        for (int y = 0; y < host_.height; ++y) {
            for (int x = 0; x < host_.width; ++x) {
                std::uint16_t v[4];
                for (std::uint16_t& h : v) {
                    const std::uint32_t r = next() >> 8;
                    h = r % 4 == 0 ? specials[(r >> 2) % std::size(specials)]
                                   : static_cast<std::uint16_t>(0x2C00 + (r >> 2) % 0x1000);
                }
                const bool title = x > 40 + 30 * f && x < 150 && y > 10 && y < 50;
                if (!title && next() % 64 != 0)
                    v[3] = hidden[(next() >> 8) % std::size(hidden)];
                frame.push_back({v[0], v[1], v[2], v[3]});
            }
        }
        host_.frames.push_back(frame);
    }
    host_.frames.erase(host_.frames.begin()); // the fixture's solid frame
    host_.frame_count = 2;
    for (const std::int32_t straighten : {1, 0}) {
        plugin_settings.straighten = straighten;
        std::vector<std::uint8_t> plain;
        for (const PixelPath path : {PixelPath::scalar, PixelPath::sse2, PixelPath::avx2}) {
            if (!set_active_pixel_path(path))
                continue; // not on this processor
            ASSERT_EQ(run(), export_ok) << "path " << static_cast<int>(path);
            if (path != PixelPath::scalar) {
                EXPECT_TRUE(output() == plain)
                    << "path " << static_cast<int>(path) << ", straighten " << straighten << ": another file";
                continue;
            }
            plain = output();
            const DecodedGif gif = decoded();
            ASSERT_EQ(gif.frames.size(), 2u);
            for (std::size_t f = 0; f < 2; ++f) {
                const std::vector<HalfPixel>& pixels = host_.frames[f];
                std::vector<float> floats(4 * pixels.size());
                std::vector<std::uint8_t> expected(pixels.size());
                widen_pixels(PixelPath::scalar, reinterpret_cast<const std::uint8_t*>(pixels.data()), floats.data(),
                             pixels.size(), straighten != 0);
                quantise_pixels(PixelPath::scalar, floats.data(), expected.data(), pixels.size());
                EXPECT_EQ(gif.frames[f].indices, expected) << "frame " << f << ", straighten " << straighten;
            }
        }
    }
}

TEST_F(Export, NullFrameStopsAndWritesNothing) {
    host_.frame_count = 5;
    host_.null_frame_at = 3;
    EXPECT_EQ(run(), export_frame_failed);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "out.gif"));
}

// Frame 1 fails to encode. Each frame is encoded on one of the export's side
// lanes (one a core) while the frames after it are fetched and quantised, so
// the export learns of the failure once frame 1 + lanes has been fetched (or
// the last one), and fetches nothing after it. Frames are encoded several at
// a time, so the failing one is told by its content, not by the order of the
// calls.
TEST_F(Export, EncoderFailureStopsAndWritesNothing) {
    const std::vector<HalfPixel> light = host_.frames[0];
    const std::vector<HalfPixel> dark = host_.solid(half_pixel(0.25f, 0.25f, 0.25f, 1.0f));
    // The stream the dark frame is encoded to, on its own.
    static std::vector<std::uint8_t> failing_stream;
    portable::set_stream_rewriter([](std::vector<std::uint8_t>& s) { failing_stream = s; });
    host_.frames = {dark};
    host_.frame_count = 1;
    ASSERT_EQ(run(), export_ok);
    ASSERT_FALSE(failing_stream.empty());
    std::filesystem::remove(dir_.path() / "out.gif");
    host_.frames = {light, dark}; // frames 1, 3, 5, ... fail
    // Cut short, it is no frame the export can splice.
    portable::set_stream_rewriter([](std::vector<std::uint8_t>& s) {
        if (s == failing_stream)
            s.resize(100);
    });
    constexpr std::int32_t frame_total = 12;
    for (const std::int32_t workers : {1, 2, 3, 4, 8}) {
        portable::set_worker_count(workers);
        const std::int32_t lanes = workers; // small frames: a lane for each core
        host_.frame_count = frame_total;
        host_.calls.clear();
        EXPECT_EQ(run(), export_frame_failed);
        portable::set_worker_count(0);
        EXPECT_FALSE(std::filesystem::exists(dir_.path() / "out.gif")) << workers << " workers";
        std::vector<std::string> expected;
        for (std::int32_t i = 0; i <= std::min(1 + lanes, frame_total - 1); ++i)
            for (const std::string& call : {"progress " + std::to_string(i) + "/" + std::to_string(frame_total),
                                            "abort? " + std::to_string(i), "fetch " + std::to_string(i) + " HF64"})
                expected.push_back(call);
        EXPECT_EQ(host_.calls, expected) << workers << " workers";
    }
}

// The export codes on a side lane for each core, within its bound on the
// frames in flight: each lane holds an index block from the start, beside
// the one being quantised into, so the blocks live at the first fetch tell
// the lanes. Large frames get fewer lanes than there are cores; never fewer
// than two where there are two cores; one, the calling thread, on one core.
TEST_F(Export, LanesFollowTheCoresWithinTheBoundOnFramesInFlight) {
    struct LaneCase {
        std::int32_t width, height, workers, lanes;
    };
    const LaneCase cases[] = {
        {64, 48, 1, 1},       {64, 48, 2, 2},       {64, 48, 3, 3},     {64, 48, 16, 16},
        {1920, 1080, 8, 8},   {1920, 1080, 16, 16}, // 2 MB blocks: every core's lane
        {3840, 2160, 4, 4},   {3840, 2160, 16, 7},  // 8 MB blocks: seven lanes within 384 MiB
        {7680, 1080, 16, 7},                        // as many pixels, another shape
    };
    for (const LaneCase& c : cases) {
        FakeHost host(c.width, c.height);
        host.frame_count = 1;
        host.output_path = dir_.file("lanes.gif");
        host.frames = {host.solid(half_pixel(0.5f, 0.5f, 0.5f, 1.0f))};
        int blocks_at_fetch = -1;
        host.on_fetch = [&](int) { blocks_at_fetch = portable::live_resources().global_blocks; };
        const int blocks_before = portable::live_resources().global_blocks;
        portable::set_worker_count(c.workers);
        const ExportJob job = host.job();
        const ExportStatus status = run_export(&job);
        portable::set_worker_count(0);
        EXPECT_EQ(status, export_ok);
        EXPECT_EQ(blocks_at_fetch - blocks_before, 1 + c.lanes)
            << c.width << "x" << c.height << " on " << c.workers << " workers";
    }
}

// A host may reuse one buffer for every frame: the pixels of a frame are
// read before the next one is fetched, even while that frame is still being
// encoded on another thread.
TEST_F(Export, EveryFramesPixelsAreReadBeforeTheNextFetch) {
    host_.width = 301;
    host_.height = 97;
    std::vector<HalfPixel> dark = host_.solid(half_pixel(0.125f, 0.125f, 0.125f, 1));
    std::vector<HalfPixel> light = host_.solid(half_pixel(0.75f, 0.75f, 0.75f, 1));
    for (std::size_t i = 0; i < dark.size(); i += 7)
        dark[i] = half_pixel(0, 0, 0, 0);
    host_.frames = {dark, light, light, dark};
    host_.frame_count = 8;
    ASSERT_EQ(run(), export_ok);
    const std::vector<std::uint8_t> in_own_buffers = output();

    host_.frame_byte_offset = 3; // one buffer, refilled by every fetch
    portable::set_worker_count(2);
    const ExportStatus status = run();
    portable::set_worker_count(0);
    ASSERT_EQ(status, export_ok);
    EXPECT_TRUE(output() == in_own_buffers);
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(Export, NoJob) {
    EXPECT_EQ(run_export(nullptr), export_no_job);
    EXPECT_FALSE(export_animation(nullptr));
}

struct OpenCase {
    const char* name;
    std::u16string path; // relative to the test directory unless absolute
    bool null_path;
};

class ExportCannotOpen : public Export, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(ExportCannotOpen, FailsWithoutCallingBack) {
    const OpenCase& c = GetParam();
    host_.output_path = c.path.empty() ? u"" : dir_.file("") + c.path;
    host_.null_path = c.null_path;
    host_.frame_count = 3;
    EXPECT_EQ(run(), export_cannot_open);
    EXPECT_TRUE(host_.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Paths, ExportCannotOpen,
                         ::testing::Values(OpenCase{"missing_directory", u"no/such/dir/out.gif", false},
                                           OpenCase{"empty_path", u"", false}, OpenCase{"null_path", u"", true},
                                           OpenCase{"a_directory", u".", false},
                                           OpenCase{"unpaired_surrogate", u"bad\xD800name.gif", false}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(Export, FileHeldByAnotherOpenerIsRefusedAndLeftUntouched) {
    const std::string path = (dir_.path() / "out.gif").string();
    { std::ofstream(path) << "precious"; }
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(run(), export_cannot_open);
    ::close(fd);
    const std::vector<std::uint8_t> bytes = output();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "precious");
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"out.gif"}) << "a staged file was left";
    EXPECT_TRUE(host_.calls.empty());
}

TEST_F(Export, NobodyElseCanTakeTheFileDuringTheExport) {
    const std::string path = (dir_.path() / "out.gif").string();
    bool refused = false;
    host_.on_fetch = [&](int) {
        const int fd = ::open(path.c_str(), O_RDWR);
        refused = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        if (fd >= 0)
            ::close(fd);
    };
    ASSERT_EQ(run(), export_ok);
    EXPECT_TRUE(refused);
}

// A FIFO at the destination: without a reader the open would wait for one
// forever, so it is refused at once; with a reader the GIF goes down the pipe.
TEST_F(Export, FifoWithoutReaderIsRefusedAtOnce) {
    const std::string path = (dir_.path() / "out.gif").string();
    ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
    ::alarm(30); // a blocked open ends the test program instead of hanging it
    EXPECT_EQ(run(), export_cannot_open);
    ::alarm(0);
    EXPECT_TRUE(host_.calls.empty());
}

TEST_F(Export, FifoWithReaderReceivesTheGif) {
    const std::string path = (dir_.path() / "out.gif").string();
    ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    host_.frame_count = 3;
    ::alarm(30);
    EXPECT_EQ(run(), export_ok); // a few kilobytes: the pipe holds them all
    ::alarm(0);
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[4096];
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
        bytes.insert(bytes.end(), buffer, buffer + n);
    ::close(reader);
    std::string error;
    const auto gif = decode_gif(bytes, &error);
    ASSERT_TRUE(gif) << error;
    EXPECT_EQ(gif->frames.size(), 3u);
}

TEST_F(Export, JapaneseFileName) {
    host_.output_path = dir_.file("") + u"ルマリール.gif";
    ASSERT_EQ(run(), export_ok);
    const auto gif = decode_gif(read_file((dir_.path() / "ルマリール.gif").string()));
    ASSERT_TRUE(gif);
    EXPECT_EQ(gif->frames.size(), 1u);
}

// Everything refused before the first frame is refused before the destination
// is opened: an existing file there keeps every byte, and no file appears
// where there was none.
struct RefusedCase {
    const char* name;
    std::function<void(FakeHost& host, ExportJob& job)> spoil;
    ExportStatus status;
    int failing_block = -1; // when not -1, the export's global block of this number (from 0) cannot be had
};

class ExportRefused : public Export, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ExportRefused, LeavesTheDestinationAsItWas) {
    const RefusedCase& c = GetParam();
    const std::filesystem::path path = dir_.path() / "out.gif";
    for (const bool existing : {true, false}) {
        const std::string before = "GIF89a an earlier export the user keeps";
        if (existing)
            std::ofstream(path, std::ios::binary) << before;
        else
            std::filesystem::remove(path);
        host_.frame_count = 2;
        host_.calls.clear();
        ExportJob job = host_.job();
        c.spoil(host_, job);
        const auto arm = [&] {
            if (c.failing_block >= 0)
                portable::inject_fault(portable::Fault::global_alloc, c.failing_block);
        };
        arm();
        EXPECT_EQ(run_export(&job), c.status) << (existing ? "existing file" : "no file");
        arm();
        EXPECT_FALSE(export_animation(&job));
        portable::clear_faults();
        if (existing) {
            const std::vector<std::uint8_t> after = output();
            EXPECT_EQ(std::string(after.begin(), after.end()), before);
        } else {
            EXPECT_FALSE(std::filesystem::exists(path));
        }
        EXPECT_TRUE(host_.calls.empty());
    }
}

RefusedCase size(const char* name, std::int32_t width, std::int32_t height) {
    return {name,
            [=](FakeHost& host, ExportJob& job) {
                host.width = job.width = width;
                host.height = job.height = height;
            },
            export_frame_too_large};
}

RefusedCase rate(const char* name, std::int32_t rate, std::int32_t scale) {
    return {name,
            [=](FakeHost&, ExportJob& job) {
                job.rate = rate;
                job.scale = scale;
            },
            export_bad_rate};
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, ExportRefused,
    ::testing::Values(
        size("width_0", 0, 10), size("height_0", 10, 0), size("negative_width", -3, 10),
        size("negative_height", 10, -3), size("width_over_16_bits", 65536, 1), size("height_over_16_bits", 1, 65536),
        // Float counts past 2^31 - 1.
        size("largest_width_8193_rows", 65535, 8193), size("32768_by_16384", 32768, 16384),
        // Either of the two index blocks of a 2x2 job cannot be allocated.
        RefusedCase{"first_index_block_allocation_fails", [](FakeHost&, ExportJob&) {}, export_frame_too_large, 0},
        RefusedCase{"second_index_block_allocation_fails", [](FakeHost&, ExportJob&) {}, export_frame_too_large, 1},
        RefusedCase{"null_fetch_frame", [](FakeHost&, ExportJob& job) { job.fetch_frame = nullptr; },
                    export_no_callback},
        RefusedCase{"null_abort_requested", [](FakeHost&, ExportJob& job) { job.abort_requested = nullptr; },
                    export_no_callback},
        RefusedCase{"null_report_progress", [](FakeHost&, ExportJob& job) { job.report_progress = nullptr; },
                    export_no_callback},
        rate("rate_0", 0, 1), rate("negative_rate", -24, 1), rate("negative_scale", 24, -1)),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(Export, WriteFailureIsReported) {
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    host_.output_path = u"/dev/full";
    host_.frame_count = 3;
    EXPECT_EQ(run(), export_write_failed);
    const ExportJob job = host_.job();
    EXPECT_FALSE(export_animation(&job));
}

// ---------------------------------------------------------------------------
// The destination is replaced only by a finished GIF of at least one frame.
// Every other ending leaves an earlier file byte for byte, creates none where
// there was none, and leaves no staged file in the folder.

const std::string earlier_export = "GIF89a last week's export, which the user keeps";

struct KeptCase {
    const char* name;
    std::function<void(FakeHost& host)> arrange; // injected faults are cleared after each run
    ExportStatus status;
};

class ExportKeepsTheDestination : public Export, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(ExportKeepsTheDestination, ByteForByteOrAbsent) {
    const KeptCase& c = GetParam();
    const std::filesystem::path path = dir_.path() / "out.gif";
    for (const bool existing : {true, false}) {
        for (const bool through_entry : {false, true}) {
            const std::string where = std::string(existing ? "existing file" : "new path") +
                                      (through_entry ? ", export_animation" : ", run_export");
            std::filesystem::remove(path);
            if (existing)
                std::ofstream(path, std::ios::binary) << earlier_export;
            host_.frame_count = 5;
            host_.abort_at_frame = -1;
            host_.null_frame_at = -1;
            c.arrange(host_);
            const ExportJob job = host_.job();
            if (through_entry)
                EXPECT_EQ(export_animation(&job), c.status >= 0) << where;
            else
                EXPECT_EQ(run_export(&job), c.status) << where;
            portable::clear_faults();
            if (existing) {
                const std::vector<std::uint8_t> after = output();
                EXPECT_EQ(std::string(after.begin(), after.end()), earlier_export) << where;
                EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"out.gif"}) << where;
            } else {
                EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{}) << where;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ExportKeepsTheDestination,
    ::testing::Values(
        KeptCase{"frame_count_0", [](FakeHost& host) { host.frame_count = 0; }, export_ok},
        KeptCase{"frame_count_minus_3", [](FakeHost& host) { host.frame_count = -3; }, export_ok},
        KeptCase{"cancel_at_frame_0", [](FakeHost& host) { host.abort_at_frame = 0; }, export_ok},
        KeptCase{"null_frame_at_0", [](FakeHost& host) { host.null_frame_at = 0; }, export_frame_failed},
        KeptCase{"null_frame_at_2", [](FakeHost& host) { host.null_frame_at = 2; }, export_frame_failed},
        KeptCase{"encoder_fails_at_0", [](FakeHost&) { portable::inject_fault(portable::Fault::save_image, 0); },
                 export_frame_failed},
        KeptCase{"encoder_fails_at_2", [](FakeHost&) { portable::inject_fault(portable::Fault::save_image, 2); },
                 export_frame_failed},
        KeptCase{"first_write_fails", [](FakeHost&) { portable::inject_fault(portable::Fault::write_file, 0); },
                 export_write_failed},
        // The header, the loop block's two parts and frame 0 are written;
        // frame 1 is not.
        KeptCase{"write_of_frame_1_fails", [](FakeHost&) { portable::inject_fault(portable::Fault::write_file, 4); },
                 export_write_failed},
        KeptCase{"trailer_write_fails", [](FakeHost&) { portable::inject_fault(portable::Fault::write_file, 9); },
                 export_write_failed},
        KeptCase{"move_into_place_fails", [](FakeHost&) { portable::inject_fault(portable::Fault::replace_file, 0); },
                 export_write_failed}),
    [](const auto& test) { return std::string(test.param.name); });

// A GIF of many megabytes goes to the disk while it is written, a few
// megabytes at a time on a thread of the staged file's own: it is still
// whole once in place, and a write that fails after some of it is on the
// disk still leaves the destination as it was.
TEST_F(Export, AGifOfManyMegabytesIsWrittenWholeOrNotAtAll) {
    host_.width = 1024;
    host_.height = 768;
    host_.frames.clear();
    std::uint32_t seed = 7;
    for (int frame = 0; frame < 2; ++frame) {
        std::vector<HalfPixel> noise;
        for (int i = 0; i < host_.width * host_.height; ++i) {
            seed = seed * 1664525u + 1013904223u;
            const float gray = static_cast<float>(seed >> 24) / 256.0f; // exact in binary16
            noise.push_back(half_pixel(gray, gray, gray, 1));
        }
        host_.frames.push_back(std::move(noise));
    }
    host_.frame_count = 16; // about 1 MB a frame
    ASSERT_EQ(run(), export_ok);
    EXPECT_GT(output().size(), std::size_t{12} << 20);
    const DecodedGif gif = decoded();
    ASSERT_EQ(gif.frames.size(), 16u);
    EXPECT_NE(gif.frames[0].indices, gif.frames[1].indices);
    for (std::size_t i = 2; i < gif.frames.size(); ++i)
        EXPECT_EQ(gif.frames[i].indices, gif.frames[i % 2].indices) << "frame " << i;
    EXPECT_TRUE(std::equal(comment_and_trailer.begin(), comment_and_trailer.end(), output().end() - 8));

    const std::filesystem::path path = dir_.path() / "out.gif";
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary) << earlier_export;
    // The header and the loop block's two parts come first: frame 12 fails.
    portable::inject_fault(portable::Fault::write_file, 3 + 12);
    EXPECT_EQ(run(), export_write_failed);
    portable::clear_faults();
    const std::vector<std::uint8_t> after = output();
    EXPECT_EQ(std::string(after.begin(), after.end()), earlier_export);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"out.gif"});
}

// A cancel after some frames still gives a GIF of those frames, in place of
// an earlier file or where there was none, and nothing else in the folder.
TEST_F(Export, CancelAtFrame2GivesATwoFrameGif) {
    const std::filesystem::path path = dir_.path() / "out.gif";
    for (const bool existing : {true, false}) {
        std::filesystem::remove(path);
        if (existing)
            std::ofstream(path, std::ios::binary) << earlier_export;
        host_.frame_count = 5;
        host_.abort_at_frame = 2;
        ASSERT_EQ(run(), export_ok);
        EXPECT_EQ(decoded().frames.size(), 2u);
        const ProgramResult pillow = run_program({LUMAREEL_PILLOW_PYTHON, LUMAREEL_PILLOW_ANIMATION, path.string()});
        ASSERT_EQ(pillow.exit_code, 0) << "Pillow could not read the file (exit 77: Pillow is not installed)";
        EXPECT_EQ(pillow.output.substr(0, pillow.output.find('\n')), "2 2 0 2");
        EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"out.gif"});
    }
}

// The new file takes the permissions of the one it replaces.
TEST_F(Export, TheGifKeepsThePermissionsOfTheFileItReplaces) {
    const std::filesystem::path path = dir_.path() / "out.gif";
    std::ofstream(path, std::ios::binary) << earlier_export;
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(run(), export_ok);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(decoded().frames.size(), 1u);
}

// A symbolic link stays a link: the file it points to is replaced.
TEST_F(Export, ALinkToTheDestinationStaysALink) {
    std::filesystem::create_directory(dir_.path() / "real");
    const std::filesystem::path target = dir_.path() / "real" / "target.gif";
    std::ofstream(target, std::ios::binary) << earlier_export;
    std::filesystem::create_symlink(target, dir_.path() / "out.gif");
    ASSERT_EQ(run(), export_ok);
    EXPECT_TRUE(std::filesystem::is_symlink(dir_.path() / "out.gif"));
    EXPECT_EQ(decoded().frames.size(), 1u);
    EXPECT_EQ(names_in(dir_.path() / "real"), std::vector<std::string>{"target.gif"});
}

// Names near the longest a file system takes (255 bytes): the staged file's
// name is shortened, never cut inside a character, and the GIF lands under
// the name given.
TEST_F(Export, LongestNamesAreExported) {
    for (const std::string& name : {std::string(251, 'a') + ".gif",
                                    // 3-byte characters: 83 of them, then ".gif", is 253 bytes
                                    [] {
                                        std::string n;
                                        for (int i = 0; i < 83; ++i)
                                            n += "\xE3\x83\xAB";
                                        return n + ".gif";
                                    }()}) {
        for (const bool existing : {true, false}) {
            const std::filesystem::path path = dir_.path() / name;
            std::filesystem::remove(path);
            if (existing)
                std::ofstream(path, std::ios::binary) << earlier_export;
            host_.output_path = path.u16string();
            host_.frame_count = 2;
            ASSERT_EQ(run(), export_ok) << name.size() << " bytes";
            const std::vector<std::uint8_t> written = read_file(path.string());
            const auto gif = decode_gif(written);
            ASSERT_TRUE(gif);
            EXPECT_EQ(gif->frames.size(), 2u);
            EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{name});
            host_.null_frame_at = 1;
            EXPECT_EQ(run(), export_frame_failed);
            host_.null_frame_at = -1;
            EXPECT_TRUE(read_file(path.string()) == written) << "the GIF changed";
            EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{name});
            std::filesystem::remove(path);
        }
    }
}

// The staged file's name for destination names up to the longest: within
// 255 bytes of UTF-8 and 255 UTF-16 units, never cut inside a character,
// starting with the destination's name as far as it goes.
TEST(StagedName, FitsAndIsCutBetweenCharacters) {
    struct NameCase {
        const char* what;
        std::u16string name;
        std::size_t kept; // UTF-16 units of the name kept
    };
    const std::u16string emoji = u"\U0001F600";
    const NameCase cases[] = {
        {"short", u"out.gif", 7},
        {"255 ASCII", std::u16string(251, u'a') + u".gif", 236},
        {"3-byte characters", std::u16string(100, u'\u30EB'), 78},             // 78 x 3 = 234 bytes
        {"pair at the cut", std::u16string(233, u'n') + emoji + u".gif", 233}, // 233 + 4 bytes > 236
        {"pair before the cut", std::u16string(232, u'n') + emoji + u".gif", 234},
    };
    for (const NameCase& c : cases) {
        const std::u16string wide = platform_common::staged_file_name<char16_t>(c.name, 0x1234abcd);
        EXPECT_EQ(wide, u"." + c.name.substr(0, c.kept) + u".lumareel-1234abcd") << c.what;
        std::string utf8_name, utf8_staged;
        ASSERT_TRUE(portable::utf16_to_utf8(c.name, utf8_name));
        ASSERT_TRUE(portable::utf16_to_utf8(wide, utf8_staged)) << c.what << ": a pair was cut";
        EXPECT_LE(utf8_staged.size(), 255u) << c.what;
        // The UTF-8 form is cut the same way.
        EXPECT_EQ(platform_common::staged_file_name<char>(utf8_name, 0x1234abcd), utf8_staged) << c.what;
    }
}

// A process that dies in the middle of an export (a crash, a kill, a host's
// forced stop) leaves an existing destination as it was and no staged file.
TEST_F(Export, AProcessKilledMidExportLeavesNoStagedFile) {
    const std::filesystem::path path = dir_.path() / "out.gif";
    std::ofstream(path, std::ios::binary) << earlier_export;
    host_.frame_count = 5;
    host_.on_fetch = [](int index) {
        if (index == 3)
            ::raise(SIGKILL);
    };
    const pid_t child = ::fork();
    if (child == 0) {
        static_cast<void>(run());
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const std::vector<std::uint8_t> after = output();
    EXPECT_EQ(std::string(after.begin(), after.end()), earlier_export);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"out.gif"});
}

// A destination in a small file system of its own: a tmpfs mounted in a
// mount namespace of a child process. `body` runs in the child with the
// tmpfs at `folder` and returns what it found wrong ("" when nothing).
// Nothing when the system refuses the namespace or the mount (not root).
std::optional<std::string> in_small_tmpfs(const std::filesystem::path& folder, const char* options,
                                          const std::function<std::string()>& body) {
    return lumareel_test::in_child([&] {
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options) == 0)
            return body();
        return lumareel_test::cannot_here;
    });
}

struct SmallDiskCase {
    const char* name;
    const char* options; // the tmpfs's
    bool fill_inodes;    // no inode is left once the folder is set up
    std::int32_t frame_count;
    ExportStatus status;
};

class ExportOnASmallDisk : public Export, public ::testing::WithParamInterface<SmallDiskCase> {};

TEST_P(ExportOnASmallDisk, LeavesTheFolderAsItWas) {
    const SmallDiskCase& c = GetParam();
    const std::filesystem::path folder = dir_.path() / "small";
    std::filesystem::create_directory(folder);
    // Noise the LZW coder cannot shrink: 40 kB a frame against a 64 kB disk.
    host_.width = 200;
    host_.height = 200;
    std::vector<HalfPixel> noise;
    std::uint32_t seed = 7;
    for (int i = 0; i < 200 * 200; ++i) {
        seed = seed * 1664525u + 1013904223u;
        noise.push_back(half_pixel(static_cast<float>(seed >> 24) / 256.0f, 0.5f, 0.25f, 1));
    }
    host_.frames = {noise};
    host_.frame_count = c.frame_count;
    for (const bool existing : {true, false}) {
        host_.output_path = to_utf16((folder / "out.gif").string());
        const std::optional<std::string> found = in_small_tmpfs(folder, c.options, [&]() -> std::string {
            const std::filesystem::path path = folder / "out.gif";
            if (existing)
                std::ofstream(path, std::ios::binary) << earlier_export;
            for (int i = 0; c.fill_inodes; ++i) {
                std::ofstream filler(folder / ("filler" + std::to_string(i)));
                if (!filler)
                    break;
            }
            const std::vector<std::string> before = names_in(folder);
            const ExportJob job = host_.job();
            const ExportStatus status = run_export(&job);
            std::string problems;
            if (status != c.status)
                problems += "status " + std::to_string(status) + "; ";
            if (names_in(folder) != before)
                problems += "the folder's names changed; ";
            if (existing) {
                const std::vector<std::uint8_t> after = read_file(path.string());
                if (std::string(after.begin(), after.end()) != earlier_export)
                    problems += "the earlier file changed; ";
            }
            return problems;
        });
        if (!found)
            GTEST_SKIP() << "needs root to mount a tmpfs in a private mount namespace";
        EXPECT_EQ(*found, "") << (existing ? "existing file" : "new path");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Disks, ExportOnASmallDisk,
    ::testing::Values(SmallDiskCase{"full_after_a_frame", "size=64k", false, 6, export_write_failed},
                      // No new file can be made in the folder: the export is
                      // refused before it starts (nowhere to stage the GIF).
                      SmallDiskCase{"no_new_file", "size=64k,nr_inodes=16", true, 2, export_cannot_open}),
    [](const auto& test) { return std::string(test.param.name); });

} // namespace
