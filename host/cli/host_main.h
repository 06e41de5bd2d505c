// The host program proper, called by the system's entry point: main() in
// main_posix.cpp, wmain() in main_win32.cpp, each of which passes the
// command line on as UTF-8.
#pragma once

#include <span>
#include <string_view>

// `args` excludes the program name. Returns the exit status.
int host_main(std::span<const std::string_view> args);
