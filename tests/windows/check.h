// A small table-driven checker for the Windows test programs (no test
// framework is cross-compiled here). Each program runs named cases; a failed
// expectation prints where and what, and the program's exit code says
// whether every case held.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace check {

// The count belongs to the running case and is reset by run_case; the list of failed names grows
// until finish() reads it.
struct State {
    std::string current_case;
    int failures_in_case = 0;
    std::vector<std::string> failed_cases;
};

// A static local of an inline function is one object for the whole program, even when several
// source files include this header.
inline State& state() {
    static State instance;
    return instance;
}

// Records a failure and returns, so the case goes on and may report several. The flush gets the
// line out even if the program crashes right after it.
inline void fail(const std::string& what, const char* file, int line) {
    ++state().failures_in_case;
    std::printf("  FAILED %s:%d [%s] %s\n", file, line, state().current_case.c_str(), what.c_str());
    std::fflush(stdout);
}

// Runs one case; `body` is any callable.
template <typename Body>
void run_case(const std::string& name, Body&& body) {
    // Name and count are set before the body runs, because fail() prints the one and raises the
    // other from inside it.
    state().current_case = name;
    state().failures_in_case = 0;
    body();
    if (state().failures_in_case == 0) {
        std::printf("ok   %s\n", name.c_str());
    } else {
        std::printf("FAIL %s\n", name.c_str());
        // A case is listed once, however many of its expectations failed.
        state().failed_cases.push_back(name);
    }
    std::fflush(stdout);
}

// 0 when every case held; otherwise lists the failed ones and returns 1.
inline int finish() {
    // Meant as the last call of a program, with its result as the exit code; cases run later would
    // not be counted.
    for (const std::string& name : state().failed_cases)
        std::printf("failed case: %s\n", name.c_str());
    return state().failed_cases.empty() ? 0 : 1;
}

// Stops at the end of `bytes`, so it may give fewer than `count` cells, or an empty string when
// `from` is the size, as happens when one vector is a prefix of the other. Each cell ends in a
// space, which CHECK_BYTES relies on to separate the bytes from the next word.
inline std::string hex(const std::vector<unsigned char>& bytes, std::size_t from, std::size_t count) {
    std::string out;
    // Two hex digits, the space and the terminating NUL.
    char cell[4];
    for (std::size_t i = from; i < bytes.size() && i < from + count; ++i) {
        std::snprintf(cell, sizeof cell, "%02x ", bytes[i]);
        out += cell;
    }
    return out;
}

} // namespace check

// The do/while (0) makes the macro a single statement, so it can stand unbraced under an if or
// before an else. It has to be a macro for __FILE__ and __LINE__ to name the place of the check.
#define CHECK(condition)                                                                                               \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            ::check::fail(#condition, __FILE__, __LINE__);                                                             \
    } while (0)

// Each operand is evaluated once and bound to a reference, so a call with side effects, such as a
// read, is not repeated when the message is built. Both values go through std::to_string, so this
// takes numbers only; text needs a comparison of its own.
#define CHECK_EQ(actual, expected)                                                                                     \
    do {                                                                                                               \
        const auto& check_actual_ = (actual);                                                                          \
        const auto& check_expected_ = (expected);                                                                      \
        if (!(check_actual_ == check_expected_))                                                                       \
            ::check::fail(std::string(#actual " == " #expected " (got ") + std::to_string(check_actual_) + ", want " + \
                              std::to_string(check_expected_) + ")",                                                   \
                          __FILE__, __LINE__);                                                                         \
    } while (0)

// Byte vectors: reports the first difference.
#define CHECK_BYTES(actual, expected)                                                                                  \
    do {                                                                                                               \
        const std::vector<unsigned char>& check_a_ = (actual);                                                         \
        const std::vector<unsigned char>& check_e_ = (expected);                                                       \
        if (check_a_ != check_e_) {                                                                                    \
            std::size_t at_ = 0;                                                                                       \
            while (at_ < check_a_.size() && at_ < check_e_.size() && check_a_[at_] == check_e_[at_])                   \
                ++at_;                                                                                                 \
            ::check::fail(std::string(#actual " differs from " #expected ": sizes ") +                                 \
                              std::to_string(check_a_.size()) + "/" + std::to_string(check_e_.size()) +                \
                              ", first difference at " + std::to_string(at_) + ": got " +                              \
                              ::check::hex(check_a_, at_, 8) + "want " + ::check::hex(check_e_, at_, 8),               \
                          __FILE__, __LINE__);                                                                         \
        }                                                                                                              \
    } while (0)
