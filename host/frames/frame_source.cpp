#include "host/frames/frame_source.h"

#include "host/system/host_error.h"

std::unique_ptr<FrameSource> open_frame_source(const Options& options) {
    if (!options.input)
        return open_builtin_animation(options.size.value_or(builtin_default_size),
                                      options.frames.value_or(builtin_loop_frames));
    if (options.size)
        return open_raw_frames(*options.input, *options.size, options.frames);
    return open_ffmpeg_frames(*options.input, options.frames);
}

FrameRate job_rate(const Options& options, const SourceFormat& format) {
    if (options.rate)
        return *options.rate;
    if (format.rate.rate < 1 || format.rate.scale < 1)
        throw HostError("cannot tell the frame rate of " + format.description + "; give it with --rate");
    return format.rate;
}
