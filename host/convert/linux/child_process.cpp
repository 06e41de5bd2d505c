#include "host/convert/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "host/system/linux/stop_internal.h"
#include "host/system/stop.h"
#include "host/system/child_tracking.h"

extern char** environ;

namespace lumareel_host {

namespace {

// A file descriptor owned by one scope; only ever read from, so a failed
// close loses nothing.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0)
            static_cast<void>(::close(std::exchange(fd_, -1)));
    }

private:
    int fd_;
};

// posix_spawn's attribute and file-action records, destroyed with their scope.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::string errno_text(int error) {
    return std::strerror(error);
}

// Waits for `pid`, retrying when a signal interrupts the wait.
int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Ends the child `pid`, which leads a process group of its own, and waits
// for it: SIGTERM to the group first, which ffmpeg answers by stopping; a
// child still there after `grace` (one that ignores SIGTERM, or hangs) gets
// SIGKILL.
void stop_child(pid_t pid) {
    constexpr int grace_ms = 1000, step_ms = 10;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != 0)
        return;
    kill(-pid, SIGTERM);
    for (int waited = 0; waited < grace_ms; waited += step_ms) {
        if (waitpid(pid, &status, WNOHANG) != 0)
            return;
        const timespec step{0, step_ms * 1000000L};
        nanosleep(&step, nullptr);
    }
    kill(-pid, SIGKILL);
    wait_for(pid);
}

} // namespace

struct ChildProcess::Running {
    pid_t pid;         // 0 once waited for
    Descriptor output; // read end of the pipe to its standard output
    Descriptor errors; // a temporary file holding its standard error

    Running(pid_t id, Descriptor&& out, Descriptor&& err) : pid(id), output(std::move(out)), errors(std::move(err)) {}
    // Closing the pipe first lets a child blocked on writing see it go; one
    // still running after that is told to stop, and waited for.
    ~Running() {
        output.reset();
        if (pid > 0) {
            stop_child(pid);
            untrack_child(pid);
        }
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
};

ChildProcess::ChildProcess(const std::vector<std::string>& arguments) : program_(arguments.at(0)) {
    announce_command_line(arguments);
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0)
        throw HostError("cannot start " + program_ + ": " + errno_text(errno));
    Descriptor read_end(pipe_ends[0]), write_end(pipe_ends[1]);
    // A pipe of 1 MiB (the system's usual most for a user), not 64 KiB:
    // ffmpeg writes a 1080p frame of 8 MiB in 8 turns instead of 128, each
    // a wait for the reader. Where the system refuses, the pipe stays as it
    // is, only slower.
    (void)fcntl(write_end.get(), F_SETPIPE_SZ, 1 << 20);

    std::string error_path = (std::filesystem::temp_directory_path() / "lumareel-host-XXXXXX").string();
    Descriptor error_file(mkostemp(error_path.data(), O_CLOEXEC));
    if (error_file.get() < 0)
        throw HostError("cannot start " + program_ + ": no temporary file: " + errno_text(errno));
    unlink(error_path.c_str()); // it lives on through the descriptor alone

    SpawnSetup setup;
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, error_file.get(), STDERR_FILENO);

    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int error = posix_spawnp(&pid, program_.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (error == ENOENT)
        throw ProgramNotFound(program_ + " is not installed: it is not on the PATH");
    if (error != 0)
        throw HostError("cannot start " + program_ + ": " + errno_text(error));
    track_child(pid);
    running_ = std::make_unique<Running>(pid, std::move(read_end), std::move(error_file));
}

ChildProcess::~ChildProcess() = default;

std::size_t ChildProcess::read_output(std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        // The wait for output ends at once on a stop request.
        throw_if_stop_requested();
        throw_if_reads_abandoned();
        // Negative descriptors are left out by poll.
        pollfd waits[3] = {{running_->output.get(), POLLIN, 0},
                           {stop_wake_descriptor(), POLLIN, 0},
                           {abandon_wake_descriptor(), POLLIN, 0}};
        if (::poll(waits, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw HostError("waiting for the output of " + program_ + " failed: " + errno_text(errno));
        }
        throw_if_stop_requested();
        throw_if_reads_abandoned();
        const ssize_t got = ::read(running_->output.get(), buffer.data() + done, buffer.size() - done);
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw HostError("reading the output of " + program_ + " failed: " + errno_text(errno));
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

std::string ChildProcess::read_all_output() {
    std::string text;
    std::uint8_t chunk[4096];
    while (const std::size_t got = read_output(chunk))
        text.append(reinterpret_cast<const char*>(chunk), got);
    return text;
}

std::string ChildProcess::error_output() const {
    const int file = running_->errors.get();
    const off_t size = lseek(file, 0, SEEK_END);
    if (size <= 0)
        return {};
    const off_t start = size > static_cast<off_t>(kept_error_bytes) ? size - static_cast<off_t>(kept_error_bytes) : 0;
    std::string text(static_cast<std::size_t>(size - start), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t got = pread(file, text.data() + done, text.size() - done, start + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    text.resize(done);
    return text;
}

std::optional<std::string> ChildProcess::finish() {
    running_->output.reset();
    const pid_t pid = std::exchange(running_->pid, 0);
    const int status = wait_for(pid);
    untrack_child(pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return std::nullopt;
    std::string how = WIFEXITED(status) ? program_ + " exited with status " + std::to_string(WEXITSTATUS(status))
                                        : program_ + " was ended by signal " + std::to_string(WTERMSIG(status));
    if (const std::string tail = last_messages(error_output()); !tail.empty())
        how += ": " + tail;
    return how;
}

} // namespace lumareel_host
