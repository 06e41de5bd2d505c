// What child processes do alike on every system.
#include "host/system/child_process.h"

std::string ChildProcess::read_all_output() {
    std::string text;
    std::uint8_t chunk[4096];
    while (const std::size_t got = read_output(chunk))
        text.append(reinterpret_cast<const char*>(chunk), got);
    return text;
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
