// The export's destination as the system sees it: what a path holds,
// whether two paths name one file, why the plug-in could not open it, how
// much room is left beside it. The plug-in itself stages its GIF and puts
// it in place. Each operating system has its own file: linux/file_facts.cpp
// and win32/file_facts.cpp.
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

// A file's identity on its system (device and inode; volume and file
// index), which links and other spellings of a name share.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    bool operator==(const FileIdentity&) const = default;
};
// The identity of the file or folder at `path`, following symbolic links;
// nothing when there is none.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Whether `a` and `b` name one file, by their identities. False when either
// does not exist.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Why the plug-in cannot open `destination` for its output, as far as the
// host can tell without making a file: its folder is missing, is no folder
// or takes no new file, or another program holds the destination (locked,
// POSIX; open without sharing, Windows). Nothing when no reason shows.
std::optional<std::string> output_open_problem(const std::filesystem::path& destination);
// After the plug-in could not open its output: why a new file cannot be made
// beside `destination` (some folders, /proc's, take none whatever their
// permissions say), found by making one and removing it at once. Nothing
// when one can be made.
std::optional<std::string> folder_takes_no_file(const std::filesystem::path& destination);

// A read-only destination, given its owner's permission to write for one
// export: the plug-in holds its destination by opening it for writing, and
// refuses a file it may not open so. put_back() gives the file its own mode
// again once the plug-in holds it, so that the GIF that replaces it takes
// that mode; the destructor does if it has not, and a forced stop or a
// crash in between. Does nothing for a file this process may write, and on
// Windows. Throws HostError when the permission cannot be given (the file
// is another user's).
class WriteAccessForExport {
public:
    explicit WriteAccessForExport(const std::filesystem::path& destination);
    ~WriteAccessForExport();
    WriteAccessForExport(const WriteAccessForExport&) = delete;
    WriteAccessForExport& operator=(const WriteAccessForExport&) = delete;

    void put_back();

private:
    std::filesystem::path path_;
    std::optional<std::uint32_t> mode_; // the file's own, while it is opened up
};

// Why the plug-in may have been unable to open its files although nothing
// else shows: this process may open only a few more files (the
// limit of open files, `ulimit -n`). Nothing when that is not so.
std::optional<std::string> descriptor_shortage();

// The bytes free to this process on the file system holding `folder`, or
// nothing when the system cannot tell.
std::optional<std::uint64_t> free_space(const std::filesystem::path& folder);
// The system's own words for a full disk ("No space left on device").
std::string disk_full_text();

} // namespace lumareel_host
