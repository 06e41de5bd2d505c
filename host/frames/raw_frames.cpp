// Raw frames in the plug-in's own format, rgbaf16le, from a file or from
// standard input. They pass to the plug-in unchanged, so their colours are
// expected premultiplied by alpha, as the editor renders them. A regular
// file is mapped where the system can, and its frames are handed to the
// plug-in in place: copying them into buffers of the host's took a fifth of
// an export's processor time on smooth content, and fresh buffers to copy
// into cost more again.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "host/system/console.h"
#include "host/system/file.h"
#include "host/frames/frame_source.h"
#include "host/system/host_error.h"
#include "host/system/mapped_file.h"
#include "host/system/interruptible_read.h"
#include "host/system/text.h"
#include "host/system/unique_file.h"

namespace lumareel_host {

namespace {

// Reads until `buffer` is full or the input ends; returns the bytes read.
// A stop request ends a wait for a pipe at once.
std::size_t read_fully(std::FILE* in, std::span<std::uint8_t> buffer, const std::string& name) {
    return read_or_stop(in, buffer, name);
}

class RawFrames final : public FrameSource {
public:
    // `first`, when it maps, is the first frame, and the frames are then
    // handed out in place.
    RawFrames(std::FILE* in, UniqueFile owned, SourceFormat format, MappedFile first)
        : in_(in), owned_(std::move(owned)), format_(std::move(format)), in_place_{std::move(first), {}} {}

    const SourceFormat& format() const override { return format_; }

    bool frames_in_place() const override { return static_cast<bool>(in_place_[0]); }

    // Each frame is mapped on its own, as it is needed, so that only the two
    // frames in use take up the host's memory and address space, as two
    // frame buffers would; frame n takes the place of frame n - 2.
    std::span<const std::uint8_t> frame_in_place(std::int32_t n, bool last) override {
        if (n < 0 || n >= format_.frame_count)
            throw HostError(format_.description + " has no frame " + std::to_string(n));
        MappedFile& frame = in_place_[n % 2];
        // Frame 0 was mapped when the file was opened.
        if (n > 0) {
            // Frame n - 2, if any, is read no more.
            shrank_ = shrank_ || frame.shrank();
            const std::size_t bytes = format_.frame_bytes();
            frame = MappedFile::map(in_, std::uint64_t{bytes} * static_cast<std::uint32_t>(n), bytes);
        }
        if (!frame)
            throw HostError("cannot map frame " + std::to_string(n) + " of " + format_.description + ": " +
                            std::strerror(errno));
        if (!frame.load())
            throw HostError(shrank_text());
        if (last)
            frame.end_run_on_cut(format_.description + " shrank while the plug-in read its last frame");
        return {frame.data(), frame.size()};
    }

    std::optional<std::string> failure_after_delivery() const override {
        if (shrank_ || in_place_[0].shrank() || in_place_[1].shrank())
            return shrank_text();
        return std::nullopt;
    }

    bool read_frame(std::span<std::uint8_t> frame) override {
        const std::size_t got = read_fully(in_, frame, format_.description);
        if (got != frame.size()) {
            // A stream ends where it ends, at a frame's boundary.
            if (format_.may_end_early && got == 0)
                return false;
            if (format_.may_end_early)
                throw HostError(format_.description + " is not a whole number of " +
                                std::to_string(format_.size.width) + "x" + std::to_string(format_.size.height) +
                                " rgbaf16le frames (" + std::to_string(frame.size()) + " bytes each): it holds " +
                                std::to_string(delivered_ * frame.size() + got) + " bytes");
            throw HostError(format_.description + " ended after " + std::to_string(delivered_) + " of " +
                            count_of(format_.frame_count, "frame"));
        }
        ++delivered_;
        return true;
    }

private:
    std::string shrank_text() const {
        return format_.description + " shrank while it was read: it no longer holds all of its " +
               count_of(format_.frame_count, "frame");
    }

    std::FILE* in_;
    UniqueFile owned_; // empty for standard input
    SourceFormat format_;
    MappedFile in_place_[2]; // the frames in use, when they are mapped
    bool shrank_ = false;    // the file shrank under a frame no longer in use
    std::int32_t delivered_ = 0;
};

} // namespace

std::unique_ptr<FrameSource> open_raw_frames(const std::string& path, FrameSize size,
                                             std::optional<std::int32_t> frame_limit) {
    const bool from_stdin = path == "-";
    const std::string name = from_stdin ? "standard input" : in_quotes(path);
    const std::uint64_t frame_bytes =
        std::uint64_t{8} * static_cast<std::uint32_t>(size.width) * static_cast<std::uint32_t>(size.height);

    UniqueFile owned;
    std::FILE* in = nullptr;
    const std::filesystem::path file = path_from_utf8(path);
    std::error_code error;
    if (from_stdin) {
        in = binary_standard_input();
    } else {
        if (std::filesystem::is_directory(file, error))
            throw HostError("cannot read " + name + ": it is a directory");
        owned = open_for_reading(path);
        if (!owned)
            throw HostError("cannot open " + name + ": " + std::strerror(errno));
        in = owned.get();
    }

    // The length of a regular file says how many frames it holds; a pipe or
    // a device is read as it comes, up to the frame count when one is given
    // and otherwise to its end, however far (an endless one, /dev/zero or a
    // live source, until the export is stopped), never kept whole first.
    std::optional<std::uint64_t> length;
    if (!from_stdin && std::filesystem::is_regular_file(file, error)) {
        length = std::filesystem::file_size(file, error);
        if (error)
            throw HostError("cannot read " + name + ": " + error.message());
    }
    const bool stream = !length && !frame_limit;

    std::int32_t frame_count = stream ? std::numeric_limits<std::int32_t>::max() : frame_limit.value_or(0);
    if (length) {
        if (*length % frame_bytes != 0)
            throw HostError(name + " is not a whole number of " + std::to_string(size.width) + "x" +
                            std::to_string(size.height) + " rgbaf16le frames (" + std::to_string(frame_bytes) +
                            " bytes each): it holds " + std::to_string(*length) + " bytes");
        const std::uint64_t available = *length / frame_bytes;
        if (available == 0)
            throw HostError(name + " holds no frames");
        if (available > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) && !frame_limit)
            throw HostError(name + " holds more frames than one export takes; choose some with --frames");
        frame_count = frame_limit ? static_cast<std::int32_t>(std::min<std::uint64_t>(*frame_limit, available))
                                  : static_cast<std::int32_t>(available);
    }
    MappedFile first;
    if (length && owned)
        first = MappedFile::map(in, 0, static_cast<std::size_t>(frame_bytes));
    return std::make_unique<RawFrames>(
        in, std::move(owned),
        SourceFormat{.size = size,
                     .rate = {30000, 1001},
                     .frame_count = frame_count,
                     .description = name,
                     .may_end_early = stream,
                     .expected_frames = stream ? std::nullopt : std::optional(frame_count),
                     .warnings = {},
                     .command = {}},
        std::move(first));
}

} // namespace lumareel_host
