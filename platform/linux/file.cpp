// The destination of an export, replaced whole or not at all.
//
// POSIX has no share modes, so the destination is held with an exclusive
// flock(2) for as long as the output is open: another exporter (or any
// program that asks for the lock) is refused at once. The file is opened
// without O_TRUNC and never written: the GIF goes to a staged file in the
// same folder, which rename(2) moves over the destination in one step.
// The lock stays held across the rename (it belongs to the old file, whose
// name the rename takes), so on this system no other exporter can come in
// between releasing the destination and replacing it.
//
// A program that takes no lock can still write to the file or its name.
// The rename therefore takes the place only of the file that was held, and
// at a new path only of the placeholder as it was made (still empty, its
// times unchanged); a placeholder that another program wrote to, and
// anything it put at the name instead, stays where it is, whether the
// export fails or finishes (it then fails, as it does when the name was
// removed). Without a share mode this is a check
// before the rename, not part of it: a change in the instant between the
// two goes unseen.
//
// The staged file has no name while it is written (O_TMPFILE), so that a
// process that dies in the middle of an export (a crash, SIGKILL, the
// host's forced stop) leaves nothing behind: it is given its name
// (".NAME.lumareel-XXXXXXXX") only once its data is on the disk, just
// before the rename.
//
// Every call that a file system may not offer has a fallback, so that an
// export works wherever a file can be made and renamed (FAT and exFAT, also
// through FUSE, have no O_TMPFILE, no hard links and no file modes of their
// own). Without O_TMPFILE, or without /proc to name the file through, the
// staged file is created under its name at once; a crash then leaves it
// behind. An unnamed file that cannot be linked is copied into a named one.
// A file system without file modes gives the GIF the mode it gives every
// file. One that cannot sync a folder (EINVAL) keeps the rename as it keeps
// its folders for every program. No rename flags are used, so there is
// nothing to fall back from there.
//
// The opens never wait: a FIFO without a reader would otherwise block one
// forever (O_NONBLOCK makes that open fail with ENXIO instead). A FIFO or a
// device with a reader is written directly, in blocking mode, as any file
// is; a FIFO whose reader has gone fails the write with EPIPE, and the
// SIGPIPE the write raises is held off and consumed on the writing thread,
// so that it never reaches the host.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "platform/linux/internal.h"
#include "platform/linux/text_codec.h"
#include "platform/staged_name.h"
#include "platform/staged_output_rules.h"

namespace {

// A file descriptor with a checked close.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { static_cast<void>(close()); } // only on paths that already failed or released
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&& other) noexcept {
        static_cast<void>(close());
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // False when the close reported an error (written data may be lost).
    bool close() {
        if (fd_ < 0)
            return true;
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 || errno == EINTR; // after EINTR Linux has closed it
    }

private:
    int fd_ = -1;
};

// The staged file's number: different for every call in the process, and
// unlikely to meet another process's.
std::uint32_t next_unique() {
    static std::atomic<std::uint32_t> counter{0};
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::uint64_t x =
        now ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15u);
    x ^= x >> 31; // mix the bits (splitmix64's finaliser)
    x *= 0xBF58476D1CE4E5B9u;
    x ^= x >> 27;
    return static_cast<std::uint32_t>(x);
}

// Tries for a free name; each attempt that meets an existing file tries another.
constexpr int staged_name_attempts = 16;

bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The staged file's data put on the disk while the export still codes
// frames. Left all to the commit, the fdatasync there waited for the whole
// GIF at once, with both cores idle: on the development machine's virtual
// disk some 120 to 150 ms for 160 MB of 1080p noise, a sixth of that export,
// most of it the disk's own cache flush, which starting the writeback early
// (sync_file_range) does not shorten. So each time another `step` bytes have
// been written, a thread of this output's own runs an fdatasync while the
// writes go on; the commit's fdatasync then has only the rest to wait for.
// Only one runs at a time: a step reached while one is still running is
// taken up by the next write after it.
//
// An fdatasync that reports an error consumes it (the next one may say all
// is well), so a failure here is kept, and the commit fails with it.
class WriteBehind {
public:
    // Small, so that the commit has little left to wait for: against 32 MB,
    // 4 MB made 60 1080p frames of a panel (18 MB) 11 % faster and of a
    // gradient (14 MB) 5 %; on noise (160 MB) it made no difference. A step
    // reached while a sync runs waits for it, so the syncs never pile up.
    static constexpr std::uint64_t step = std::uint64_t{4} << 20;

    WriteBehind() = default;
    ~WriteBehind() { finish(); }
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // After a write: starts a sync of `fd` when another step has been
    // written since the last, and none is running.
    void written(int fd, std::uint64_t total) {
        if (no_thread_ || total - synced_from_ < step)
            return;
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread(&WriteBehind::run, this, fd);
            } catch (...) {
                no_thread_ = true; // the commit syncs it all, as without one
                return;
            }
        }
        {
            const std::lock_guard lock(mutex_);
            if (wanted_)
                return; // still running; the next write asks again
            wanted_ = true;
        }
        synced_from_ = total;
        changed_.notify_all();
    }

    // Waits for a sync in progress and ends the thread; false when a sync
    // it ran failed. Before the file is closed, and before the commit's own
    // fdatasync.
    bool finish() {
        if (thread_.joinable()) {
            {
                const std::lock_guard lock(mutex_);
                stopping_ = true;
            }
            changed_.notify_all();
            thread_.join();
        }
        return !failed_;
    }

private:
    void run(int fd) {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stopping_ || wanted_; });
            if (!wanted_)
                return; // stopping, with nothing asked for
            lock.unlock();
            const bool synced = ::fdatasync(fd) == 0;
            lock.lock();
            failed_ = failed_ || !synced;
            wanted_ = false;
        }
    }

    // The writer's alone.
    std::uint64_t synced_from_ = 0;
    bool no_thread_ = false;
    std::thread thread_;
    // Shared with the thread, under mutex_.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool wanted_ = false;
    bool stopping_ = false;
    bool failed_ = false;
};

// The calls that some file systems do not offer, each failing as such a
// file system fails it where the tests emulate one
// (portable::emulate_file_system_limits).
int open_unnamed(int folder) {
    if (portable::emulated_file_system_limits().no_unnamed_files) {
        errno = EOPNOTSUPP; // FAT, exFAT, FUSE
        return -1;
    }
    // Readable too, so that it can be copied where it cannot be linked.
    return ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
}

int link_by_path(const char* source, int folder, const char* name) {
    if (portable::emulated_file_system_limits().no_hard_links) {
        errno = EPERM; // FAT and exFAT through FUSE
        return -1;
    }
    return ::linkat(AT_FDCWD, source, folder, name, AT_SYMLINK_FOLLOW);
}

int change_mode(int fd, mode_t mode) {
    if (portable::emulated_file_system_limits().no_file_modes) {
        errno = ENOSYS; // fusefat
        return -1;
    }
    return ::fchmod(fd, mode);
}

int sync_folder_entries(int folder) {
    if (portable::emulated_file_system_limits().no_folder_sync) {
        errno = EINVAL;
        return -1;
    }
    return ::fsync(folder);
}

// Gives `fd` the mode `mode`. A file system that keeps no modes of its own
// (fusefat: ENOSYS; FAT: EPERM for a mode it cannot hold) gives every file
// the mode it gives the destination: its refusal is taken as done when the
// file has that mode already.
bool set_mode(int fd, mode_t mode) {
    if (change_mode(fd, mode) == 0)
        return true;
    struct stat info {};
    return ::fstat(fd, &info) == 0 && (info.st_mode & 07777) == mode;
}

// Makes the folder's entries durable. A file system that cannot sync a
// folder (EINVAL) keeps its entries as it keeps them for every program.
bool sync_folder(int folder) {
    return sync_folder_entries(folder) == 0 || errno == EINVAL;
}

// Writes to a FIFO or a device without raising SIGPIPE into the host: on
// the writing thread SIGPIPE is blocked for the write, the one a write into
// a pipe without a reader raises is consumed, and the thread's mask is put
// back. A SIGPIPE that was pending before is the host's, and stays so.
class SigpipeHeldOff {
public:
    SigpipeHeldOff() {
        sigset_t pending;
        sigemptyset(&sigpipe_);
        sigaddset(&sigpipe_, SIGPIPE);
        held_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 0 &&
                ::pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_) == 0;
    }
    ~SigpipeHeldOff() {
        if (!held_)
            return;
        if (raised_) {
            const timespec now{0, 0};
            while (::sigtimedwait(&sigpipe_, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        static_cast<void>(::pthread_sigmask(SIG_SETMASK, &previous_, nullptr)); // fails only for a bad argument
    }
    SigpipeHeldOff(const SigpipeHeldOff&) = delete;
    SigpipeHeldOff& operator=(const SigpipeHeldOff&) = delete;

    // After a write that failed with EPIPE: a SIGPIPE is pending, to consume.
    void raised() { raised_ = true; }

private:
    sigset_t sigpipe_;
    sigset_t previous_;
    bool held_ = false;
    bool raised_ = false;
};

} // namespace

namespace platform {

struct StagedOutput {
    Descriptor folder;        // the destination's folder
    std::string name;         // the destination's name in it
    Descriptor held;          // the destination, locked (never written when staging)
    struct stat held_as {};   // what `held` was when it was taken: the file the GIF may replace
    bool placeholder = false; // `held` is an empty file made for a new path
    bool direct = false;      // not a regular file: written through `held`
    Descriptor staged;
    std::string staged_name; // empty while the staged file has none

    bool committed = false;
    bool write_failed = false;
    std::uint64_t written = 0; // bytes, to the staged file
    // Last, so that it goes first: its thread syncs `staged`.
    WriteBehind write_behind;
};

namespace {

// Gives the staged file open as `fd` the owner, group and mode that the
// destination held has now, as far as the process may give them: root may
// give any owner, an owner a group it belongs to; where it may not, the GIF
// stays the process's own, as a new file would. Changing the owner clears
// the set-user-ID bits, so the mode comes after it. A new path's GIF keeps
// the mode a new file gets.
bool take_destination_ownership(const StagedOutput& out, int fd) {
    if (out.placeholder)
        return true;
    struct stat held {};
    if (::fstat(out.held.get(), &held) != 0)
        return false;
    if (::fchown(fd, held.st_uid, held.st_gid) != 0)
        static_cast<void>(::fchown(fd, static_cast<uid_t>(-1), held.st_gid)); // the group alone, or neither
    return set_mode(fd, held.st_mode & 07777);
}

// Splits "dir/name" into its folder (opened) and name. A path whose last
// component is a symbolic link is followed first, as opening it would be,
// so that the link stays and the file it points to is replaced.
bool locate(const std::string& path, StagedOutput& out) {
    std::string resolved = path;
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
        if (!real)
            return false; // a link to nothing: no file to hold, and none to create in its stead
        resolved = real.get();
    }
    const std::size_t slash = resolved.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : resolved.substr(0, slash));
    out.name = slash == std::string::npos ? resolved : resolved.substr(slash + 1);
    if (out.name.empty() || out.name == "." || out.name == ".." || out.name.size() > NAME_MAX)
        return false;
    out.folder = Descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return static_cast<bool>(out.folder);
}

// Opens and locks the destination, or an empty placeholder where there is none.
bool hold(StagedOutput& out) {
    constexpr int flags = O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    for (int attempt = 0; attempt < 2 && !out.held; ++attempt) {
        out.held = Descriptor(::openat(out.folder.get(), out.name.c_str(), flags));
        if (out.held || errno != ENOENT)
            break;
        out.held = Descriptor(::openat(out.folder.get(), out.name.c_str(), flags | O_CREAT | O_EXCL, 0666));
        out.placeholder = static_cast<bool>(out.held);
        if (!out.held && errno != EEXIST)
            return false; // EEXIST: it appeared meanwhile; open that instead
    }
    if (!out.held)
        return false;
    const int mode_flags = ::fcntl(out.held.get(), F_GETFL);
    if (::flock(out.held.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(out.held.get(), &out.held_as) != 0 ||
        mode_flags < 0 || ::fcntl(out.held.get(), F_SETFL, mode_flags & ~O_NONBLOCK) != 0)
        return false;
    out.direct = !S_ISREG(out.held_as.st_mode);
    return true;
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// True while the destination's name still leads to the file that was held
// and, for a placeholder, that file is still as it was made: empty, written
// and changed by nobody (as far as the file system's clock tells; FAT's
// counts in seconds). Only then may it be replaced or removed.
bool destination_as_held(const StagedOutput& out) {
    struct stat now {
    }, there{};
    if (::fstat(out.held.get(), &now) != 0 ||
        ::fstatat(out.folder.get(), out.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !same_inode(now, there))
        return false;
    return !out.placeholder || (now.st_size == 0 && same_time(now.st_mtim, out.held_as.st_mtim) &&
                                same_time(now.st_ctim, out.held_as.st_ctim));
}

// The name through which an unnamed file open as `fd` can be linked into a folder.
std::string proc_fd_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// Creates a staged file under a new name beside the destination, with the
// destination's permissions when there was one (a new file's otherwise,
// from the umask).
bool create_named_staged(const StagedOutput& out, Descriptor& file, std::string& name) {
    for (int attempt = 0; attempt < staged_name_attempts; ++attempt) {
        name = platform_common::staged_file_name<char>(out.name, next_unique());
        file = Descriptor(
            ::openat(out.folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
        if (!file && errno == EEXIST)
            continue;
        if (file && (out.placeholder || set_mode(file.get(), out.held_as.st_mode & 07777)))
            return true;
        if (file) {
            static_cast<void>(file.close()); // empty: nothing is lost
            static_cast<void>(::unlinkat(out.folder.get(), name.c_str(), 0));
        }
        break;
    }
    name.clear();
    return false;
}

// Creates the staged file beside the destination, unnamed where it can be.
bool stage(StagedOutput& out) {
    out.staged = Descriptor(open_unnamed(out.folder.get()));
    if (out.staged && ::access(proc_fd_path(out.staged.get()).c_str(), F_OK) != 0)
        static_cast<void>(out.staged.close()); // no way to name it later; nothing written
    if (out.staged)
        return out.placeholder || set_mode(out.staged.get(), out.held_as.st_mode & 07777);
    return create_named_staged(out, out.staged, out.staged_name);
}

bool write_all(int fd, const std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t done = ::write(fd, bytes, size);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

// The same into a FIFO or a device, which may be a pipe without a reader.
bool write_all_without_sigpipe(int fd, const std::uint8_t* bytes, std::size_t size) {
    SigpipeHeldOff held_off;
    const bool written = write_all(fd, bytes, size);
    if (!written && errno == EPIPE)
        held_off.raised();
    return written;
}

// Copies an unnamed staged file that cannot be linked into a named one, and
// puts that on the disk; the unnamed one goes.
bool copy_to_named(StagedOutput& out) {
    Descriptor named;
    std::string name;
    if (!create_named_staged(out, named, name))
        return false;
    // A buffer of the copy's own: the unnamed file's data is on the disk
    // already, so this is a read of the page cache and a write.
    constexpr std::size_t chunk = std::size_t{1} << 20;
    const std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[chunk]);
    bool copied = static_cast<bool>(buffer);
    for (off_t at = 0; copied;) {
        const ssize_t got = ::pread(out.staged.get(), buffer.get(), chunk, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            copied = got == 0;
            break;
        }
        copied = write_all(named.get(), buffer.get(), static_cast<std::size_t>(got));
        at += got;
    }
    if (!copied || !take_destination_ownership(out, named.get()) || ::fdatasync(named.get()) != 0) {
        static_cast<void>(named.close());
        static_cast<void>(::unlinkat(out.folder.get(), name.c_str(), 0));
        return false;
    }
    out.staged = std::move(named); // closes the unnamed file, which goes with it
    out.staged_name = std::move(name);
    return true;
}

// Gives an unnamed staged file its name, beside the destination.
bool name_staged(StagedOutput& out) {
    if (!out.staged_name.empty())
        return true;
    const std::string source = proc_fd_path(out.staged.get());
    for (int attempt = 0; attempt < staged_name_attempts; ++attempt) {
        std::string name = platform_common::staged_file_name<char>(out.name, next_unique());
        if (link_by_path(source.c_str(), out.folder.get(), name.c_str()) == 0) {
            out.staged_name = std::move(name);
            return true;
        }
        if (errno != EEXIST)
            return copy_to_named(out); // a file system without hard links (EPERM), or one that refuses this one
    }
    return false;
}

// Removes the staged file and the placeholder; false when one stays.
bool discard(StagedOutput& out) {
    bool clean = true;
    static_cast<void>(out.write_behind.finish()); // the file is thrown away, synced or not
    static_cast<void>(out.staged.close());        // its data is thrown away; unnamed, it goes with this
    if (!out.staged_name.empty()) {
        clean = ::unlinkat(out.folder.get(), out.staged_name.c_str(), 0) == 0 && clean;
        out.staged_name.clear();
    }
    // Only the placeholder as this output made it: a file another program
    // wrote there, through it or in its place, is left as it is.
    if (out.placeholder && out.held && destination_as_held(out))
        clean = ::unlinkat(out.folder.get(), out.name.c_str(), 0) == 0 && clean;
    out.placeholder = false;
    return clean;
}

// Puts the staged file in the destination's place, or discards it.
bool replace_destination(StagedOutput& out) {
    // The data first, then the name: after a power loss at any moment the
    // destination is the old file or the whole new one. The GIF takes the
    // place only of the file held, as it was held.
    if (!out.write_behind.finish() || !take_destination_ownership(out, out.staged.get()) ||
        ::fdatasync(out.staged.get()) != 0 || !name_staged(out) || !out.staged.close() ||
        portable::fault_due(portable::Fault::replace_file) || !destination_as_held(out) ||
        ::renameat(out.folder.get(), out.staged_name.c_str(), out.folder.get(), out.name.c_str()) != 0) {
        discard(out);
        return false;
    }
    out.committed = true;
    out.staged_name.clear();
    out.placeholder = false; // replaced by the GIF
    // The rename reaches the disk with the folder. The GIF is in place
    // whatever this says; should it fail, the commit still reports it, as
    // the file may then not survive a power loss.
    const bool durable = sync_folder(out.folder.get());
    return out.held.close() && durable;
}

} // namespace

StagedOutput* open_staged_output(const char16_t* path) {
    if (path == nullptr || *path == u'\0' || portable::fault_due(portable::Fault::open_file))
        return nullptr;
    std::string name;
    if (!portable::utf16_to_utf8(path, name))
        return nullptr;
    std::unique_ptr<StagedOutput> out(new (std::nothrow) StagedOutput);
    if (!out)
        return nullptr;
    if (!locate(name, *out) || !hold(*out) || (!out->direct && !stage(*out))) {
        discard(*out);
        return nullptr;
    }
    return out.release();
}

bool write_staged_output(StagedOutput* output, const void* bytes, std::size_t size) {
    const auto* data = static_cast<const std::uint8_t*>(bytes);
    if (!platform_common::write_staged(*output, size, [&] {
            return !portable::fault_due(portable::Fault::write_file) &&
                   (output->direct ? write_all_without_sigpipe(output->held.get(), data, size)
                                   : write_all(output->staged.get(), data, size));
        }))
        return false;
    output->written += size;
    if (!output->direct)
        output->write_behind.written(output->staged.get(), output->written);
    return true;
}

bool commit_staged_output(StagedOutput* output) {
    return platform_common::commit_staged(*output, [output] { return replace_destination(*output); });
}

bool close_staged_output(StagedOutput* output) {
    return platform_common::close_staged(output, discard);
}

} // namespace platform
