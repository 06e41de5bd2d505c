#include "host/cli/progress_bar.h"

#include <algorithm>
#include <cmath>

namespace {

// "1:05" for 65 seconds, "1:01:05" past the hour.
std::string format_duration(double seconds) {
    const auto whole = static_cast<long long>(std::ceil(seconds));
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    return text;
}

} // namespace

std::string format_progress(std::int32_t done, std::int32_t total, double elapsed_seconds, int columns,
                            bool estimated) {
    std::string counts =
        total > 0 ? std::to_string(done) + "/" + (estimated ? "~" : "") + std::to_string(total) : std::to_string(done);
    counts += " frames";
    if (done > 0 && elapsed_seconds > 0) {
        const double rate = done / elapsed_seconds;
        char text[64];
        std::snprintf(text, sizeof text, "  %.1f fps", rate);
        counts += text;
        if (total > 0)
            counts += "  " + std::string(estimated ? "~" : "") + format_duration((total - done) / rate) + " left";
    }
    if (total <= 0)
        return counts.substr(0, static_cast<std::size_t>(std::max(columns - 1, 0)));
    // The bar takes what the counts leave, between 10 and 40 columns; on a
    // terminal too narrow for that, the counts alone.
    const int bar_width = std::min(40, columns - 1 - 3 - static_cast<int>(counts.size()));
    if (bar_width < 10)
        return counts.substr(0, static_cast<std::size_t>(std::max(columns - 1, 0)));
    const auto filled = total > 0 ? static_cast<int>(static_cast<std::int64_t>(bar_width) * done / total) : 0;
    std::string line = "[";
    line.append(static_cast<std::size_t>(filled), '#');
    line.append(static_cast<std::size_t>(bar_width - filled), '.');
    return line + "] " + counts;
}

ProgressBar::ProgressBar(bool enabled, std::FILE* out, int columns) : enabled_(enabled), out_(out), columns_(columns) {}

ProgressBar::~ProgressBar() {
    clear();
}

void ProgressBar::update(std::int32_t done, std::int32_t total, bool estimated) {
    if (!enabled_)
        return;
    if (done == 0)
        start_ = std::chrono::steady_clock::now(); // the rate counts from the first frame on
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    // A failed write to the terminal only costs the picture; the export goes on.
    std::fprintf(out_, "\r%s\x1b[K", format_progress(done, total, elapsed.count(), columns_, estimated).c_str());
    std::fflush(out_);
    drawn_ = true;
}

void ProgressBar::status(const std::string& text) {
    if (!enabled_)
        return;
    std::fprintf(out_, "\r%s\x1b[K", text.substr(0, static_cast<std::size_t>(std::max(columns_ - 1, 0))).c_str());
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
