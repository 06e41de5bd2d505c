// What the Linux backends share about stop requests.
#pragma once

namespace lumareel_host {

// The read end of a pipe that becomes readable with the first stop request
// and stays so: a wait in poll(2) that watches it ends at once. -1 when
// there is none (the wait then ends through EINTR alone).
int stop_wake_descriptor();

// The read end of a pipe that is readable while waiting reads are
// abandoned; -1 when there is none. Throws HostError when they are.
int abandon_wake_descriptor();
void throw_if_reads_abandoned();

} // namespace lumareel_host
