#include "host/system/console.h"

#include <atomic>
#include <csignal>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

std::atomic<bool> interrupt_seen{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

struct sigaction previous_action;

extern "C" void note_interrupt(int) {
    interrupt_seen.store(true);
}

} // namespace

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
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    return stdin;
}

InterruptWatch::InterruptWatch() {
    interrupt_seen.store(false);
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    // Reads from a pipe carry on after the signal; the one-shot handler lets
    // a second Ctrl-C end the host.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, &previous_action);
}

InterruptWatch::~InterruptWatch() {
    sigaction(SIGINT, &previous_action, nullptr);
}

bool InterruptWatch::interrupted() {
    return interrupt_seen.load();
}
