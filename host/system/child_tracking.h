// The child processes that a forced stop (stop.h) kills before the host
// ends. Implemented with the stop requests, in linux/stop.cpp.
#pragma once

#include <cstdint>

namespace lumareel_host {

// The child processes that a forced stop kills: the process group a child
// leads. Linux only: the Windows host starts no child processes.
void track_child(std::intptr_t child);
void untrack_child(std::intptr_t child);

} // namespace lumareel_host
