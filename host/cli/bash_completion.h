// The bash completion of lumareel-host, made from its table of options when
// the host is built (packaging/CMakeLists.txt), as its manual page is made
// from --help.
#pragma once

#include <string>

namespace lumareel_host {

// A script for bash-completion: it offers the options after a dash, leaves
// a file's name to bash's own completion where an option or OUTPUT.gif
// wants one, and offers nothing for other values.
std::string bash_completion_script();

} // namespace lumareel_host
