// Stop requests on Windows: Ctrl-C and Ctrl-Break at the console, and the
// console's closing, the user's logoff and the system's shutdown. The
// console control handler runs on a thread of its own and only notes the
// request, which reads look at before they wait. After the closing
// events the system ends the process as soon as the handler returns, so
// the handler first gives the host a few seconds to finish.
#include "host/system/stop.h"
#include "host/system/forced_stop_removal.h"
#include "host/system/interruptible_read.h"
#include "host/system/buffered_read.h"
#include "host/system/handler_messages.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "host/system/output_placement.h"
#include "host/system/win32/system_error.h"

namespace lumareel_host {

namespace {

std::atomic<int> stop_count{0};
HANDLE host_done = nullptr; // set once the run is over

// The destination as the plug-in holds it, as its attributes were then,
// published through `held_ready`.
constexpr std::size_t path_capacity = 32768; // the longest path Windows takes
wchar_t held_path[path_capacity];
WIN32_FILE_ATTRIBUTE_DATA held_attributes{};
std::atomic<bool> held_ready{false};
// A temporary file of the host's own, published through `temporary_ready`.
wchar_t temporary_path[path_capacity];
std::atomic<bool> temporary_ready{false};
// A private folder of the host's own, published through `folder_ready`.
wchar_t folder_path[path_capacity];
std::atomic<bool> folder_ready{false};

// Removes the folder at `path` with the files in it, as far as it can: a
// file the plug-in still holds goes with its handle as the process ends,
// and the folder, then empty, stays.
void remove_folder(const wchar_t* path) {
    std::wstring pattern = std::wstring(path) + L"\\*";
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name != L"." && name != L"..")
                static_cast<void>(DeleteFileW((std::wstring(path) + L"\\" + name).c_str()));
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    static_cast<void>(RemoveDirectoryW(path));
}

bool same_attributes(const WIN32_FILE_ATTRIBUTE_DATA& a, const WIN32_FILE_ATTRIBUTE_DATA& b) {
    return a.nFileSizeHigh == b.nFileSizeHigh && a.nFileSizeLow == b.nFileSizeLow &&
           CompareFileTime(&a.ftCreationTime, &b.ftCreationTime) == 0 &&
           CompareFileTime(&a.ftLastWriteTime, &b.ftLastWriteTime) == 0;
}

void say(const char* text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

// A handler's message (handler_messages.h), on a line of its own.
void say_on_own_line(const char* text) {
    say("\r\n");
    say(text);
    say("\r\n");
}

// What a forced exit or a crash must not leave behind: the plug-in's
// staged file and placeholder go with its handles as the process ends, so
// only the host's temporary file is removed. Returns whether the
// destination holds the new GIF: the plug-in may have moved it there, and
// another file than the one it held is there (a move gives the name the
// staged file's times and size).
bool clean_up_at_once() {
    if (temporary_ready.load())
        static_cast<void>(DeleteFileW(temporary_path));
    if (folder_ready.load())
        remove_folder(folder_path);
    if (!held_ready.load())
        return false;
    WIN32_FILE_ATTRIBUTE_DATA now{};
    const bool there = GetFileAttributesExW(held_path, GetFileExInfoStandard, &now) != 0;
    return output_placement::gif_in_place(there && !same_attributes(now, held_attributes));
}

BOOL WINAPI note_stop(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: {
        const int count = stop_count.fetch_add(1) + 1;
        if (count >= forced_stop_count) {
            say_on_own_line(clean_up_at_once() ? handler_messages::stopped_gif_in_place
                                               : handler_messages::stopped_output_left);
            ExitProcess(130);
        }
        if (count == forced_stop_count - 1)
            say_on_own_line(handler_messages::stopping);
        return TRUE;
    }
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        stop_count.fetch_add(1);
        // The system allows about five seconds after closing.
        WaitForSingleObject(host_done, 4000);
        static_cast<void>(clean_up_at_once());
        return TRUE;
    default:
        return FALSE;
    }
}

LPTOP_LEVEL_EXCEPTION_FILTER previous_filter = nullptr;

// A crash: the host's temporary file goes, then the crash takes its course.
LONG WINAPI note_crash(EXCEPTION_POINTERS* exception) {
    static_cast<void>(clean_up_at_once());
    return previous_filter != nullptr ? previous_filter(exception) : EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

StopRequested::StopRequested() : HostError("stopped on request") {}

StopHandling::StopHandling() {
    stop_count.store(0);
    output_placement::reset();
    held_ready.store(false);
    host_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(note_stop, TRUE);
    previous_filter = SetUnhandledExceptionFilter(note_crash);
}

StopHandling::~StopHandling() {
    SetUnhandledExceptionFilter(previous_filter);
    if (host_done != nullptr)
        SetEvent(host_done);
    SetConsoleCtrlHandler(note_stop, FALSE);
    stop_count.store(0);
    output_placement::reset();
    // The handles stay: a handler still running on its own thread may use them.
}

bool stop_requested() {
    return stop_count.load() > 0;
}

int stop_exit_status() {
    return stop_requested() ? 130 : 0;
}

void throw_if_stop_requested() {
    if (stop_requested())
        throw StopRequested();
}

namespace {
std::atomic<bool> reads_abandoned{false};
} // namespace

void abandon_waiting_reads() {
    reads_abandoned.store(true);
}

void resume_reads() {
    reads_abandoned.store(false);
}

std::size_t read_or_stop(std::FILE* file, std::span<std::uint8_t> buffer, const std::string& name) {
    // A pipe is read as it comes: whether it can be waited for in steps
    // depends on its kind (a Unix pipe under Wine cannot), so only a stop
    // before each read ends it.
    std::size_t done = 0;
    while (done < buffer.size()) {
        throw_if_stop_requested();
        if (reads_abandoned.load())
            throw HostError("the read was abandoned");
        if (read_buffered(file, buffer, done, name))
            break;
    }
    return done;
}

namespace {

// Copies `path` where the handler finds it; false when it does not fit.
bool keep_for_handler(const std::filesystem::path& path, wchar_t (&place)[path_capacity]) {
    const std::wstring& name = path.native();
    if (name.empty() || name.size() >= path_capacity)
        return false;
    std::memcpy(place, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    return true;
}

} // namespace

void remove_temporary_on_forced_stop(const std::filesystem::path& path) {
    temporary_ready.store(false);
    if (keep_for_handler(path, temporary_path))
        temporary_ready.store(true);
}

void remove_folder_on_forced_stop(const std::filesystem::path& path) {
    folder_ready.store(false);
    if (keep_for_handler(path, folder_path))
        folder_ready.store(true);
}

void note_held_destination(const std::filesystem::path& path, bool) {
    held_ready.store(false);
    output_placement::reset(); // a new hold, of which nothing has moved yet
    if (path.empty() || !GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &held_attributes) ||
        !keep_for_handler(path, held_path))
        return;
    held_ready.store(true);
}

void note_output_may_move() {
    output_placement::note_may_move();
}

void note_left_alone(const std::string&) {
    // No input is mapped here, so none is cut under the plug-in.
}

void restore_mode_on_forced_stop(const std::filesystem::path&, std::uint32_t) {
    // A read-only file is not opened up for the plug-in here.
}

void request_stop_for_test() {
    note_stop(CTRL_C_EVENT);
}

} // namespace lumareel_host
