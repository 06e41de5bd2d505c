// Any video or image sequence that ffmpeg decodes. ffprobe first counts the
// frames of the first video stream and finds its size and frame rate;
// ffmpeg then decodes it as a child process into 16-bit straight-alpha RGBA
// (rgba64le: Debian's ffmpeg 5.1 cannot write half precision), which the
// host premultiplies and narrows to half precision itself.

#include <charconv>
#include <filesystem>
#include <limits>
#include <map>
#include <vector>

#include "host/system/child_process.h"
#include "host/frames/frame_source.h"
#include "host/frames/half_float.h"
#include "host/system/host_error.h"
#include "host/system/text.h"

namespace {

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

// "key=value" lines, as ffprobe's default writer prints them.
std::map<std::string, std::string> parse_key_values(const std::string& text) {
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        if (const auto equals = line.find('='); equals != std::string::npos)
            values.emplace(line.substr(0, equals), line.substr(equals + 1));
        start = end + 1;
    }
    return values;
}

std::optional<std::int64_t> parse_whole(const std::string& text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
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
    constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
    if (!rate || !scale || *rate < 1 || *scale < 1 || *rate > limit || *scale > limit)
        return std::nullopt;
    return FrameRate{static_cast<std::int32_t>(*rate), static_cast<std::int32_t>(*scale)};
}

// Size, frame rate and frame count of the first video stream. Counting
// decodes the stream, up to `frame_limit` packets when that is given.
SourceFormat probe(const std::string& path, std::optional<std::int32_t> frame_limit) {
    const std::string name = quoted(path);
    std::vector<std::string> arguments = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames"};
    if (frame_limit)
        arguments.insert(arguments.end(), {"-read_intervals", "%+#" + std::to_string(*frame_limit)});
    arguments.insert(arguments.end(),
                     {"-show_entries", "stream=width,height,r_frame_rate,avg_frame_rate,nb_read_frames", "-of",
                      "default=noprint_wrappers=1", "-i", path});
    std::string output;
    std::optional<std::string> failure;
    try {
        ChildProcess ffprobe(arguments);
        output = ffprobe.read_all_output();
        failure = ffprobe.finish();
    } catch (const ProgramNotFound& error) {
        throw HostError(std::string(error.what()) + "; it comes with ffmpeg (Debian: apt-get install ffmpeg)");
    }
    if (failure)
        throw HostError("cannot read " + name + " as video: " + *failure);
    const auto values = parse_key_values(output);

    const auto field = [&values](const char* key) {
        const auto found = values.find(key);
        return found == values.end() ? std::string() : found->second;
    };
    if (values.empty())
        throw HostError(name + " holds no video stream");
    const auto width = parse_whole(field("width")), height = parse_whole(field("height"));
    if (!width || !height || *width < 1 || *height < 1)
        throw HostError("ffprobe gives no frame size for " + name);
    // A GIF's width and height are 16-bit fields.
    if (*width > 65535 || *height > 65535)
        throw HostError(name + " is " + std::to_string(*width) + "x" + std::to_string(*height) +
                        ": a GIF is at most 65535 pixels wide and high");
    const auto count = parse_whole(field("nb_read_frames"));
    if (!count || *count < 1)
        throw HostError(name + " holds no video frames");
    if (*count > std::numeric_limits<std::int32_t>::max())
        throw HostError(name + " holds more frames than one export takes; choose some with --frames");

    // The stream's own rate, else its average; {0, 0} when ffmpeg knows
    // neither, to be given with --rate.
    const FrameRate rate = parse_rational(field("r_frame_rate"))
                               .value_or(parse_rational(field("avg_frame_rate")).value_or(FrameRate{0, 0}));
    const auto frames = static_cast<std::int32_t>(frame_limit ? std::min<std::int64_t>(*frame_limit, *count) : *count);
    return {{static_cast<std::int32_t>(*width), static_cast<std::int32_t>(*height)}, rate, frames, name};
}

class FfmpegFrames final : public FrameSource {
public:
    FfmpegFrames(const std::string& path, SourceFormat format)
        : format_(std::move(format)),
          frame_(static_cast<std::size_t>(format_.size.width) * static_cast<std::size_t>(format_.size.height) * 8),
          ffmpeg_({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v:0", "-frames:v",
                   std::to_string(format_.frame_count), "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt",
                   "rgba64le", "-"}) {}

    const SourceFormat& format() const override { return format_; }

    std::span<const std::uint8_t> next_frame() override {
        if (ffmpeg_.read_output(frame_) != frame_.size()) {
            std::string message = "ffmpeg stopped after " + std::to_string(delivered_) + " of " +
                                  std::to_string(format_.frame_count) + " frames of " + format_.description;
            if (const auto failure = ffmpeg_.finish())
                message += ": " + *failure;
            throw HostError(message);
        }
        premultiply_rgba64_to_half(frame_, frame_);
        ++delivered_;
        return frame_;
    }

private:
    SourceFormat format_;
    std::vector<std::uint8_t> frame_;
    ChildProcess ffmpeg_;
    std::int32_t delivered_ = 0;
};

} // namespace

std::unique_ptr<FrameSource> open_ffmpeg_frames(const std::string& path, std::optional<std::int32_t> frame_limit) {
    // A name with a '%' may be an image sequence's pattern, which ffmpeg
    // expands; any other name must be there.
    std::error_code error;
    if (path.find('%') == std::string::npos && !std::filesystem::exists(path_from_utf8(path), error))
        throw HostError("cannot open " + quoted(path) + ": No such file or directory");
    SourceFormat format = probe(path, frame_limit);
    return std::make_unique<FfmpegFrames>(path, std::move(format));
}
