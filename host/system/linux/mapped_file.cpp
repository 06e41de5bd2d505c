#include "host/system/mapped_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>

#include "host/system/linux/stop_internal.h"

namespace lumareel_host {

namespace {

// The mappings a shrinking file may cut, as address ranges the SIGBUS
// handler can read without a lock. The host maps two frames of one input at
// a time; a mapping asked for when all places are taken is not made.
struct GuardedRange {
    std::atomic<bool> taken{false};
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> shrank{false};
    // A cut here ends the host (end_run_on_cut) rather than reading as zeros.
    std::atomic<bool> fatal{false};
};
std::array<GuardedRange, 8> guarded;

std::uintptr_t page_bytes = 0; // read once, before the handler is first installed

// What SIGBUS did before on_bus_error took it, for a fault that is not ours.
// Written, under `installing`, only while on_bus_error is not installed.
std::mutex installing;
struct sigaction previous_bus_action {};

// A read of a page past the end of a guarded mapping's file gets zero pages
// in place of the rest of the mapping, and is then made again; in a
// mapping whose cut is fatal (end_run_on_cut) it ends the host at once
// instead. Any other SIGBUS is the previous disposition's: it is put back,
// and the signal comes to it as if this handler had never been there, with
// its own flags (SA_RESETHAND, SA_SIGINFO, SA_NODEFER) and its own meaning
// of SIG_DFL and SIG_IGN. A fault comes again when this handler returns, for it is the same
// instruction run again (the kernel ends the process when the fault's signal
// is ignored); a signal sent by another program, or raised, is raised again,
// to be delivered once this handler has returned and unblocked it. Calling
// the previous handler from here instead would skip its flags: one that
// relies on SA_RESETHAND to end the process on the repeated fault would
// return into the same fault for ever. The next mapping installs this
// handler again (install_bus_handler).
void on_bus_error(int signal, siginfo_t* info, void*) {
    // The interrupted code's errno is its own.
    const int saved_errno = errno;
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (GuardedRange& range : guarded) {
        const std::uintptr_t begin = range.begin.load(std::memory_order_acquire);
        const std::uintptr_t end = range.end.load(std::memory_order_acquire);
        if (address < begin || address >= end)
            continue;
        if (range.fatal.load(std::memory_order_acquire))
            end_at_once_for_cut_input(); // does not return
        const std::uintptr_t first = address & ~(page_bytes - 1);
        void* zeros = ::mmap(reinterpret_cast<void*>(first), end - first, PROT_READ,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (zeros != MAP_FAILED) {
            range.shrank.store(true, std::memory_order_release);
            errno = saved_errno;
            return;
        }
    }
    static_cast<void>(::sigaction(SIGBUS, &previous_bus_action, nullptr));
    // si_code above 0: the kernel's, for a fault; SI_USER, SI_TKILL, SI_QUEUE
    // and the like are 0 or below.
    if (info->si_code <= 0)
        static_cast<void>(::raise(signal));
    errno = saved_errno;
}

bool bus_handler_installed() {
    struct sigaction current {};
    return ::sigaction(SIGBUS, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
           current.sa_sigaction == on_bus_error;
}

// Installs on_bus_error unless it is installed already; false when it cannot
// be. Each mapping asks again: the handler steps aside for a fault not ours,
// and whoever installed a handler of its own after it may have put back what
// was there before (the host's crash handlers do, when a run ends).
bool install_bus_handler() {
    const std::lock_guard lock(installing);
    if (page_bytes == 0) {
        const long page = ::sysconf(_SC_PAGESIZE);
        if (page <= 0 || (page & (page - 1)) != 0)
            return false;
        page_bytes = static_cast<std::uintptr_t>(page);
    }
    if (bus_handler_installed())
        return true;
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    ::sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    if (::sigaction(SIGBUS, nullptr, &previous) != 0)
        return false;
    previous_bus_action = previous;
    return ::sigaction(SIGBUS, &action, nullptr) == 0;
}

int take_guard(const std::uint8_t* data, std::size_t size) {
    for (std::size_t place = 0; place < guarded.size(); ++place) {
        GuardedRange& range = guarded[place];
        bool free = false;
        if (!range.taken.compare_exchange_strong(free, true))
            continue;
        range.shrank.store(false);
        range.fatal.store(false);
        range.end.store(reinterpret_cast<std::uintptr_t>(data) + size, std::memory_order_release);
        range.begin.store(reinterpret_cast<std::uintptr_t>(data), std::memory_order_release);
        return static_cast<int>(place);
    }
    return -1;
}

void free_guard(int place) {
    if (place < 0)
        return;
    GuardedRange& range = guarded[static_cast<std::size_t>(place)];
    range.begin.store(0, std::memory_order_release);
    range.end.store(0, std::memory_order_release);
    range.fatal.store(false);
    range.taken.store(false);
}

} // namespace

MappedFile MappedFile::map(std::FILE* file, std::uint64_t offset, std::size_t bytes) {
    const int fd = file != nullptr ? ::fileno(file) : -1;
    if (fd < 0 || bytes == 0 || !install_bus_handler())
        return {};
    // A mapping starts at a page boundary of the file.
    const std::size_t lead = static_cast<std::size_t>(offset & (page_bytes - 1));
    if (bytes > SIZE_MAX - lead || offset - lead > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return {};
    MappedFile mapped;
    mapped.page_bytes_ = lead + bytes;
    void* pages =
        ::mmap(nullptr, mapped.page_bytes_, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(offset - lead));
    if (pages == MAP_FAILED)
        return {};
    mapped.pages_ = static_cast<std::uint8_t*>(pages);
    mapped.guard_ = take_guard(mapped.pages_, mapped.page_bytes_);
    if (mapped.guard_ < 0) {
        static_cast<void>(::munmap(pages, mapped.page_bytes_));
        errno = ENOMEM; // as mmap says when a process has too many mappings
        return {};
    }
    mapped.data_ = mapped.pages_ + lead;
    mapped.size_ = bytes;
    return mapped;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      pages_(std::exchange(other.pages_, nullptr)), page_bytes_(std::exchange(other.page_bytes_, 0)),
      guard_(std::exchange(other.guard_, -1)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        unmap();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        pages_ = std::exchange(other.pages_, nullptr);
        page_bytes_ = std::exchange(other.page_bytes_, 0);
        guard_ = std::exchange(other.guard_, -1);
    }
    return *this;
}

MappedFile::~MappedFile() {
    unmap();
}

void MappedFile::unmap() {
    if (pages_ == nullptr)
        return;
    // Unguarded first: once unmapped, the addresses may be used again.
    free_guard(guard_);
    // Only addresses this object mapped: munmap cannot fail on them.
    static_cast<void>(::munmap(pages_, page_bytes_));
    data_ = pages_ = nullptr;
    size_ = page_bytes_ = 0;
    guard_ = -1;
}

bool MappedFile::load() {
    if (pages_ == nullptr)
        return true;
    for (;;) {
        if (::madvise(pages_, page_bytes_, MADV_POPULATE_READ) == 0)
            return !shrank();
        if (errno == EINTR)
            continue;
        // EFAULT: a read would have raised SIGBUS, part of the range is no
        // longer in the file. Anything else (a system from before the
        // advice, EINVAL): the pages come in as they are read.
        return errno != EFAULT;
    }
}

void MappedFile::end_run_on_cut(const std::string& cause) {
    if (guard_ < 0)
        return;
    note_cause_of_cut_input(cause);
    guarded[static_cast<std::size_t>(guard_)].fatal.store(true, std::memory_order_release);
}

bool MappedFile::shrank() const {
    return guard_ >= 0 && guarded[static_cast<std::size_t>(guard_)].shrank.load(std::memory_order_acquire);
}

} // namespace lumareel_host
