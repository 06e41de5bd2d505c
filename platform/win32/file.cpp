// The destination of an export, replaced whole or not at all.
//
// The destination is held by a handle with write and delete access that
// shares nothing: while the output is open no other program can open it to
// read, write or delete it, and a file another program has open is refused
// at once. It is opened as it is (OPEN_EXISTING), never truncated; a path
// with no file gets an empty placeholder, made with CREATE_NEW and
// FILE_FLAG_DELETE_ON_CLOSE, so that it goes with the handle however the
// process ends. The GIF is written to a staged file in the same folder,
// flushed with FlushFileBuffers, and moved over the destination by
// MoveFileExW with MOVEFILE_WRITE_THROUGH. Windows replaces no file that is
// open without shared delete access, so the hold is released just before
// the move: between those two calls another program could open the
// destination, and the move then fails, leaving it as it was.
//
// The staged file is marked for deletion as soon as it is made (its delete
// disposition set), so that a process that dies in the middle of an export
// leaves nothing behind; the mark is taken off just before the move. Where
// the system does not take the mark, the file is removed by name instead.
//
// Paths are used in their long form ("\\?\C:\...", from GetFullPathNameW),
// so that a staged name longer than the destination's still fits where the
// destination's path is near MAX_PATH.
#include "platform/staged_name.h"
#include "platform/staged_output_rules.h"
#include "platform/win32/windows_api.h"

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace {

// True when `text` is non-empty and every surrogate is paired.
bool valid_utf16_path(const char16_t* text) {
    if (text[0] == 0)
        return false;
    for (const char16_t* p = text; *p != 0; ++p) {
        if (*p >= 0xD800 && *p <= 0xDBFF) {
            if (p[1] < 0xDC00 || p[1] > 0xDFFF)
                return false;
            ++p;
        } else if (*p >= 0xDC00 && *p <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// A kernel handle with a checked close.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() { static_cast<void>(close()); } // only on paths that already failed or released
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle& operator=(Handle&& other) noexcept {
        static_cast<void>(close());
        handle_ = other.handle_;
        other.handle_ = INVALID_HANDLE_VALUE;
        return *this;
    }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }
    bool close() {
        if (handle_ == INVALID_HANDLE_VALUE)
            return true;
        return CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)) != 0;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The long form of `path`: its full path with the "\\?\" prefix (for a
// share, "\\?\UNC\"). Paths already in a device form are kept.
bool long_path(const wchar_t* path, std::wstring& out) {
    const DWORD needed = GetFullPathNameW(path, 0, nullptr, nullptr);
    if (needed == 0)
        return false;
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(path, needed, full.data(), nullptr);
    if (length == 0 || length >= needed)
        return false;
    full.resize(length);
    if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0)
        out = full;
    else if (full.rfind(L"\\\\", 0) == 0)
        out = L"\\\\?\\UNC\\" + full.substr(2);
    else
        out = L"\\\\?\\" + full;
    return true;
}

std::uint32_t next_unique() {
    static std::atomic<std::uint32_t> counter{0};
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    std::uint64_t x = static_cast<std::uint64_t>(now.QuadPart) ^
                      (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32) ^
                      (counter.fetch_add(1) * 0x9E3779B97F4A7C15u);
    x ^= x >> 31; // mix the bits (splitmix64's finaliser)
    x *= 0xBF58476D1CE4E5B9u;
    x ^= x >> 27;
    return static_cast<std::uint32_t>(x);
}

// Tries for a free name; each attempt that meets an existing file tries another.
constexpr int staged_name_attempts = 16;

} // namespace

namespace platform {

struct StagedOutput {
    std::wstring path;        // the destination, long form
    Handle held;              // the destination (never written when staging)
    bool placeholder = false; // `held` is an empty file made for a new path, deleted when it closes
    bool direct = false;      // not a file on a disk: written through `held`
    Handle staged;
    std::wstring staged_path;
    bool delete_pending = false; // the staged file goes when its handle closes
    bool committed = false;
    bool write_failed = false;

    HANDLE target() const { return direct ? held.get() : staged.get(); }
};

namespace {

constexpr DWORD hold_access = GENERIC_WRITE | DELETE;

bool hold(StagedOutput& out) {
    for (int attempt = 0; attempt < 2 && !out.held; ++attempt) {
        out.held = Handle(
            CreateFileW(out.path.c_str(), hold_access, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (out.held || GetLastError() != ERROR_FILE_NOT_FOUND)
            break;
        out.held = Handle(CreateFileW(out.path.c_str(), hold_access, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        out.placeholder = static_cast<bool>(out.held);
        if (!out.held && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            return false; // it appeared meanwhile: open that instead
    }
    if (!out.held)
        return false;
    out.direct = GetFileType(out.held.get()) != FILE_TYPE_DISK;
    return true;
}

bool set_delete_disposition(HANDLE file, bool delete_file) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = delete_file ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

bool stage(StagedOutput& out) {
    const std::size_t slash = out.path.rfind(L'\\');
    if (slash == std::wstring::npos)
        return false;
    const std::wstring name = out.path.substr(slash + 1);
    if (name.empty())
        return false;
    for (int attempt = 0; attempt < staged_name_attempts; ++attempt) {
        out.staged_path =
            out.path.substr(0, slash + 1) + platform_common::staged_file_name<wchar_t>(name, next_unique());
        out.staged = Handle(CreateFileW(out.staged_path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        if (out.staged || (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS))
            break;
    }
    if (!out.staged) {
        out.staged_path.clear();
        return false;
    }
    out.delete_pending = set_delete_disposition(out.staged.get(), true);
    return true;
}

bool write_all(HANDLE file, const std::uint8_t* bytes, std::size_t size) {
    constexpr std::size_t largest_write = 1u << 30; // WriteFile takes a 32-bit count
    while (size > 0) {
        const DWORD count = static_cast<DWORD>(size < largest_write ? size : largest_write);
        DWORD done = 0;
        if (!WriteFile(file, bytes, count, &done, nullptr) || done == 0)
            return false;
        bytes += done;
        size -= done;
    }
    return true;
}

// Removes the staged file; the placeholder goes with its handle.
bool discard(StagedOutput& out) {
    bool clean = true;
    if (!out.staged_path.empty()) {
        // Its data is thrown away: marked for deletion, it goes as it closes.
        const bool closed = out.staged.close();
        clean = out.delete_pending && closed ? true : DeleteFileW(out.staged_path.c_str()) != 0;
        out.staged_path.clear();
    }
    return clean;
}

// Puts the staged file in the destination's place, or discards it.
bool replace_destination(StagedOutput& out) {
    // The data first, then the name: after a power loss at any moment the
    // destination is the old file or the whole new one. A new path has no
    // file to replace: should one appear in the moment between the
    // placeholder's going and the move, it is kept and the move fails.
    const DWORD replace = out.placeholder ? 0 : MOVEFILE_REPLACE_EXISTING;
    // The mark comes off first: a file marked for deletion cannot be moved.
    if (out.delete_pending) {
        if (!set_delete_disposition(out.staged.get(), false)) {
            discard(out);
            return false;
        }
        out.delete_pending = false;
    }
    if (!FlushFileBuffers(out.staged.get()) || !out.staged.close() || !out.held.close() ||
        !MoveFileExW(out.staged_path.c_str(), out.path.c_str(), replace | MOVEFILE_WRITE_THROUGH)) {
        discard(out);
        return false;
    }
    out.committed = true;
    out.staged_path.clear();
    return true;
}

} // namespace

StagedOutput* open_staged_output(const char16_t* path) {
    if (path == nullptr || !valid_utf16_path(path))
        return nullptr;
    std::unique_ptr<StagedOutput> out(new (std::nothrow) StagedOutput);
    if (!out || !long_path(win32::wide(path), out->path))
        return nullptr;
    if (!hold(*out) || (!out->direct && !stage(*out))) {
        discard(*out);
        return nullptr;
    }
    return out.release();
}

bool write_staged_output(StagedOutput* output, const void* bytes, std::size_t size) {
    return platform_common::write_staged(
        *output, size, [&] { return write_all(output->target(), static_cast<const std::uint8_t*>(bytes), size); });
}

bool commit_staged_output(StagedOutput* output) {
    return platform_common::commit_staged(*output, [output] { return replace_destination(*output); });
}

bool close_staged_output(StagedOutput* output) {
    return platform_common::close_staged(output, discard);
}

} // namespace platform
