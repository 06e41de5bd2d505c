// What the POSIX backends share about stop requests.
#pragma once

// The read end of a pipe that becomes readable with the first stop request
// and stays so: a wait in poll(2) that watches it ends at once. -1 when
// there is none (the wait then ends through EINTR alone).
int stop_wake_descriptor();
