// Exclusive opening of the destination file. POSIX has no share modes, so the
// file is held with an exclusive flock(2) for as long as it is open: another
// exporter (or any program that asks for the lock) is refused, and the file is
// truncated only once the lock is ours, so a refused open leaves it untouched.
//
// The open never waits: a FIFO without a reader would otherwise block it
// forever (O_NONBLOCK makes that open fail with ENXIO instead). Once the file
// is open and locked, writes go back to blocking, so a FIFO that has a reader,
// or a device, is written as any file is.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/portable/internal.h"
#include "platform/portable/text_codec.h"

namespace platform {

std::FILE* open_exclusive_for_writing(const char16_t* path) {
    if (path == nullptr || portable::fault_due(portable::Fault::open_file))
        return nullptr;
    std::string name;
    if (*path == u'\0' || !portable::utf16_to_utf8(path, name))
        return nullptr;
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0)
        return nullptr;
    struct stat info {};
    // The lock goes with the descriptor and is released when it is closed.
    const int flags = ::fcntl(fd, F_GETFL);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &info) != 0 ||
        (S_ISREG(info.st_mode) && ::ftruncate(fd, 0) != 0) || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr)
        ::close(fd);
    return file;
}

} // namespace platform
