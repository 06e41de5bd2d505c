// Unit tests of the converter: what ffmpeg is asked to do, and child
// processes (host/convert).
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
// What ffmpeg is asked to do

std::string joined(const std::vector<std::string>& words) {
    // One space goes between words and none before the first, so a test can look for several
    // neighbouring words, such as "-i file:./in", as one piece of text and check their order as
    // well.
    std::string all;
    for (const auto& word : words)
        all += (all.empty() ? "" : " ") + word;
    return all;
}

// The sample mixes what the parser must tell apart. The "streams.stream.0." prefix is cut off
// while "format." stays, a line may end in \r\n, quotes around a value go and \" inside it becomes
// a plain quote. Lines of another section or without an equals sign leave nothing behind.
TEST(FfmpegPlan, ReadsFfprobesFlatOutput) {
    const ProbeValues values = parse_flat_probe("streams.stream.0.codec_name=\"vp9\"\n"
                                                "streams.stream.0.width=48\r\n"
                                                "streams.stream.0.tags.alpha_mode=\"1\"\n"
                                                "streams.stream.0.tags.title=\"a \\\"b\\\" c\"\n"
                                                "streams.stream.0.side_data_list.side_data.0.rotation=-90\n"
                                                "format.duration=\"1.000000\"\n"
                                                "programs.program.0.x=1\n"
                                                "no equals sign\n");
    // Compared as a whole map, so an extra key, say from the programs section, fails the test as
    // surely as a missing one.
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
    // A relative path gets "file:./" and an absolute one just "file:". The prefix is added without
    // looking at what the name already begins with: "file:x.mov" becomes "file:./file:x.mov", a
    // file of that odd name in the current folder.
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
    const ProbeValues mp4 = {{"codec_name", "h264"}, {"width", "64"},           {"height", "48"},
                             {"pix_fmt", "yuv420p"}, {"r_frame_rate", "25/1"},  {"avg_frame_rate", "25/1"},
                             {"nb_frames", "25"},    {"format.duration", "1.0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(local_file_url(c.path), c.url);
        // The request is parsed with the plain name "in", and the path under test goes straight to
        // the two command builders. A path such as "-x.mov" therefore never has to pass the option
        // parser here.
        const FrameRequest request = parse({"--input", "in", "o.gif"}).request;
        for (const auto& command :
             {probe_command(c.path, request), plan_ffmpeg(c.path, "'in'", mp4, request).command}) {
            // The one input, after the file protocol alone is allowed.
            EXPECT_EQ(std::count(command.begin(), command.end(), "-i"), 1) << joined(command);
            // The option's place is looked up, not fixed, because the ffprobe and ffmpeg commands
            // have different words before it.
            const auto input = std::find(command.begin(), command.end(), "-i");
            // These two checks are ASSERTs because the lines after them read two words before "-i"
            // and one word after it; going on without those words would read outside the vector.
            ASSERT_GE(input - command.begin(), 2) << joined(command);
            ASSERT_NE(input + 1, command.end());
            EXPECT_EQ(*(input + 1), c.url);
            // ffmpeg applies an option to the next file named on its command line, so the
            // whitelist has to stand before "-i" to govern this input.
            EXPECT_EQ(*(input - 2), "-protocol_whitelist");
            EXPECT_EQ(*(input - 1), "file");
            // The bare path must not appear as a word of its own anywhere in the command, where it
            // could be taken for an option or an output.
            EXPECT_EQ(std::count(command.begin(), command.end(), c.path), 0) << joined(command);
        }
    }
}

TEST(FfmpegPlan, Helpers) {
    // A name counts as a sequence only if it holds exactly one %d, with or without a width, and %%
    // stands for a plain percent sign. The number is padded with zeros even where the width has no
    // leading 0: "%4d" with 3 gives "0003", where printf would pad with spaces.
    EXPECT_EQ(sequence_file_name("seq-%03d.png", 7), "seq-007.png");
    EXPECT_EQ(sequence_file_name("f%d.png", 12), "f12.png");
    EXPECT_EQ(sequence_file_name("100%%-%4d.tif", 3), "100%-0003.tif");
    // No number to fill in, two of them, another conversion such as %s, and a lone percent at the
    // end all give nullopt instead of a half-filled name.
    EXPECT_EQ(sequence_file_name("plain.png", 0), std::nullopt);
    EXPECT_EQ(sequence_file_name("%d-%d.png", 0), std::nullopt);
    EXPECT_EQ(sequence_file_name("%s.png", 0), std::nullopt);
    EXPECT_EQ(sequence_file_name("50%", 0), std::nullopt);

    // The answer has three values. A format can have alpha, have none, or leave it open, so
    // callers must not treat nullopt as false.
    for (const char* name : {"yuva420p", "rgba", "bgra", "argb", "abgr", "rgba64le", "gbrap16le", "ya8", "ya16le",
                             "ayuv64le", "yuva444p10le"})
        EXPECT_EQ(pixel_format_has_alpha(name), true) << name;
    // "bgr0" has four bytes a pixel, but the fourth is padding and not alpha, so the count of
    // components alone does not decide.
    for (const char* name : {"yuv420p", "rgb24", "gray", "gbrp", "nv12", "yuv444p10le", "rgb48le", "bgr0"})
        EXPECT_EQ(pixel_format_has_alpha(name), false) << name;
    // A palette's entries may or may not be transparent, so "pal8" says as little about alpha as a
    // missing or unknown name.
    for (const char* name : {"", "unknown", "pal8"})
        EXPECT_EQ(pixel_format_has_alpha(name), std::nullopt) << name;

    // Formats of fewer than 8 bits a component, such as rgb565le and monob, are not deep either:
    // 8-bit output holds all they have.
    for (const char* name : {"yuv420p", "yuvj420p", "yuv444p", "nv12", "rgb24", "rgba", "bgra", "argb", "gray", "ya8",
                             "pal8", "gbrp", "gbrap", "yuva420p", "yuva444p", "rgb565le", "monob", "bgr0"})
        EXPECT_FALSE(pixel_format_is_deep(name)) << name;
    // An empty or unfamiliar name counts as deep. Decoding 8-bit video to 16 bits only costs
    // memory and time, while the opposite mistake would drop precision.
    for (const char* name : {"yuv420p10le", "yuv422p10be", "yuva444p10le", "yuv444p12le", "p010le", "gray16le",
                             "gray10le", "ya16le", "rgb48le", "rgba64be", "gbrp16le", "gbrap12le", "gbrpf32le",
                             "x2rgb10le", "xyz12le", "", "unknown", "some_future_format"})
        EXPECT_TRUE(pixel_format_is_deep(name)) << name;

    // Builds a probe with a single entry, so each case shows what that one key does by itself.
    const auto rotation = [](std::string key, std::string value) { return upright_rotation({{key, value}}); };
    const std::string matrix = "side_data_list.side_data.0.rotation";
    EXPECT_EQ(upright_rotation({}), 0);
    // The result is the clockwise turn that sets the picture upright, from 0 up to 270. The side
    // data's angle runs counterclockwise, so its sign is flipped and the result brought into
    // range: 90 becomes -90 and then 270, and -90 becomes 90.
    EXPECT_EQ(rotation(matrix, "90"), 270);
    EXPECT_EQ(rotation(matrix, "-90"), 90);
    EXPECT_EQ(rotation(matrix, "180"), 180);
    EXPECT_EQ(rotation(matrix, "-180"), 180);
    EXPECT_EQ(rotation(matrix, "-270"), 270);
    // An angle a hair off a quarter turn is taken as that quarter: 89.999 counts as 90 and gives
    // 270. At 45 there is no quarter to choose, and the caller gets nullopt.
    EXPECT_EQ(rotation(matrix, "89.999"), 270);
    EXPECT_EQ(rotation(matrix, "45"), std::nullopt);
    // The rotate tag runs clockwise, the other way from the side data, so 90 stays 90 here.
    // Treating both keys alike would turn one kind of file upside down.
    EXPECT_EQ(rotation("tags.rotate", "90"), 90);
    EXPECT_EQ(rotation("tags.rotate", "-90"), 270);

    // The argument is in microseconds and six decimals are written each time, so no digit is lost:
    // 62500001 becomes 62.500001.
    EXPECT_EQ(seconds_text(0), "0.000000");
    EXPECT_EQ(seconds_text(62500001), "62.500001");
}

// Each row runs the option parser and the planner together, then checks the plan's numbers and a
// piece of the command. A change in either can therefore show up here.
TEST(FfmpegPlan, Plans) {
    // A 64x48 H.264 clip of 25 frames at 25 fps, as an MP4 tells it.
    const ProbeValues mp4 = {{"codec_name", "h264"},   {"width", "64"},          {"height", "48"},
                             {"pix_fmt", "yuv420p"},   {"r_frame_rate", "25/1"}, {"avg_frame_rate", "25/1"},
                             {"duration", "1.000000"}, {"nb_frames", "25"},      {"format.duration", "1.000000"}};
    // The probe is taken by value, so the base clip stays as it is for the next row. Entries can
    // be added or replaced but not removed; rows that need a missing value set it to "N/A" or to
    // an empty string.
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
        // The size after turning and scaling. A quarter turn swaps the sides first, so --width 24
        // on the turned 48x64 clip gives 24x32. The rounding depends on the option: --width 30
        // makes 22 of a height of 22.5, while --fit 30x100 makes 23 of it. --fit 1x1000 keeps a
        // height of 1, as no side may reach 0.
        FrameSize size;
        // Kept as a fraction so that 30000/1001 stays exact. When the probe's two rates differ,
        // the 30/1 next to an average of 50/3 is used, but 90000/1 gives way to the average of
        // 30/1.
        FrameRate rate;
        // The limit set by --frames, or 2147483647, the largest 32-bit value, when there is none.
        // It is not lowered to the clip's length: --frames 99 on 25 frames leaves 99 here.
        std::int32_t frame_count;
        // The smaller of the limit and the frames the clip should give. Where the header's count
        // does not apply it is length times rate: 0.4 s at 25 fps is 10, and 3.0 s at 30 fps is
        // 90. Trimming stops at the clip's end, so from 0.5 s with --duration 9 only 0.5 s
        // remains, 12.5 frames, rounded to 13. With neither a length nor a limit it is nullopt.
        std::optional<std::int32_t> expected;
        // False only where the header's own frame count can stand: no trimming, no --fps and a
        // constant rate. Turning, scaling and --frames leave it exact. With no length known,
        // --frames 7 gives 7 but still as an estimate, since the clip may be shorter.
        bool estimate;
        // Matched as one unbroken piece, so it also fixes the order: -ss and -t come before the
        // input, and transpose before scale, because the scaled size is meant for the turned
        // picture. -noautorotate keeps ffmpeg from turning the frames a second time on top of the
        // plan's own filter.
        std::string command_part; // in ffmpeg's command line
        // A turn of 30 degrees and a stretch to 10x90 give one warning each. 200x151 gives none:
        // the clip's shape asks for 150, and 151 is off by less than 1%.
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
        // The row's options go between the input and the output, as on a real command line.
        std::vector<std::string_view> args = {"--input", "in"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("o.gif");
        const FfmpegPlan plan = plan_ffmpeg("in", "'in'", c.probe, parse(args).request);
        EXPECT_EQ(plan.size, c.size);
        EXPECT_EQ(plan.rate, c.rate);
        EXPECT_EQ(plan.frame_count, c.frame_count);
        EXPECT_EQ(plan.expected_frames, c.expected);
        EXPECT_EQ(plan.expected_is_estimate, c.estimate);
        const std::string command = joined(plan.command);
        EXPECT_NE(command.find(c.command_part), std::string::npos) << command;
        EXPECT_TRUE(command.starts_with("ffmpeg -nostdin -v error ")) << command;
        // 8-bit sources are decoded to 8 bits, deeper ones to 16.
        const bool deep = pixel_format_is_deep(c.probe.at("pix_fmt"));
        // The plan's pixel type and the -pix_fmt in the command must agree. Raw video has no
        // header, so a reader expecting 4 bytes a pixel would cut frames of 8 bytes a pixel in the
        // wrong places.
        EXPECT_EQ(plan.pixels, deep ? FfmpegPixels::rgba64le : FfmpegPixels::rgba);
        // The frames go to standard output, and the progress report goes to standard error through
        // pipe:2, where ffmpeg's messages go too. Mixed into the output, the report would shift
        // the pixels that follow it.
        EXPECT_TRUE(command.ends_with(deep ? " -progress pipe:2 -f rawvideo -pix_fmt rgba64le -"
                                           : " -progress pipe:2 -f rawvideo -pix_fmt rgba -"))
            << command;
        // -frames:v is there exactly when --frames set a limit.
        EXPECT_EQ(command.find("-frames:v") != std::string::npos, c.frame_count != 2147483647) << command;
        EXPECT_EQ(plan.warnings.size(), c.warnings) << joined(plan.warnings);
    }
    // No alpha is the rule for H.264, said only with -v; for codecs that
    // can hold it, news.
    const std::vector<std::string> opaque = {"'in' has no alpha channel (yuv420p): every pixel will be opaque"};
    // The warnings are compared word for word from here on; the table above only counts them.
    EXPECT_EQ(plan_ffmpeg("in", "'in'", mp4, parse({"--input", "in", "o.gif"}).request).warnings,
              std::vector<std::string>{});
    EXPECT_EQ(plan_ffmpeg("in", "'in'", mp4, parse({"-v", "--input", "in", "o.gif"}).request).warnings, opaque);
    for (const char* codec : {"png", "prores", "qtrle", "vp9", "ffv1"})
        EXPECT_EQ(
            plan_ffmpeg("in", "'in'", with(mp4, {{"codec_name", codec}}), parse({"--input", "in", "o.gif"}).request)
                .warnings,
            opaque)
            << codec;
    // The same codec with a pixel format that does hold alpha has nothing to report.
    EXPECT_EQ(plan_ffmpeg("in", "'in'", with(mp4, {{"codec_name", "png"}, {"pix_fmt", "rgba"}}),
                          parse({"--input", "in", "o.gif"}).request)
                  .warnings,
              std::vector<std::string>{});
    // 300x300 would turn a 4:3 picture into a square. The warning names the --fit that uses the
    // same box, which for 64x48 would come out as 300x225.
    EXPECT_EQ(plan_ffmpeg("in", "'in'", with(mp4, {{"pix_fmt", "rgba"}}),
                          parse({"--input", "in", "--width", "300", "--height", "300", "o.gif"}).request)
                  .warnings,
              std::vector<std::string>{"--width 300 --height 300 stretches 'in' (64x48); --fit 300x300 scales it to "
                                       "fit inside and keeps its shape"});
}

// Control characters in a file name could move the cursor or change colours when a message reaches
// a terminal, so they are shown as escapes. Other text, Japanese included, passes unchanged.
TEST(Text, NamesShowNoControlCharacters) {
    EXPECT_EQ(in_quotes("clip.mov"), "'clip.mov'");
    EXPECT_EQ(in_quotes("ルマリール.gif"), "'ルマリール.gif'");
    EXPECT_EQ(in_quotes("a\x1b[31mred\n.gif"), "'a\\x1B[31mred\\x0A.gif'");
    // The two bytes C2 9B are one character, U+009B, which some terminals take as the start of a
    // control sequence, so it is escaped as a character and not byte by byte. U+00A0, just past
    // that range, stays. The literal is split before "2J" because a hex escape would otherwise
    // take the 2 as one more digit.
    EXPECT_EQ(in_quotes("del\x7f \xc2\x9b"
                        "2J \xc2\xa0"),
              "'del\\x7F \\u009B2J \xc2\xa0'");
}

TEST(ChildProcess, MessagesApartFromTheProgressReport) {
    // Standard error as ffmpeg leaves it when -progress writes there too: blocks of key=value
    // lines with messages in between, one of them ending in \r\n.
    const std::string errors = "[h264 @ 0x55d1c0a3e0c0] error while decoding MB 3 4\r\n"
                               "frame=12\nfps=0.00\nspeed=   0x\ndup_frames=3\nprogress=continue\n"
                               "Error while decoding stream #0:0: Invalid data found when processing input\n"
                               "dup_frames=40\ndrop_frames=0\nprogress=end\n";
    EXPECT_EQ(message_lines(errors),
              (std::vector<std::string>{"[h264 @ 0x55d1c0a3e0c0] error while decoding MB 3 4",
                                        "Error while decoding stream #0:0: Invalid data found when processing input"}));
    // The messages are joined by spaces into one line that fits inside an error text.
    EXPECT_EQ(last_messages(errors), "[h264 @ 0x55d1c0a3e0c0] error while decoding MB 3 4 Error while decoding stream "
                                     "#0:0: Invalid data found when processing input");
    // The report repeats its keys in each block, and the last value counts: 40 and not the earlier
    // 3.
    EXPECT_EQ(progress_value(errors, "dup_frames"), "40");
    EXPECT_EQ(progress_value(errors, "drop_frames"), "0");
    // The key must match in full; "dup" does not find "dup_frames".
    EXPECT_EQ(progress_value(errors, "dup"), std::nullopt);
    EXPECT_EQ(progress_value("", "frame"), std::nullopt);
    // A flood of messages is cut to 600 characters, so an error text stays readable.
    EXPECT_EQ(last_messages(std::string(2000, 'x')).size(), 600u);
}

TEST(FfmpegPlan, Refusals) {
    const ProbeValues mp4 = {{"codec_name", "h264"}, {"width", "64"}, {"height", "48"}, {"duration", "1.0"}};
    struct Case {
        ProbeValues probe;
        std::vector<std::string_view> args;
        // A part of the expected text. A start equal to the length, 1 s into a clip of 1.000 s,
        // already counts as past the end. The 87380 is 65535 * 64 / 48, the width that goes with
        // the height asked for. 65535x65535 keeps to the limit on each side, but its 4294836225
        // pixels exceed the limit for a frame.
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
        // The parser runs inside the try as well, so a row passes whether the parser or the
        // planner refuses it.
        try {
            plan_ffmpeg("in", "'in'", c.probe, parse(args).request);
            // Reached only if nothing was thrown.
            ADD_FAILURE() << "planned";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

// GIF delays are whole hundredths of a second. At 50 fps each is exactly 2, which is still fine;
// at 60 fps the average is 1.67, so some have to be 1. 60000/1001, about 59.94 fps, has the same
// trouble.
TEST(ExportWarnings, Rate) {
    EXPECT_TRUE(export_warnings(SourceFormat{}, {50, 1}).empty());
    EXPECT_TRUE(export_warnings(SourceFormat{}, {30000, 1001}).empty());
    const auto fast = export_warnings(SourceFormat{}, {60, 1});
    ASSERT_EQ(fast.size(), 1u);
    EXPECT_EQ(fast[0], "at 60 fps some delays are below 2 hundredths of a second, which browsers play as 10 "
                       "(the GIF then runs slower); use --fps 50 or lower");
    EXPECT_EQ(export_warnings(SourceFormat{}, {60000, 1001}).size(), 1u);
}

// The size judged from what the frames written so far take. An estimate
// from a tenth of a byte a pixel said "about 259 MB" for 180000 frames of
// 160x90 that came out 1.53 GB, and "about 104 MB" for a test pattern
// that came out 299 MB.
TEST(SizeWarning, FromTheFramesWritten) {
    // The expected size is frame_bytes times total, and a warning comes only above 100 MB. 10000
    // bytes for 10000 frames is exactly 100 MB and stays silent; one more frame brings the
    // warning, though the rounded text still says 100 MB.
    struct Case {
        double frame_bytes;
        // A total of 0 means that the number of frames is unknown. When done equals total there is
        // no warning even at 200 MB, because smaller settings could no longer help this run.
        std::int32_t done, total;
        // Puts "about" before the total in the text, since the number of frames is then a guess
        // too.
        bool estimated;
        std::optional<std::string> warning;
    } cases[] = {
        {1'529'189'064.0 / 180000, 1000, 180000, false,
         "'o.gif' is on its way to about 1.5 GB (an estimate from its first 1000 frames, 8.5 KB each, for 180000 "
         "frames); --width, --fps or --duration make it smaller"},
        {29'900, 100, 10000, true,
         "'o.gif' is on its way to about 299 MB (an estimate from its first 100 frames, 29.9 KB each, for about "
         "10000 frames); --width, --fps or --duration make it smaller"},
        // At 100 MB or below, nothing.
        {10'000, 100, 10000, false, std::nullopt},
        {10'000, 100, 10001, false,
         "'o.gif' is on its way to about 100 MB (an estimate from its first 100 frames, 10.0 KB each, for 10001 "
         "frames); --width, --fps or --duration make it smaller"},
        // No total, or all done: nothing to come.
        {1e6, 100, 0, false, std::nullopt},
        {2e6, 100, 100, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame_bytes);
        EXPECT_EQ(size_warning("'o.gif'", c.frame_bytes, c.done, c.total, c.estimated), c.warning);
    }
}

TEST(SizeText, ThreeFigures) {
    const std::pair<std::uint64_t, std::string_view> cases[] = {
        {0, "0 bytes"},          {1, "1 byte"},        {999, "999 bytes"},       {1000, "1.0 KB"},
        {3949, "3.9 KB"},        {24'449, "24.4 KB"},  {99'949, "99.9 KB"},      {99'950, "100 KB"},
        {999'499, "999 KB"},     {999'950, "1.0 MB"},  {299'000'000, "299 MB"}, {1'529'189'064, "1.5 GB"},
        {UINT64_MAX, "18447 PB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(size_text(bytes), text) << bytes;
}

// A side past 32767 pixels is one that some decoders refuse; a GIF holds up
// to 65535, and the plug-in writes it.
TEST(ExportWarnings, SidesSomeDecodersRefuse) {
    const std::string refused = " has a side of more than 32767 pixels, which some decoders (Chromium's among them) "
                                "refuse to show";
    const struct {
        FrameSize size;
        // Decides whether the advice about --width, --height and --fit is added: those options
        // scale through ffmpeg, so for frames from elsewhere the warning stops after the fact.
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
        // A command that is not empty is what marks the source as read through ffmpeg.
        const SourceFormat format{.size = c.size,
                                  .rate = {25, 1},
                                  .frame_count = 1,
                                  .description = "'in'",
                                  .expected_frames = std::nullopt,
                                  .warnings = {},
                                  .command = c.from_video ? std::vector<std::string>{"ffmpeg"}
                                                          : std::vector<std::string>{}};
        // 25 fps gives delays of 4 hundredths, so no warning about the rate mixes with the one
        // tested here.
        const auto warnings = export_warnings(format, {25, 1});
        EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    }
}

// ---------------------------------------------------------------------------
// Child processes

TEST(ChildProcess, PassesArgumentsWithoutAShell) {
    // printf repeats its format for each argument left over, so each one comes back in brackets of
    // its own. A shell would have split the words, filled in $HOME, expanded the star and run the
    // echo.
    ChildProcess child({"printf", "[%s]", "two words", "$HOME", "; echo no", "*", "'quoted'"});
    EXPECT_EQ(child.read_all_output(), "[two words][$HOME][; echo no][*]['quoted']");
    // nullopt means the child ended well; otherwise finish returns a text that says what went
    // wrong.
    EXPECT_EQ(child.finish(), std::nullopt);
}

TEST(ChildProcess, ReportsHowItEnded) {
    ChildProcess child({"ls", "/no/such/folder/for/lumareel"});
    // The output is read to its end before finish is called; here it is empty, because ls writes
    // its complaint to standard error.
    EXPECT_EQ(child.read_all_output(), "");
    const auto failure = child.finish();
    // An ASSERT, since the next lines read the text inside the optional.
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->starts_with("ls exited with status 2: ")) << *failure;
    // The child's own message is part of the failure text, so the user sees the reason and not
    // just a number.
    EXPECT_NE(failure->find("/no/such/folder/for/lumareel"), std::string::npos) << *failure;
}

TEST(ChildProcess, SaysWhenAProgramIsMissing) {
    try {
        // The constructor itself throws, so a missing program is known before anything is read,
        // and by a type of its own that callers can tell from a program that ran and failed.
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
    // read_output fills the whole buffer, although `yes` produces its text two bytes at a time.
    EXPECT_EQ(child.read_output(some), sizeof some);
}

TEST(ChildProcess, StopsAChildThatIgnoresSigterm) {
    // The child ignores SIGTERM and sleeps on: it gets SIGKILL after a short wait.
    const auto started = std::chrono::steady_clock::now();
    {
        // An ignored signal stays ignored across exec, so the sleep that replaces the shell
        // ignores SIGTERM too, and there is one process to end, not a shell with a child.
        ChildProcess child({"sh", "-c", "trap '' TERM; echo ready; exec sleep 600"});
        std::uint8_t line[6];
        // Waiting for the six bytes of "ready" and its newline makes sure that the trap is set.
        // Without it SIGTERM could arrive first and end the child the easy way.
        EXPECT_EQ(child.read_output(line), sizeof line);
    }
    // The inner scope has closed by now, so the time includes the destructor. The limit is far
    // above the short wait but far below the 600 seconds of the sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(ChildProcess, AStopRequestEndsTheWaitForOutput) {
    // Declared before the child and so destroyed after it: the child is still ended while stop
    // handling is in place.
    const StopHandling handling;
    ChildProcess child({"sleep", "600"});
    request_stop_for_test();
    std::uint8_t some[1];
    // sleep writes nothing, so without the stop request this read would block for ten minutes.
    EXPECT_THROW(child.read_output(some), StopRequested);
    // 130 is 128 plus 2, the number of SIGINT: the status shells report for a program ended by
    // Ctrl-C.
    EXPECT_EQ(stop_exit_status(), 130);
}

TEST(ChildProcess, CommandLinesCanBeObserved) {
    std::vector<std::vector<std::string>> seen;
    // The observer is shared by all children started later and holds a reference to `seen`, so it
    // must be taken away before this test returns.
    observe_command_lines([&seen](const std::vector<std::string>& arguments) { seen.push_back(arguments); });
    {
        ChildProcess child({"true", "an argument"});
        EXPECT_EQ(child.finish(), std::nullopt);
    }
    // An empty function turns the observing off. The child started next must leave no entry, which
    // the comparison with exactly one command line proves.
    observe_command_lines({});
    ChildProcess unseen({"true"});
    EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"true", "an argument"}}));
}

} // namespace
