// What is read from child processes alike: ffmpeg's messages apart from its
// progress report, and who is shown the command lines (for --verbose). The
// Linux host's alone: the Windows host starts no children.
#include "host/convert/child_process.h"
#include "host/convert/converter.h"

#include <string_view>

namespace lumareel_host {

namespace {

// A line of ffmpeg's -progress report: a key of lower-case letters, digits
// and underscores, then '=' and the value ("speed=   2x"). ffmpeg's own
// messages start otherwise ("[h264 @ 0x...] ...", "Error while ...").
bool is_progress_line(std::string_view line) {
    const auto equals = line.find('=');
    if (equals == 0 || equals == std::string_view::npos)
        return false;
    for (const char c : line.substr(0, equals))
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

} // namespace

std::vector<std::string> message_lines(const std::string& error_output) {
    std::vector<std::string> messages;
    for (const auto line : lines_of(error_output))
        if (!line.empty() && !is_progress_line(line))
            messages.emplace_back(line);
    return messages;
}

std::string last_messages(const std::string& error_output) {
    // Enough for ffmpeg's last complaint and the line that explains it.
    constexpr std::size_t kept_bytes = 600;
    const auto messages = message_lines(error_output);
    std::string joined;
    for (auto line = messages.rbegin(); line != messages.rend() && joined.size() < kept_bytes; ++line)
        joined = joined.empty() ? *line : *line + " " + joined;
    if (joined.size() > kept_bytes)
        joined.erase(0, joined.size() - kept_bytes);
    return joined;
}

std::optional<std::string> progress_value(const std::string& error_output, const std::string& key) {
    std::optional<std::string> value;
    for (const auto line : lines_of(error_output))
        if (is_progress_line(line) && line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=')
            value = std::string(line.substr(key.size() + 1));
    return value;
}

namespace {

std::function<void(const std::vector<std::string>&)>& command_line_observer() {
    static std::function<void(const std::vector<std::string>&)> observer;
    return observer;
}

} // namespace

void observe_command_lines(std::function<void(const std::vector<std::string>& arguments)> observer) {
    command_line_observer() = std::move(observer);
}

void announce_command_line(const std::vector<std::string>& arguments) {
    if (const auto& observer = command_line_observer())
        observer(arguments);
}

} // namespace lumareel_host
