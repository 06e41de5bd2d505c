// What the Linux backends share about stop requests.
#pragma once

#include <string>

namespace lumareel_host {

// The read end of a pipe that becomes readable with the first stop request
// and stays so: a wait in poll(2) that watches it ends at once. -1 when
// there is none (the wait then ends through EINTR alone).
int stop_wake_descriptor();

// The read end of a pipe that is readable while waiting reads are
// abandoned; -1 when there is none. Throws HostError when they are.
int abandon_wake_descriptor();
void throw_if_reads_abandoned();

// For a mapped input whose cut ends the run (MappedFile::end_run_on_cut):
// what the message at the end names as the cause, prepared beforehand.
void note_cause_of_cut_input(const std::string& cause);
// From the SIGBUS handler: does what a forced stop does (the host's hold on
// the destination and its own files removed, the mode put back, children
// killed), says the noted cause and what became of the destination, and
// ends the host with the status of a failed export. Async-signal-safe.
[[noreturn]] void end_at_once_for_cut_input();

} // namespace lumareel_host
