// The export's progress on standard error, fed by the plug-in's
// report_progress: frames done of the total, frames per second and the
// time left. Quiet when standard error is not a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

#include "host/session/progress_sink.h"

namespace lumareel_host {

// One line of progress, at most `columns` - 1 characters wide (a full line
// would wrap on some terminals), for `done` of `total` frames going at
// `rate` frames per second. The rate and the time left appear once the rate
// is known (above 0). An `estimated` total shows as "~360"; a total of 0 is
// unknown, and then neither the bar nor the time left is shown.
// Fields that do not fit are left out whole, never cut. Before the rate is
// known, the time left is the least the plug-in's pauses take.
std::string format_progress(std::int32_t done, std::int32_t total, double rate, int columns, bool estimated = false);

// The plug-in sleeps 1 ms after every frame it writes, to yield to the
// editor's threads (export/animation_export.cpp), so an export takes at
// least this long a frame, whatever the frame's size.
constexpr double plugin_pause_seconds = 0.001;

// The export's pace from when each frame was asked for: over the last few
// seconds, and never counting the time to the first frame, which holds the
// start of the input and of the plug-in rather than the export's pace.
class FrameRateMeter {
public:
    void frame(std::int32_t done, double seconds);
    // Frames per second, or 0 while there is no telling.
    double rate() const;

private:
    struct Sample {
        std::int32_t done;
        double seconds;
    };
    std::deque<Sample> samples_;
};

class ProgressBar final : public ProgressSink {
public:
    // Draws on `out` when `enabled`, as wide as `columns()` says at each
    // redraw, so that the bar follows a terminal resized on the way.
    ProgressBar(bool enabled, std::FILE* out, int (*columns)());
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void update(std::int32_t done, std::int32_t total, bool estimated) override;
    // Shows what the host does before the first frame ("probing 'clip.mov'").
    void status(const std::string& text);
    // Clears the line, so that what follows starts on a clean one.
    void clear();

private:
    bool enabled_;
    bool drawn_ = false;
    std::FILE* out_;
    int (*columns_)();
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    FrameRateMeter meter_;
};

} // namespace lumareel_host
