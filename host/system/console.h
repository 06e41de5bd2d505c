// The host's terminal and its Ctrl-C. Each operating system has its own
// file: posix/console.cpp here; Windows provides win32/console.cpp (a console
// control handler, _isatty, binary standard input).
#pragma once

#include <cstdio>

bool standard_error_is_terminal();
// Columns of the terminal on standard error, or 80 when that is unknown.
int terminal_columns();

// Standard input set up for raw frames: binary, and unbuffered, so that the
// host never reads ahead of the frame the plug-in asks for.
std::FILE* binary_standard_input();

// While one lives, Ctrl-C does not end the host but is noted, for the
// plug-in's abort_requested. A second Ctrl-C ends the host as usual, should
// the plug-in not come back.
class InterruptWatch {
public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    static bool interrupted();
};
