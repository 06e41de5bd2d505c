// The host's terminal and its Ctrl-C. Each operating system has its own
// file: posix/console.cpp here; Windows provides win32/console.cpp (_isatty,
// binary standard input). Ctrl-C itself is handled in stop.h.
#pragma once

#include <cstdio>

namespace lumareel_host {

bool standard_error_is_terminal();
// Columns of the terminal on standard error, or 80 when that is unknown.
int terminal_columns();

// Standard input set up for raw frames: binary, and unbuffered, so that the
// host never reads ahead of the frame the plug-in asks for.
std::FILE* binary_standard_input();

// Standard output set up for a GIF: binary.
std::FILE* binary_standard_output();
bool standard_output_is_terminal();

} // namespace lumareel_host
