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

// A share of full alpha, numerator / denominator: --alpha-threshold 128 is
// 128/255, --alpha-threshold 50% is 50/100.
struct AlphaShare {
    std::int32_t numerator;
    std::int32_t denominator;
    bool operator==(const AlphaShare&) const = default;
};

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
    std::string start_as_typed;               // --start as the user wrote it, for messages
    std::optional<Microseconds> duration;     // for this long
    std::optional<std::int32_t> start_number; // an image sequence's first number
    // Pixels whose alpha is below this share of full alpha become fully
    // transparent before the plug-in sees them, as ffmpeg's paletteuse
    // alpha_threshold does; the plug-in itself makes every pixel with any
    // alpha at all opaque.
    std::optional<AlphaShare> alpha_threshold;
    // Tell also what only the curious want: an H.264 clip's missing alpha,
    // ffprobe's own words for an input it cannot read.
    bool verbose = false;
};

} // namespace lumareel_host
