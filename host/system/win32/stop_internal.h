// What the Windows backends share about stop requests.
#pragma once

#include <windows.h>

#include <cstdint>
#include <span>
#include <string>

// Fills `buffer` from `pipe`, fewer bytes only at its end (the writer
// closed it); a stop request ends the wait with StopRequested. Throws
// HostError naming `name` when reading fails.
std::size_t read_pipe_or_stop(HANDLE pipe, std::span<std::uint8_t> buffer, const std::string& name);
