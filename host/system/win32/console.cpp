// The host's console on Windows: _isatty for the console, the console's
// buffer width, binary standard input. Ctrl-C is handled in stop.cpp.
#include "host/system/console.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

namespace lumareel_host {

bool standard_error_is_terminal() {
    return _isatty(_fileno(stderr)) != 0;
}

int terminal_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 0)
            return columns;
    }
    return 80;
}

std::FILE* binary_standard_input() {
    _setmode(_fileno(stdin), _O_BINARY);
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    return stdin;
}

std::FILE* binary_standard_output() {
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
    return stdout;
}

bool standard_output_is_terminal() {
    return _isatty(_fileno(stdout)) != 0;
}

} // namespace lumareel_host
