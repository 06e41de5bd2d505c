// Requests to stop the host from outside: Ctrl-C, SIGTERM and SIGHUP on
// Linux; Ctrl-C, Ctrl-Break and the console's closing on Windows. Each
// operating system has its own file, linux/stop.cpp and win32/stop.cpp,
// which also implements the waiting reads that a stop ends
// (interruptible_read.h), the removal of the output on a forced stop
// (forced_stop_removal.h) and, on Linux, the children it kills
// (child_tracking.h).
//
// While a StopHandling lives (the whole run), none of them ends the host at
// once: the first and the second are noted, for the export to stop after its
// current frame and for waiting reads to end; the third ends the host at
// once, after removing the staged output and killing any child processes, so
// that the destination stays as it was (or, once the finished GIF has been
// moved into place, says that it is there). A crash removes the staged
// output too.
#pragma once

#include "host/system/host_error.h"

namespace lumareel_host {

// Thrown by waiting reads and checks once a stop has been requested.
struct StopRequested : HostError {
    StopRequested();
};

// A stop request that forces the exit at once.
constexpr int forced_stop_count = 3;

class StopHandling {
public:
    StopHandling();
    ~StopHandling();
    StopHandling(const StopHandling&) = delete;
    StopHandling& operator=(const StopHandling&) = delete;
};

// Whether a stop has been requested.
bool stop_requested();
// The exit status for the stop: 128 + the first signal's number (130 for
// Ctrl-C), as shells report it; 130 on Windows. 0 without a stop.
int stop_exit_status();
// Throws StopRequested once a stop has been requested.
void throw_if_stop_requested();

// Notes a stop request as a signal would; for tests.
void request_stop_for_test();

} // namespace lumareel_host
