// Runs a program with an argument list (no shell) and captures what it prints.
#pragma once

#include <string>
#include <vector>

struct ProgramResult {
    int exit_code = -1; // -1 when it could not be run or did not exit normally
    std::string output; // standard output
};

ProgramResult run_program(const std::vector<std::string>& argv);
