// Standard input from /dev/null while it lives, so that a dialog without a
// driver has no terminal to appear on, even when the tests run from one.
#pragma once

#include <fcntl.h>
#include <unistd.h>

class NoTerminal {
public:
    NoTerminal() : saved_(::dup(STDIN_FILENO)) {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::close(null);
    }
    ~NoTerminal() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }
    NoTerminal(const NoTerminal&) = delete;
    NoTerminal& operator=(const NoTerminal&) = delete;

private:
    int saved_;
};
