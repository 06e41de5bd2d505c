#include "host/cli/progress_bar.h"

#include <algorithm>
#include <cmath>

namespace lumareel_host {

namespace {

// "1:05" for 65 seconds, "1:01:05" past the hour.
std::string format_duration(double seconds) {
    const auto whole = static_cast<long long>(std::ceil(std::min(seconds, 1e9)));
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    return text;
}

// The meter's window: long enough to smooth a frame's ups and downs, short
// enough to follow a change of pace (a static scene, then a busy one).
constexpr double window_seconds = 8.0;

} // namespace

std::string format_progress(std::int32_t done, std::int32_t total, double rate, int columns, bool estimated) {
    const auto room = static_cast<std::size_t>(std::max(columns - 1, 0));
    const std::string number =
        total > 0 ? std::to_string(done) + "/" + (estimated ? "~" : "") + std::to_string(total) : std::to_string(done);
    const std::string counts = number + (total > 0 || done != 1 ? " frames" : " frame");
    std::string fps, left;
    if (rate > 0) {
        char text[64];
        std::snprintf(text, sizeof text, "%.1f fps", rate);
        fps = text;
        if (total > 0)
            left = std::string(estimated ? "~" : "") + format_duration((total - done) / rate) + " left";
    } else if (total - done >= 1000) {
        // Before the pace is known, the least the rest takes: the plug-in
        // pauses after every frame, whatever its size.
        left = "at least " + format_duration((total - done) * plugin_pause_seconds) + " left";
    }
    const auto joined = [](std::initializer_list<std::string> fields) {
        std::string line;
        for (const auto& field : fields)
            if (!field.empty())
                line += (line.empty() ? "" : "  ") + field;
        return line;
    };
    // The bar takes what the counts leave, between 10 and 40 columns; on a
    // terminal too narrow for that, the counts alone, and on a narrower one
    // fewer of them: whole fields go, the frame rate first, the counts' own
    // number last.
    const std::string full = joined({counts, fps, left});
    if (total > 0) {
        const int bar_width = std::min(40, columns - 1 - 3 - static_cast<int>(full.size()));
        if (bar_width >= 10) {
            const auto filled = static_cast<int>(static_cast<std::int64_t>(bar_width) * done / total);
            std::string line = "[";
            line.append(static_cast<std::size_t>(filled), '#');
            line.append(static_cast<std::size_t>(bar_width - filled), '.');
            return line + "] " + full;
        }
    }
    for (const std::string& line : {full, joined({counts, left}), joined({number, left}), number})
        if (line.size() <= room)
            return line;
    return "";
}

void FrameRateMeter::frame(std::int32_t done, double seconds) {
    if (done < 1)
        return; // the wait for the first frame is the start's, not the pace's
    samples_.push_back({done, seconds});
    // Keep the newest sample older than the window, as the reference.
    while (samples_.size() > 2 && seconds - samples_[1].seconds >= window_seconds)
        samples_.pop_front();
}

double FrameRateMeter::rate() const {
    if (samples_.size() < 2)
        return 0;
    const Sample& first = samples_.front();
    const Sample& last = samples_.back();
    const double seconds = last.seconds - first.seconds;
    return seconds > 0 && last.done > first.done ? (last.done - first.done) / seconds : 0;
}

ProgressBar::ProgressBar(bool enabled, std::FILE* out, int (*columns)())
    : enabled_(enabled), out_(out), columns_(columns) {}

ProgressBar::~ProgressBar() {
    clear();
}

void ProgressBar::update(std::int32_t done, std::int32_t total, bool estimated) {
    if (!enabled_)
        return;
    if (done == 0) {
        start_ = std::chrono::steady_clock::now(); // the pace counts from the first frame on
        meter_ = FrameRateMeter();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    meter_.frame(done, elapsed.count());
    // A failed write to the terminal only costs the picture; the export goes on.
    std::fprintf(out_, "\r%s\x1b[K", format_progress(done, total, meter_.rate(), columns_(), estimated).c_str());
    std::fflush(out_);
    drawn_ = true;
}

void ProgressBar::status(const std::string& text) {
    if (!enabled_)
        return;
    std::fprintf(out_, "\r%s\x1b[K", text.substr(0, static_cast<std::size_t>(std::max(columns_() - 1, 0))).c_str());
    std::fflush(out_);
    drawn_ = true;
}

void ProgressBar::clear() {
    if (!drawn_)
        return;
    std::fputs("\r\x1b[K", out_);
    std::fflush(out_);
    drawn_ = false;
}

} // namespace lumareel_host
