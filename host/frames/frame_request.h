// What the host asks of its frames: which input to read, and what ffmpeg
// does to a video before the plug-in sees it. The command line fills it in
// (parse_options in host/cli/options.cpp); the frame sources read nothing
// else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "plugin/host_contract.h"

namespace lumareel_host {

struct FrameSize {
    std::int32_t width;
    std::int32_t height;
    bool operator==(const FrameSize&) const = default;
};

// Frames per second = rate / scale, as the job carries it: the contract's
// one rate type, which the host's rates are.
using lumareel::FrameRate;

// A time in the input, in microseconds.
using Microseconds = std::int64_t;

struct FrameRequest {
    std::optional<std::string> input;   // nothing: the built-in animation; "-" is standard input
    std::optional<FrameSize> size;      // raw frames of this size, or the built-in animation's size
    std::optional<std::int32_t> frames; // only the first N frames
    // What ffmpeg does to a video.
    std::optional<FrameRate> fps;             // resampled to this rate at the same speed
    std::optional<std::int32_t> width;        // scaled to this width (height keeps the aspect)
    std::optional<std::int32_t> height;       // scaled to this height (width keeps the aspect)
    std::optional<FrameSize> fit;             // scaled to fit inside this size, keeping the aspect
    std::optional<double> scale;              // both sides scaled by this factor
    std::optional<Microseconds> start;        // from this time on
    std::optional<Microseconds> duration;     // for this long
    std::optional<std::int32_t> start_number; // an image sequence's first number
    // Tell also what only the curious want: an H.264 clip's missing alpha,
    // ffprobe's own words for an input it cannot read.
    bool verbose = false;
};

} // namespace lumareel_host
