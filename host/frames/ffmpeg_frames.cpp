// Any video or image sequence that ffmpeg decodes, in one decoding pass.
// ffprobe reads the container's header only (size, rate, frame count or
// length, rotation, alpha); ffmpeg then decodes the first video stream as
// a child process into 16-bit straight-alpha RGBA (rgba64le: Debian's
// ffmpeg 5.1 cannot write half precision), which the host premultiplies
// and narrows to half precision itself. What ffmpeg is asked to do is
// worked out in ffmpeg_plan.cpp.

#include <filesystem>

#include "host/frames/ffmpeg_plan.h"
#include "host/frames/frame_source.h"
#include "host/frames/half_float.h"
#include "host/system/child_process.h"
#include "host/system/host_error.h"
#include "host/system/text.h"

namespace {

// What ffprobe says about `path`'s header; throws HostError when it cannot.
ProbeValues probe(const std::string& path, const Options& options) {
    const std::string name = in_quotes(path);
    std::string output;
    std::optional<std::string> failure;
    try {
        ChildProcess ffprobe(probe_command(path, options));
        output = ffprobe.read_all_output();
        failure = ffprobe.finish();
    } catch (const ProgramNotFound& error) {
        throw HostError(std::string(error.what()) + "; it comes with ffmpeg (Debian: apt-get install ffmpeg)");
    }
    if (failure) {
        // ffmpeg takes a ".raw" name for raw video of a pixel format it is
        // not told; the host's own raw frames are read with --size.
        if (failure->find("Invalid pixel format") != std::string::npos)
            throw HostError("cannot read " + name + " as video: raw frames need --size WxH");
        throw HostError("cannot read " + name + " as video: " + *failure);
    }
    return parse_flat_probe(output);
}

// For a name with a number field that is no file itself: an image
// sequence, whose first file must be there (ffmpeg looks for the numbers 0
// to 4 unless told the first). Throws HostError naming what was looked for.
void check_sequence(const std::string& path, const Options& options) {
    const auto exists = [](const std::string& file) {
        std::error_code error;
        return std::filesystem::exists(path_from_utf8(file), error);
    };
    if (exists(path))
        return;
    const auto first = sequence_file_name(path, options.start_number.value_or(0));
    if (!first)
        throw HostError("cannot open " + in_quotes(path) + ": No such file or directory");
    if (options.start_number) {
        if (!exists(*first))
            throw HostError("cannot open the image sequence " + in_quotes(path) + ": its first file " +
                            in_quotes(*first) + " (--start-number " + std::to_string(*options.start_number) +
                            ") is not there");
        return;
    }
    for (int number = 0; number <= 4; ++number)
        if (exists(*sequence_file_name(path, number)))
            return;
    throw HostError("cannot open the image sequence " + in_quotes(path) + ": its first file " + in_quotes(*first) +
                    " is not there, nor any up to " + in_quotes(*sequence_file_name(path, 4)) +
                    "; give the first number with --start-number N");
}

class FfmpegFrames final : public FrameSource {
public:
    FfmpegFrames(SourceFormat format) : format_(std::move(format)), ffmpeg_(format_.command) {}

    const SourceFormat& format() const override { return format_; }

    bool read_frame(std::span<std::uint8_t> frame) override {
        const std::size_t got = ffmpeg_.read_output(frame);
        if (got != frame.size()) {
            // The end of the input ends the export, unless ffmpeg failed
            // or stopped inside a frame.
            const auto failure = ffmpeg_.finish();
            if (got == 0 && !failure)
                return false;
            std::string message =
                "ffmpeg stopped after " + count_of(delivered_, "frame") + " of " + format_.description;
            if (failure)
                message += ": " + *failure;
            else
                message += ", inside a frame";
            throw HostError(message);
        }
        premultiply_rgba64_to_half(frame, frame);
        ++delivered_;
        return true;
    }

private:
    SourceFormat format_;
    ChildProcess ffmpeg_;
    std::int32_t delivered_ = 0;
};

} // namespace

std::unique_ptr<FrameSource> open_ffmpeg_frames(const std::string& path, const Options& options) {
    const std::string name = in_quotes(path);
    if (path.find('%') != std::string::npos) {
        check_sequence(path, options);
    } else {
        std::error_code error;
        if (!std::filesystem::exists(path_from_utf8(path), error))
            throw HostError("cannot open " + name + ": No such file or directory");
    }
    FfmpegPlan plan = plan_ffmpeg(path, name, probe(path, options), options);
    return std::make_unique<FfmpegFrames>(SourceFormat{
        .size = plan.size,
        .rate = plan.rate,
        .frame_count = plan.frame_count,
        .description = name,
        .may_end_early = true,
        .expected_frames = plan.expected_frames,
        .expected_is_estimate = plan.expected_is_estimate,
        .warnings = std::move(plan.warnings),
        .command = std::move(plan.command),
    });
}
