#include "host/frames/frame_source.h"

#include <cstdio>

#include "host/system/host_error.h"
#include "host/system/text.h"

std::unique_ptr<FrameSource> open_frame_source(const FrameRequest& request) {
    // The order matters because size has two meanings: without an input it sizes the animation,
    // with one it marks the input as raw frames.
    if (!request.input)
        return open_builtin_animation(request.size.value_or(builtin_default_size),
                                      request.frames.value_or(builtin_loop_frames));
    if (request.size)
        return open_raw_frames(*request.input, *request.size, request.frames);
    return open_ffmpeg_frames(*request.input, request);
}

FrameRate job_rate(const std::optional<FrameRate>& given, const SourceFormat& format) {
    if (given)
        return *given;
    // A source that does not know its rate reports {0, 0}, which must not reach the division in
    // export_warnings().
    if (format.rate.rate < 1 || format.rate.scale < 1)
        throw HostError("cannot tell the frame rate of " + format.description + "; give it with --rate");
    return format.rate;
}

std::vector<std::string> export_warnings(const SourceFormat& format, FrameRate rate, const std::string& output) {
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
    // A GIF's sides are 16-bit fields, and the plug-in writes any up to
    // 65535; but some decoders refuse a side past the signed 16-bit range
    // (Chromium's among them), so that such a GIF shows nothing there.
    constexpr std::int32_t widely_shown_side = 32767;
    if (format.size.width > widely_shown_side || format.size.height > widely_shown_side)
        warnings.push_back("a GIF of " + std::to_string(format.size.width) + "x" + std::to_string(format.size.height) +
                           " has a side of more than " + std::to_string(widely_shown_side) +
                           " pixels, which some decoders (Chromium's among them) refuse to show" +
                           (format.command.empty() ? "" : "; --width, --height or --fit make it smaller"));
    // A GIF of video frames takes about a tenth of a byte a pixel: a 640x360
    // test pattern 0.14, camera footage 0.08 (103 MB for 1.24 gigapixels);
    // only noise takes far more.
    constexpr double bytes_per_pixel = 0.1, limit_bytes = 100e6;
    if (format.expected_frames) {
        const double bytes = bytes_per_pixel * format.size.width * format.size.height * *format.expected_frames;
        if (bytes > limit_bytes) {
            char size[32];
            std::snprintf(size, sizeof size, "%.0f", bytes / 1e6);
            warnings.push_back(in_quotes(output) + " may grow past 100 MB (about " + size + " MB for " +
                               count_of(*format.expected_frames, "frame") + " of " + std::to_string(format.size.width) +
                               "x" + std::to_string(format.size.height) +
                               "); --width, --fps or --duration make it smaller");
        }
    }
    return warnings;
}
