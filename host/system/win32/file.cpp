// Files on Windows. A name reaches the system as UTF-16: the C run-time's
// narrow functions would read the host's UTF-8 in the ANSI code page. A
// temporary file goes to the user's temporary folder (the C run-time's
// tmpfile would make it in the root of the current drive, which a normal
// user may not write to), opened so that the system deletes it with its last
// handle, even when the host is ended.
#include "host/system/file.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>

#include "host/system/forced_stop_removal.h"
#include "host/system/host_error.h"
#include "host/system/win32/system_error.h"
#include "host/system/text.h"

namespace lumareel_host {

namespace {

std::string utf8(const wchar_t* text) {
    return utf16_to_utf8(std::u16string(text, text + std::wcslen(text)));
}

// A kernel handle to a file, closed with its scope unless handed on. It is
// only closed on a path that is already failing, whose first error is the
// one worth reporting.
class FileHandle {
public:
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    ~FileHandle() {
        if (handle_ != INVALID_HANDLE_VALUE)
            static_cast<void>(CloseHandle(handle_));
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

private:
    HANDLE handle_;
};

// A C run-time file descriptor, closed with its scope unless handed on; as
// above, only on a failing path.
class Descriptor {
public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    ~Descriptor() {
        if (descriptor_ >= 0)
            static_cast<void>(_close(descriptor_));
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return descriptor_; }
    explicit operator bool() const { return descriptor_ >= 0; }
    int release() { return std::exchange(descriptor_, -1); }

private:
    int descriptor_;
};

} // namespace

UniqueFile open_for_reading(const std::string& utf8_path) {
    const auto utf16 = utf8_to_utf16(utf8_path);
    if (!utf16) {
        errno = EILSEQ;
        return {};
    }
    const std::wstring name(utf16->begin(), utf16->end());
    return UniqueFile(_wfopen(name.c_str(), L"rb"));
}

UniqueFile open_for_writing(const std::string& utf8_path) {
    const auto utf16 = utf8_to_utf16(utf8_path);
    if (!utf16) {
        errno = EILSEQ;
        return {};
    }
    const std::wstring name(utf16->begin(), utf16->end());
    return UniqueFile(_wfopen(name.c_str(), L"wb"));
}

UniqueFile open_temporary_file() {
    // GetTempPathW gives the folder of TMP, else of TEMP, else the user's
    // profile, with a closing backslash; GetTempFileNameW makes a file of a
    // new name there.
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0)
        throw HostError("no temporary file: no temporary folder: " + system_error_text(GetLastError()));
    if (length > MAX_PATH)
        throw HostError("no temporary file: the name of the temporary folder is longer than " +
                        std::to_string(MAX_PATH) + " characters");
    const std::string where = " in '" + utf8(folder) + "'";
    wchar_t path[MAX_PATH + 1];
    if (GetTempFileNameW(folder, L"lrh", 0, path) == 0)
        throw HostError("no temporary file" + where + ": " + system_error_text(GetLastError()));

    // Opened again, to be deleted on close; no other program may open it meanwhile.
    FileHandle file(CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (!file) {
        const DWORD error = GetLastError();
        DeleteFileW(path);
        throw HostError("no temporary file" + where + ": " + system_error_text(error));
    }
    // From the handle to a descriptor to a stream, each taking over the one before.
    Descriptor descriptor(_open_osfhandle(reinterpret_cast<std::intptr_t>(file.get()), _O_BINARY));
    if (!descriptor)
        throw HostError("no temporary file" + where + ": " + std::strerror(errno));
    file.release();
    UniqueFile stream(_fdopen(descriptor.get(), "w+b"));
    if (!stream)
        throw HostError("no temporary file" + where + ": " + std::strerror(errno));
    descriptor.release();
    return stream;
}

NamedTemporaryFile create_named_temporary_file() {
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH)
        throw HostError("no temporary file: no temporary folder: " + system_error_text(GetLastError()));
    wchar_t path[MAX_PATH + 1];
    if (GetTempFileNameW(folder, L"lrh", 0, path) == 0)
        throw HostError("no temporary file in '" + utf8(folder) + "': " + system_error_text(GetLastError()));
    OwnedPath owned{std::filesystem::path(path)};
    UniqueFile file(_wfopen(path, L"w+b"));
    if (!file) {
        const int saved = errno;
        throw HostError("no temporary file in '" + utf8(folder) + "': " + std::strerror(saved));
    }
    return {std::move(owned), std::move(file)};
}

PrivateFolder::PrivateFolder() {
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH)
        throw HostError("no folder for the GIF: no temporary folder: " + system_error_text(GetLastError()));
    // A new name from the process and a count; one taken already is passed by.
    for (unsigned attempt = 0;; ++attempt) {
        std::filesystem::path path = std::filesystem::path(folder) /
                                     ("lumareel-host-" + std::to_string(GetCurrentProcessId()) + "-" +
                                      std::to_string(attempt));
        if (CreateDirectoryW(path.c_str(), nullptr)) {
            path_ = std::move(path);
            break;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS || attempt == 1000)
            throw HostError("no folder for the GIF in '" + utf8(folder) + "': " + system_error_text(GetLastError()));
    }
    remove_folder_on_forced_stop(path_);
}

} // namespace lumareel_host
