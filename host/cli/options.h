// The command line of lumareel-host.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/frames/frame_request.h"

struct Options {
    std::string output;                 // the GIF to write; empty only with --summary
    std::optional<std::string> input;   // "-" is standard input
    std::optional<FrameSize> size;      // raw frames of this size, or the built-in animation's size
    std::optional<FrameRate> rate;      // given to the plug-in instead of the input's own: changes the speed
    std::optional<std::int32_t> frames; // only the first N frames
    // What ffmpeg does to the input before the plug-in sees it.
    std::optional<FrameRate> fps;             // resampled to this rate at the same speed
    std::optional<std::int32_t> width;        // scaled to this width (height keeps the aspect)
    std::optional<std::int32_t> height;       // scaled to this height (width keeps the aspect)
    std::optional<FrameSize> fit;             // scaled to fit inside this size, keeping the aspect
    std::optional<double> scale;              // both sides scaled by this factor
    std::optional<Microseconds> start;        // from this time on
    std::optional<Microseconds> duration;     // for this long
    std::optional<std::int32_t> start_number; // an image sequence's first number
    std::optional<std::int32_t> loop;         // typed into the settings dialog
    bool no_straighten = false;               // the dialog's check box unticked
    bool config = false;                      // the dialog shown at the terminal
    bool summary = false;                     // print the settings text
    std::optional<std::string> plugin;        // instead of lumareel.dir2 beside the host
    bool force = false;                       // replace an existing file that is not a GIF
    bool no_clobber = false;                  // replace no existing file
    bool optimize = false;                    // the smallest GIF of the same pictures
    bool quiet = false;                       // errors only
    bool verbose = false;                     // the helper programs' command lines and the job's fields
    bool help = false;
    bool version = false;
    // What --verbose tells of how the command line was read: a decimal rate
    // taken as a fraction, an option given twice. One line each.
    std::vector<std::string> notes;
};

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
// A factor from 0.001 to 100 ("0.5", "2").
double parse_scale_factor(std::string_view option, std::string_view text);

// The text of --help.
std::string usage_text();
