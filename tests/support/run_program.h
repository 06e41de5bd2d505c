// Runs a program with an argument list (no shell): what it prints, or only
// how it ends.
#pragma once

#include <string>
#include <vector>

struct ProgramResult {
    int exit_code = -1; // -1 when it could not be run or did not exit normally
    std::string output; // standard output
};

ProgramResult run_program(const std::vector<std::string>& argv);

// Runs a program to its end with nothing but /dev/null open, so that a
// daemon it leaves behind (a FUSE file system's) holds none of ours; its
// exit code, or -1 when it could not be run or did not exit normally.
int exit_code_of(const std::vector<std::string>& argv);
