// Stop requests on Linux: SIGINT, SIGTERM, SIGHUP, SIGPIPE and
// SIGXFSZ (each unless ignored when the host started), caught without
// SA_RESTART so that a read waiting on a pipe or a terminal returns with
// EINTR, and announced on a pipe of our own ("self-pipe") that waits in
// poll(2) can watch. Everything the handlers do is async-signal-safe: atomic
// counters, write(2), kill(2), stat(2), chmod(2), unlink(2), getdents64(2),
// rmdir(2) and _exit(2).
#include "host/system/stop.h"
#include "host/system/child_tracking.h"
#include "host/system/forced_stop_removal.h"
#include "host/system/interruptible_read.h"
#include "host/system/buffered_read.h"
#include "host/system/handler_messages.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "host/system/output_placement.h"
#include "host/system/linux/stop_internal.h"

namespace lumareel_host {

namespace {

std::atomic<int> stop_count{0};
std::atomic<int> first_signal{0};
int wake_pipe[2] = {-1, -1};
std::atomic<bool> reads_abandoned{false};
int abandon_pipe[2] = {-1, -1};

// SIGPIPE (the reader of standard output or error went away) and SIGXFSZ
// (the file size limit) end the run as the others do, rather than killing
// the host with the plug-in's placeholder left behind.
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};
constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// The destination as the plug-in holds it, as a C string the handlers can
// pass to stat and unlink, and its identity then. Written first and
// published through `held_ready`.
constexpr std::size_t path_capacity = 4096; // PATH_MAX on Linux
char held_path[path_capacity];
dev_t held_device = 0;
ino_t held_inode = 0;
bool held_placeholder = false;
std::atomic<bool> held_ready{false};
// A read-only destination opened up for the plug-in, and its own mode.
char opened_up_path[path_capacity];
mode_t opened_up_mode = 0;
std::atomic<bool> opened_up_ready{false};
// A temporary file of the host's own, published through `temporary_ready`.
char temporary_path[path_capacity];
std::atomic<bool> temporary_ready{false};
// A private folder of the host's own, published through `folder_ready`.
char folder_path[path_capacity];
std::atomic<bool> folder_ready{false};

// The message of a run ended by an input cut under the plug-in
// (end_at_once_for_cut_input), prepared whole for the handler: the GIF left
// out, or already in place. What became of the destination otherwise comes
// from note_left_alone, the cause from note_cause_of_cut_input.
constexpr std::size_t message_capacity = 3 * path_capacity;
char left_alone_text[message_capacity];
std::atomic<bool> left_alone_ready{false};
char cut_message[message_capacity];
char cut_message_in_place[message_capacity];
std::atomic<bool> cut_message_ready{false};

// Copies `text` where a handler finds it; false when it does not fit.
template <std::size_t capacity>
bool keep_text_for_handlers(const std::string& text, char (&place)[capacity]) {
    if (text.size() >= capacity)
        return false;
    std::memcpy(place, text.c_str(), text.size() + 1);
    return true;
}

// Copies `path` where a handler finds it; false when it does not fit.
bool keep_for_handlers(const std::filesystem::path& path, char (&place)[path_capacity]) {
    const std::string& name = path.native();
    if (name.empty() || name.size() >= path_capacity)
        return false;
    std::memcpy(place, name.c_str(), name.size() + 1);
    return true;
}

// Hands `path` to the handlers through `place`, with what else goes with
// it (`also`), unseen by them while it is written: `ready` is false from
// the start and true again only once all of it is in place. An empty path,
// or one too long to keep, leaves it false: forgotten.
template <typename Also = void (*)()>
void publish_for_handlers(const std::filesystem::path& path, char (&place)[path_capacity], std::atomic<bool>& ready,
                          Also also = [] {}) {
    ready.store(false);
    also();
    if (keep_for_handlers(path, place))
        ready.store(true);
}

// Process groups of the running children; 0 is a free slot. The host runs
// ffprobe and ffmpeg, one or two at a time.
constexpr int child_slots = 16;
std::atomic<pid_t> children[child_slots];

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "used from signal handlers");

// A handler's message (handler_messages.h), on a line of its own, in one
// write.
void say_on_own_line(const char* text) {
    char line_break[] = "\n";
    iovec parts[] = {{line_break, 1}, {const_cast<char*>(text), std::strlen(text)}, {line_break, 1}};
    static_cast<void>(::writev(STDERR_FILENO, parts, 3));
}

// Removes the folder at `path` with the files in it (no folders: a private
// folder holds only the plug-in's GIF and its staged file), by the system
// calls alone: getdents64(2) rather than readdir(3), which may allocate.
void remove_folder(const char* path) {
    const int folder = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return;
    alignas(8) char entries[4096];
    for (long got; (got = ::syscall(SYS_getdents64, folder, entries, sizeof entries)) > 0;)
        for (long at = 0; at < got;) {
            // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
            constexpr long record_length_at = 16;
            constexpr long name_at = 19;
            std::uint16_t length = 0;
            std::memcpy(&length, entries + at + record_length_at, sizeof length);
            const char* name = entries + at + name_at;
            if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
                static_cast<void>(::unlinkat(folder, name, 0));
            at += length;
        }
    static_cast<void>(::close(folder));
    static_cast<void>(::rmdir(path));
}

// What a forced exit or a crash must not leave behind. Returns whether the
// destination holds the new GIF: the plug-in may have moved it there, and
// another file than the one it held is there.
//
// The plug-in's placeholder goes only while it is the empty file it was.
// Between this handler's look and its unlink the plug-in could, on another
// thread, rename its GIF over the placeholder; it does that only after its
// last frame, and the instant is a few system calls long.
bool clean_up_at_once() {
    for (auto& child : children)
        if (const pid_t group = child.load(); group > 0)
            ::kill(-group, SIGKILL);
    if (temporary_ready.load())
        static_cast<void>(::unlink(temporary_path));
    if (folder_ready.load())
        remove_folder(folder_path);
    if (opened_up_ready.load())
        static_cast<void>(::chmod(opened_up_path, opened_up_mode));
    if (!held_ready.load())
        return false;
    struct stat now {};
    const bool there = ::stat(held_path, &now) == 0;
    const bool still_held = there && now.st_dev == held_device && now.st_ino == held_inode;
    if (still_held && held_placeholder && S_ISREG(now.st_mode) && now.st_size == 0)
        static_cast<void>(::unlink(held_path));
    return output_placement::gif_in_place(there && !still_held);
}

extern "C" void note_stop(int signal_number) {
    const int saved_errno = errno;
    int none = 0;
    first_signal.compare_exchange_strong(none, signal_number);
    const int count = stop_count.fetch_add(1) + 1;
    if (wake_pipe[1] >= 0) {
        const char byte = 1;
        static_cast<void>(::write(wake_pipe[1], &byte, 1));
    }
    if (count == forced_stop_count - 1) {
        say_on_own_line(handler_messages::stopping);
    } else if (count >= forced_stop_count) {
        say_on_own_line(clean_up_at_once() ? handler_messages::stopped_gif_in_place
                                           : handler_messages::stopped_output_left);
        ::_exit(128 + first_signal.load());
    }
    errno = saved_errno;
}

} // namespace

void note_left_alone(const std::string& left_alone) {
    left_alone_ready.store(false);
    if (keep_text_for_handlers(left_alone, left_alone_text))
        left_alone_ready.store(true);
}

void note_cause_of_cut_input(const std::string& cause) {
    cut_message_ready.store(false);
    const std::string said = "lumareel-host: " + cause + "; ";
    const std::string left_alone = left_alone_ready.load() ? left_alone_text : "the output was left as it was";
    if (keep_text_for_handlers(said + left_alone, cut_message) &&
        keep_text_for_handlers(said + "the GIF was already in place", cut_message_in_place))
        cut_message_ready.store(true);
}

void end_at_once_for_cut_input() {
    const bool in_place = clean_up_at_once();
    if (!cut_message_ready.load())
        say_on_own_line(in_place ? "lumareel-host: the input shrank while it was read; the GIF was already in place"
                                 : "lumareel-host: the input shrank while it was read; the output was left as it was");
    else
        say_on_own_line(in_place ? cut_message_in_place : cut_message);
    ::_exit(failed_export_status);
}

namespace {

// The disposition is back to the default once this runs (SA_RESETHAND): the
// fault happens again on return, or abort() raises again, and ends the host
// as it would have.
extern "C" void note_crash(int) {
    const int saved_errno = errno;
    static_cast<void>(clean_up_at_once());
    errno = saved_errno;
}

struct sigaction previous_stop[std::size(stop_signals)];
struct sigaction previous_crash[std::size(crash_signals)];

} // namespace

StopRequested::StopRequested() : HostError("stopped on request") {}

StopHandling::StopHandling() {
    stop_count.store(0);
    first_signal.store(0);
    output_placement::reset();
    held_ready.store(false);
    opened_up_ready.store(false);
    if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        wake_pipe[0] = wake_pipe[1] = -1; // waits then rely on EINTR alone
    reads_abandoned.store(false);
    if (::pipe2(abandon_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        abandon_pipe[0] = abandon_pipe[1] = -1;

    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    for (const int number : stop_signals)
        sigaddset(&action.sa_mask, number);
    action.sa_handler = note_stop;
    action.sa_flags = 0; // no SA_RESTART: a waiting read returns with EINTR
    // A signal ignored when the host started (nohup, a script's background
    // job) stays ignored: whoever started the host asked for that.
    for (std::size_t i = 0; i < std::size(stop_signals); ++i)
        if (sigaction(stop_signals[i], nullptr, &previous_stop[i]) == 0 && previous_stop[i].sa_handler != SIG_IGN)
            sigaction(stop_signals[i], &action, nullptr);

    struct sigaction crash {};
    sigemptyset(&crash.sa_mask);
    crash.sa_handler = note_crash;
    crash.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (std::size_t i = 0; i < std::size(crash_signals); ++i)
        sigaction(crash_signals[i], &crash, &previous_crash[i]);
}

StopHandling::~StopHandling() {
    for (std::size_t i = 0; i < std::size(crash_signals); ++i)
        sigaction(crash_signals[i], &previous_crash[i], nullptr);
    for (std::size_t i = 0; i < std::size(stop_signals); ++i)
        sigaction(stop_signals[i], &previous_stop[i], nullptr);
    for (int* pipe_ends : {wake_pipe, abandon_pipe})
        for (int i = 0; i < 2; ++i)
            if (pipe_ends[i] >= 0)
                static_cast<void>(::close(std::exchange(pipe_ends[i], -1)));
    stop_count.store(0);
    first_signal.store(0);
    output_placement::reset();
}

bool stop_requested() {
    return stop_count.load() > 0;
}

int stop_exit_status() {
    const int number = first_signal.load();
    return stop_requested() ? 128 + (number > 0 ? number : SIGINT) : 0;
}

void throw_if_stop_requested() {
    if (stop_requested())
        throw StopRequested();
}

std::size_t read_or_stop(std::FILE* file, std::span<std::uint8_t> buffer, const std::string& name) {
    const int fd = ::fileno(file);
    struct stat info {};
    const bool waits = fd >= 0 && ::fstat(fd, &info) == 0 && !S_ISREG(info.st_mode);
    std::size_t done = 0;
    while (done < buffer.size()) {
        throw_if_stop_requested();
        if (!waits) {
            // A regular file never keeps a reader waiting.
            if (read_buffered(file, buffer, done, name))
                break;
            continue;
        }
        throw_if_reads_abandoned();
        // Negative descriptors are left out by poll.
        pollfd waits_for[3] = {{fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}, {abandon_pipe[0], POLLIN, 0}};
        if (::poll(waits_for, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw HostError("waiting for " + name + " failed: " + std::strerror(errno));
        }
        throw_if_stop_requested();
        throw_if_reads_abandoned();
        const ssize_t got = ::read(fd, buffer.data() + done, buffer.size() - done);
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            throw HostError("reading " + name + " failed: " + std::strerror(errno));
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

void note_held_destination(const std::filesystem::path& path, bool placeholder) {
    held_ready.store(false);
    output_placement::reset(); // a new hold, of which nothing has moved yet
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0 || !keep_for_handlers(path, held_path))
        return;
    held_device = info.st_dev;
    held_inode = info.st_ino;
    held_placeholder = placeholder;
    held_ready.store(true);
}

void note_output_may_move() {
    output_placement::note_may_move();
}

void restore_mode_on_forced_stop(const std::filesystem::path& path, std::uint32_t mode) {
    publish_for_handlers(path, opened_up_path, opened_up_ready, [&] { opened_up_mode = static_cast<mode_t>(mode); });
}

void remove_temporary_on_forced_stop(const std::filesystem::path& path) {
    publish_for_handlers(path, temporary_path, temporary_ready);
}

void remove_folder_on_forced_stop(const std::filesystem::path& path) {
    publish_for_handlers(path, folder_path, folder_ready);
}

void track_child(std::intptr_t child) {
    for (auto& slot : children) {
        pid_t free = 0;
        if (slot.compare_exchange_strong(free, static_cast<pid_t>(child)))
            return;
    }
}

void untrack_child(std::intptr_t child) {
    for (auto& slot : children) {
        pid_t expected = static_cast<pid_t>(child);
        if (slot.compare_exchange_strong(expected, 0))
            return;
    }
}

void request_stop_for_test() {
    note_stop(SIGINT);
}

void abandon_waiting_reads() {
    reads_abandoned.store(true);
    if (abandon_pipe[1] >= 0) {
        const char byte = 1;
        static_cast<void>(::write(abandon_pipe[1], &byte, 1));
    }
}

void resume_reads() {
    char bytes[16];
    if (abandon_pipe[0] >= 0)
        while (::read(abandon_pipe[0], bytes, sizeof bytes) > 0) {
        }
    reads_abandoned.store(false);
}

int abandon_wake_descriptor() {
    return abandon_pipe[0];
}

void throw_if_reads_abandoned() {
    if (reads_abandoned.load())
        throw HostError("the read was abandoned");
}

int stop_wake_descriptor() {
    return wake_pipe[0];
}

} // namespace lumareel_host
