// Where the host's frames come from. Every source delivers frames as the
// editor renders them for the plug-in: half-precision RGBA premultiplied by
// alpha, little-endian (rgbaf16le), rows top to bottom, 8 bytes a pixel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/frames/frame_request.h"

namespace lumareel_host {

struct SourceFormat {
    FrameSize size;
    FrameRate rate; // {0, 0} when the input does not say
    // The frames the job asks for. An exact count, unless `may_end_early`:
    // then an upper bound (an estimate with a margin), and the input's end
    // at a frame's boundary is its natural end.
    std::int32_t frame_count;
    std::string description; // for messages: "the built-in animation", "clip.mov", ...
    bool may_end_early = false;
    // What the progress shows as the total: the expected frame count, and
    // whether that is only an estimate. Nothing when there is no telling.
    std::optional<std::int32_t> expected_frames;
    bool expected_is_estimate = false;
    // Things about the input that will surprise the user, one line each.
    std::vector<std::string> warnings;
    // The helper program's command line, when one decodes the input.
    std::vector<std::string> command;

    std::size_t frame_bytes() const {
        return static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height) * 8;
    }
};

class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual const SourceFormat& format() const = 0;
    // Fills `frame`, format().frame_bytes() long, with the next frame, from
    // the first on. False when the input has ended cleanly before it, which
    // only a source that `may_end_early` does. Throws HostError when the
    // input fails or ends anywhere else. May run on a thread other than the
    // one that opened the source, one call at a time.
    virtual bool read_frame(std::span<std::uint8_t> frame) = 0;
    // A source whose frames lie in memory already (a raw file, mapped) may
    // hand them out where they are, instead of read_frame copying them:
    // frames_in_place() says so, and frame_in_place(n) then gives frame n,
    // from the first on, its pages brought in. It stays valid until
    // frame_in_place is asked for frame n + 2. Throws HostError when the
    // input fails. The `last` frame of an export is read by the plug-in
    // with no later call in which damage could still be refused: a cut
    // found while it is read ends the host at once, the destination left
    // as it was (MappedFile::end_run_on_cut).
    virtual bool frames_in_place() const { return false; }
    virtual std::span<const std::uint8_t> frame_in_place(std::int32_t /*n*/, bool /*last*/) { return {}; }
    // A failure met after the frames were handed out in place, which the
    // export then cannot be trusted with: a mapped file that shrank while
    // they were read. Nothing otherwise.
    virtual std::optional<std::string> failure_after_delivery() const { return std::nullopt; }
    // What the user should know about how the input ended, once
    // read_frame has said that it has: damage the decoder met, frames
    // resampled, fewer frames than its header said. One line each.
    virtual std::vector<std::string> warnings_at_end() const { return {}; }
};

// Told, while an input that can be read only once (a pipe, a FIFO) is
// first kept whole, what it is ("standard input") and how many bytes of it
// have been read so far.
using ReadingProgress = std::function<void(const std::string& what, std::uint64_t bytes)>;

// How a video or an image sequence is opened: in the Linux host the
// converter's reader, open_ffmpeg_frames (host/convert/converter.h); in the
// Windows host, which reads no video, a refusal of the same name.
using VideoOpener = std::function<std::unique_ptr<FrameSource>(const std::string& path, const FrameRequest& request)>;

// The source `request` asks for: the built-in animation, raw frames or a
// video opened with `open_video`. Throws HostError when the input cannot be
// opened or read.
std::unique_ptr<FrameSource> open_frame_source(const FrameRequest& request, const VideoOpener& open_video);

// The rate for the job: `given` (--rate), else the source's own. Throws
// HostError when neither is known.
FrameRate job_rate(const std::optional<FrameRate>& given, const SourceFormat& format);

// What will surprise the user in an export of `format` at `rate`, one line
// each: delays that browsers stretch, a side that some decoders refuse. (A
// huge file is judged while it is written: host/cli/size_watch.h.)
std::vector<std::string> export_warnings(const SourceFormat& format, FrameRate rate);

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

} // namespace lumareel_host
