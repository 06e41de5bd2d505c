// A test's body run in a child process (fork), for what must not touch the
// test program itself: a mount namespace, a process-wide limit, an end by a
// signal. Linux only.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

namespace lumareel_test {

// What a child's body answers when the system cannot give the test what it
// needs (a namespace, a mount): the test is then passed over.
inline const std::string cannot_here = "\x01";

// Runs `body` in a child process and returns what it found wrong ("" when
// nothing), or nothing when it answered cannot_here. A child that a signal
// ends says which.
inline std::optional<std::string> in_child(const std::function<std::string()>& body) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) // not for the programs the child starts
        return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        const std::string found = body();
        const bool sent = ::write(report[1], found.data(), found.size()) == static_cast<ssize_t>(found.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(report[1]);
    std::string found;
    char buffer[512];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        found.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status))
        return "the child process was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
               ::strsignal(WTERMSIG(status)) + ")";
    if (found == cannot_here)
        return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child process failed: " + found;
    return found;
}

} // namespace lumareel_test
