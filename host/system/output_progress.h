// How far the plug-in's output has gone towards its destination, for what a
// forced stop (posix/stop.cpp, win32/stop.cpp) says of the destination. Only
// lock-free atomics: the stop handlers read it at any moment.
#pragma once

namespace output_progress {

// A new run: the plug-in puts nothing in place yet.
void reset();
// The plug-in may put its GIF in place at any moment.
void note_may_move();
// Whether the destination holds the new GIF, given whether another file
// than the one the plug-in held is there now: only once it may have moved.
bool gif_in_place(bool replaced);

} // namespace output_progress
