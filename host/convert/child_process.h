// A helper program (ffprobe, ffmpeg) run with an argument vector, never
// through a shell: linux/child_process.cpp (posix_spawn). Only the Linux
// host starts children; the Windows host reads no video, so ChildProcess
// has no Windows backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/system/host_error.h"

namespace lumareel_host {

// The program to run is not on the PATH.
struct ProgramNotFound : HostError {
    using HostError::HostError;
};

class ChildProcess {
public:
    // Starts `arguments[0]`, looked up on the PATH unless it names a folder.
    // The arguments are UTF-8 and reach the child exactly, spaces, quotes
    // and all. Its standard input is empty, its standard output is read
    // through read_output, its standard error is kept for messages. It runs
    // apart from the terminal's Ctrl-C (a process group of its own), so that
    // reaches the host only. Throws HostError when the program cannot be
    // started: ProgramNotFound when it is not there.
    explicit ChildProcess(const std::vector<std::string>& arguments);
    // Stops a child that is still running and waits for it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Fills `buffer` from the child's standard output; fewer bytes only at
    // its end. Throws HostError when reading fails.
    std::size_t read_output(std::span<std::uint8_t> buffer);
    std::string read_all_output();

    // Waits for the child to end after its output has been read. Nothing
    // when it exited with status 0; otherwise how it ended, with the last
    // lines of its standard error.
    std::optional<std::string> finish();

    // What the child has written to its standard error so far: its last
    // kept_error_bytes, enough for every complaint of a damaged input and
    // ffmpeg's progress report after it.
    static constexpr std::size_t kept_error_bytes = 256 * 1024;
    std::string error_output() const;

private:
    // The running child as the system knows it: the process, the read end
    // of the pipe to its standard output and the temporary file holding its
    // standard error.
    struct Running;

    std::string program_;
    std::unique_ptr<Running> running_;
};

// The lines of a child's standard error that are messages, in order, with
// ffmpeg's -progress report ("frame=12", "progress=end") left out.
std::vector<std::string> message_lines(const std::string& error_output);
// The last of those lines, joined into one, for a message of failure.
std::string last_messages(const std::string& error_output);
// The last value of `key` in ffmpeg's -progress report ("dup_frames").
std::optional<std::string> progress_value(const std::string& error_output, const std::string& key);

// What the backends call with the arguments of each child they start: it
// shows them to the observer set with observe_command_lines (converter.h).
void announce_command_line(const std::vector<std::string>& arguments);

} // namespace lumareel_host
