// One step of reading through the C library, for each system's read_or_stop
// (interruptible_read.h) where the file never keeps a reader waiting (a
// regular file) or cannot be waited for in steps (a pipe under Windows).
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "host/system/host_error.h"

namespace lumareel_host {

// Reads into `buffer` from `done` on, adding what came to `done`; true once
// the buffer is full or the file has ended, false when a signal cut the read
// short (read again). Throws HostError naming `name` when reading fails.
inline bool read_buffered(std::FILE* file, std::span<std::uint8_t> buffer, std::size_t& done, const std::string& name) {
    done += std::fread(buffer.data() + done, 1, buffer.size() - done, file);
    if (done == buffer.size() || std::feof(file))
        return true;
    const int error = errno;
    std::clearerr(file);
    if (error != EINTR)
        throw HostError("reading " + name + " failed: " + std::strerror(error));
    return false;
}

} // namespace lumareel_host
