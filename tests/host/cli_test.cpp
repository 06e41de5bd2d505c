// Unit tests of the command line, the progress bar and the check of the
// destination (host/cli).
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
#include <span>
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
// The command line

TEST(Options, Accepted) {
    // Each case pairs a command line with a check of the parsed Options. The lambdas capture
    // nothing, so they convert to plain function pointers and the table needs no std::function.
    struct Case {
        std::vector<std::string_view> args;
        void (*check)(const Options&);
    } cases[] = {
        {{"out.gif"},
         [](const Options& o) {
             EXPECT_EQ(o.output, "out.gif");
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
             // The parentheses around FrameSize{64, 48} are needed: the preprocessor does not
             // treat braces as grouping, so without them the comma would split the argument and
             // EXPECT_EQ would see three.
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
             // With --summary alone no output is needed and the field stays empty; an empty
             // command line, in contrast, is refused with "missing OUTPUT.gif".
             EXPECT_TRUE(o.summary);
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
             // The largest size at this width: 16384 x 32767 is 536854528 pixels, one row short of
             // 2^29. The rejected cases hold the next step, 16384x32768, although both of its
             // sides are within 65535.
             EXPECT_EQ(o.request.size, (FrameSize{16384, 32767}));
         }},
        {{"-h"}, [](const Options& o) { EXPECT_TRUE(o.help); }},
        {{"--help", "o.gif"}, [](const Options& o) { EXPECT_TRUE(o.help); }},
        {{"--version"}, [](const Options& o) { EXPECT_TRUE(o.version); }},
        {{"o.gif"},
         [](const Options& o) { EXPECT_FALSE(o.force || o.no_clobber || o.quiet || o.verbose || o.optimize); }},
        {{"-O", "o.gif"}, [](const Options& o) { EXPECT_TRUE(o.optimize); }},
        {{"--optimize", "-q", "o.gif"}, [](const Options& o) { EXPECT_TRUE(o.optimize && o.quiet); }},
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
             // A repeated option is no error: the later value replaces the earlier one, and the
             // user learns of it through a note. The case before this one shows that an option
             // given once leaves no note.
             EXPECT_EQ(o.request.frames, 7);
             EXPECT_EQ(o.notes, std::vector<std::string>{"--frames given more than once: the last, '7', holds"});
         }},
        {{"--rate", "12.5", "o.gif"},
         [](const Options& o) {
             // 12.5 is 125/10, which in lowest terms is 25/2. The note is there because the rate
             // used is spelled otherwise than the one typed.
             EXPECT_EQ(o.rate, (FrameRate{25, 2}));
             EXPECT_EQ(o.notes, std::vector<std::string>{"--rate 12.5 taken as 25/2"});
         }},
        {{"--rate", "23.976", "o.gif"},
         [](const Options& o) {
             // 24000/1001 is 23.97602..., which rounds to 23.976 at three decimals, so the exact
             // NTSC fraction is taken instead of 2997/125.
             EXPECT_EQ(o.rate, (FrameRate{24000, 1001}));
             EXPECT_EQ(o.notes,
                       std::vector<std::string>{"--rate 23.976 taken as 24000/1001 (the NTSC rate it rounds)"});
         }},
        {{"-i", "c.mp4", "--fit", "300x300", "o.gif"},
         [](const Options& o) {
             EXPECT_EQ(o.request.fit, (FrameSize{300, 300}));
         }},
        // gifski's and gifsicle's -o, and standard output as '-'.
        {{"-i", "c.mp4", "-o", "o.gif"}, [](const Options& o) { EXPECT_EQ(o.output, "o.gif"); }},
        {{"--output=o.gif", "-i", "c.mp4"}, [](const Options& o) { EXPECT_EQ(o.output, "o.gif"); }},
        {{"-o", "-"}, [](const Options& o) { EXPECT_TRUE(o.to_standard_output()); }},
        {{"-"}, [](const Options& o) { EXPECT_TRUE(o.to_standard_output()); }},
        {{"--", "-"}, [](const Options& o) { EXPECT_TRUE(o.to_standard_output()); }},
        {{"-o", "-o.gif"}, [](const Options& o) { EXPECT_EQ(o.output, "-o.gif"); }},
        {{"-i", "c.mov", "--alpha-threshold", "50%", "o.gif"},
         [](const Options& o) { EXPECT_EQ(o.request.alpha_threshold, (AlphaShare{50, 100})); }},
        {{"-i", "c.mov", "--alpha-threshold", "128", "o.gif"},
         [](const Options& o) { EXPECT_EQ(o.request.alpha_threshold, (AlphaShare{128, 255})); }},
        {{"-i", "c.mov", "--start", "1:00:00", "o.gif"},
         [](const Options& o) {
             // The product starts from Microseconds because 3600 * 1000000 is 3600000000, more
             // than a 32-bit int can hold; with two plain int literals it would overflow.
             EXPECT_EQ(o.request.start, Microseconds{3600} * 1000000);
             // The spelling is kept beside the parsed value, since 3600000000 microseconds alone
             // could not tell "1:00:00" from "3600".
             EXPECT_EQ(o.request.start_as_typed, "1:00:00");
         }},
    };
    // An expectation that fails inside a lambda reports the lambda's own line; the trace adds the
    // arguments, which tell the cases apart at once.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        c.check(parse(c.args));
    }
}

// A command line refused, with a message that says (among other things)
// `message`.
struct Refused {
    // The views point at string literals, which live as long as the program. A case built from a
    // temporary std::string would leave them dangling by the time expect_refused parses them.
    std::vector<std::string_view> args;
    std::string message;
};

// Passes when parse throws a UsageError whose text contains the case's message. It is a substring
// search, so a case may quote just the part that matters. An exception of another type is not
// caught here, and GoogleTest then reports the whole test as failed, without going on to the later
// cases.
void expect_refused(std::span<const Refused> cases) {
    for (const Refused& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        try {
            parse(c.args);
            // Reached when parse returns normally. ADD_FAILURE does not leave the function, so the
            // remaining cases are still tried.
            ADD_FAILURE() << "accepted";
        } catch (const UsageError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST(Options, Rejected) {
    // Worked cases for the wildcard hint: frame_0001 to frame_0003 have numbers of one width, four
    // digits, and give %04d; shot-8 to shot-10 change width and give %d; a1/x.png and a2/x.png
    // differ in the folder, so no pattern is offered. For sizes the text is split at the first
    // 'x': 64x48x2 is refused for its height '48x2', and 0x48 for its width '0', not read as
    // hexadecimal.
    const Refused cases[] = {
        {{}, "missing OUTPUT.gif"},
        {{"a.gif", "b.gif"}, "one OUTPUT.gif expected, got 2 operands"},
        // ffmpeg's habit: the input as the first operand.
        {{"clip.mp4", "o.gif"},
         "one OUTPUT.gif expected, got 2 operands ('clip.mp4' and 'o.gif'); an input is given with -i: "
         "lumareel-host -i clip.mp4 o.gif"},
        {{"-i", "clip.mp4", "a.gif", "b.gif"}, "one OUTPUT.gif expected, got 2 operands"},
        // An unquoted wildcard, expanded by the shell: the pattern of the names it gave.
        {{"-i", "seq/frame_0001.png", "seq/frame_0002.png", "seq/frame_0003.png", "o.gif"},
         "one OUTPUT.gif expected, got 3 operands: the shell expanded a wildcard into 'seq/frame_0001.png' ... "
         "'seq/frame_0003.png'; to read them as an image sequence, give ffmpeg's pattern in quotes: -i "
         "'seq/frame_%04d.png'"},
        {{"shot-8.png", "shot-9.png", "shot-10.png", "o.gif"},
         "the shell expanded a wildcard into 'shot-8.png' ... 'shot-10.png'; to read them as an image sequence, "
         "give ffmpeg's pattern in quotes: -i 'shot-%d.png'"},
        {{"a1/x.png", "a2/x.png", "o.gif"}, "one OUTPUT.gif expected, got 3 operands"},
        {{""}, "OUTPUT must name a file, or be '-' for standard output"},
        {{"-o", "a.gif", "b.gif"}, "-o names the GIF already ('a.gif'); 'b.gif' is one OUTPUT too many"},
        {{"-o", ""}, "--output needs a file's name, or '-' for standard output"},
        {{"--summary", "-o", "-"}, "--summary prints to standard output, which the GIF takes with '-'"},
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
    // The last rates of the table have whole parts well within range; it is the numerator over a
    // power of ten that overflows. 999999999.9 becomes 9999999999/10, which has no smaller form,
    // and 4294967297 is 2^32 + 1, so cutting it to 32 bits would leave 1.
    expect_refused(cases);
}

TEST(Options, HelpNamesEveryOption) {
    const std::string help = usage_text();
    EXPECT_TRUE(help.starts_with("Usage: lumareel-host [OPTION]... OUTPUT.gif\n"));
    // The parser's own option list drives the loop, so an option added there without help text
    // fails here with no change to the test.
    for (const auto& option : command_line_options()) {
        SCOPED_TRACE(option.name);
        // Its help beside it, or on the next line when the spelling is too
        // long for the column.
        std::string line = '\n' + help_spelling(option) + "  ";
        // The leading newline ties the match to the start of a line, and what follows the
        // spelling, two spaces or a line end, keeps a short spelling from matching the beginning
        // of a longer one.
        if (help.find(line) == std::string::npos)
            line = '\n' + help_spelling(option) + "\n  ";
        EXPECT_NE(help.find(line), std::string::npos);
        // Equal first and last positions mean the entry occurs once. Two failed searches would
        // also compare equal, both being npos, so this check needs the one above it.
        EXPECT_EQ(help.find(line), help.rfind(line));
        // Each spelling means that option to the parser.
        const std::string long_form = "--" + std::string(option.name);
        // The views in this list refer to long_form, which therefore has to be a named variable
        // that outlives the loop rather than a temporary.
        for (const std::string_view spelling : {std::string_view(long_form), option.short_form}) {
            // An option without a short form has an empty one here; parsing it would test an empty
            // operand instead of an option.
            if (spelling.empty())
                continue;
            // The value goes between the option and the operand, giving for example "--frames x
            // o.gif". Without it the option would take o.gif as its value.
            std::vector<std::string_view> args = {spelling, "o.gif"};
            if (option.takes_value())
                args.insert(args.begin() + 1, "x");
            try {
                parse(args);
            } catch (const UsageError& error) {
                // A refusal as such is expected: "x" is no number, and with -o the operand o.gif
                // is one OUTPUT too many. What counts is that the message does not call the option
                // unknown.
                EXPECT_EQ(std::string(error.what()).find("unknown option"), std::string::npos) << error.what();
            }
        }
    }
    // Up to the examples, which are command lines to copy, every line fits
    // 80 columns, as terminals and help2man show it.
    const std::string_view described = std::string_view(help).substr(0, help.find("\nExamples:\n"));
    // Walks the text line by line. The last line ends at npos, and the condition then stops the
    // loop before the wrapped start value is used. Had the examples heading not been found,
    // described would be the whole help, so the check would become stricter instead of passing
    // unnoticed.
    for (std::size_t start = 0, end = 0; end != std::string_view::npos; start = end + 1) {
        end = described.find('\n', start);
        // For the last line, end - start is a huge count, which substr cuts to what is left of the
        // text.
        EXPECT_LE(described.substr(start, end - start).size(), 80u) << described.substr(start, end - start);
    }
}

// The README's prose names every option, so that none is left out of it.
TEST(Options, ReadmeMentionsEveryOption) {
    std::ifstream file(LUMAREEL_SOURCE_DIR "/README.md", std::ios::binary);
    // ASSERT rather than EXPECT: with no README open, each option below would be reported as
    // missing and bury the real cause.
    ASSERT_TRUE(file) << LUMAREEL_SOURCE_DIR "/README.md";
    // The extra parentheses around the first iterator keep the line from being parsed as the
    // declaration of a function named readme.
    const std::string readme((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (const auto& option : command_line_options()) {
        // As a whole word: "--start" is not mentioned by "--start-number".
        const std::string long_form = "--" + std::string(option.name);
        bool mentioned = false;
        // The search resumes one character after each hit, until a hit stands as a whole word or
        // no more are found. When it looks for --start, the hit inside --start-number is followed
        // by '-', is passed over, and the search goes on.
        for (std::size_t at = readme.find(long_form); at != std::string::npos && !mentioned;
             at = readme.find(long_form, at + 1)) {
            const std::size_t after = at + long_form.size();
            // A name at the very end of the file counts, and the size test must come first so that
            // readme[after] is not read there. The cast to unsigned char is required because
            // std::isalnum is undefined for the negative values that bytes of UTF-8 text can have
            // as plain char.
            mentioned = after == readme.size() || !(std::isalnum(static_cast<unsigned char>(readme[after])) ||
                                                    readme[after] == '-' || readme[after] == '_');
        }
        EXPECT_TRUE(mentioned) << long_form << " is not in README.md";
    }
}

// Rates as people write them: whole, as a fraction, or as a decimal, which
// is exact unless it is an NTSC rate rounded to the digits given.
TEST(Options, FrameRates) {
    // The NTSC match depends on the digits given. 30000/1001 is 29.970029..., so 29.97, 29.9700
    // and 29.97003 all mean it, while 29.98 stays 1499/50 and 29.9701 stays 299701/10000. At one
    // decimal it would round to 30.0, yet 30.0 is taken as 30/1. The limits apply to the lowest
    // terms: 2147.483648 is 2147483648/1000000, whose numerator is too large until both sides are
    // divided by 64, giving 33554432/15625.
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
    for (const auto& [text, rate] : rates)
        EXPECT_EQ(parse_frame_rate("--fps", text), rate) << text;
}

TEST(Options, VideoOptions) {
    const Options o = parse({"--input", "clip.mp4", "--fps", "30000/1001", "--width", "320", "--start", "1:02.5",
                             "--duration", "3", "--start-number", "7", "o.gif"});
    EXPECT_EQ(o.request.fps, (FrameRate{30000, 1001}));
    EXPECT_EQ(o.request.width, 320);
    // One side given leaves the other unset in the request, and parsing works out no height from
    // the width.
    EXPECT_FALSE(o.request.height || o.request.scale);
    // 1:02.5 is one minute and 2.5 seconds, 62.5 seconds, held as 62500000 microseconds.
    EXPECT_EQ(o.request.start, 62500000);
    EXPECT_EQ(o.request.duration, 3000000);
    EXPECT_EQ(o.request.start_number, 7);
    // Width and height may be given together, unlike --scale and --fit, which VideoOptionsRejected
    // shows refused beside --width.
    EXPECT_EQ(parse({"--input", "c.mp4", "--height", "90", "--width", "100", "o.gif"}).request.height, 90);
    EXPECT_EQ(parse({"--input", "c.mp4", "--scale", "0.5", "o.gif"}).request.scale, 0.5);

    // Digits finer than a microsecond are cut, not rounded: 0.0000019 s gives 1 and 0.0009ms gives
    // 0. With colons the parts add up, so 1:02:03.25 is 3600 + 120 + 3.25 = 3723.25 seconds. The
    // largest value, 359999999999us, is one microsecond below 100 hours.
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
    // A decimal point needs digits on both sides, minutes and seconds after a colon stay below 60,
    // a fraction belongs to the last part alone, and a unit goes with a plain number, so 1:05s is
    // refused. 100:00:00 is the first time past the range.
    for (const char* bad : {"", "1.", ".5", "1:60", "1:2:3:4", "1:60:00", "abc", "1e3", "100:00:00", "1,5", "1:5.5:2",
                            "5 s", "s", "ms", "5m", "5sec", "1:05s", "5ss", "1.5.5ms"})
        EXPECT_THROW(parse_time("--start", bad), UsageError) << bad;
}

TEST(Options, VideoOptionsRejected) {
    // Two kinds of refusal: options that clash with each other or with the kind of input, and
    // values out of range. 100 hours is 360000 s or 360000000000us, both refused as the first
    // value over the limit. In the wildcard hints '*' turns into %04d, while three question marks
    // turn into %03d, one digit for each.
    const Refused cases[] = {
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
    expect_refused(cases);
}

// ---------------------------------------------------------------------------
// Progress

// A bar of `filled` and `empty` columns between brackets, then the counts.
std::string bar_line(std::size_t filled, std::size_t empty, const std::string& counts) {
    // Builds the expected text so that the table can state a bar by its two widths. bar_line(6, 7,
    // ...) gives "[######.......] " and then the counts, so the frame around the bar costs three
    // columns.
    std::string line = "[";
    line.append(filled, '#');
    line.append(empty, '.');
    return line.append("] ").append(counts);
}

TEST(Progress, Lines) {
    // The expected numbers follow from a few rules. The filled part is rounded down: 89 of 90
    // frames on 40 columns is 39.6, drawn as 39, so the bar is full only when done. The time left
    // is rounded up: 45 frames at 30 a second take 1.5 s, shown as 0:02. The bar has at most 40
    // columns and shrinks to fit: 100/7300 needs 37 columns of text, which with 3 for the brackets
    // and space leaves 39 of the 79 usable.
    struct Case {
        std::int32_t done, total;
        double rate;
        int columns;
        std::string line;
        // Set when the total is a guess; a '~' then stands before the total and before the time
        // left. Having a default, it can be omitted by the cases with an exact total.
        bool estimated = false;
    } cases[] = {
        {0, 90, 0.0, 80, bar_line(0, 40, "0/90 frames")},
        {45, 90, 30.0, 80, bar_line(20, 20, "45/90 frames  30.0 fps  0:02 left")},
        {89, 90, 89 / 3.0, 80, bar_line(39, 1, "89/90 frames  29.7 fps  0:01 left")},
        {100, 7300, 10.0, 80, bar_line(0, 39, "100/7300 frames  10.0 fps  12:00 left")},
        {1, 40000, 1.0, 80, bar_line(0, 38, "1/40000 frames  1.0 fps  11:06:39 left")},
        {45, 90, 30.0, 50, bar_line(6, 7, "45/90 frames  30.0 fps  0:02 left")},
        {45, 90, 30.0, 40, "45/90 frames  30.0 fps  0:02 left"},
        // Narrower, whole fields go, never a field's letters ("3:15 lef").
        {45, 90, 30.0, 34, "45/90 frames  30.0 fps  0:02 left"},
        {45, 90, 30.0, 33, "45/90 frames  0:02 left"},
        {45, 90, 30.0, 20, "45/90  0:02 left"},
        {45, 90, 30.0, 12, "45/90"},
        {45, 90, 30.0, 5, ""},
        {12000, 180000, 890.0, 40, "12000/180000 frames  3:09 left"},
        {45, 0, 30.0, 12, "45 frames"},
        // Before the pace is known, the least the plug-in's 1 ms a frame takes.
        {0, 180000, 0.0, 80, bar_line(0, 40, "0/180000 frames  at least 3:00 left")},
        {0, 180000, 0.0, 40, "0/180000 frames  at least 3:00 left"},
        {0, 1999, 0.0, 80, bar_line(0, 40, "0/1999 frames  at least 0:02 left")},
        {0, 999, 0.0, 80, bar_line(0, 40, "0/999 frames")},
        {45, 90, 30.0, 80, bar_line(20, 20, "45/~90 frames  30.0 fps  ~0:02 left"), true},
        {45, 0, 30.0, 80, "45 frames  30.0 fps"},
        {0, 0, 0, 80, "0 frames"},
        {1, 0, 0, 80, "1 frame"},
        {1, 1, 0, 80, bar_line(40, 0, "1/1 frames")},
        {45, 9000, 1e-9, 80, bar_line(0, 34, "45/9000 frames  0.0 fps  277777:46:40 left")},
    };
    // The narrow cases turn on single columns. The full text "45/90 frames  30.0 fps  0:02 left"
    // is 33 characters, so it appears at 34 columns and loses its rate at 33. At 12 columns "45/90
    // frames" would fill the width exactly, so "45/90" is shown, and at 5 nothing is. The last
    // case shows the longest time printed: 277777:46:40 is 1000000000 seconds, although the pace
    // would ask for far more.
    for (const auto& c : cases) {
        const std::string line = format_progress(c.done, c.total, c.rate, c.columns, c.estimated);
        EXPECT_EQ(line, c.line) << c.done << "/" << c.total << " in " << c.columns << " columns";
        // Strictly less: the last column stays free, since a terminal may wrap the line once that
        // column is written.
        EXPECT_LT(static_cast<int>(line.size()), c.columns);
    }
}

// The pace leaves out the wait for the first frame (the input's and the
// plug-in's start) and follows the last seconds.
TEST(Progress, RateMeter) {
    // 10 frames a second for 20 seconds, then 1 a second for 20 more.
    std::vector<std::pair<std::int32_t, double>> slowing;
    // The first frame is done at 0 s and frame 201 at 20.0 s, 200 intervals of a tenth of a
    // second.
    for (std::int32_t done = 1; done <= 201; ++done)
        slowing.emplace_back(done, (done - 1) / 10.0);
    // Carries on from frame 201 at 20 s: frame 202 is done at 21 s and frame 221 at 40 s. The mean
    // over the whole run would be 220 / 40 = 5.5, so the expected 1 is met only if the first 20
    // seconds have dropped out of the measure.
    for (std::int32_t done = 202; done <= 221; ++done)
        slowing.emplace_back(done, 20.0 + (done - 201));
    struct Case {
        const char* name;
        // In the slow start the rate counts from the first finished frame: (3 - 1) / (5.2 - 5.0) =
        // 10 a second. Counted from 0 s it would be 3 / 5.2, about 0.6. One finished frame gives
        // no interval, and two frames at the same instant give no time to divide by; both yield 0.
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
        // A new meter for each case, because it gathers the frames fed to it and would otherwise
        // mix one case's times with the next.
        FrameRateMeter meter;
        for (const auto& [done, seconds] : c.frames)
            meter.frame(done, seconds);
        EXPECT_NEAR(meter.rate(), c.rate, 1e-9) << c.name;
    }
}

// ---------------------------------------------------------------------------
// The destination

// The bytes of a GIF with `images` 1x1 images, each with an extension.
std::string small_gif(int images) {
    // The sizes matter to the tests that cut the result: 6 bytes of signature, 7 of screen
    // description and 6 of colour table make 19 before the first block, each image adds 23, and
    // the ending takes 8. Three images therefore make 96 bytes.
    std::string gif = "GIF89a";
    // The length is passed explicitly here and below because the literals contain zero bytes, at
    // which a std::string built from the bare pointer would end.
    gif += std::string("\x01\x00\x01\x00\x80\x00\x00", 7); // 1x1, global table of 2 colours
    gif += std::string(6, '\0');
    for (int i = 0; i < images; ++i) {
        gif += std::string("\x21\xF9\x04\x09\x04\x00\x00\x00", 8);          // graphic control extension
        gif += std::string("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10); // image descriptor
        gif += std::string("\x02\x02\x44\x01\x00", 5);                      // code size 2, one sub-block
    }
    // A comment extension comes before the trailer, so a reader has to skip a block that belongs
    // to no image. The hexadecimal escape \x03 ends where it should because Z is not a hexadecimal
    // digit; a letter from A to F there would be absorbed into it.
    return gif + std::string("\x21\xFE\x03ZPH\x00\x3B", 8);
}

// The images of the GIF file at `path` when it is complete, read with the
// GIF layer's block walker.
std::optional<std::int64_t> complete_images_in(const std::string& path) {
    // A file that cannot be opened is not checked for here: the stream is then in a failed state
    // and the count comes out as nullopt, as the missing.gif case expects.
    std::ifstream in(path, std::ios::binary);
    gif::StreamBytes bytes(in);
    return gif::count_complete_images(bytes);
}

TEST(GifFile, CompleteImages) {
    const ScratchFolder folder;
    const std::string three = small_gif(3);
    // The result tells two things apart: 0 is a complete GIF without images, nullopt a file that
    // is incomplete or not a GIF. Cutting at 40 ends inside the first image's data, which lies at
    // bytes 37 to 41; cutting at 15 ends inside the colour table at 13 to 18; and position 19,
    // where a stray byte is inserted, is the start of the first block. A single byte after the
    // trailer is enough to give nullopt.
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
        // The bytes are copied because the folder's helper takes unsigned bytes, while the cases
        // are built as strings to allow substr and '+'.
        const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(complete_images_in(folder.file("case.gif", bytes)), c.images);
    }
    EXPECT_EQ(complete_images_in(folder.path() + "/missing.gif"), std::nullopt);
}

// What the host finds once the plug-in holds the destination, against what
// was there when the export was planned.
TEST(Destination, CheckedAgainOnceHeld) {
    const ScratchFolder folder;
    const std::vector<std::uint8_t> old_gif = {'G', 'I', 'F', '8', '9', 'a', 1};
    const std::vector<std::uint8_t> text = {'n', 'o', 't', 'e', 's'};
    struct Case {
        const char* name;
        // For both states nullopt means no file at all and an empty vector means a file of zero
        // bytes. The difference matters: an empty file is what the plug-in's placeholder looks
        // like, and it is accepted even with no-clobber.
        std::optional<std::vector<std::uint8_t>> planned; // at the path when the export was planned
        std::optional<std::vector<std::uint8_t>> held;    // at the path once the plug-in holds it
        // Written as {force, no-clobber}. The same newly appeared GIF passes under {} and is
        // refused under {false, true}; a text is refused under {} and passes under {true, false}.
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
        // Clears what the case before left at the same path, so that a case with nothing planned
        // really starts without a file.
        std::filesystem::remove(path);
        if (c.planned)
            folder.file("out.gif", *c.planned);
        // Built while the planned state is on disk, because the object remembers whether a file
        // existed. Creating it after the swap below would compare the held state with itself.
        Destination destination(path, c.rules, {});
        EXPECT_EQ(destination.existed(), c.planned.has_value());
        // The planned file is removed rather than overwritten, so that a case with nothing held
        // would also find the path empty.
        std::filesystem::remove(path);
        if (c.held)
            folder.file("out.gif", *c.held);
        const auto refused = destination.check_held();
        EXPECT_EQ(refused.has_value(), c.refused) << refused.value_or("");
        if (refused) {
            EXPECT_TRUE(refused->ends_with(" (it appeared while the export ran)")) << *refused;
        }
        // Holds for the refused cases too: this check looks at whether the folder is still in
        // place, which none of these cases touches, and not at the file's contents.
        EXPECT_EQ(destination.check_before_move(), std::nullopt);
        // The note of the held destination is kept outside the Destination object, for the forced
        // stop to use. Clearing it stops it from outliving the case and naming a file in a scratch
        // folder that is about to go.
        note_held_destination({}, false);
    }
}

TEST(Destination, ItsFolderMovedBeforeTheGifIs) {
    const ScratchFolder folder;
    std::filesystem::create_directory(folder.path() + "/sub");
    // Made while sub still exists, so that the later checks have the original folder to compare
    // with.
    Destination destination(folder.path() + "/sub/out.gif", {}, {});
    EXPECT_EQ(destination.check_held(), std::nullopt);
    std::filesystem::rename(folder.path() + "/sub", folder.path() + "/moved");
    const auto refused = destination.check_before_move();
    // Must stop the test on failure, since the next line dereferences the optional.
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->ends_with(" is no longer there (it was moved or removed while the export ran)")) << *refused;
    // The path leads to a folder again, yet the check still refuses: having the same name is not
    // enough, it must be the folder seen at the start. A check by name alone would let the GIF
    // land in a folder the export was not planned for.
    std::filesystem::create_directory(folder.path() + "/sub"); // another folder of that name
    EXPECT_TRUE(destination.check_before_move().has_value());
    note_held_destination({}, false);
}

TEST(Destination, WhyThePluginCannotOpenIt) {
    const ScratchFolder folder;
    folder.file("file", {'x'});
    const std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a'};
    folder.file("locked.gif", gif);
    // A flock lock belongs to the open file description, not to the process. A second open of the
    // file within this same process therefore meets the lock just as another program would, and
    // the test needs no child process.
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
        EXPECT_EQ(output_open_problem(c.path), c.problem);
    }
    // Closing the one descriptor of that description releases the lock, so the same path is free
    // of problems on the next line. It has to stay open until the loop is done.
    ASSERT_EQ(::close(locker), 0);
    EXPECT_EQ(output_open_problem(folder.path() + "/locked.gif"), std::nullopt);
}

TEST(Destination, AReadOnlyFileOpenedUpForTheExport) {
    const ScratchFolder folder;
    const std::string path = folder.file("out.gif", {'G', 'I', 'F', '8', '9', 'a'});
    // Reads the mode afresh from the disk at each call. The mask 07777 drops the file type bits
    // and keeps the permissions with the set-id and sticky bits.
    const auto mode = [&path] {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return info.st_mode & 07777;
    };
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    {
        // For an ordinary user the owner's write bit alone is added, 0444 becoming 0644; group and
        // others gain nothing.
        WriteAccessForExport access(path);
        // Root may write any file: it is left as it is.
        EXPECT_EQ(mode(), ::geteuid() == 0 ? 0444u : 0644u);
        // Called by hand before the object goes, so that the mode can change once more while the
        // object is still alive.
        access.put_back();
        EXPECT_EQ(mode(), 0444u);
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0); // the user's own change, later
    }
    // The destructor has run by now. Had it put the mode back a second time, this would read 0444
    // and the user's later change would be lost.
    EXPECT_EQ(mode(), 0640u);
}

// The third stop request ends the host at once and says what became of the
// destination, which the plug-in holds: left as it was (at a new path the
// plug-in's empty placeholder goes, but only while it is that empty file),
// or the new GIF, once the plug-in may have moved it there and another file
// than the one held is at the name.
struct ForcedStopCase {
    // Becomes the last part of the test's name, where GoogleTest accepts letters, digits and
    // underscores, hence no spaces or hyphens.
    const char* name;
    bool existing;      // a GIF was there, rather than the placeholder
    bool may_move;      // note_output_may_move was called
    bool moved;         // a new GIF was renamed over the destination
    bool written_into;  // another program wrote into the placeholder
    const char* left;   // what the destination holds after, or nullptr for nothing
    bool in_place;      // what the stop must say
};

// An empty fixture is enough: it gives the test its parameter through GetParam, and the scratch
// folder is made in the test body.
class ForcedStop : public ::testing::TestWithParam<ForcedStopCase> {};

TEST_P(ForcedStop, SaysWhetherTheNewGifIsInPlace) {
    const ForcedStopCase& c = GetParam();
    const ScratchFolder folder;
    const std::filesystem::path destination = folder.path() + "/out.gif";
    // The file must exist before the destination is noted as held, as it would when the plug-in
    // has opened it. An empty file stands for the placeholder.
    if (c.existing)
        folder.file("out.gif", std::vector<std::uint8_t>{'G', 'I', 'F', '8', '9', 'a', 'o', 'l', 'd'});
    else
        folder.file("out.gif", {});
    // EXPECT_EXIT treats this text as a regular expression and searches for it in what the child
    // wrote to standard error.
    const char* said =
        c.in_place ? "stopped at once; the GIF was already in place" : "stopped at once; the output was left as it was";
    // The statement runs in a child process, which the forced stop ends. Signal handlers and the
    // noted destination thus never reach the test's own process, while changes to files do remain
    // and are examined below. raise returns after the handler has run, so each request is dealt
    // with before the next, and the last one ends the child with 128 + SIGINT.
    EXPECT_EXIT(
        {
            const StopHandling handling;
            note_held_destination(destination, !c.existing);
            if (c.may_move)
                note_output_may_move();
            if (c.written_into)
                std::ofstream(destination, std::ios::binary | std::ios::app) << "theirs";
            if (c.moved) {
                // The new GIF is written beside the destination and renamed over it, so the name
                // then leads to a different file from the one held; writing in place would keep
                // the same file. The unnamed stream closes at the end of its statement, so the
                // content is complete before the rename.
                std::ofstream(folder.path() + "/new", std::ios::binary) << "GIF89a new";
                std::filesystem::rename(folder.path() + "/new", destination);
            }
            for (int i = 0; i < forced_stop_count; ++i)
                std::raise(SIGINT);
        },
        ::testing::ExitedWithCode(128 + SIGINT), said);
    // Checked in the parent once the child is gone. A kept placeholder with foreign bytes reads
    // "theirs", which shows that the stop looked at the file again before deciding to remove it.
    if (c.left == nullptr) {
        EXPECT_FALSE(std::filesystem::exists(destination));
    } else {
        std::ifstream in(destination, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes, c.left);
    }
}

// The cases follow the stages of an export: held, may move, moved. In the last one a new file is
// at the name although no move was announced, so the stop must neither claim the GIF is in place
// nor remove that file. The lambda names each test after its case, giving for example
// Steps/ForcedStop.SaysWhetherTheNewGifIsInPlace/existing_held.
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
    // 0644 plays the part of the mode while the export has the file opened up; 0444 is the mode
    // handed over to be restored.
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
    // The child's change of mode is a change on disk, so the parent can see it after the child has
    // ended.
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0444u);
}

// The host's private folder goes with the object and with a forced stop,
// with every file in it, named or hidden (the plug-in's GIF and its staged
// file), however many a folder's listing takes more than one read for.
TEST(PrivateFolder, GoesWithItsFilesHoweverTheRunEnds) {
    const ScratchFolder temporary;
    const char* before = std::getenv("TMPDIR");
    // Copied before setenv runs, because changing the variable may invalidate the pointer getenv
    // returned. After that, before serves only to tell whether the variable was set.
    const std::string kept_tmpdir = before ? before : "";
    ASSERT_EQ(::setenv("TMPDIR", temporary.path().c_str(), 1), 0);
    // Fills a folder with one plainly named file, one hidden file and the asked number of empty
    // ones. The unnamed streams close at once, so each file is on disk before the next statement.
    const auto fill = [](const std::filesystem::path& folder, int files) {
        std::ofstream(folder / "plain.gif", std::ios::binary) << "GIF89a";
        std::ofstream(folder / ".plain.gif.lumareel-0123abcd", std::ios::binary) << "GIF89a";
        for (int i = 0; i < files; ++i)
            std::ofstream(folder / ("file-with-a-long-name-to-fill-the-listing-" + std::to_string(i)));
    };
    for (const int files : {0, 200}) {
        SCOPED_TRACE(files);
        // Declared outside the inner block so that the path can still be checked after the folder
        // object has been destroyed.
        std::filesystem::path made;
        {
            const PrivateFolder folder;
            made = folder.path();
            EXPECT_EQ(made.parent_path(), std::filesystem::path(temporary.path()));
            // Read, write and search for the owner and nothing for anyone else, compared exactly,
            // so an additional bit for the group would fail too.
            EXPECT_EQ(std::filesystem::status(made).permissions(), std::filesystem::perms::owner_all);
            fill(made, files);
        }
        EXPECT_FALSE(std::filesystem::exists(made));
        // The child makes a folder of its own. The stop ends the process from within raise, so the
        // stack is not unwound and the PrivateFolder destructor does not run; the removal has to
        // come from the stop handling itself.
        EXPECT_EXIT(
            {
                const StopHandling handling;
                const PrivateFolder folder;
                fill(folder.path(), files);
                for (int i = 0; i < forced_stop_count; ++i)
                    std::raise(SIGINT);
            },
            ::testing::ExitedWithCode(128 + SIGINT), "stopped at once; the output was left as it was");
        // The parent cannot know the name of the child's folder, so it checks that nothing at all
        // is left where private folders are made.
        EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
    }
    // An unset variable is put back as unset: an empty TMPDIR is not the same as none, and later
    // tests in this process would see the difference.
    if (before)
        ::setenv("TMPDIR", kept_tmpdir.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

TEST(Destination, ExaminesWithoutBlocking) {
    const ScratchFolder folder;
    const std::string fifo = folder.path() + "/fifo.gif";
    // A pipe with no writer: an ordinary blocking open for reading would wait for one without end,
    // so an examination that blocks would hang the test here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(examine_file(fifo).kind, FileKind::other);
    EXPECT_EQ(examine_file("/dev/null").kind, FileKind::other);
    EXPECT_EQ(examine_file(folder.path()).kind, FileKind::directory);
    EXPECT_EQ(examine_file(folder.path() + "/missing.gif").kind, FileKind::none);
    const auto gif = examine_file(folder.file("a.gif", {'G', 'I', 'F', '8', '7', 'a', 0, 0}));
    EXPECT_EQ(gif.kind, FileKind::regular);
    EXPECT_TRUE(starts_like_gif(gif.first_bytes));
    // Three bytes are shorter than a GIF signature, so the comparison must cope with a file that
    // ends early and answer no.
    EXPECT_FALSE(starts_like_gif(examine_file(folder.file("b.gif", {'G', 'I', 'F'})).first_bytes));
    // The second path leaves the folder through ".." and enters it again by name, so the two
    // spellings differ as text and still lead to one file.
    EXPECT_TRUE(
        same_file(folder.path() + "/a.gif",
                  folder.path() + "/../" + std::filesystem::path(folder.path()).filename().string() + "/a.gif"));
    EXPECT_FALSE(same_file(folder.path() + "/a.gif", folder.path() + "/b.gif"));
    // A path with no file behind it equals no other file and gives a plain false, not an error.
    EXPECT_FALSE(same_file(folder.path() + "/a.gif", folder.path() + "/missing.gif"));
}

} // namespace
