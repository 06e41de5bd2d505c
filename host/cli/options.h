// The command line of lumareel-host.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct FrameSize {
    std::int32_t width;
    std::int32_t height;
    bool operator==(const FrameSize&) const = default;
};

// Frames per second = rate / scale, as the job carries it.
struct FrameRate {
    std::int32_t rate;
    std::int32_t scale;
    bool operator==(const FrameRate&) const = default;
};

struct Options {
    std::string output;                 // the GIF to write; empty only with --summary
    std::optional<std::string> input;   // "-" is standard input
    std::optional<FrameSize> size;      // raw frames of this size, or the built-in animation's size
    std::optional<FrameRate> rate;      // instead of the input's own
    std::optional<std::int32_t> frames; // only the first N frames
    std::optional<std::int32_t> loop;   // typed into the settings dialog
    bool no_straighten = false;         // the dialog's check box unticked
    bool config = false;                // the dialog shown at the terminal
    bool summary = false;               // print the settings text
    std::optional<std::string> plugin;  // instead of lumareel.dir2 beside the host
    bool help = false;
    bool version = false;
};

// `args` excludes the program name. Throws UsageError naming what is wrong.
Options parse_options(std::span<const std::string_view> args);

// Parsers for the option values, each throwing UsageError with a message
// that names `option`.
FrameSize parse_frame_size(std::string_view option, std::string_view text);
FrameRate parse_frame_rate(std::string_view option, std::string_view text);

// The text of --help.
std::string usage_text();
