// The host program proper, called by the system's entry point: main() in
// posix/main.cpp, wmain() in win32/main.cpp, each of which passes the
// command line on as UTF-8.
#pragma once

#include <span>
#include <string_view>

namespace lumareel_host {

// `args` excludes the program name. `utf8_output` tells whether what the
// host prints is shown as UTF-8. Returns the exit status.
int host_main(std::span<const std::string_view> args, bool utf8_output);

} // namespace lumareel_host
