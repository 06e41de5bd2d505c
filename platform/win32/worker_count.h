// The Windows platform's control of its worker pools for tests, as the
// Linux platform's set_worker_count (platform/linux/linux_platform.h).
// Plug-in code never includes it.
#pragma once

#include <cstdint>

namespace win32 {

// The number of processors the next create_worker_pool takes the process to
// have, which its workers (the calling thread included, up to what it is
// asked for) and its side lanes follow; 0, the default, is the number the
// process may run on.
void set_worker_count(std::int32_t workers);

} // namespace win32
