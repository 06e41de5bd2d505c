// How the host reads a video through ffmpeg, worked out from what ffprobe
// says about it without decoding a frame: the decoder that keeps its alpha,
// the filters that turn it upright, resample and scale it, the size and
// number of the frames that come out. Kept apart from the child processes
// so that it can be tested on its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/frames/frame_request.h"

// What ffprobe's "flat" writer says about the first video stream and its
// container, keyed without the "streams.stream.0." prefix ("width",
// "tags.alpha_mode", "side_data_list.side_data.0.rotation",
// "format.duration"), values unquoted.
using ProbeValues = std::map<std::string, std::string>;
ProbeValues parse_flat_probe(const std::string& text);

// What ffprobe and ffmpeg are given as the input `path`, a local file or an
// image sequence's pattern: a file: URL ("file:./clip.mov",
// "file:/tmp/clip.mov"). Given bare, a name is read as one of their
// protocols when it begins like one ("concat:a.mov|b.mov", "cache:a.mov",
// "subfile,,start,0,end,0,,:a.mov", "http:x.mov", "file:x.mov" itself) and
// as an option when it begins with '-'. The URL names the file alone, and
// both command lines keep whatever the file leads to (an HLS playlist's
// segments) on the file protocol too.
std::string local_file_url(const std::string& path);

// The ffprobe command line that reads `path`'s header, and no frame.
std::vector<std::string> probe_command(const std::string& path, const FrameRequest& request);

// The raw pixels ffmpeg writes for the host, straight alpha: 8 bits a
// channel for sources of no more (decoding to 16 bits costs three times as
// long, and ffmpeg widens a level c to c * 256 + 2, not c * 257, so that
// half the levels come out a step dark), 16 bits for deeper ones.
enum class FfmpegPixels { rgba, rgba64le };

struct FfmpegPlan {
    FrameSize size;                              // of the frames ffmpeg delivers
    FrameRate rate;                              // of those frames; {0, 0} when unknown
    std::int32_t frame_count;                    // for the job: --frames, else as many as the input holds
    std::optional<std::int32_t> expected_frames; // what the progress shows
    bool expected_is_estimate;
    std::optional<double> expected_seconds; // how long the input is said to last, from where it is taken
    bool resamples;                         // to `rate` by the frames' timestamps, when they are uneven
    FfmpegPixels pixels;                    // what ffmpeg writes
    std::vector<std::string> command;       // ffmpeg's command line
    std::vector<std::string> warnings;
};

// The plan for `path` (named `name` in messages), or HostError saying why
// there is none (no video, no size, a size a GIF cannot hold).
FfmpegPlan plan_ffmpeg(const std::string& path, const std::string& name, const ProbeValues& probe,
                       const FrameRequest& request);

// The degrees, clockwise, by which a stream is turned to be shown upright,
// from its display matrix (counter-clockwise, as ffprobe gives it) or else
// its "rotate" tag: 0, 90, 180 or 270, or nothing for any other angle.
std::optional<int> upright_rotation(const ProbeValues& probe);

// Whether frames of ffmpeg's pixel format `name` carry alpha; nothing when
// the format is not known to say ("pal8" may hold a transparent entry).
std::optional<bool> pixel_format_has_alpha(const std::string& name);

// Whether ffmpeg's pixel format `name` has more than 8 bits in any
// channel, or is not known to have at most 8.
bool pixel_format_is_deep(const std::string& name);

// The name of an image sequence's file `number` from its printf-style
// pattern ("seq-%03d.png", 7 gives "seq-007.png"; "%%" is a '%'), or
// nothing when the pattern has no single number field.
std::optional<std::string> sequence_file_name(const std::string& pattern, std::int64_t number);

// A time for ffmpeg's command line: "12.500000".
std::string seconds_text(Microseconds time);
