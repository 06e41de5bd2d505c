/*
 * Reports how large the GIF being written has grown by finding, among the process's own open
 * descriptors, the one whose link looks like a staged file for the destination. The first
 * successful search remembers descriptor and inode, so later calls need a single fstat. When that
 * check fails, the search runs again, but not on each call.
 */
#include "host/system/written_bytes.h"

#include <sys/stat.h>

#include <charconv>
#include <string>
#include <string_view>

namespace lumareel_host {

WrittenBytes::WrittenBytes(std::filesystem::path path) : path_(std::move(path)) {}

WrittenBytes::~WrittenBytes() = default;

namespace {

// Whether the link of an open file, as /proc shows it, names a file that
// the plug-in stages for `path`: in the same folder, unnamed ("#1234
// (deleted)" for O_TMPFILE) or hidden (".NAME.lumareel-XXXXXXXX"), and not
// `path` itself.
bool staged_for(const std::string& link, const std::filesystem::path& path) {
    const std::filesystem::path target(link);
    const std::string name = target.filename().string();
    std::error_code error;
    // The links in /proc are absolute, so the folder is resolved before comparing; a bare
    // "out.gif" has an empty parent and is looked up as ".".
    const auto folder = std::filesystem::weakly_canonical(path.parent_path().empty() ? "." : path.parent_path(), error);
    if (error || target.parent_path() != folder || target.filename() == path.filename())
        return false;
    return (name.starts_with('#') && name.ends_with(" (deleted)")) || name.find(".lumareel-") != std::string::npos;
}

} // namespace

std::optional<std::uint64_t> WrittenBytes::now() {
    struct stat facts {};
    // The descriptor is borrowed and its number can be reused after a close, hence the inode
    // comparison.
    if (descriptor_ >= 0 && ::fstat(descriptor_, &facts) == 0 && S_ISREG(facts.st_mode) &&
        static_cast<std::uint64_t>(facts.st_ino) == identity_)
        return static_cast<std::uint64_t>(facts.st_size);
    descriptor_ = -1;
    if (until_next_look_ > 0) {
        --until_next_look_;
        return std::nullopt;
    }
    // Limits the cost of scanning: after a fruitless scan the next 31 calls return nothing and the
    // 32nd scans again. The count also applies once a found file is lost.
    until_next_look_ = 31;
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string number = entry->path().filename().string();
        int descriptor = -1;
        if (std::from_chars(number.data(), number.data() + number.size(), descriptor).ec != std::errc{})
            continue;
        // Kept apart from `error`, which ends the loop, so one unreadable link skips only its
        // entry.
        std::error_code unreadable;
        const auto link = std::filesystem::read_symlink(entry->path(), unreadable);
        if (unreadable || !staged_for(link.string(), path_) || ::fstat(descriptor, &facts) != 0 ||
            !S_ISREG(facts.st_mode))
            continue;
        descriptor_ = descriptor;
        identity_ = static_cast<std::uint64_t>(facts.st_ino);
        return static_cast<std::uint64_t>(facts.st_size);
    }
    return std::nullopt;
}

} // namespace lumareel_host
