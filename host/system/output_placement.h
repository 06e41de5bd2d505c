// How far the output has gone towards its destination (the plug-in's GIF,
// or with --optimize the host's), for what a forced stop (linux/stop.cpp,
// win32/stop.cpp) says of the destination. Only lock-free atomics: the stop
// handlers read it at any moment.
#pragma once

namespace lumareel_host {

namespace output_placement {

// A new run: nothing is put in place yet.
void reset();
// The GIF may be put in place at any moment.
void note_may_move();
// Whether the destination holds the new GIF, given whether another file
// than the one held is there now: only once it may have moved.
bool gif_in_place(bool replaced);

} // namespace output_placement

} // namespace lumareel_host
