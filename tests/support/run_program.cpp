/*
 * Both entry points prepare file actions, start a child through the shared spawn helper, then reap
 * it with waitpid and turn its status into an exit code. run_program routes the child's standard
 * output into a pipe and drains it before waiting: in the other order, a child that prints more
 * than a pipe holds would block on its write while the parent waited for its end. exit_code_of has
 * nothing to read, so it waits at once.
 */
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace {

// Starts `argv` (found on PATH) with `actions` on its descriptors, which it
// then destroys; 0 with the child's id in `pid`, or the error.
int spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t& actions, pid_t& pid) {
    // The pointers borrow the strings of argv, which outlive the call; the exec convention wants
    // the list closed by a null pointer.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned;
}

} // namespace

ProgramResult run_program(const std::vector<std::string>& argv) {
    ProgramResult result;
    int pipe_fds[2];
    if (argv.empty() || ::pipe(pipe_fds) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    pid_t pid = 0;
    const int spawned = spawn(argv, actions, pid);
    ::close(pipe_fds[1]);
    // The parent has closed its own write end by now; while that stayed open, read would never
    // report end of file.
    if (spawned == 0) {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    // A child ended by a signal fails WIFEXITED and leaves exit_code at -1, though its output so
    // far is kept.
    if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    return result;
}

int exit_code_of(const std::vector<std::string>& argv) {
    if (argv.empty())
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int status = 0;
    if (spawn(argv, actions, pid) != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}
