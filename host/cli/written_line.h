// What the host says of a GIF it has written: its size, and the line a
// complete export ends with.
#pragma once

#include <cstdint>
#include <string>

#include "host/frames/frame_request.h"

namespace lumareel_host {

// A file's size as people read it, in units of 1000 as file managers on
// Linux show them: "812 bytes", "3.9 KB", "24.4 KB", "299 MB", "1.5 GB".
std::string size_text(std::uint64_t bytes);

struct WrittenGif {
    std::string where;       // "'o.gif'", or "standard output"
    std::uint64_t bytes;     // its size
    std::string plugin_name; // the plug-in that wrote it
    std::int32_t frames;
    FrameSize size;
    FrameRate rate;
    bool optimised = false; // by --optimize
};

// "wrote 'o.gif' (1.5 GB) with ルマリール: 180000 frames of 160x90 at 25.000 fps";
// optimised, "wrote 'o.gif' (154 KB, optimised) with ...".
std::string written_line(const WrittenGif& gif);

} // namespace lumareel_host
