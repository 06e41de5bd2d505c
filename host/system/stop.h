// Requests to stop the host from outside: Ctrl-C, SIGTERM and SIGHUP on
// POSIX systems; Ctrl-C, Ctrl-Break and the console's closing on Windows.
// Each operating system has its own file, posix/stop.cpp and win32/stop.cpp.
//
// While a StopHandling lives (the whole run), none of them ends the host at
// once: the first and the second are noted, for the export to stop after its
// current frame and for waiting reads to end; the third ends the host at
// once, after removing the plug-in's placeholder at a new path and killing
// any child processes, so that the destination stays as it was (or, once
// the plug-in has put its GIF in place, says that it is there). A crash
// removes the placeholder too.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>

#include "host/system/host_error.h"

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

// Fills `buffer` from `file`, fewer bytes only at its end; returns the
// bytes read. A wait for a pipe or a terminal ends at once with
// StopRequested when a stop is requested, whichever thread waits. Throws
// HostError naming `name` when reading fails. A pipe is read past the C
// library's buffer, so `file` must be unbuffered or never read otherwise.
std::size_t read_or_stop(std::FILE* file, std::span<std::uint8_t> buffer, const std::string& name);

// Ends every wait of read_or_stop and of a child's output, on any thread,
// with HostError, until resume_reads: for a read-ahead whose frame no one
// will take, so that an export that has ended need not wait for a stalled
// input. On Windows a read already waiting goes on until data comes.
void abandon_waiting_reads();
void resume_reads();

// The destination as the plug-in holds it, for what a forced stop or a
// crash does and says, noted at the plug-in's first call (it opens its
// output just before). At a new path the plug-in holds the
// name with an empty placeholder, which they remove while it is still that
// empty file (POSIX systems; on Windows the placeholder goes with the
// plug-in's handle as the process ends). An empty path forgets it.
void note_held_destination(const std::filesystem::path& path, bool placeholder);
// From here on the plug-in may put its GIF in place at any moment: it has
// its last frame, or was told to stop and keep the frames done. A forced
// stop that then finds another file than the one held at the destination
// says that the new GIF is in place, rather than that the destination was
// left as it was.
void note_output_may_move();

// A read-only destination opened up for the plug-in to hold
// (WriteAccessForExport), whose mode a forced stop or a crash puts back.
// POSIX systems only. An empty path forgets it.
void restore_mode_on_forced_stop(const std::filesystem::path& path, std::uint32_t mode);

// A temporary file of the host's own (the copy of an input that can be read
// only once) that a forced stop or a crash removes too. An empty path
// forgets it.
void remove_temporary_on_forced_stop(const std::filesystem::path& path);

// The child processes that a forced stop kills: the process group a child
// leads. POSIX systems only: the Windows host starts no child processes.
void track_child(std::intptr_t child);
void untrack_child(std::intptr_t child);

// Notes a stop request as a signal would; for tests.
void request_stop_for_test();
