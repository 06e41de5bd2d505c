#include "host/frames/frame_source.h"

#include <cstdio>

#include "host/system/host_error.h"
#include "host/system/text.h"

std::unique_ptr<FrameSource> open_frame_source(const FrameRequest& request, const ReadingProgress& reading) {
    if (!request.input)
        return open_builtin_animation(request.size.value_or(builtin_default_size),
                                      request.frames.value_or(builtin_loop_frames));
    if (request.size)
        return open_raw_frames(*request.input, *request.size, request.frames);
    return open_ffmpeg_frames(*request.input, request, reading);
}

FrameRate job_rate(const std::optional<FrameRate>& given, const SourceFormat& format) {
    if (given)
        return *given;
    if (format.rate.rate < 1 || format.rate.scale < 1)
        throw HostError("cannot tell the frame rate of " + format.description + "; give it with --rate");
    return format.rate;
}

std::vector<std::string> export_warnings(FrameRate rate) {
    std::vector<std::string> warnings;
    // Above 50 fps some delays are below 2 hundredths of a second, which
    // browsers (Chromium, Firefox) play as 10.
    if (std::int64_t{rate.rate} > std::int64_t{rate.scale} * 50) {
        char fps[32];
        std::snprintf(fps, sizeof fps, "%.4g", static_cast<double>(rate.rate) / rate.scale);
        warnings.push_back(std::string("at ") + fps +
                           " fps some delays are below 2 hundredths of a second, which browsers play as 10 "
                           "(the GIF then runs slower); use --fps 50 or lower");
    }
    return warnings;
}
