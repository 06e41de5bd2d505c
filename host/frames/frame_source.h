// Where the host's frames come from. Every source delivers frames as the
// editor renders them for the plug-in: half-precision RGBA premultiplied by
// alpha, little-endian (rgbaf16le), rows top to bottom, 8 bytes a pixel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "host/cli/options.h"

struct SourceFormat {
    FrameSize size;
    FrameRate rate; // {0, 0} when the input does not say
    std::int32_t frame_count;
    std::string description; // for messages: "the built-in animation", "clip.mov", ...
};

class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual const SourceFormat& format() const = 0;
    // The next frame, from the first on; valid until the next call. Throws
    // HostError when the input fails or ends before format().frame_count.
    virtual std::span<const std::uint8_t> next_frame() = 0;
};

// The source the options ask for: the built-in animation, raw frames or
// ffmpeg. Throws HostError when the input cannot be opened or read.
std::unique_ptr<FrameSource> open_frame_source(const Options& options);

// The rate for the job: --rate, else the source's own. Throws HostError when
// neither is known.
FrameRate job_rate(const Options& options, const SourceFormat& format);

// The built-in animation: `frame_count` frames of a loop that repeats every
// builtin_loop_frames frames, at 30000/1001 frames per second.
constexpr FrameSize builtin_default_size{320, 180};
constexpr std::int32_t builtin_loop_frames = 90;
std::unique_ptr<FrameSource> open_builtin_animation(FrameSize size, std::int32_t frame_count);

// Raw rgbaf16le frames of `size` from a file, or from standard input for
// "-". A file's length must be a whole number of frames; without
// `frame_limit`, standard input is first read to its end.
std::unique_ptr<FrameSource> open_raw_frames(const std::string& path, FrameSize size,
                                             std::optional<std::int32_t> frame_limit);

// Any video or image sequence that ffmpeg decodes, its first video stream
// converted to premultiplied half precision.
std::unique_ptr<FrameSource> open_ffmpeg_frames(const std::string& path, std::optional<std::int32_t> frame_limit);
