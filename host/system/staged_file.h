// The export's output as the system sees it: what a path holds, whether two
// paths name one file, and a file staged beside the destination that takes
// its place only when there is a good file to keep. Each operating system
// has its own file: linux/staged_file.cpp (mkostemp, flock, renameat2) and
// win32/staged_file.cpp (CreateFileW with CREATE_NEW, MoveFileExW).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/system/host_error.h"

namespace lumareel_host {

enum class FileKind {
    none,      // nothing there
    regular,   // a file of data
    directory, // a folder
    other,     // a FIFO, a device, a socket: nothing to write a GIF into
};

struct FileFacts {
    FileKind kind = FileKind::none;
    bool readable = true;    // a regular file whose first bytes could be read
    bool held = false;       // another program holds it open and lets no one else in (Windows)
    bool writable = true;    // a regular file this process may write (not read-only to it; POSIX systems)
    std::string first_bytes; // up to the first 6 bytes of a regular file
    std::uint64_t size = 0;
};

// What is at `path`, following symbolic links. Never blocks: a FIFO or a
// device is recognised without being opened. Throws HostError when the
// system cannot tell (other than because nothing is there).
FileFacts examine_file(const std::filesystem::path& path);

// Whether `a` and `b` name one file, by the system's identity of files
// (device and inode; volume and file index), so that links and other
// spellings of a name are seen through. False when either does not exist.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// A failure after the GIF was moved into place (its folder could not be
// written to the disk): the destination holds the new GIF all the same.
struct FailedAfterMove : HostError {
    using HostError::HostError;
};

// An empty file of a new name beside a destination, created exclusively,
// which the export writes; removed with the object unless moved into place.
class StagedFile {
public:
    // Throws HostError with the system's reason when the destination's folder
    // cannot hold it (missing, not a folder, not writable, full).
    explicit StagedFile(const std::filesystem::path& destination);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& destination() const { return destination_; }

    // Moves the staged file to the destination in one step. `check` is
    // shown what is at the destination just before, while it is held
    // against other writers where the system allows, and throws to keep it.
    // Without `replace`, an existing destination is never replaced, however
    // late it appeared. Throws HostError saying why the move failed; the
    // staged file then stays, for the destructor to remove.
    void move_into_place(bool replace, const std::function<void(const FileFacts&)>& check);

    // Why the plug-in could not open the staged file for writing as it
    // does (exclusively), or nothing when it can be opened now.
    std::optional<std::string> open_problem() const;

private:
    std::filesystem::path destination_;
    std::filesystem::path path_;
    bool moved_ = false;
    // POSIX systems: the staged file's folder, held open from the start, so
    // that the file is moved or removed where it is even once the folder
    // has been renamed. Windows lets no folder with an open file be renamed.
    struct HeldFolder;
    std::unique_ptr<HeldFolder> folder_;
};

// Why the plug-in may have been unable to open its files although its
// staged file opens now: this process may open only a few more files (the
// limit of open files, `ulimit -n`). Nothing when that is not so.
std::optional<std::string> descriptor_shortage();

// The bytes free to this process on the file system holding `folder`, or
// nothing when the system cannot tell.
std::optional<std::uint64_t> free_space(const std::filesystem::path& folder);
// The system's own words for a full disk ("No space left on device").
std::string disk_full_text();

// The name of a staged file for `destination`: hidden, in the same folder,
// telling whose it is, with `unique` making it new.
std::filesystem::path staged_name(const std::filesystem::path& destination, const std::string& unique);

} // namespace lumareel_host
