// Files the host opens itself, named in UTF-8 like all its text. Each
// system has its own file: posix/file.cpp, where a name is the bytes the C
// library takes as they are, and win32/file.cpp, which opens files through
// their UTF-16 names (the C run-time's narrow functions would read the bytes
// in the ANSI code page) and keeps temporary files in the user's temporary
// folder.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "host/system/unique_file.h"

namespace lumareel_host {

// The file `utf8_path` opened for reading in binary mode; empty, with errno
// saying why, when it cannot be opened.
UniqueFile open_for_reading(const std::string& utf8_path);
// The file `utf8_path` opened for writing in binary mode, created or
// emptied; empty, with errno saying why, when it cannot be opened.
UniqueFile open_for_writing(const std::string& utf8_path);

// A new, empty temporary file open for reading and writing in binary mode,
// which the system deletes once it is closed or the host ends. Throws
// HostError saying why when there can be none.
UniqueFile open_temporary_file();

// A name in the file system owned by one scope: what it names is removed
// with the object, whichever way the scope ends (a failure, a stop), unless
// it was released. Removal is all it can do at that point, so a failed one
// is not reported.
class OwnedPath {
public:
    OwnedPath() = default;
    explicit OwnedPath(std::filesystem::path path) : path_(std::move(path)) {}
    OwnedPath(OwnedPath&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    OwnedPath& operator=(OwnedPath&& other) noexcept {
        if (this != &other) {
            remove();
            path_ = std::exchange(other.path_, {});
        }
        return *this;
    }
    OwnedPath(const OwnedPath&) = delete;
    OwnedPath& operator=(const OwnedPath&) = delete;
    ~OwnedPath() { remove(); }

    const std::filesystem::path& get() const { return path_; }

private:
    void remove() noexcept {
        if (path_.empty())
            return;
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
        path_.clear();
    }

    std::filesystem::path path_;
};

// A new, empty file in the temporary folder that other programs can open
// by its name, open for reading and writing in binary mode, and removed
// with the object (closed first, as Windows needs). Throws HostError saying
// why when there can be none.
struct NamedTemporaryFile {
    OwnedPath path;
    UniqueFile file;
};
NamedTemporaryFile create_named_temporary_file();

// A new folder in the temporary folder that only this user may enter, for
// files the host hands to the plug-in and reads back (with -o - and
// --optimize the plug-in's GIF goes there before the host sends it on).
// It goes with the object, with every file in it, whichever way the scope
// ends, and with a forced stop or a crash too (forced_stop_removal.h).
// Throws HostError saying why when there can be none.
class PrivateFolder {
public:
    PrivateFolder();
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace lumareel_host
