// Any video or image sequence that ffmpeg decodes, in one decoding pass.
// ffprobe reads the container's header only (size, rate, frame count or
// length, rotation, alpha); ffmpeg then decodes the first video stream as
// a child process into straight-alpha RGBA of 8 bits a channel, or 16 for
// deeper sources (Debian's ffmpeg 5.1 cannot write half precision), which
// the host premultiplies and widens to half precision itself, on the frame
// prefetcher's thread while the plug-in encodes the frame before. What
// ffmpeg is asked to do is worked out in ffmpeg_plan.cpp.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "host/convert/converter.h"
#include "host/convert/ffmpeg_plan.h"
#include "host/frames/frame_source.h"
#include "host/frames/half_float.h"
#include "host/convert/child_process.h"
#include "host/system/console.h"
#include "host/system/file.h"
#include "host/system/stop.h"
#include "host/system/interruptible_read.h"
#include "host/system/forced_stop_removal.h"
#include "host/system/host_error.h"
#include "host/system/file_facts.h"
#include "host/system/text.h"

namespace lumareel_host {

namespace {

// One of ffmpeg's messages as the user should see it: without the address
// of the object that logs it ("[h264 @ 0x55d1c0a3e0c0] " becomes "[h264] ").
std::string cleaned_message(std::string line) {
    for (std::size_t at; (at = line.find(" @ 0x")) != std::string::npos;) {
        std::size_t end = at + 5;
        while (end < line.size() && std::isxdigit(static_cast<unsigned char>(line[end])))
            ++end;
        line.erase(at, end - at);
    }
    // A parser that logs without a name of its own is "[NULL]": no name is
    // better than that one.
    if (line.starts_with("[NULL] "))
        line.erase(0, 7);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    return line;
}

// Why ffprobe could not read `name`, in the host's words, from the
// messages it left (`errors`), which name the input `shown`. ffmpeg's own
// words name its internals ("[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55d1c0a3e0c0]
// moov atom not found"); with `verbose` they follow ours.
std::string unreadable_input_reason(const std::string& errors, const std::string& how_it_ended,
                                    const std::string& shown, bool begins_as_mp4, bool verbose) {
    std::vector<std::string> messages;
    for (const auto& line : message_lines(errors))
        messages.push_back(cleaned_message(line));
    const auto said = [&](std::string_view words) {
        return std::any_of(messages.begin(), messages.end(),
                           [&](const std::string& message) { return message.find(words) != std::string::npos; });
    };
    std::string reason;
    // ffmpeg picks its MP4 reader by the name, and then misses the index
    // in any file: only one that begins as an MP4 lacks it.
    if (said("moov atom not found") && begins_as_mp4)
        reason = "its index (the MP4 or MOV 'moov' part) is missing, as when a recording is cut short";
    else if (said("moov atom not found"))
        reason = "it is not a video ffmpeg knows (its name says MP4 or MOV, but it does not begin as one)";
    else if (said("Invalid data found when processing input"))
        reason = "ffmpeg does not know its format, or it is damaged";
    else if (said("Permission denied"))
        reason = "Permission denied";
    else if (!messages.empty() && !messages.back().starts_with('['))
        // The last line is ffmpeg's own summary: "NAME: what went wrong".
        reason = messages.back().starts_with(shown + ": ") ? messages.back().substr(shown.size() + 2) : messages.back();
    else
        reason = how_it_ended.substr(0, how_it_ended.find(": ")); // "ffprobe exited with status 1"
    if (verbose && !messages.empty()) {
        reason += " (ffprobe: ";
        for (std::size_t i = 0; i < messages.size(); ++i)
            reason += (i == 0 ? "" : "; ") + messages[i];
        reason += ")";
    }
    return reason;
}

// `text` with every `name` in it replaced by `shown`.
std::string named_as_given(std::string text, const std::string& name, const std::string& shown) {
    for (std::size_t at = 0; (at = text.find(name, at)) != std::string::npos; at += shown.size())
        text.replace(at, name.size(), shown);
    return text;
}

// Whether the file at `path` begins as an MP4 or MOV file does: with a
// box (a 32-bit size, then a type of four letters) that such files begin
// with.
bool begins_as_mp4(const std::string& path) {
    UniqueFile in = open_for_reading(path);
    unsigned char head[8];
    if (!in || std::fread(head, 1, sizeof head, in.get()) != sizeof head)
        return false;
    static constexpr std::string_view first_boxes[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot", "uuid"};
    const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
    return std::find(std::begin(first_boxes), std::end(first_boxes), type) != std::end(first_boxes);
}

// What ffprobe says about `path`'s header; throws HostError naming it
// `name` when it cannot, and `shown` where ffprobe names `path`.
ProbeValues probe(const std::string& path, const std::string& name, const std::string& shown,
                  const FrameRequest& request) {
    std::string output, errors;
    std::optional<std::string> failure;
    try {
        ChildProcess ffprobe(probe_command(path, request));
        output = ffprobe.read_all_output();
        failure = ffprobe.finish();
        errors = ffprobe.error_output();
    } catch (const ProgramNotFound& error) {
        throw HostError(std::string(error.what()) + "; it comes with ffmpeg (Debian: apt-get install ffmpeg)");
    }
    if (failure) {
        // ffprobe names the input by its URL; a temporary copy is named as
        // the input it holds.
        errors = named_as_given(std::move(errors), local_file_url(path), shown);
        if (!path.empty() && path != shown)
            errors = named_as_given(std::move(errors), path, shown);
        // ffmpeg takes a ".raw" name for raw video of a pixel format it is
        // not told; the host's own raw frames are read with --size.
        if (errors.find("Invalid pixel format") != std::string::npos)
            throw HostError("cannot read " + name + " as video: raw frames need --size WxH");
        throw HostError("cannot read " + name + " as video: " +
                        unreadable_input_reason(errors, *failure, shown, begins_as_mp4(path), request.verbose));
    }
    return parse_flat_probe(output);
}

bool file_exists(const std::string& file) {
    std::error_code error;
    return std::filesystem::exists(path_from_utf8(file), error);
}

// For a name with a number field that is no file itself: an image
// sequence, whose first file must be there (ffmpeg looks for the numbers 0
// to 4 unless told the first). Returns that number, or nothing for a name
// that is a file. Throws HostError naming what was looked for.
std::optional<std::int64_t> check_sequence(const std::string& path, const FrameRequest& request) {
    const auto exists = file_exists;
    if (exists(path))
        return std::nullopt;
    const auto first = sequence_file_name(path, request.start_number.value_or(0));
    if (!first)
        throw HostError("cannot open " + in_quotes(path) + ": No such file or directory");
    if (request.start_number) {
        if (!exists(*first))
            throw HostError("cannot open the image sequence " + in_quotes(path) + ": its first file " +
                            in_quotes(*first) + " (--start-number " + std::to_string(*request.start_number) +
                            ") is not there");
        return *request.start_number;
    }
    for (int number = 0; number <= 4; ++number)
        if (exists(*sequence_file_name(path, number)))
            return number;
    throw HostError("cannot open the image sequence " + in_quotes(path) + ": its first file " + in_quotes(*first) +
                    " is not there, nor any up to " + in_quotes(*sequence_file_name(path, 4)) +
                    "; give the first number with --start-number N");
}

// A message with its numbers taken out, so that messages differing only
// in a frame number or a file offset count as one.
std::string message_shape(const std::string& message) {
    std::string shape;
    for (std::size_t i = 0; i < message.size(); ++i) {
        const bool hex = message.compare(i, 2, "0x") == 0;
        if (hex || std::isdigit(static_cast<unsigned char>(message[i]))) {
            i += hex ? 2 : 0;
            while (i < message.size() && std::isxdigit(static_cast<unsigned char>(message[i])))
                ++i;
            --i;
            shape += '#';
        } else {
            shape += message[i];
        }
    }
    return shape;
}

std::optional<std::int64_t> whole_number(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (text->empty() || error != std::errc{} || end != text->data() + text->size())
        return std::nullopt;
    return value;
}

std::string rate_text(FrameRate rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", static_cast<double>(rate.rate) / rate.scale);
    return text;
}

// An input that cannot be read twice (standard input, a pipe, a FIFO),
// read once into a temporary file that ffprobe and ffmpeg then read as any
// other: a probe of its own would take its first part away from the
// decoder, and some containers (MP4 with its index at the end) can only be
// read from a file. The copy is removed with the object, also when copying
// ends early (a stop, a full disk, the file size limit): the copy owns its
// name from the start. A forced stop or a crash removes it too.
class SpooledInput {
public:
    SpooledInput(std::FILE* in, const std::string& name, const ReadingProgress& reading)
        : copy_(create_named_temporary_file()), forced_stop_removal_(copy_.path.get()) {
        const std::filesystem::path folder = copy_.path.get().parent_path();
        const std::optional<std::uint64_t> free_at_start = free_space(folder);
        std::vector<std::uint8_t> chunk(chunk_bytes);
        if (reading)
            reading(name, 0);
        while (const std::size_t got = read_or_stop(in, chunk, name)) {
            if (free_at_start)
                check_room(folder, reserve_for_others(*free_at_start), got, name);
            if (std::fwrite(chunk.data(), 1, got, copy_.file.get()) != got)
                throw HostError("cannot keep " + name + " in a temporary file: " + std::strerror(errno));
            size_ += got;
            if (reading)
                reading(name, size_);
        }
        copy_.file.close("the temporary copy of " + name);
    }
    SpooledInput(const SpooledInput&) = delete;
    SpooledInput& operator=(const SpooledInput&) = delete;

    std::string path() const { return utf8_from_path(copy_.path.get()); }
    std::uint64_t size() const { return size_; }

private:
    // Read and written 64 KiB at a time: small enough for a slow pipe's
    // progress to show every few seconds (read_or_stop fills the chunk). The
    // free space is looked at as often, a system call per chunk, which costs
    // nothing beside the copy itself.
    static constexpr std::size_t chunk_bytes = std::size_t{64} << 10;

    // What the copy leaves free in the temporary folder for everyone else:
    // a sixteenth of what was free when it began, never less than 32 MiB. A
    // temporary folder filled to the last block stalls whatever writes
    // there next, and /tmp is often a memory-backed tmpfs; an endless input
    // (a device, a live source) is thus refused rather than fill it.
    static std::uint64_t reserve_for_others(std::uint64_t free_at_start) {
        constexpr std::uint64_t least_reserve = std::uint64_t{32} << 20;
        return std::max(least_reserve, free_at_start / 16);
    }

    // Throws HostError when `more` bytes would leave less than `reserve`
    // free in `folder`, whoever took the rest.
    void check_room(const std::filesystem::path& folder, std::uint64_t reserve, std::size_t more,
                    const std::string& name) const {
        const std::optional<std::uint64_t> free_now = free_space(folder);
        if (!free_now || *free_now >= reserve + more)
            return;
        throw HostError(name + " is too large to keep in a temporary file: after " + mebibytes(size_) + " of it, " +
                        path_in_quotes(folder) + " has " + mebibytes(*free_now) +
                        " free, which is left to other programs; set TMPDIR to a folder with more room");
    }

    static std::string mebibytes(std::uint64_t bytes) {
        return std::to_string(bytes >> 20) + " MiB";
    }

    // Tells a forced stop of the copy for as long as it is there.
    class ForcedStopRemoval {
    public:
        explicit ForcedStopRemoval(const std::filesystem::path& path) { remove_temporary_on_forced_stop(path); }
        ~ForcedStopRemoval() { remove_temporary_on_forced_stop({}); }
        ForcedStopRemoval(const ForcedStopRemoval&) = delete;
        ForcedStopRemoval& operator=(const ForcedStopRemoval&) = delete;
    };

    NamedTemporaryFile copy_;
    ForcedStopRemoval forced_stop_removal_; // after copy_: forgotten just before the copy goes
    std::uint64_t size_ = 0;
};

// Whether `path` names something that can be read only once: a FIFO (or
// the pipe of a shell's <(...)), a terminal or other device, a socket.
bool read_only_once(const std::string& path) {
    if (path == "-")
        return true;
    std::error_code error;
    const auto status = std::filesystem::status(path_from_utf8(path), error);
    return !error && (std::filesystem::is_fifo(status) || std::filesystem::is_character_file(status) ||
                      std::filesystem::is_socket(status));
}

// An image sequence read whole from its first file: the pattern and the
// first number.
struct WholeSequence {
    std::string pattern;
    std::int64_t first;
};

// ffmpeg ends an image sequence at the first number missing; files past a
// gap are never read. Says so when there are any, up to `window` numbers on.
std::optional<std::string> gap_in_sequence(const WholeSequence& sequence, std::int64_t delivered) {
    constexpr std::int64_t window = 1000;
    const std::int64_t missing = sequence.first + delivered;
    const auto missing_name = sequence_file_name(sequence.pattern, missing);
    if (!missing_name || file_exists(*missing_name))
        return std::nullopt;
    std::int64_t later = 0;
    for (std::int64_t number = missing + 1; number <= missing + window; ++number)
        if (file_exists(*sequence_file_name(sequence.pattern, number)))
            ++later;
    if (later == 0)
        return std::nullopt;
    return "the image sequence " + in_quotes(sequence.pattern) + " stops after " + std::to_string(delivered) +
           " files: " + in_quotes(*missing_name) + " is missing, and the " + std::to_string(later) +
           " files after it were not read";
}

// The alpha of straight RGBA pixels of `channel_bytes` bytes a channel
// (1, or 2 little-endian), one frame of them.
class AlphaLevels {
public:
    AlphaLevels(std::span<std::uint8_t> pixels, std::size_t channel_bytes)
        : pixels_(pixels), channel_bytes_(channel_bytes) {}
    std::uint32_t full() const { return channel_bytes_ == 1 ? 255 : 65535; }

    // Clears every pixel whose alpha is below `cut`, colours and all.
    void clear_below(std::uint32_t cut) {
        const std::size_t step = 4 * channel_bytes_;
        for (std::size_t at = 0; at + step <= pixels_.size(); at += step)
            if (level(at) < cut)
                std::memset(pixels_.data() + at, 0, step);
    }
    // The pixels neither fully transparent nor fully opaque.
    std::uint64_t partly_transparent() const {
        const std::size_t step = 4 * channel_bytes_;
        const std::uint32_t opaque = full();
        std::uint64_t count = 0;
        for (std::size_t at = 0; at + step <= pixels_.size(); at += step) {
            const std::uint32_t alpha = level(at);
            count += alpha != 0 && alpha != opaque ? 1 : 0;
        }
        return count;
    }

private:
    std::uint32_t level(std::size_t pixel_at) const {
        const std::uint8_t* alpha = pixels_.data() + pixel_at + 3 * channel_bytes_;
        return channel_bytes_ == 1 ? alpha[0] : static_cast<std::uint32_t>(alpha[0] | alpha[1] << 8);
    }
    std::span<std::uint8_t> pixels_;
    std::size_t channel_bytes_;
};

// The lowest alpha level of `full` that is not below `share` of it.
std::uint32_t first_level_kept(AlphaShare share, std::uint32_t full) {
    const std::uint64_t scaled = std::uint64_t{static_cast<std::uint32_t>(share.numerator)} * full;
    const auto denominator = static_cast<std::uint64_t>(share.denominator);
    return static_cast<std::uint32_t>((scaled + denominator - 1) / denominator);
}

// From this share of all pixels partly transparent on, a clip is told that
// the plug-in makes them opaque: below it, they are the few pixels of a
// scaled edge.
constexpr double many_partly_transparent = 0.05;

class FfmpegFrames final : public FrameSource {
public:
    // ffmpeg reads `readable`, which its messages name by its URL: the
    // user's input, or a temporary copy of it, which they then call `shown`.
    FfmpegFrames(SourceFormat format, FfmpegPlan plan, std::unique_ptr<SpooledInput> spooled,
                 std::optional<WholeSequence> sequence, const std::string& readable, std::string shown,
                 std::optional<AlphaShare> alpha_threshold)
        : format_(std::move(format)), plan_(std::move(plan)), spooled_(std::move(spooled)),
          sequence_(std::move(sequence)), url_(local_file_url(readable)), shown_(std::move(shown)),
          request_alpha_threshold_(alpha_threshold), ffmpeg_(format_.command) {}

    const SourceFormat& format() const override { return format_; }

    bool read_frame(std::span<std::uint8_t> frame) override {
        // 8-bit pixels are read into the frame's last half and widened
        // from there in place.
        const std::span<std::uint8_t> raw =
            plan_.pixels == FfmpegPixels::rgba ? frame.subspan(frame.size() / 2) : frame;
        const std::size_t got = ffmpeg_.read_output(raw);
        if (got != raw.size()) {
            // The end of the input ends the export, unless ffmpeg failed
            // or stopped inside a frame.
            const auto failure = ffmpeg_.finish();
            if (got == 0 && !failure) {
                errors_ = named_as_given(ffmpeg_.error_output(), url_, shown_);
                ended_ = true;
                return false;
            }
            std::string message =
                "ffmpeg stopped after " + count_of(delivered_, "frame") + " of " + format_.description;
            if (failure)
                message += ": " + *failure;
            else
                message += ", inside a frame";
            throw HostError(message);
        }
        AlphaLevels alpha(raw, plan_.pixels == FfmpegPixels::rgba ? 1 : 2);
        if (request_alpha_threshold_)
            alpha.clear_below(first_level_kept(*request_alpha_threshold_, alpha.full()));
        else
            partly_transparent_ += alpha.partly_transparent();
        if (plan_.pixels == FfmpegPixels::rgba)
            premultiply_rgba8_to_half(raw, frame);
        else
            premultiply_rgba64_to_half(frame, frame);
        ++delivered_;
        return true;
    }

    std::vector<std::string> warnings_at_end() const override {
        std::vector<std::string> warnings;
        // The plug-in makes every pixel with any alpha opaque.
        const double pixels = static_cast<double>(delivered_) * format_.size.width * format_.size.height;
        if (pixels > 0 && static_cast<double>(partly_transparent_) >= many_partly_transparent * pixels) {
            char share[32];
            std::snprintf(share, sizeof share, "%.1f%%", 100.0 * static_cast<double>(partly_transparent_) / pixels);
            warnings.push_back(format_.description + " is partly transparent in " + share +
                               " of its pixels, which the plug-in makes fully opaque: soft edges and shadows "
                               "come out hard; --alpha-threshold 50% makes those below half opaque transparent");
        }
        if (!ended_)
            return warnings;
        // What the decoder met, each message once; a damaged file may give
        // one for every frame, differing only in a number or an offset.
        constexpr std::size_t shown_messages = 10;
        std::vector<std::pair<std::string, std::string>> seen; // (shape, first message of that shape)
        std::vector<std::int64_t> repeats;
        std::vector<std::size_t> last_shown; // the shape of the message before, when shown
        std::size_t more = 0;
        for (auto& line : message_lines(errors_)) {
            const std::string message = cleaned_message(line);
            const std::string shape = message_shape(message);
            if (message.empty())
                continue;
            // ffmpeg's own count of a message said again: "    Last message repeated 2 times".
            constexpr std::string_view said_again = "Last message repeated ";
            if (const auto at = message.find(said_again);
                at != std::string::npos && at == message.find_first_not_of(' ')) {
                if (!last_shown.empty())
                    if (const auto count = whole_number(
                            message.substr(at + said_again.size(),
                                           message.find(' ', at + said_again.size()) - (at + said_again.size()))))
                        repeats[last_shown.back()] += *count;
                continue;
            }
            const auto found = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == shape; });
            last_shown.clear();
            if (found != seen.end()) {
                last_shown.push_back(static_cast<std::size_t>(found - seen.begin()));
                ++repeats[last_shown.back()];
            } else if (seen.size() == shown_messages) {
                ++more;
            } else {
                last_shown.push_back(seen.size());
                seen.emplace_back(shape, message);
                repeats.push_back(0);
            }
        }
        for (std::size_t i = 0; i < seen.size(); ++i)
            warnings.push_back("ffmpeg: " + seen[i].second +
                               (repeats[i] > 0 ? " (and " + std::to_string(repeats[i]) + " more like it)" : ""));
        if (more > 0)
            warnings.push_back("ffmpeg: and " + std::to_string(more) + " other messages");

        if (sequence_)
            if (auto gap = gap_in_sequence(*sequence_, delivered_))
                warnings.push_back(std::move(*gap));

        // An input that ends before its header said: cut short, or damaged.
        const std::size_t before_ending = warnings.size();
        if (plan_.expected_frames && !plan_.expected_is_estimate && delivered_ < *plan_.expected_frames) {
            warnings.push_back(format_.description + " ended after " + std::to_string(delivered_) +
                               " frames; its header said " + std::to_string(*plan_.expected_frames));
        } else if (plan_.expected_frames && plan_.expected_is_estimate && plan_.expected_seconds &&
                   plan_.rate.rate > 0 && plan_.rate.scale > 0) {
            // An estimate from the duration is off by a frame or two at the end.
            const std::int32_t expected = *plan_.expected_frames;
            if (delivered_ + std::max(2, expected / 20) < expected) {
                char seconds[64];
                std::snprintf(seconds, sizeof seconds, "%.2f s; its header said %.2f s",
                              static_cast<double>(delivered_) * plan_.rate.scale / plan_.rate.rate,
                              *plan_.expected_seconds);
                warnings.push_back(format_.description + " ended after " + std::to_string(delivered_) + " frames (" +
                                   seconds + ", about " + std::to_string(expected) + " frames)");
            }
        }
        const bool frames_lost = warnings.size() > before_ending;
        const auto repeated = whole_number(progress_value(errors_, "dup_frames")).value_or(0);
        const auto dropped = whole_number(progress_value(errors_, "drop_frames")).value_or(0);
        // Frames lost to damage leave gaps that resampling fills: that is no
        // variable frame rate of the input's own.
        if (plan_.resamples && (repeated > 0 || dropped > 0) && !frames_lost && plan_.animated_gif)
            warnings.push_back(format_.description + " is a GIF with delays of its own: its " +
                               std::to_string(delivered_ - repeated + dropped) + " frames were resampled to " +
                               rate_text(plan_.rate) + " fps by their timestamps, into " + std::to_string(delivered_) +
                               " (" + std::to_string(repeated) + " repeated, " + std::to_string(dropped) +
                               " dropped), so that it lasts as long; --optimize merges the repeats again");
        else if (plan_.resamples && (repeated > 0 || dropped > 0) && !frames_lost)
            warnings.push_back(format_.description + " has frames at uneven times (a variable frame rate): they were " +
                               "resampled to " + rate_text(plan_.rate) + " fps by their timestamps, " +
                               std::to_string(repeated) + " repeated and " + std::to_string(dropped) +
                               " dropped, so that the GIF lasts as long as the input");
        return warnings;
    }

private:
    SourceFormat format_;
    FfmpegPlan plan_;
    std::unique_ptr<SpooledInput> spooled_; // outlives ffmpeg, which reads it
    std::optional<WholeSequence> sequence_;
    std::string url_;   // of the input, in ffmpeg's messages
    std::string shown_; // what the messages call it instead
    std::optional<AlphaShare> request_alpha_threshold_;
    ChildProcess ffmpeg_;
    std::int32_t delivered_ = 0;
    std::uint64_t partly_transparent_ = 0; // pixels, over all frames delivered
    bool ended_ = false;
    std::string errors_; // ffmpeg's standard error, once it has ended
};

} // namespace

std::unique_ptr<FrameSource> open_ffmpeg_frames(const std::string& path, const FrameRequest& request,
                                                const ReadingProgress& reading) {
    const std::string name = path == "-" ? "standard input" : in_quotes(path);
    std::unique_ptr<SpooledInput> spooled;
    std::optional<WholeSequence> sequence;
    if (read_only_once(path)) {
        if (path == "-") {
            spooled = std::make_unique<SpooledInput>(binary_standard_input(), name, reading);
        } else {
            // A FIFO's opening waits for its writer; a stop ends the wait.
            UniqueFile in = open_for_reading(path);
            if (!in) {
                throw_if_stop_requested();
                throw HostError("cannot open " + name + ": " + std::strerror(errno));
            }
            spooled = std::make_unique<SpooledInput>(in.get(), name, reading);
        }
    } else if (path.find('%') != std::string::npos) {
        // Read whole, its frames are its files one for one.
        if (const auto first = check_sequence(path, request);
            first && !request.start && !request.duration && !request.fps && !request.frames)
            sequence.emplace(WholeSequence{path, *first});
    } else {
        std::error_code error;
        if (!std::filesystem::exists(path_from_utf8(path), error))
            throw HostError("cannot open " + name + ": No such file or directory");
        if (std::filesystem::is_regular_file(path_from_utf8(path), error) &&
            std::filesystem::file_size(path_from_utf8(path), error) == 0 && !error)
            throw HostError(name + " is empty: there is no video to read");
    }
    if (spooled && spooled->size() == 0)
        throw HostError(name + " is empty: there is no video to read");
    const std::string readable = spooled ? spooled->path() : path;
    const std::string shown = path == "-" ? name : path;
    FfmpegPlan plan = plan_ffmpeg(readable, name, probe(readable, name, shown, request), request);
    SourceFormat format{
        .size = plan.size,
        .rate = plan.rate,
        .frame_count = plan.frame_count,
        .description = name,
        .may_end_early = true,
        .expected_frames = plan.expected_frames,
        .expected_is_estimate = plan.expected_is_estimate,
        .warnings = plan.warnings,
        .command = plan.command,
    };
    return std::make_unique<FfmpegFrames>(std::move(format), std::move(plan), std::move(spooled), std::move(sequence),
                                          readable, shown, request.alpha_threshold);
}

} // namespace lumareel_host
