// Staged output on Linux. The staged file is made by mkostemp in the
// destination's folder, so that rename(2) can move it into place in one
// step; the destination is held with flock(2) while it is replaced, the lock
// the plug-in takes on the file it writes, so that an export writing to it
// directly is not pulled from under it.
#include "host/system/staged_file.h"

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

// The file mode a new file gets from the process's umask.
mode_t new_file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Writes the file `name` in the folder open as `folder` through to the
// disk; throws HostError starting with `what` when that fails (an I/O error:
// the GIF may be lost).
void sync_file(int folder, const std::filesystem::path& name, const std::string& what) {
    const Descriptor file(::openat(folder, name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0)
        throw HostError(what + ": " + errno_text(errno));
    if (::fsync(file.get()) != 0)
        throw HostError(what + ": it could not be written to the disk: " + errno_text(errno));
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

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    struct stat first {
    }, second{};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// The staged file's folder, open only to be looked through (O_PATH): a
// failed close loses nothing.
struct StagedFile::HeldFolder {
    explicit HeldFolder(const std::filesystem::path& folder)
        : descriptor(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
    ~HeldFolder() {
        if (descriptor >= 0)
            static_cast<void>(::close(descriptor));
    }
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    const int descriptor;
};

StagedFile::StagedFile(const std::filesystem::path& destination)
    : destination_(destination), folder_(std::make_unique<HeldFolder>(folder_of(destination))) {
    const auto folder = folder_of(destination);
    std::string name = staged_name(destination, "XXXXXX").native();
    const int fd = folder_->descriptor >= 0 ? ::mkostemp(name.data(), O_CLOEXEC) : -1;
    if (fd < 0) {
        const int error = errno;
        // ENOENT also comes from folders that exist but take no new files
        // (/proc, /sys): the folder itself tells which it is.
        struct stat info {};
        const bool found = ::stat(folder.c_str(), &info) == 0;
        if (!found && (errno == ENOENT || errno == ENOTDIR))
            throw HostError("cannot write " + path_in_quotes(destination) + ": its folder " + path_in_quotes(folder) +
                            " does not exist");
        if (found && !S_ISDIR(info.st_mode))
            throw HostError("cannot write " + path_in_quotes(destination) + ": " + path_in_quotes(folder) +
                            " is not a folder");
        throw HostError("cannot write " + path_in_quotes(destination) + ": no new file can be made in its folder " +
                        path_in_quotes(folder) + ": " + errno_text(error));
    }
    path_ = name;
    // mkostemp makes the file private (0600); the GIF gets the mode of the
    // file it replaces, or that of any new file.
    struct stat old {};
    const bool replaces = ::stat(destination.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    // Writable by its owner until it is moved into place, though, for the
    // plug-in to write it: a read-only file is replaced by a read-only GIF.
    const mode_t mode = (replaces ? (old.st_mode & 07777) : new_file_mode()) | S_IWUSR;
    // And the owner and group of the file it replaces, as far as the
    // process may give them (root may; an owner may give a group it belongs
    // to); where it may not, the GIF stays its own, as any new file would.
    // Changing the owner clears the set-user-ID bits: the mode comes after.
    if (replaces && ::fchown(fd, old.st_uid, old.st_gid) != 0)
        static_cast<void>(::fchown(fd, static_cast<uid_t>(-1), old.st_gid));
    const int changed = ::fchmod(fd, mode);
    const int error = errno;
    ::close(fd); // nothing written through it
    if (changed != 0) {
        ::unlinkat(folder_->descriptor, path_.filename().c_str(), 0);
        throw HostError("cannot set the mode of " + path_in_quotes(path_) + ": " + errno_text(error));
    }
}

StagedFile::~StagedFile() {
    if (!moved_)
        ::unlinkat(folder_->descriptor, path_.filename().c_str(), 0);
}

void StagedFile::move_into_place(bool replace, const std::function<void(const FileFacts&)>& check) {
    const std::string name = "cannot put the GIF in place as " + path_in_quotes(destination_);
    // The staged file is reached through its folder, wherever that is now.
    const int folder = folder_->descriptor;
    const std::filesystem::path staged = path_.filename();
    // Whatever is there now is held with the plug-in's own lock while it is
    // looked at and replaced.
    FileFacts facts = examine_file(destination_);
    const Descriptor held(facts.kind == FileKind::regular
                              ? ::open(destination_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                              : -1);
    if (held.get() >= 0) {
        if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            throw HostError(name + ": another program is writing it (it holds it locked)");
        facts = facts_of_open(held.get(), facts.writable);
    }
    check(facts);
    // The plug-in replaces the staged file with a file of its own, made by
    // this process: the owner, group and mode of the file it replaces are
    // given to it again here, as in the constructor.
    struct stat old {};
    const bool replaces = replace && ::stat(destination_.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    if (replaces && ::fchownat(folder, staged.c_str(), old.st_uid, old.st_gid, 0) != 0)
        static_cast<void>(::fchownat(folder, staged.c_str(), static_cast<uid_t>(-1), old.st_gid, 0));
    if (::fchmodat(folder, staged.c_str(), replaces ? old.st_mode & 07777 : new_file_mode(), 0) != 0)
        throw HostError("cannot set the mode of " + path_in_quotes(path_) + ": " + errno_text(errno));
    // The GIF's bytes reach the disk before its name does, and the name
    // after the move, so that a power cut leaves the old file or the whole
    // new one, never an empty or partial file under the destination's name.
    sync_file(folder, staged, name);
    // A folder moved away while the export ran is no longer where the GIF
    // was asked for: the staged file stays with the folder, for the
    // destructor to remove.
    const auto moved_folder = [&](int error) {
        const auto destination_folder = folder_of(destination_);
        struct stat info {};
        if (error == ENOENT && ::stat(destination_folder.c_str(), &info) != 0)
            return name + ": its folder " + path_in_quotes(destination_folder) +
                   " is no longer there (it was moved or removed while the export ran)";
        return name + ": " + errno_text(error);
    };
    note_output_moving();
    if (replace) {
        if (::renameat(folder, staged.c_str(), AT_FDCWD, destination_.c_str()) != 0)
            throw HostError(moved_folder(errno));
    } else if (::renameat2(folder, staged.c_str(), AT_FDCWD, destination_.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST)
            throw HostError(name + ": it exists now, and --no-clobber keeps it");
        if (errno != EINVAL)
            throw HostError(moved_folder(errno));
        // A file system without RENAME_NOREPLACE: a new link fails just as surely when the name exists.
        if (::linkat(folder, staged.c_str(), AT_FDCWD, destination_.c_str(), 0) != 0)
            throw HostError(errno == EEXIST ? name + ": it exists now, and --no-clobber keeps it" : moved_folder(errno));
        note_output_moved(); // the staged name goes next, but the GIF is in place now
        ::unlinkat(folder, staged.c_str(), 0);
    }
    note_output_moved();
    moved_ = true;
    // The folder's entry: a file system that cannot sync a folder (EINVAL)
    // keeps its entries as it keeps them for every program.
    const Descriptor directory(::open(folder_of(destination_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0 && ::fsync(directory.get()) != 0 && errno != EINVAL && errno != EROFS)
        throw FailedAfterMove("the GIF is in place as " + path_in_quotes(destination_) +
                              ", but its folder could not be "
                              "written to the disk: " +
                              errno_text(errno));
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

std::optional<std::string> StagedFile::open_problem() const {
    const Descriptor file(
        ::openat(folder_->descriptor, path_.filename().c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0)
        return errno_text(errno);
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? "another program holds it locked" : errno_text(errno);
    return std::nullopt;
}

} // namespace lumareel_host
