// How much the plug-in has written of the GIF so far. The plug-in stages
// the file itself, beside the path it is given, unnamed where the file
// system allows (Linux's O_TMPFILE), so the host finds it among its own
// process's open files rather than by name. Each system has its own file:
// posix/written_bytes.cpp (/proc/self/fd); win32/written_bytes.cpp, which
// does not tell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace lumareel_host {

// The size of the file the plug-in is writing for `path` (the path the
// export was given), or nothing when it cannot be told.
class WrittenBytes {
public:
    explicit WrittenBytes(std::filesystem::path path);
    ~WrittenBytes();
    WrittenBytes(const WrittenBytes&) = delete;
    WrittenBytes& operator=(const WrittenBytes&) = delete;

    std::optional<std::uint64_t> now();

private:
    std::filesystem::path path_;
    int descriptor_ = -1;        // the plug-in's, once found; never closed here
    std::uint64_t identity_ = 0; // its file's inode, to tell a descriptor reused
    // Calls until the next look through the open files, after one that
    // found none: a look costs tens of microseconds, a frame at least 1 ms.
    int until_next_look_ = 0;
};

} // namespace lumareel_host
