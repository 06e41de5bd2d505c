// The host's console and Ctrl-C on Windows: _isatty for the console, the
// console's buffer width, binary standard input, and a console control
// handler for Ctrl-C.
#include "host/system/console.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>

namespace {

std::atomic<bool> interrupt_seen{false};
std::atomic<bool> watching{false};

// Runs on a thread of its own. The first Ctrl-C (or Ctrl-Break) while
// watching is noted and handled; later ones, or any outside a watch, go on to
// the default handler, which ends the host.
BOOL WINAPI note_interrupt(DWORD event) {
    if ((event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) && watching.load() && !interrupt_seen.exchange(true))
        return TRUE;
    return FALSE;
}

} // namespace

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

InterruptWatch::InterruptWatch() {
    interrupt_seen.store(false);
    watching.store(true);
    SetConsoleCtrlHandler(note_interrupt, TRUE);
}

InterruptWatch::~InterruptWatch() {
    SetConsoleCtrlHandler(note_interrupt, FALSE);
    watching.store(false);
}

bool InterruptWatch::interrupted() {
    return interrupt_seen.load();
}
