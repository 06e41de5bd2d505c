// Child processes on Windows. A Windows program receives one command line,
// not an argument vector, and splits it itself; the programs the host runs
// use the C run-time's rules for that, so the host joins its arguments
// with the matching quoting and gives the line to CreateProcessW directly,
// never to cmd.exe. The child's standard output is a pipe; its standard
// error goes to a temporary file that disappears with its last handle.
#include "host/system/child_process.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "host/system/stop.h"
#include "host/system/win32/system_error.h"
#include "host/system/text.h"

namespace {

// A kernel handle owned by one scope. The handles here are only read from
// (the pipe, the error file) or waited on (the process), so a failed close
// loses nothing.
class Handle {
public:
    Handle() = default;
    // Takes either of the system's "no handle" values.
    explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&&) = delete;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void reset() {
        if (handle_ != nullptr)
            static_cast<void>(CloseHandle(std::exchange(handle_, nullptr)));
    }

private:
    HANDLE handle_ = nullptr;
};

// The attribute list of STARTUPINFOEXW, naming the only handles the child
// inherits, and freed with its scope.
class InheritedHandles {
public:
    explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
            list_ = nullptr;
            return;
        }
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            DeleteProcThreadAttributeList(std::exchange(list_, nullptr));
        }
    }
    ~InheritedHandles() {
        if (list_ != nullptr)
            DeleteProcThreadAttributeList(list_);
    }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;

    // Nothing when the system could not make the list.
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<HANDLE> handles_; // the list points into this
    std::vector<std::byte> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

std::wstring wide(const std::string& text) {
    const auto converted = utf8_to_utf16(text);
    if (!converted)
        throw HostError("cannot start a program with an argument that is not UTF-8: '" + text + "'");
    return std::wstring(converted->begin(), converted->end());
}

// One argument as the C run-time's parser reads it back: as it is when it
// has no blank and no quote, otherwise in quotes, where a quote is escaped
// with a backslash and the backslashes before a quote (or before the
// closing quote) are doubled. Backslashes elsewhere stand for themselves.
void append_quoted(std::wstring& line, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            line.append(2 * backslashes + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

// The command line for `arguments`. The program's name is read by simpler
// rules (everything up to the next quote, backslashes as they are), so it
// is always quoted and may hold no quote; no argument may hold a NUL.
std::wstring command_line(const std::string& program, const std::vector<std::wstring>& arguments) {
    for (const auto& argument : arguments)
        if (argument.find(L'\0') != std::wstring::npos)
            throw HostError("cannot start " + program + ": an argument holds a NUL character");
    if (arguments[0].find(L'"') != std::wstring::npos)
        throw HostError("cannot start " + program + ": a program's name cannot hold a quote");
    std::wstring line = L'"' + arguments[0] + L'"';
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        line += L' ';
        append_quoted(line, arguments[i]);
    }
    // The system's limit, the closing NUL included.
    if (line.size() >= 32767)
        throw HostError("cannot start " + program + ": its command line would be " + std::to_string(line.size()) +
                        " characters long; Windows takes at most 32766");
    return line;
}

bool is_program_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// The file `name` runs: `name` itself when it names a folder, else the
// first match in the folders of PATH; ".exe" is added to a name without an
// extension. Nothing when there is none.
std::optional<std::filesystem::path> find_program(const std::wstring& name) {
    std::filesystem::path file(name);
    if (!file.has_extension())
        file += L".exe";
    if (name.find_first_of(L"\\/:") != std::wstring::npos)
        return is_program_file(file) ? std::optional(file) : std::nullopt;

    std::wstring folders(GetEnvironmentVariableW(L"PATH", nullptr, 0), L'\0');
    folders.resize(GetEnvironmentVariableW(L"PATH", folders.data(), static_cast<DWORD>(folders.size())));
    std::size_t start = 0;
    while (start <= folders.size()) {
        std::size_t end = folders.find(L';', start);
        if (end == std::wstring::npos)
            end = folders.size();
        std::wstring folder = folders.substr(start, end - start);
        if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"')
            folder = folder.substr(1, folder.size() - 2);
        if (!folder.empty()) {
            const auto candidate = std::filesystem::path(folder) / file;
            if (is_program_file(candidate))
                return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// A new temporary file for the child's standard error, which the child
// inherits, and which the system deletes once the last handle to it closes.
Handle error_file(const std::string& program, SECURITY_ATTRIBUTES& inheritable) {
    wchar_t folder[MAX_PATH + 1];
    wchar_t path[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH || GetTempFileNameW(folder, L"lrh", 0, path) == 0)
        throw HostError("cannot start " + program + ": no temporary file: " + system_error_text(GetLastError()));
    Handle file(CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            &inheritable, TRUNCATE_EXISTING, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                            nullptr));
    if (!file) {
        const DWORD error = GetLastError();
        DeleteFileW(path);
        throw HostError("cannot start " + program + ": no temporary file: " + system_error_text(error));
    }
    return file;
}

} // namespace

struct ChildProcess::Running {
    Handle process; // empty once waited for
    Handle output;  // read end of the pipe to its standard output
    Handle errors;  // the temporary file holding its standard error

    Running(Handle&& child, Handle&& out, Handle&& err)
        : process(std::move(child)), output(std::move(out)), errors(std::move(err)) {}
    // Closing the pipe first lets a child blocked on writing see it go; one
    // still running after that is ended, and waited for.
    ~Running() {
        output.reset();
        if (process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
            TerminateProcess(process.get(), 1);
            WaitForSingleObject(process.get(), INFINITE);
        }
        if (process)
            untrack_child(reinterpret_cast<std::intptr_t>(process.get()));
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
};

ChildProcess::ChildProcess(const std::vector<std::string>& arguments) : program_(arguments.at(0)) {
    announce_command_line(arguments);
    std::vector<std::wstring> wide_arguments;
    for (const auto& argument : arguments)
        wide_arguments.push_back(wide(argument));
    std::wstring line = command_line(program_, wide_arguments);
    const auto file = find_program(wide_arguments[0]);
    if (!file)
        throw ProgramNotFound(program_ + " is not installed: it is not on the PATH");

    // The ends the child gets are inheritable; the host's own are not.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE read_handle = nullptr, write_handle = nullptr;
    if (!CreatePipe(&read_handle, &write_handle, &inheritable, 1 << 16))
        throw HostError("cannot start " + program_ + ": " + system_error_text(GetLastError()));
    Handle read_end(read_handle), write_end(write_handle);
    if (!SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0))
        throw HostError("cannot start " + program_ + ": " + system_error_text(GetLastError()));
    Handle errors = error_file(program_, inheritable);
    Handle nothing(
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!nothing)
        throw HostError("cannot start " + program_ + ": " + system_error_text(GetLastError()));

    // Only these three handles go to the child, so that it holds no other
    // pipe of the host's open.
    const InheritedHandles inherited({nothing.get(), write_end.get(), errors.get()});
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = inherited.get() != nullptr ? sizeof startup : sizeof startup.StartupInfo;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nothing.get();
    startup.StartupInfo.hStdOutput = write_end.get();
    startup.StartupInfo.hStdError = errors.get();
    startup.lpAttributeList = inherited.get();
    // Without a console the child sees no Ctrl-C from the terminal.
    DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
    if (inherited.get() != nullptr)
        flags |= EXTENDED_STARTUPINFO_PRESENT;

    PROCESS_INFORMATION started{};
    if (!CreateProcessW(file->c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &startup.StartupInfo, &started)) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            throw ProgramNotFound(program_ + " is not installed: it is not on the PATH");
        throw HostError("cannot start " + program_ + ": " + system_error_text(error));
    }
    Handle thread(started.hThread);
    track_child(reinterpret_cast<std::intptr_t>(started.hProcess));
    running_ = std::make_unique<Running>(Handle(started.hProcess), std::move(read_end), std::move(errors));
}

ChildProcess::~ChildProcess() = default;

std::size_t ChildProcess::read_output(std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        // A stop request ends the reading before the next wait.
        throw_if_stop_requested();
        const auto wanted =
            static_cast<DWORD>(std::min<std::size_t>(buffer.size() - done, std::numeric_limits<DWORD>::max()));
        DWORD got = 0;
        if (!ReadFile(running_->output.get(), buffer.data() + done, wanted, &got, nullptr)) {
            const DWORD error = GetLastError();
            if (error == ERROR_BROKEN_PIPE) // the child closed its end: the output's end
                break;
            throw HostError("reading the output of " + program_ + " failed: " + system_error_text(error));
        }
        // A read of nothing that succeeds is the child writing nothing.
        done += got;
    }
    return done;
}

std::string ChildProcess::error_output() const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(running_->errors.get(), &size) || size.QuadPart <= 0)
        return {};
    const auto total = static_cast<std::uint64_t>(size.QuadPart);
    const std::uint64_t start = total > kept_error_bytes ? total - kept_error_bytes : 0;
    std::string text(static_cast<std::size_t>(total - start), '\0');
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(start);
    at.OffsetHigh = static_cast<DWORD>(start >> 32);
    DWORD got = 0;
    if (!ReadFile(running_->errors.get(), text.data(), static_cast<DWORD>(text.size()), &got, &at))
        got = 0;
    text.resize(got);
    return text;
}

std::optional<std::string> ChildProcess::finish() {
    running_->output.reset();
    DWORD status = 0;
    const bool ended = WaitForSingleObject(running_->process.get(), INFINITE) == WAIT_OBJECT_0 &&
                       GetExitCodeProcess(running_->process.get(), &status);
    const DWORD error = GetLastError();
    untrack_child(reinterpret_cast<std::intptr_t>(running_->process.get()));
    running_->process.reset();
    if (!ended)
        return program_ + " could not be waited for: " + system_error_text(error);
    if (status == 0)
        return std::nullopt;
    // A crash ends a program with the status of the exception, 0xC...
    std::string how;
    if (status >= 0xC0000000u) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
        how = program_ + " was ended by exception " + code;
    } else {
        how = program_ + " exited with status " + std::to_string(status);
    }
    if (const std::string tail = last_messages(error_output()); !tail.empty())
        how += ": " + tail;
    return how;
}
