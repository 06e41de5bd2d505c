// Exclusive opening of the destination file. POSIX has no share modes, so the
// file is held with an exclusive flock(2) for as long as it is open: another
// exporter (or any program that asks for the lock) is refused, and the file is
// truncated only once the lock is ours, so a refused open leaves it untouched.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/portable/internal.h"

namespace {

// UTF-16 to UTF-8; nullopt for an empty path or an unpaired surrogate.
std::optional<std::string> utf8_path(const char16_t* path) {
    std::string out;
    for (const char16_t* p = path; *p != 0; ++p) {
        std::uint32_t c = *p;
        if (c >= 0xD800 && c <= 0xDBFF) {
            const std::uint32_t low = p[1];
            if (low < 0xDC00 || low > 0xDFFF)
                return std::nullopt;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++p;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

} // namespace

namespace platform {

std::FILE* open_exclusive_for_writing(const char16_t* path) {
    if (path == nullptr || portable::fault_due(portable::Fault::open_file))
        return nullptr;
    const std::optional<std::string> name = utf8_path(path);
    if (!name)
        return nullptr;
    const int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    struct stat info {};
    // The lock goes with the descriptor and is released when it is closed.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &info) != 0 ||
        (S_ISREG(info.st_mode) && ::ftruncate(fd, 0) != 0)) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr)
        ::close(fd);
    return file;
}

} // namespace platform
