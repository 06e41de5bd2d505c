/*
 * Reports a failed close, since buffered writes may fail only there.
 */
#include "host/system/unique_file.h"

#include <cerrno>
#include <cstring>

#include "host/system/host_error.h"

namespace lumareel_host {

void UniqueFile::close(const std::string& what) {
    // Needs an open file; emptied first, so the destructor cannot close it again after the throw.
    if (std::fclose(std::exchange(file_, nullptr)) != 0)
        throw HostError("closing " + what + " failed: " + std::strerror(errno));
}

} // namespace lumareel_host
