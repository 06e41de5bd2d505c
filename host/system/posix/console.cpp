/*
 * Terminal queries go to the descriptors; the C streams need no mode switch, as POSIX has no text
 * mode.
 */
#include "host/system/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace lumareel_host {

bool standard_error_is_terminal() {
    return isatty(STDERR_FILENO) == 1;
}

int terminal_columns() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

std::FILE* binary_standard_input() {
    // Must precede any read of stdin: read_or_stop reads pipes past the C library's buffer.
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    return stdin;
}

std::FILE* binary_standard_output() {
    return stdout;
}

bool standard_output_is_terminal() {
    return isatty(STDOUT_FILENO) == 1;
}

} // namespace lumareel_host
