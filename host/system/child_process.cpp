// What child processes do alike on every system.
#include "host/system/child_process.h"

std::string ChildProcess::read_all_output() {
    std::string text;
    std::uint8_t chunk[4096];
    while (const std::size_t got = read_output(chunk))
        text.append(reinterpret_cast<const char*>(chunk), got);
    return text;
}
