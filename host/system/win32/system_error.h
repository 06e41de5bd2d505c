// Windows error codes as the system words them.
#pragma once

#include <windows.h>

#include <string>

namespace lumareel_host {

// The system's text for an error code, as UTF-8, without its closing
// full stop and line break.
std::string system_error_text(DWORD code);

} // namespace lumareel_host
