// Reads that a stop request ends: a wait for a pipe or a terminal gives way
// to Ctrl-C (stop.h) or to an export that no longer needs its input.
// Implemented with the stop requests, in linux/stop.cpp and win32/stop.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace lumareel_host {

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

} // namespace lumareel_host
