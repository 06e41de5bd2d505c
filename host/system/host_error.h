// The two ways the host gives up: with a message for the user, or with a
// message about the command line, which also points at --help.
#pragma once

#include <stdexcept>

namespace lumareel_host {

struct HostError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace lumareel_host
