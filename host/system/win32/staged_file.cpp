// Staged output on Windows. The staged file is made with CREATE_NEW in the
// destination's folder, and MoveFileExW puts it in place in one step,
// replacing the destination (MOVEFILE_REPLACE_EXISTING) unless told not to.
// A destination that another program holds open without sharing it is left
// alone: the system refuses the move.
#include "host/system/staged_file.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <utility>

#include "host/system/host_error.h"
#include "host/system/forced_stop_removal.h"
#include "host/system/text.h"
#include "host/system/win32/system_error.h"

namespace lumareel_host {

namespace {

// A kernel handle owned by one scope; only read from, so a failed close
// loses nothing.
class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null, so that is the value that
        // owns nothing.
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

// An open also fails when it does not share an access that some handle already has, so all three
// are shared.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens whatever `path` names, folders included, without taking it from anyone.
HANDLE open_to_look(const std::filesystem::path& path, DWORD access) {
    // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS.
    return CreateFileW(path.c_str(), access, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool missing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME;
}

bool held_by_another(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

} // namespace

// Tries a full open first and falls back to the attributes when it is refused, so a file held by
// another program still yields its kind. Throws HostError only when something is there but cannot
// be described.
FileFacts examine_file(const std::filesystem::path& path) {
    FileFacts facts;
    Handle file(open_to_look(path, GENERIC_READ));
    if (!file) {
        const DWORD error = GetLastError();
        // A missing file is an answer, not a failure: the facts go back as constructed.
        if (missing(error))
            return facts;
        // Attributes can often be had without the read access that was just refused. If they
        // cannot, the message words the open's error, saved above before this call could replace
        // it.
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
    // Widened before the shift, as a 32-bit value cannot be shifted by 32. High 1 and low 5 give
    // 4294967296 + 5 = 4294967301.
    facts.size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    char start[6];
    DWORD got = 0;
    // A file shorter than six bytes gives just what it has, an empty one nothing. A failed read
    // still leaves kind and size set.
    if (ReadFile(file.get(), start, sizeof start, &got, nullptr))
        facts.first_bytes.assign(start, got);
    else
        facts.readable = false;
    return facts;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    // Access 0 asks for attributes only, so a file held without sharing can still be compared.
    // Both handles stay open over the comparison, which keeps the file indexes valid; if either
    // path cannot be opened, the answer is false.
    const Handle first(open_to_look(a, 0)), second(open_to_look(b, 0));
    BY_HANDLE_FILE_INFORMATION one{}, other{};
    return first && second && GetFileInformationByHandle(first.get(), &one) &&
           GetFileInformationByHandle(second.get(), &other) && one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
           one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
}

// Nothing is held: a folder with an open file in it cannot be renamed here.
struct StagedFile::HeldFolder {};

StagedFile::StagedFile(const std::filesystem::path& destination) : destination_(destination) {
    // Shared by all staged files of the process, so two made within one clock tick still get
    // different numbers.
    static std::atomic<unsigned> made{0};
    // A bare name such as "out.gif" has an empty parent path; "." then stands for its folder in
    // the checks and messages below.
    const auto folder = destination.has_parent_path() ? destination.parent_path() : std::filesystem::path(".");
    for (int attempt = 0;; ++attempt) {
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        char unique[16];
        // unsigned long has 32 bits on Windows, so this is eight digits and fits. With a clock of
        // 0, process 8 and count 0 it gives 8 << 12, "00008000"; the next attempt's count of 1
        // gives "00008001".
        std::snprintf(unique, sizeof unique, "%08lx",
                      static_cast<unsigned long>((static_cast<std::uint64_t>(now.QuadPart) * 2654435761u) ^
                                                 (GetCurrentProcessId() << 12) ^ made.fetch_add(1)));
        path_ = staged_name(destination, unique);
        // CREATE_NEW fails on a name already taken, so no existing file is opened or emptied. The
        // handle closes on return, leaving an empty file at path_.
        const Handle file(
            CreateFileW(path_.c_str(), GENERIC_WRITE, share_all, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file)
            return;
        const DWORD error = GetLastError();
        // A taken name is tried again with a new one, up to attempt 99; a clash on attempt 100 is
        // reported like other errors.
        if ((error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) && attempt < 100)
            continue;
        moved_ = true; // nothing of ours to remove
        // ERROR_PATH_NOT_FOUND also comes from a folder that is a file, or
        // one the system will not make files in: the folder itself tells
        // which it is.
        const DWORD attributes = GetFileAttributesW(folder.c_str());
        // Read at once, before another call can replace it; it counts only when the attributes
        // could not be had.
        const DWORD look_error = GetLastError();
        if (attributes == INVALID_FILE_ATTRIBUTES &&
            (look_error == ERROR_FILE_NOT_FOUND || look_error == ERROR_PATH_NOT_FOUND))
            throw HostError("cannot write " + path_in_quotes(destination) + ": its folder " + path_in_quotes(folder) +
                            " does not exist");
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            throw HostError("cannot write " + path_in_quotes(destination) + ": " + path_in_quotes(folder) +
                            " is not a folder");
        throw HostError("cannot write " + path_in_quotes(destination) + ": no new file can be made in its folder " +
                        path_in_quotes(folder) + ": " + system_error_text(error));
    }
}

// Also runs when move_into_place throws, so a refused or failed move leaves no staged file behind,
// as far as the system lets it be deleted.
StagedFile::~StagedFile() {
    if (!moved_)
        DeleteFileW(path_.c_str());
}

// Examines the destination afresh, so that `check` judges it as it stands just before the move.
// `check` refuses by throwing, which leaves the destination untouched.
void StagedFile::move_into_place(bool replace, const std::function<void(const FileFacts&)>& check) {
    const std::string name = "cannot put the GIF in place as " + path_in_quotes(destination_);
    const FileFacts facts = examine_file(destination_);
    if (facts.held)
        throw HostError(name + ": another program holds it open");
    check(facts);
    // Without the replace flag the system itself refuses an existing destination, which covers one
    // that appears after the check. Write-through makes the call wait until the move has reached
    // the disk.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    // A forced stop is handled on another thread and may fall within the move, so it is noted
    // before it starts and again once it is done.
    note_output_moving();
    if (!MoveFileExW(path_.c_str(), destination_.c_str(), flags)) {
        const DWORD error = GetLastError();
        if (!replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS))
            throw HostError(name + ": it exists now, and --no-clobber keeps it");
        if (held_by_another(error))
            throw HostError(name + ": another program holds it open");
        // The system gives this one code for both causes, so the message names both.
        if (error == ERROR_ACCESS_DENIED)
            throw HostError(name + ": it is read-only, or another program holds it open (" + system_error_text(error) +
                            ")");
        throw HostError(name + ": " + system_error_text(error));
    }
    note_output_moved();
    // From here the destructor must leave path_ alone.
    moved_ = true;
}

std::optional<std::uint64_t> free_space(const std::filesystem::path& folder) {
    ULARGE_INTEGER available{};
    // The bytes available to the calling user, which a quota can make fewer than the disk has
    // free. Nothing means unknown, as distinct from 0 for full.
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

std::optional<std::string> StagedFile::open_problem() const {
    // Share mode 0 makes this fail while another handle has the file open for reading or writing.
    // OPEN_EXISTING neither creates nor empties it.
    const Handle file(CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file)
        return system_error_text(GetLastError());
    return std::nullopt;
}

} // namespace lumareel_host
