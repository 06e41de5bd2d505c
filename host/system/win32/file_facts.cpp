// The destination as Windows shows it: its attributes, and the handles
// other programs hold on it without sharing.
#include "host/system/file_facts.h"

#include <windows.h>

#include <cstdio>
#include <utility>

#include "host/system/host_error.h"
#include "host/system/text.h"
#include "host/system/win32/system_error.h"

namespace lumareel_host {

namespace {

// A kernel handle owned by one scope; only read from, so a failed close
// loses nothing.
class Handle {
public:
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null, so that value marks the empty
    // state here.
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (handle_ != INVALID_HANDLE_VALUE)
            static_cast<void>(CloseHandle(handle_));
    }
    // A copy would close the same handle twice.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

// Sharing delete as well as read and write lets other programs go on using, renaming or removing
// the file while it is looked at.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens whatever `path` names, folders included, without taking it from anyone.
HANDLE open_to_look(const std::filesystem::path& path, DWORD access) {
    return CreateFileW(path.c_str(), access, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// A name Windows cannot accept counts as missing too, since no file can bear it.
bool missing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME;
}

bool held_by_another(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

} // namespace

// Gathers the facts in steps, returning as soon as the kind rules out the rest. A missing path
// gives the default facts; HostError is thrown only when not even the attributes can be had.
FileFacts examine_file(const std::filesystem::path& path) {
    FileFacts facts;
    Handle file(open_to_look(path, GENERIC_READ));
    if (!file) {
        // Taken at once, because the attribute query below may replace the last error.
        const DWORD error = GetLastError();
        if (missing(error))
            return facts;
        // Attributes can often be read where opening for reading is refused, so a held or
        // protected file still gets its kind.
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            throw HostError("cannot look at " + path_in_quotes(path) + ": " + system_error_text(error));
        facts.kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::directory : FileKind::regular;
        facts.readable = false;
        facts.held = held_by_another(error);
        return facts;
    }
    // A console, a printer port, a pipe: nothing to write a GIF into.
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
        facts.kind = FileKind::other;
        return facts;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file.get(), &information))
        throw HostError("cannot look at " + path_in_quotes(path) + ": " + system_error_text(GetLastError()));
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        facts.kind = FileKind::directory;
        return facts;
    }
    facts.kind = FileKind::regular;
    // Widened before the shift, as shifting a 32-bit value by 32 is undefined. High 1 and low 5
    // give 4294967301.
    facts.size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    char start[6];
    DWORD got = 0;
    // A file shorter than the buffer gives just its own bytes: 4 bytes set got to 4, and an empty
    // file leaves first_bytes empty yet readable.
    if (ReadFile(file.get(), start, sizeof start, &got, nullptr))
        facts.first_bytes.assign(start, got);
    else
        facts.readable = false;
    return facts;
}

// Volume serial number and file index together identify a file, so two spellings or hard links of
// one file compare equal.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    // Access 0 asks for no data, so a file held without sharing can still be identified.
    const Handle file(open_to_look(path, 0));
    BY_HANDLE_FILE_INFORMATION information{};
    if (!file || !GetFileInformationByHandle(file.get(), &information))
        return std::nullopt;
    return FileIdentity{information.dwVolumeSerialNumber,
                        (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto first = file_identity(a);
    // Without the first test, two paths that both fail to open would compare equal as two empty
    // optionals.
    return first && first == file_identity(b);
}

std::optional<std::string> output_open_problem(const std::filesystem::path& destination) {
    // A bare name such as out.gif has no parent path, so the current folder is examined.
    const auto folder = destination.has_parent_path() ? destination.parent_path() : std::filesystem::path(".");
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return "its folder " + path_in_quotes(folder) + " does not exist";
        return "cannot look at its folder " + path_in_quotes(folder) + ": " + system_error_text(error);
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return path_in_quotes(folder) + " is not a folder";
    // The plug-in holds the destination with a handle that shares nothing.
    const Handle held(CreateFileW(destination.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    // OPEN_EXISTING neither creates nor empties the destination. One that does not exist yet fails
    // here with an error matching neither case, and so is no problem.
    if (!held) {
        const DWORD error = GetLastError();
        if (held_by_another(error))
            return "another program holds it open";
        if (error == ERROR_ACCESS_DENIED)
            return "it is read-only, or another program holds it open (" + system_error_text(error) + ")";
    }
    return std::nullopt;
}

std::optional<std::string> folder_takes_no_file(const std::filesystem::path& destination) {
    const auto folder = destination.has_parent_path() ? destination.parent_path() : std::filesystem::path(".");
    wchar_t probe[MAX_PATH];
    // With 0 as the unique number the system picks an unused name and creates the file, which is
    // the actual test.
    if (GetTempFileNameW(folder.c_str(), L"lmr", 0, probe) == 0)
        return "no new file can be made in its folder " + path_in_quotes(folder) + ": " +
               system_error_text(GetLastError());
    static_cast<void>(DeleteFileW(probe)); // empty, and made only to be removed
    return std::nullopt;
}

WriteAccessForExport::WriteAccessForExport(const std::filesystem::path& destination) : path_(destination) {}

WriteAccessForExport::~WriteAccessForExport() = default;

// The constructor changes no access rights, so there is nothing to restore.
void WriteAccessForExport::put_back() {}

std::optional<std::uint64_t> free_space(const std::filesystem::path& folder) {
    ULARGE_INTEGER available{};
    // This counts the bytes available to the calling user, which a quota can make fewer than the
    // disk has free.
    if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr))
        return std::nullopt;
    return available.QuadPart;
}

std::optional<std::string> descriptor_shortage() {
    return std::nullopt; // handles are limited only by memory here
}

std::string disk_full_text() {
    return system_error_text(ERROR_DISK_FULL);
}

} // namespace lumareel_host
