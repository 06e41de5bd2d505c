#include "host/frames/ffmpeg_plan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "host/system/host_error.h"

namespace {

constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

std::string value_of(const ProbeValues& probe, const std::string& key) {
    const auto found = probe.find(key);
    return found == probe.end() ? std::string() : found->second;
}

std::optional<std::int64_t> parse_whole(const std::string& text) {
    std::int64_t value = 0;
    const char* first = text.data();
    if (!text.empty() && text.front() == '+')
        ++first;
    const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
    if (first == text.data() + text.size() || error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<double> parse_real(const std::string& text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// ffmpeg's rational "N/D", when both parts are positive and fit the job's
// 32-bit fields (ffmpeg says "0/0" for a rate it does not know).
std::optional<FrameRate> parse_rational(const std::string& text) {
    const auto slash = text.find('/');
    if (slash == std::string::npos)
        return std::nullopt;
    const auto rate = parse_whole(text.substr(0, slash));
    const auto scale = parse_whole(text.substr(slash + 1));
    if (!rate || !scale || *rate < 1 || *scale < 1 || *rate > int32_max || *scale > int32_max)
        return std::nullopt;
    return FrameRate{static_cast<std::int32_t>(*rate), static_cast<std::int32_t>(*scale)};
}

// Matroska keeps a stream's length in a tag, "00:00:01.000000000".
std::optional<double> parse_clock(const std::string& text) {
    double seconds = 0;
    std::size_t start = 0;
    for (std::size_t colon; (colon = text.find(':', start)) != std::string::npos; start = colon + 1) {
        const auto field = parse_whole(text.substr(start, colon - start));
        if (!field || *field < 0)
            return std::nullopt;
        seconds = (seconds + static_cast<double>(*field)) * 60;
    }
    const auto rest = parse_real(text.substr(start));
    if (!rest || *rest < 0)
        return std::nullopt;
    return seconds + *rest;
}

// How long the stream lasts, in seconds, as the container says.
std::optional<double> stream_duration(const ProbeValues& probe) {
    for (const auto& key : {"duration", "format.duration"})
        if (const auto seconds = parse_real(value_of(probe, key)); seconds && *seconds > 0)
            return seconds;
    if (const auto seconds = parse_clock(value_of(probe, "tags.DURATION")); seconds && *seconds > 0)
        return seconds;
    return std::nullopt;
}

// The smallest whole number of frames that `seconds` at `rate` fill; a
// hair's excess over a whole number (0.16 s at 25 fps) is rounding.
std::int64_t frames_in(double seconds, FrameRate rate) {
    const double frames = seconds * rate.rate / rate.scale;
    return static_cast<std::int64_t>(std::min(std::ceil(frames - 1e-6), static_cast<double>(int32_max)));
}

// Whether ffmpeg's codec `name` can store alpha at all (PNG, ProRes 4444,
// QuickTime Animation, VP8/VP9 with a side stream, lossless and image
// codecs): an opaque clip in one of these may surprise its user, while
// one in a codec that never holds alpha (H.264, MPEG-4) is the rule.
bool codec_can_carry_alpha(const std::string& name) {
    static constexpr std::string_view codecs[] = {
        "apng",    "bmp",      "cfhd",     "dpx",     "exr",  "ffv1",   "ffvhuff", "gif",   "hap",
        "huffyuv", "jpeg2000", "magicyuv", "pam",     "png",  "prores", "qoi",     "qtrle", "rawvideo",
        "sgi",     "targa",    "tiff",     "utvideo", "vp6a", "vp8",    "vp9",     "webp",
    };
    return std::find(std::begin(codecs), std::end(codecs), name) != std::end(codecs);
}

} // namespace

ProbeValues parse_flat_probe(const std::string& text) {
    ProbeValues values;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        constexpr std::string_view stream_prefix = "streams.stream.0.";
        if (key.starts_with(stream_prefix))
            key.erase(0, stream_prefix.size());
        else if (!key.starts_with("format."))
            continue;
        // Texts come in double quotes, with '\' before '"', '\', '$' and '`'.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            std::string plain;
            for (std::size_t i = 1; i + 1 < value.size(); ++i) {
                if (value[i] == '\\' && i + 2 < value.size())
                    ++i;
                plain += value[i];
            }
            value = plain;
        }
        values.emplace(std::move(key), std::move(value));
    }
    return values;
}

std::string local_file_url(const std::string& path) {
    return path.starts_with('/') ? "file:" + path : "file:./" + path;
}

namespace {

// What ffprobe and ffmpeg may open for the input, before "-i": the local
// file protocol only, for the file named and for anything its content leads
// a demuxer to (an HLS playlist's segments, a concat list's files). Without
// it, ffmpeg lets such nested names use file, crypto and data.
void add_input_options(std::vector<std::string>& command, const std::string& path) {
    command.insert(command.end(), {"-protocol_whitelist", "file", "-i", local_file_url(path)});
}

} // namespace

std::vector<std::string> probe_command(const std::string& path, const FrameRequest& request) {
    std::vector<std::string> command = {
        "ffprobe",
        "-v",
        "error",
        "-select_streams",
        "v:0",
        "-show_entries",
        "stream=codec_name,width,height,pix_fmt,r_frame_rate,avg_frame_rate,nb_frames,duration"
        ":stream_tags=alpha_mode,rotate,DURATION:stream_side_data=rotation:format=duration,format_name",
        "-of",
        "flat"};
    if (request.start_number)
        command.insert(command.end(), {"-start_number", std::to_string(*request.start_number)});
    add_input_options(command, path);
    return command;
}

std::optional<int> upright_rotation(const ProbeValues& probe) {
    // The display matrix turns counter-clockwise; the old tag clockwise.
    double clockwise = 0;
    if (const auto matrix = parse_real(value_of(probe, "side_data_list.side_data.0.rotation")))
        clockwise = -*matrix;
    else if (const auto tag = parse_real(value_of(probe, "tags.rotate")))
        clockwise = *tag;
    const double turns = clockwise / 90;
    if (std::fabs(turns - std::round(turns)) > 1.0 / 90)
        return std::nullopt;
    const auto quarter = static_cast<long long>(std::round(turns));
    return static_cast<int>(((quarter % 4) + 4) % 4 * 90);
}

std::optional<bool> pixel_format_has_alpha(const std::string& name) {
    if (name.empty() || name == "unknown" || name.starts_with("pal"))
        return std::nullopt;
    for (const char* prefix : {"yuva", "ya", "gbrap", "ayuv", "vuya"})
        if (name.starts_with(prefix))
            return true;
    for (const char* part : {"rgba", "bgra", "argb", "abgr"})
        if (name.find(part) != std::string::npos)
            return true;
    return false;
}

bool pixel_format_is_deep(const std::string& name) {
    // ffmpeg's formats of 8 bits or fewer a channel, packed, planar,
    // paletted and subsampled; "ya8" is also called "gray8a" and "y400a".
    static constexpr std::string_view shallow[] = {
        "0bgr",     "0rgb",     "abgr",     "argb",     "bayer_bggr8", "bayer_gbrg8", "bayer_grbg8", "bayer_rggb8",
        "bgr0",     "bgr24",    "bgr4",     "bgr444be", "bgr444le",    "bgr4_byte",   "bgr555be",    "bgr555le",
        "bgr565be", "bgr565le", "bgr8",     "bgra",     "gbrap",       "gbrp",        "gray",        "gray8a",
        "monob",    "monow",    "nv12",     "nv16",     "nv21",        "nv24",        "nv42",        "pal8",
        "rgb0",     "rgb24",    "rgb4",     "rgb444be", "rgb444le",    "rgb4_byte",   "rgb555be",    "rgb555le",
        "rgb565be", "rgb565le", "rgb8",     "rgba",     "uyvy422",     "uyyvyy411",   "vuya",        "vuyx",
        "ya8",      "y400a",    "yuv410p",  "yuv411p",  "yuv420p",     "yuv422p",     "yuv440p",     "yuv444p",
        "yuva420p", "yuva422p", "yuva444p", "yuvj411p", "yuvj420p",    "yuvj422p",    "yuvj440p",    "yuvj444p",
        "yuyv422",  "yvyu422",
    };
    return std::find(std::begin(shallow), std::end(shallow), name) == std::end(shallow);
}

std::optional<std::string> sequence_file_name(const std::string& pattern, std::int64_t number) {
    std::string name;
    int fields = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            name += pattern[i];
            continue;
        }
        std::size_t j = i + 1;
        int width = 0;
        while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9' && width < 100)
            width = width * 10 + (pattern[j++] - '0');
        if (j < pattern.size() && pattern[j] == '%' && j == i + 1) {
            name += '%';
        } else if (j < pattern.size() && pattern[j] == 'd') {
            char digits[160];
            std::snprintf(digits, sizeof digits, "%0*lld", width, static_cast<long long>(number));
            name += digits;
            ++fields;
        } else {
            return std::nullopt;
        }
        i = j;
    }
    if (fields != 1)
        return std::nullopt;
    return name;
}

std::string seconds_text(Microseconds time) {
    char text[40];
    std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(time / 1000000),
                  static_cast<long long>(time % 1000000));
    return text;
}

namespace {

// Upright: a phone's portrait clip is stored sideways with a rotation to
// show it by. ffmpeg's own turning is switched off and done here, so that
// the size of the frames is known for certain. Turns `width` and `height`
// and adds the filters that turn the frames.
void turn_upright(const ProbeValues& probe, const std::string& name, std::int64_t& width, std::int64_t& height,
                  std::vector<std::string>& filters, std::vector<std::string>& warnings) {
    const auto rotation = upright_rotation(probe);
    if (!rotation)
        warnings.push_back(name + " asks to be shown turned by an angle other than a quarter turn; "
                                  "it is exported as stored");
    if (rotation == 90 || rotation == 270) {
        std::swap(width, height);
        filters.push_back(rotation == 90 ? "transpose=clock" : "transpose=cclock");
    } else if (rotation == 180) {
        filters.insert(filters.end(), {"hflip", "vflip"});
    }
}

// Scaled: one side given keeps the aspect ratio, the other side rounded to
// the nearest even number, as ffmpeg's scale=W:-2 does. The size of the
// upright `width` x `height` frames once scaled, with the filter that
// scales them; HostError for a size that a GIF or the plug-in cannot hold.
FrameSize scaled_size(std::int64_t width, std::int64_t height, const FrameRequest& request, const std::string& name,
                      std::vector<std::string>& filters, std::vector<std::string>& warnings) {
    std::int64_t out_width = width, out_height = height;
    const auto even_share = [](std::int64_t side, std::int64_t numerator, std::int64_t denominator) {
        return std::max<std::int64_t>(2, (side * numerator + denominator) / (2 * denominator) * 2);
    };
    if (request.width && request.height) {
        out_width = *request.width;
        out_height = *request.height;
        // Another shape than the clip's stretches it; 1% is below what shows.
        if (std::abs(out_width * height - out_height * width) * 100 > out_height * width)
            warnings.push_back("--width " + std::to_string(out_width) + " --height " + std::to_string(out_height) +
                               " stretches " + name + " (" + std::to_string(width) + "x" + std::to_string(height) +
                               "); --fit " + std::to_string(out_width) + "x" + std::to_string(out_height) +
                               " scales it to fit inside and keeps its shape");
    } else if (request.fit) {
        // The side that meets the box first is the box's; the other keeps
        // the aspect ratio, rounded, and so stays inside.
        if (width * request.fit->height >= height * request.fit->width) {
            out_width = request.fit->width;
            out_height = std::max<std::int64_t>(1, (2 * request.fit->width * height + width) / (2 * width));
        } else {
            out_height = request.fit->height;
            out_width = std::max<std::int64_t>(1, (2 * request.fit->height * width + height) / (2 * height));
        }
    } else if (request.width) {
        out_width = *request.width;
        out_height = even_share(*request.width, height, width);
    } else if (request.height) {
        out_height = *request.height;
        out_width = even_share(*request.height, width, height);
    } else if (request.scale) {
        out_width = std::max<std::int64_t>(1, std::llround(static_cast<double>(width) * *request.scale));
        out_height = std::max<std::int64_t>(1, std::llround(static_cast<double>(height) * *request.scale));
    }
    // A GIF's width and height are 16-bit fields.
    if (out_width > 65535 || out_height > 65535)
        throw HostError(name + " would be " + std::to_string(out_width) + "x" + std::to_string(out_height) +
                        ": a GIF is at most 65535 pixels wide and high" +
                        (out_width == width && out_height == height ? "; make it smaller with --width" : ""));
    // The plug-in counts a frame's floats (four per pixel) in a signed 32-bit integer.
    if (out_width * out_height * 4 > int32_max)
        throw HostError(name + " would be " + std::to_string(out_width) + "x" + std::to_string(out_height) +
                        ": the plug-in takes at most 536870911 pixels a frame; make it smaller with --width");
    if (out_width != width || out_height != height)
        filters.push_back("scale=" + std::to_string(out_width) + ":" + std::to_string(out_height));
    return {static_cast<std::int32_t>(out_width), static_cast<std::int32_t>(out_height)};
}

// The rate of the frames handed on: --fps, else the stream's own rate as
// ffmpeg reckons it from the timestamps (the finest step its frames keep
// to, so that no frame of a variable-rate clip's fastest part is lost),
// else its average; {0, 0} when ffmpeg knows neither, to be given with
// --rate. A stream rate far above the average is a timestamp clock's, not
// the frames': the average is then the nearer. Sets `plan.rate` and
// `plan.resamples`; returns the stream's own rate.
std::optional<FrameRate> plan_rate(const ProbeValues& probe, const FrameRequest& request, FfmpegPlan& plan) {
    const auto stream_rate = parse_rational(value_of(probe, "r_frame_rate"));
    const auto average_rate = parse_rational(value_of(probe, "avg_frame_rate"));
    const auto fps_of = [](FrameRate rate) { return static_cast<double>(rate.rate) / rate.scale; };
    std::optional<FrameRate> own_rate = stream_rate ? stream_rate : average_rate;
    if (stream_rate && average_rate && fps_of(*stream_rate) > 120 && fps_of(*stream_rate) > 2 * fps_of(*average_rate))
        own_rate = average_rate;
    plan.rate = request.fps ? *request.fps : own_rate.value_or(FrameRate{0, 0});
    // Frames at uneven times (a variable frame rate, an animated GIF's own
    // delays) are resampled to that rate, repeating or dropping frames by
    // their timestamps, so that the GIF lasts as long as the input; frames
    // at even times pass one for one. With --fps the fps filter does it.
    plan.resamples = !request.fps && own_rate.has_value();
    return own_rate;
}

// How many frames: the container's count when it counts the frames that
// come out, else the time taken times the rate, an estimate. Only for the
// progress and for the warning of an input that ends early: nothing is
// decoded to find out, and the input's end, wherever it comes, ends the
// export, however few frames a header counts. Sets `plan.frame_count`,
// `plan.expected_frames`, `plan.expected_is_estimate` and
// `plan.expected_seconds`.
void plan_count(const ProbeValues& probe, const FrameRequest& request, const std::string& name,
                std::optional<FrameRate> own_rate, FfmpegPlan& plan) {
    const std::optional<double> duration = stream_duration(probe);
    const double start = request.start ? static_cast<double>(*request.start) / 1e6 : 0.0;
    std::optional<double> taken = duration ? std::optional(*duration - start) : std::nullopt;
    if (taken && *taken <= 1e-6) {
        char length[32];
        std::snprintf(length, sizeof length, "%.3f", *duration);
        std::string start_text = seconds_text(*request.start);
        while (start_text.back() == '0')
            start_text.pop_back();
        if (start_text.back() == '.')
            start_text.pop_back();
        throw HostError("--start " + start_text + " is past the end of " + name + " (" + length + " seconds long)");
    }
    if (request.duration) {
        const double wanted = static_cast<double>(*request.duration) / 1e6;
        taken = taken ? std::min(*taken, wanted) : wanted;
    }
    plan.expected_seconds = taken;
    std::optional<std::int64_t> expected;
    bool estimate = true;
    const std::optional<FrameRate> counting_rate = request.fps ? request.fps : own_rate;
    const std::optional<std::int64_t> timed =
        taken && counting_rate ? std::optional(std::max<std::int64_t>(1, frames_in(*taken, *counting_rate)))
                               : std::nullopt;
    const auto stored_count = parse_whole(value_of(probe, "nb_frames"));
    // A stored count is the frames that come out only when the frames are
    // evenly spaced at the rate: then it agrees with the duration.
    if (stored_count && *stored_count > 0 && !request.fps && !request.start && !request.duration &&
        (!timed || std::llabs(*timed - *stored_count) <= 1)) {
        expected = std::min(*stored_count, int32_max);
        estimate = false;
    } else {
        expected = timed;
    }
    std::int64_t job_count = int32_max;
    if (request.frames) {
        if (!expected || *request.frames <= *expected) {
            estimate = !expected;
            expected = *request.frames;
        }
        job_count = *request.frames;
    }
    plan.frame_count = static_cast<std::int32_t>(job_count);
    if (expected)
        plan.expected_frames = static_cast<std::int32_t>(std::min(*expected, int32_max));
    plan.expected_is_estimate = estimate;
}

// Alpha: ffmpeg's own VP8 and VP9 decoders drop it; libvpx's keep it. The
// decoder to ask for, if not ffmpeg's choice; warns of a missing alpha
// where the user may have expected one.
std::optional<std::string> alpha_decoder(const ProbeValues& probe, const FrameRequest& request, const std::string& name,
                                         std::vector<std::string>& warnings) {
    const std::string codec = value_of(probe, "codec_name");
    const bool vpx_alpha = value_of(probe, "tags.alpha_mode") == "1" && (codec == "vp8" || codec == "vp9");
    const std::string pixel_format = value_of(probe, "pix_fmt");
    if (!vpx_alpha && pixel_format_has_alpha(pixel_format) == false &&
        (request.verbose || codec_can_carry_alpha(codec)))
        warnings.push_back(name + " has no alpha channel (" + pixel_format + "): every pixel will be opaque");
    if (!vpx_alpha)
        return std::nullopt;
    return codec == "vp9" ? "libvpx-vp9" : "libvpx";
}

// ffmpeg's command line: decode the first video stream of `path` with
// `decoder`, trim, filter and resample it, and write raw frames to its
// standard output.
std::vector<std::string> ffmpeg_command(const std::string& path, const FrameRequest& request,
                                        const std::optional<std::string>& decoder,
                                        const std::vector<std::string>& filters, const FfmpegPlan& plan) {
    std::vector<std::string> command = {"ffmpeg", "-nostdin", "-v", "error"};
    if (decoder)
        command.insert(command.end(), {"-c:v", *decoder});
    command.push_back("-noautorotate");
    if (request.start_number)
        command.insert(command.end(), {"-start_number", std::to_string(*request.start_number)});
    if (request.start)
        command.insert(command.end(), {"-ss", seconds_text(*request.start)});
    if (request.duration)
        command.insert(command.end(), {"-t", seconds_text(*request.duration)});
    add_input_options(command, path);
    command.insert(command.end(), {"-map", "0:v:0"});
    if (request.frames)
        command.insert(command.end(), {"-frames:v", std::to_string(*request.frames)});
    if (!filters.empty()) {
        std::string chain;
        for (const auto& filter : filters)
            chain += (chain.empty() ? "" : ",") + filter;
        command.insert(command.end(), {"-vf", chain});
    }
    if (plan.resamples)
        command.insert(command.end(), {"-fps_mode", "cfr", "-r",
                                       std::to_string(plan.rate.rate) + "/" + std::to_string(plan.rate.scale)});
    else
        command.insert(command.end(), {"-fps_mode", "passthrough"});
    // The repeated and dropped frames are counted in the progress report,
    // which goes to standard error with the messages.
    command.insert(command.end(), {"-progress", "pipe:2", "-f", "rawvideo", "-pix_fmt",
                                   plan.pixels == FfmpegPixels::rgba ? "rgba" : "rgba64le", "-"});
    return command;
}

} // namespace

FfmpegPlan plan_ffmpeg(const std::string& path, const std::string& name, const ProbeValues& probe,
                       const FrameRequest& request) {
    FfmpegPlan plan{};
    if (probe.find("width") == probe.end() && probe.find("codec_name") == probe.end())
        throw HostError(name + " holds no video stream");
    const auto stored_width = parse_whole(value_of(probe, "width"));
    const auto stored_height = parse_whole(value_of(probe, "height"));
    if (!stored_width || !stored_height || *stored_width < 1 || *stored_height < 1)
        throw HostError("ffprobe gives no frame size for " + name);

    std::vector<std::string> filters;
    if (request.fps)
        filters.push_back("fps=" + std::to_string(request.fps->rate) + "/" + std::to_string(request.fps->scale));
    std::int64_t width = *stored_width, height = *stored_height;
    turn_upright(probe, name, width, height, filters, plan.warnings);
    plan.size = scaled_size(width, height, request, name, filters, plan.warnings);
    const std::optional<FrameRate> own_rate = plan_rate(probe, request, plan);
    plan_count(probe, request, name, own_rate, plan);
    const std::optional<std::string> decoder = alpha_decoder(probe, request, name, plan.warnings);
    plan.pixels = pixel_format_is_deep(value_of(probe, "pix_fmt")) ? FfmpegPixels::rgba64le : FfmpegPixels::rgba;
    plan.command = ffmpeg_command(path, request, decoder, filters, plan);
    return plan;
}
