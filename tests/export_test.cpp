// Whole exports through export_animation: timing, the loop block, the splice,
// cancellation, and every way an export can fail.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <numeric>

#include "export/animation_export.h"
#include "export/gray_frame_encoder.h"
#include "platform/portable/portable.h"
#include "plugin/plugin_settings.h"
#include "tests/support/fake_host.h"
#include "tests/support/gif_decode.h"
#include "tests/support/run_program.h"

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

TEST(RateNormalisation, ReducesRatesAbove16Bits) {
    const struct {
        FrameRate in, out;
    } cases[] = {
        {{24, 1}, {24, 1}},         {{30000, 1001}, {30000, 1001}}, {{65535, 7}, {65535, 7}},
        {{240000, 10000}, {24, 1}}, {{120000, 1001}, {12000, 101}}, {{1000000, 1}, {10000, 1}},
        {{65536, 1}, {6554, 1}},    {{300000, 0}, {30, 0}},         {{2147483647, 2147483647}, {21475, 21475}},
    };
    for (const auto& c : cases) {
        const FrameRate got = normalise_rate(c.in);
        EXPECT_EQ(got.rate, c.out.rate) << c.in.rate << "/" << c.in.scale;
        EXPECT_EQ(got.scale, c.out.scale) << c.in.rate << "/" << c.in.scale;
    }
}

TEST(CumulativeTime, EqualsThe32BitFormulaWhereThatFitsAndStaysRightBeyond) {
    const FrameRate ntsc{30000, 1001};
    for (std::int32_t i = 0; i < 21000; ++i) {
        const std::int32_t narrow = (i + 1) * 1001 * 100 / 30000; // no overflow below 21453 frames
        ASSERT_EQ(cumulative_time(i, ntsc), narrow) << i;
    }
    // Two hours of 29.97 fps video: 32-bit products would have wrapped long before.
    EXPECT_EQ(cumulative_time(215999, ntsc), 216000LL * 1001 * 100 / 30000);
    EXPECT_EQ(cumulative_time(215999, ntsc), 720720);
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

TEST_F(Export, HighRatesAreReducedBeforeTiming) {
    host_.frame_count = 200;
    host_.rate = 1000000;
    host_.scale = 1;
    ASSERT_EQ(run(), export_ok);
    const std::vector<int> got = delays();
    // 10000 fps: one hundredth every hundred frames.
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], (i + 1) % 100 == 0 ? 1 : 0) << i;

    host_.frame_count = 101;
    host_.rate = 120000;
    host_.scale = 1001;
    ASSERT_EQ(run(), export_ok);
    const std::vector<int> ntsc_fourfold = delays();
    std::int64_t previous = 0;
    for (std::int32_t i = 0; i < 101; ++i) {
        const std::int64_t t = (i + 1) * 101LL * 100 / 12000;
        ASSERT_EQ(ntsc_fourfold[i], t - previous) << i;
        previous = t;
    }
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

TEST_F(Export, EmptyExportsHoldOnlyTheCommentAndTrailer) {
    for (const std::int32_t count : {0, -1, -100}) {
        host_.frame_count = count;
        host_.calls.clear();
        ASSERT_EQ(run(), export_ok) << count;
        EXPECT_EQ(output(), comment_and_trailer) << count;
        EXPECT_TRUE(host_.calls.empty());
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

TEST_F(Export, CancelBeforeTheFirstFrameLeavesOnlyCommentAndTrailer) {
    host_.frame_count = 5;
    host_.abort_at_frame = 0;
    EXPECT_TRUE([&] {
        const ExportJob job = host_.job();
        return export_animation(&job);
    }());
    EXPECT_EQ(output(), comment_and_trailer);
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

TEST_P(ExportMalformedStream, StopsAndFinishesTheFile) {
    static int frame;
    frame = 0;
    static void (*rewrite)(std::vector<std::uint8_t>&);
    rewrite = GetParam().rewrite;
    // The first two frames are sound; the third is not.
    portable::set_stream_rewriter([](std::vector<std::uint8_t>& s) {
        if (frame++ == 2)
            rewrite(s);
    });
    host_.frame_count = 5;
    const ExportJob job = host_.job();
    EXPECT_FALSE(export_animation(&job));
    const DecodedGif gif = decoded();
    EXPECT_EQ(gif.frames.size(), 2u);
    EXPECT_EQ(gif.comments, std::vector<std::string>{"ZPH"});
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

TEST_F(Export, NullFrameStopsAndFinishesTheFile) {
    host_.frame_count = 5;
    host_.null_frame_at = 3;
    EXPECT_EQ(run(), export_frame_failed);
    EXPECT_EQ(decoded().frames.size(), 3u);
}

TEST_F(Export, EncoderFailureStopsAndFinishesTheFile) {
    portable::inject_fault(portable::Fault::save_image, 1);
    host_.frame_count = 5;
    EXPECT_EQ(run(), export_frame_failed);
    EXPECT_EQ(decoded().frames.size(), 1u);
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

TEST_F(Export, JapaneseFileName) {
    host_.output_path = dir_.file("") + u"ルマリール.gif";
    ASSERT_EQ(run(), export_ok);
    const auto gif = decode_gif(read_file((dir_.path() / "ルマリール.gif").string()));
    ASSERT_TRUE(gif);
    EXPECT_EQ(gif->frames.size(), 1u);
}

struct SizeCase {
    std::int32_t width, height;
};

class ExportFrameTooLarge : public Export, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ExportFrameTooLarge, LeavesTheDestinationEmpty) {
    host_.width = GetParam().width;
    host_.height = GetParam().height;
    host_.frame_count = 2;
    const ExportJob job = host_.job();
    EXPECT_EQ(run_export(&job), export_frame_too_large);
    EXPECT_FALSE(export_animation(&job));
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "out.gif"));
    EXPECT_TRUE(output().empty());
    EXPECT_TRUE(host_.calls.empty());
}

// Sizes a GIF cannot hold, and one whose float count passes 2^31 - 1.
INSTANTIATE_TEST_SUITE_P(Sizes, ExportFrameTooLarge,
                         ::testing::Values(SizeCase{0, 10}, SizeCase{10, 0}, SizeCase{-3, 10}, SizeCase{10, -3},
                                           SizeCase{65536, 1}, SizeCase{1, 65536}, SizeCase{65535, 8193},
                                           SizeCase{32768, 16384}));

TEST_F(Export, UnusableRatesTouchNothing) {
    for (const auto& [rate, scale] : {std::pair{0, 1}, std::pair{-24, 1}, std::pair{24, -1}}) {
        host_.rate = rate;
        host_.scale = scale;
        EXPECT_EQ(run(), export_bad_rate);
        EXPECT_FALSE(std::filesystem::exists(dir_.path() / "out.gif"));
        EXPECT_TRUE(host_.calls.empty());
    }
}

TEST_F(Export, WriteFailureIsReported) {
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    host_.output_path = u"/dev/full";
    host_.frame_count = 3;
    EXPECT_EQ(run(), export_write_failed);
    const ExportJob job = host_.job();
    EXPECT_FALSE(export_animation(&job));
}

} // namespace
