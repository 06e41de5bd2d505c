// How far the staged output has gone towards its destination, for what a
// forced stop (linux/stop.cpp, win32/stop.cpp) says of the destination. Only
// lock-free atomics: the stop handlers read it at any moment.
#pragma once

namespace lumareel_host {

namespace output_placement {

// A new run: nothing has gone into place.
void reset();
// The staged output forgotten: a move begun but not done did not happen
// (the staged file is removed next); a GIF moved into place stays there.
void forget_staged();
// Whether the destination holds the new GIF, given what the forced stop
// found: `staged` whether it knew the staged file, `removed` whether it
// could remove it, `missing` whether it was already gone. Once the move has
// begun, a staged file already gone has been moved: a move either has
// happened or has not, and after a successful removal it cannot.
bool gif_in_place(bool staged, bool removed, bool missing);

} // namespace output_placement

} // namespace lumareel_host
