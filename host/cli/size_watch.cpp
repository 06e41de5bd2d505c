/*
 * Projects the finished GIF's size from the bytes that recent frames added, and warns once on
 * standard error when it passes the limit. Each progress update weighs the size written so far
 * against a stored mark, then goes on to the bar whatever the outcome.
 */
#include "host/cli/size_watch.h"

#include <cstdio>

#include "host/cli/written_line.h"
#include "host/system/text.h"

namespace lumareel_host {

std::optional<std::string> size_warning(const std::string& name, double frame_bytes, std::int32_t done,
                                        std::int32_t total, bool estimated) {
    if (total <= done)
        return std::nullopt;
    const double projected = frame_bytes * total;
    if (projected <= static_cast<double>(large_gif_bytes))
        return std::nullopt;
    return name + " is on its way to about " + size_text(static_cast<std::uint64_t>(projected)) +
           " (an estimate from its first " + count_of(done, "frame") + ", " +
           size_text(static_cast<std::uint64_t>(frame_bytes + 0.5)) + " each, for " + (estimated ? "about " : "") +
           count_of(total, "frame") + "); --width, --fps or --duration make it smaller";
}

void SizeWatch::update(std::int32_t done, std::int32_t total, bool estimated) {
    if (!quiet_ && !warned_ && total > 0) {
        const std::optional<std::uint64_t> bytes = written_.now();
        if (bytes && !from_ && *bytes >= bytes_to_judge_by) {
            from_ = Mark{*bytes, done};
        } else if (bytes && from_ && *bytes >= 2 * from_->bytes && done - from_->done >= frames_to_judge_by) {
            // With the mark at 1,000,000 bytes and 5 frames, 2,400,000 bytes at 19 frames give
            // 100,000 a frame, so 1,200 frames project to 120 MB. The least frame distance checked
            // above also keeps the divisor from being zero.
            const double frame_bytes = static_cast<double>(*bytes - from_->bytes) / (done - from_->done);
            from_ = Mark{*bytes, done};
            if (const auto warning = size_warning(name_, frame_bytes, done, total, estimated)) {
                // The warning needs a line of its own; the update below draws the bar again.
                bar_.clear();
                std::fprintf(stderr, "lumareel-host: warning: %s\n", warning->c_str());
                warned_ = true;
            }
        }
    }
    bar_.update(done, total, estimated);
}

} // namespace lumareel_host
