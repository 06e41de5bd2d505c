// Who is shown the command lines of child processes. Built on every system,
// for --verbose; only the POSIX host starts children.
#include "host/system/child_process.h"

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
