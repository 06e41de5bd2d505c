// Files on POSIX systems, where a file's name is bytes: the UTF-8 the host
// holds goes to the C library as it is.
#include "host/system/file.h"

#include <cerrno>
#include <cstring>

#include "host/system/host_error.h"

UniqueFile open_for_reading(const std::string& utf8_path) {
    return UniqueFile(std::fopen(utf8_path.c_str(), "rb"));
}

UniqueFile open_temporary_file() {
    // tmpfile removes the file's name at once: it is gone with its last handle.
    UniqueFile file(std::tmpfile());
    if (!file)
        throw HostError(std::string("no temporary file: ") + std::strerror(errno));
    return file;
}
