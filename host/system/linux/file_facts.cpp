// The destination as POSIX systems show it: stat(2), and flock(2), the lock
// the plug-in takes on the file it writes.
#include "host/system/file_facts.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "host/system/host_error.h"
#include "host/system/forced_stop_removal.h"
#include "host/system/text.h"

namespace lumareel_host {

namespace {

// The most files this process may have open at once, or nothing when it
// may have as many as the system allows.
std::optional<std::uint64_t> open_files_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::string open_files_limit_text() {
    const auto limit = open_files_limit();
    return limit ? "this program may have at most " + std::to_string(*limit) + " files open at once: ulimit -n"
                 : "ulimit -n";
}

// The system's words for `error`; too many open files also names the limit.
std::string errno_text(int error) {
    std::string text = std::strerror(error);
    if (error == EMFILE)
        text += " (" + open_files_limit_text() + ")";
    return text;
}

// A file descriptor owned by one scope. Only ever read from or locked, so a
// failed close loses nothing.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            static_cast<void>(::close(fd_));
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

FileKind kind_of(mode_t mode) {
    if (S_ISREG(mode))
        return FileKind::regular;
    if (S_ISDIR(mode))
        return FileKind::directory;
    return FileKind::other;
}

// The facts of the regular file open as `fd`: its kind again (the name may
// have been replaced since it was looked at), its size and first bytes, and
// `writable` as its name was found.
FileFacts facts_of_open(int fd, bool writable) {
    FileFacts facts;
    facts.writable = writable;
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        throw HostError(errno_text(errno));
    facts.kind = kind_of(info.st_mode);
    facts.size = static_cast<std::uint64_t>(info.st_size);
    if (facts.kind != FileKind::regular)
        return facts;
    char start[6];
    ssize_t got;
    do {
        got = ::pread(fd, start, sizeof start, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        facts.readable = false;
    else
        facts.first_bytes.assign(start, static_cast<std::size_t>(got));
    return facts;
}

// The folder that holds `file`, as a path the system takes.
std::filesystem::path folder_of(const std::filesystem::path& file) {
    return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

} // namespace

FileFacts examine_file(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return {};
        throw HostError("cannot look at " + path_in_quotes(path) + ": " + errno_text(errno));
    }
    FileFacts facts;
    facts.kind = kind_of(info.st_mode);
    facts.size = static_cast<std::uint64_t>(info.st_size);
    if (facts.kind != FileKind::regular)
        return facts; // a FIFO or a device is never opened: that may block, or act
    // A file the permissions keep from this process is read-only to it, or
    // unreadable; any other failure is the process's own (too many open
    // files), which says nothing of the file.
    facts.writable = ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 || (errno != EACCES && errno != EPERM);
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno != EACCES && errno != EPERM)
            throw HostError("cannot look at " + path_in_quotes(path) + ": " + errno_text(errno));
        facts.readable = false;
        return facts;
    }
    try {
        return facts_of_open(file.get(), facts.writable);
    } catch (const HostError& error) {
        throw HostError("cannot look at " + path_in_quotes(path) + ": " + error.what());
    }
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto first = file_identity(a);
    return first && first == file_identity(b);
}

std::optional<std::string> output_open_problem(const std::filesystem::path& destination) {
    const auto folder = folder_of(destination);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return "its folder " + path_in_quotes(folder) + " does not exist";
        return "cannot look at its folder " + path_in_quotes(folder) + ": " + errno_text(errno);
    }
    if (!S_ISDIR(info.st_mode))
        return path_in_quotes(folder) + " is not a folder";
    // The plug-in makes its staged file, and a placeholder at a new path, in the folder.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return "no new file can be made in its folder " + path_in_quotes(folder) + ": " + errno_text(errno);
    // The plug-in holds the destination with an exclusive flock(2), as
    // other exporters do: one of them holds it now.
    const Descriptor held(::open(destination.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (held.get() >= 0 && ::flock(held.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return "another program is writing it (it holds it locked)";
    return std::nullopt;
}

std::optional<std::string> folder_takes_no_file(const std::filesystem::path& destination) {
    const auto folder = folder_of(destination);
    std::string probe = (folder / ".lumareel-probe-XXXXXX").native();
    const Descriptor file(::mkostemp(probe.data(), O_CLOEXEC));
    if (file.get() < 0)
        return "no new file can be made in its folder " + path_in_quotes(folder) + ": " + errno_text(errno);
    static_cast<void>(::unlink(probe.c_str())); // empty, and made only to be removed
    return std::nullopt;
}

WriteAccessForExport::WriteAccessForExport(const std::filesystem::path& destination) : path_(destination) {
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        ::faccessat(AT_FDCWD, path_.c_str(), W_OK, AT_EACCESS) == 0)
        return;
    const mode_t own = info.st_mode & 07777;
    // Registered first: a forced stop right after the change puts it back.
    restore_mode_on_forced_stop(path_, own);
    if (::chmod(path_.c_str(), own | S_IWUSR) != 0) {
        const int error = errno;
        restore_mode_on_forced_stop({}, 0);
        throw HostError("cannot replace " + path_in_quotes(path_) + ": it is read-only, and its mode cannot be "
                        "changed for the plug-in to open it: " + errno_text(error));
    }
    mode_ = own;
}

WriteAccessForExport::~WriteAccessForExport() {
    put_back();
}

void WriteAccessForExport::put_back() {
    if (!mode_)
        return;
    // The owner changed it, and the owner may change it back; should that
    // fail all the same, the file only stays writable to its owner.
    static_cast<void>(::chmod(path_.c_str(), static_cast<mode_t>(*mode_)));
    mode_.reset();
    restore_mode_on_forced_stop({}, 0);
}

std::optional<std::uint64_t> free_space(const std::filesystem::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0)
        return std::nullopt;
    // Root may use the blocks a file system keeps back; others may not.
    const std::uint64_t blocks = ::geteuid() == 0 ? info.f_bfree : info.f_bavail;
    return blocks * info.f_frsize;
}

std::optional<std::string> descriptor_shortage() {
    // The plug-in opens a few files for its output at once: the destination
    // or a placeholder of its name, its staged file, their folder. Fewer
    // than twice as many free descriptors is too few.
    constexpr int enough = 8;
    int opened[enough];
    int spare = 0;
    while (spare < enough && (opened[spare] = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0)
        ++spare;
    const int error = errno;
    for (int i = 0; i < spare; ++i)
        static_cast<void>(::close(opened[i])); // only opened
    if (spare == enough || error != EMFILE)
        return std::nullopt;
    return "too many files are open: only " + std::to_string(spare) + " more could be (" + open_files_limit_text() +
           ")";
}

std::string disk_full_text() {
    return errno_text(ENOSPC);
}

} // namespace lumareel_host
