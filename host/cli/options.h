// The command line of lumareel-host.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/frames/frame_request.h"

namespace lumareel_host {

struct Options {
    std::string output; // the GIF to write, "-" for standard output; empty only with --summary
    // Where the frames come from and what ffmpeg does to a video, as the
    // frame sources take it.
    FrameRequest request;
    std::optional<FrameRate> rate;      // given to the plug-in instead of the input's own: changes the speed
    std::optional<std::int32_t> loop;   // typed into the settings dialog
    bool no_straighten = false;         // the dialog's check box unticked
    bool config = false;                // the dialog shown at the terminal
    bool summary = false;               // print the settings text
    std::optional<std::string> plugin;  // instead of lumareel.dir2 beside the host
    bool force = false;                 // replace an existing file that is not a GIF
    bool no_clobber = false;            // replace no existing file
    bool optimize = false;              // the smallest GIF of the same pictures
    bool quiet = false;                 // errors only
    bool verbose = false;               // the helper programs' command lines and the job's fields;
                                        // request.verbose goes with it
    bool help = false;
    bool version = false;
    // What --verbose tells of how the command line was read: a decimal rate
    // taken as a fraction, an option given twice. One line each.
    std::vector<std::string> notes;

    bool to_standard_output() const { return output == "-"; }
};

// Where --help lists an option, in this order. The options of `video` work
// only on a video read through ffmpeg (--input FILE without --size).
enum class HelpSection { input, video, settings, output, other };

// One option of the command line: how it is spelt, what --help and the
// shell's completion say of it, and what it does. command_line_options()
// lists them all; the parser, --help, the bash completion and the tests
// read nothing else. A new option is a row of the table in options.cpp, its
// handler there and the field it fills, here or in FrameRequest.
struct CommandLineOption {
    std::string_view name;       // the long form, without the leading "--"
    std::string_view short_form; // "-i", or empty
    std::string_view argument;   // the value as --help names it ("FILE", "WxH"); empty for a switch
    bool names_file;             // the value is a file's name, which the shell completes
    HelpSection section;
    std::string_view help; // its lines in --help, '\n' between them
    // Stores `value` (empty for a switch) in `options`, or throws
    // UsageError naming `option`, the long form as given.
    void (*apply)(Options& options, std::string_view option, std::string_view value);

    constexpr bool takes_value() const { return !argument.empty(); }
};

// Every option, in the order --help lists them.
std::span<const CommandLineOption> command_line_options();

// `args` excludes the program name. Throws UsageError naming what is wrong.
Options parse_options(std::span<const std::string_view> args);

// Parsers for the option values, each throwing UsageError with a message
// that names `option`.
FrameSize parse_frame_size(std::string_view option, std::string_view text);
// "25", "30000/1001", or a decimal as ffmpeg's users write it: "12.5" is
// 25/2, and a decimal that is one of the NTSC rates (a whole rate times
// 1000/1001) to the digits given is that rate: "29.97" is 30000/1001. `note`,
// when given, receives what a decimal was taken as.
FrameRate parse_frame_rate(std::string_view option, std::string_view text, std::string* note = nullptr);
// As ffmpeg reads a duration: seconds ("12", "1.5", with a unit: "5s",
// "500ms", "250us") or hours, minutes and seconds ("1:02:03.5", "02:03").
Microseconds parse_time(std::string_view option, std::string_view text);
// An alpha level from 0 to 255 ("128"), or a whole percentage of full
// alpha ("50%").
AlphaShare parse_alpha_threshold(std::string_view option, std::string_view text);
// A factor from 0.001 to 100 ("0.5", "2").
double parse_scale_factor(std::string_view option, std::string_view text);

// The text of --help.
std::string usage_text();
// How --help spells an option at the start of its line: "  -i, --input FILE",
// "      --fps R".
std::string help_spelling(const CommandLineOption& option);

} // namespace lumareel_host
