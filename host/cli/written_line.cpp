/*
 * Words a byte count, and the facts of a finished export, for the user to read.
 */
#include "host/cli/written_line.h"

#include <cstdio>

#include "host/system/text.h"

namespace lumareel_host {

std::string size_text(std::uint64_t bytes) {
    if (bytes < 1000)
        return count_of(static_cast<long long>(bytes), "byte");
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes) / 1000;
    // The loop stops at the last unit, so the largest 64-bit count reads "18447 PB".
    std::size_t unit = 0;
    // 999.95 KB would print as "1000.0 KB": it is 1.0 MB.
    while (value >= 999.95 && unit + 1 < std::size(units)) {
        value /= 1000;
        ++unit;
    }
    // From 99.95 on the decimal is dropped, as it would round up to a fourth figure: 99,960 bytes
    // read "100 KB", not "100.0 KB".
    char text[32];
    // Three figures: "3.9 KB", "24.4 KB", "299 MB".
    std::snprintf(text, sizeof text, value < 99.95 ? "%.1f %s" : "%.0f %s", value, units[unit]);
    return text;
}

std::string written_line(const WrittenGif& gif) {
    char rate[32];
    // The rate is a fraction: 30000 over 1001 prints as "29.970".
    std::snprintf(rate, sizeof rate, "%.3f", static_cast<double>(gif.rate.rate) / gif.rate.scale);
    return "wrote " + gif.where + " (" + size_text(gif.bytes) + (gif.optimised ? ", optimised" : "") + ") with " + gif.plugin_name + ": " +
           count_of(gif.frames, "frame") + " of " + std::to_string(gif.size.width) + "x" +
           std::to_string(gif.size.height) + " at " + rate + " fps";
}

} // namespace lumareel_host
