// Files on POSIX systems, where a file's name is bytes: the UTF-8 the host
// holds goes to the C library as it is.
#include "host/system/file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "host/system/forced_stop_removal.h"
#include "host/system/host_error.h"

namespace lumareel_host {

UniqueFile open_for_reading(const std::string& utf8_path) {
    return UniqueFile(std::fopen(utf8_path.c_str(), "rb"));
}

UniqueFile open_for_writing(const std::string& utf8_path) {
    return UniqueFile(std::fopen(utf8_path.c_str(), "wb"));
}

UniqueFile open_temporary_file() {
    // tmpfile removes the file's name at once: it is gone with its last handle.
    UniqueFile file(std::tmpfile());
    if (!file)
        throw HostError(std::string("no temporary file: ") + std::strerror(errno));
    return file;
}

NamedTemporaryFile create_named_temporary_file() {
    std::error_code error;
    const auto folder = std::filesystem::temp_directory_path(error);
    if (error)
        throw HostError("no temporary file: no temporary folder: " + error.message());
    std::string name = (folder / "lumareel-host-input-XXXXXX").native();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        throw HostError("no temporary file in '" + folder.native() + "': " + std::strerror(errno));
    OwnedPath owned(name);
    UniqueFile file(::fdopen(fd, "w+b"));
    if (!file) {
        const int saved = errno;
        ::close(fd); // nothing written through it
        throw HostError(std::string("no temporary file: ") + std::strerror(saved));
    }
    return {std::move(owned), std::move(file)};
}

PrivateFolder::PrivateFolder() {
    std::error_code error;
    const auto folder = std::filesystem::temp_directory_path(error);
    if (error)
        throw HostError("no folder for the GIF: no temporary folder: " + error.message());
    std::string name = (folder / "lumareel-host-XXXXXX").native();
    if (::mkdtemp(name.data()) == nullptr) // mode 0700
        throw HostError("no folder for the GIF in '" + folder.native() + "': " + std::strerror(errno));
    path_ = name;
    remove_folder_on_forced_stop(path_);
}

} // namespace lumareel_host
