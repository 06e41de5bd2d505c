// The export's progress on standard error, fed by the plug-in's
// report_progress: frames done of the total, frames per second and the
// time left. Quiet when standard error is not a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

// One line of progress, at most `columns` characters wide, for `done` of
// `total` frames after `elapsed_seconds`. The rate and the time left appear
// once a frame is done. An `estimated` total shows as "~360"; a total of 0
// is unknown, and then neither the bar nor the time left is shown.
std::string format_progress(std::int32_t done, std::int32_t total, double elapsed_seconds, int columns,
                            bool estimated = false);

class ProgressBar {
public:
    // Draws on `out` when `enabled`, `columns` wide.
    ProgressBar(bool enabled, std::FILE* out, int columns);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void update(std::int32_t done, std::int32_t total, bool estimated = false);
    // Shows what the host does before the first frame ("probing 'clip.mov'").
    void status(const std::string& text);
    // Clears the line, so that what follows starts on a clean one.
    void clear();

private:
    bool enabled_;
    bool drawn_ = false;
    std::FILE* out_;
    int columns_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};
