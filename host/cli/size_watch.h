// The GIF's size judged from what its frames really take, while the export
// runs: a video's frames take anything from a twentieth of a byte a pixel
// (a still scene) to more than one (noise, film grain), so no rule of thumb
// before the export comes within a factor of five.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "host/cli/progress_bar.h"
#include "host/session/progress_sink.h"
#include "host/system/written_bytes.h"

namespace lumareel_host {

// The size from which the host warns.
constexpr std::uint64_t large_gif_bytes = 100'000'000;
// A judgement from less than this, or fewer frames, is too much the first
// frames' own.
constexpr std::uint64_t bytes_to_judge_by = 1'000'000;
constexpr std::int32_t frames_to_judge_by = 10;

// The warning for `name` when `total` frames (an `estimated` total is
// itself only about right) at `frame_bytes` each, the pace of the `done`
// frames so far, grow past large_gif_bytes; nothing otherwise.
std::optional<std::string> size_warning(const std::string& name, double frame_bytes, std::int32_t done,
                                        std::int32_t total, bool estimated);

// Shows the export's progress on `bar`, and watches the GIF the plug-in
// writes for `file` grow. The plug-in writes a frame or two behind the
// frames it has taken (its workers encode ahead), so the pace is taken
// between two sizes, not from the start: from the first bytes_to_judge_by
// to twice as much, and on from each judgement to twice its size, until it
// has warned once.
class SizeWatch final : public ProgressSink {
public:
    SizeWatch(ProgressBar& bar, std::filesystem::path file, std::string name, bool quiet)
        : bar_(bar), written_(std::move(file)), name_(std::move(name)), quiet_(quiet) {}

    void update(std::int32_t done, std::int32_t total, bool estimated) override;

private:
    ProgressBar& bar_;
    WrittenBytes written_;
    std::string name_;
    bool quiet_;
    // Where the pace is taken from: the bytes written after `done` frames.
    struct Mark {
        std::uint64_t bytes;
        std::int32_t done;
    };
    std::optional<Mark> from_;
    bool warned_ = false;
};

} // namespace lumareel_host
