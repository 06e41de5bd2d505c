// A helper program (ffprobe, ffmpeg) run with an argument vector, never
// through a shell. Each operating system has its own file:
// child_process_posix.cpp here (posix_spawn); Windows provides its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/host_error.h"

// The program to run is not on the PATH.
struct ProgramNotFound : HostError {
    using HostError::HostError;
};

class ChildProcess {
public:
    // Starts `arguments[0]`, looked up on the PATH. Its standard input is
    // empty, its standard output is read through read_output, its standard
    // error is kept for messages. It runs in a process group of its own, so
    // a Ctrl-C at the terminal reaches the host only. Throws HostError when
    // the program cannot be started: ProgramNotFound when it is not there.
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

private:
    std::string error_tail() const;

    std::string program_;
    int pid_ = -1;
    int output_ = -1;    // read end of the pipe to its standard output
    int error_file_ = -1; // a temporary file holding its standard error
};
