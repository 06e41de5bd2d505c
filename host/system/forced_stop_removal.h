// What a forced stop (the third request, stop.h) or a crash removes before
// the host ends, so that the destination stays as it was, and what it then
// says of the destination. Implemented with the stop requests, in
// linux/stop.cpp and win32/stop.cpp; the moves are noted in
// output_placement.cpp.
#pragma once

#include <filesystem>

namespace lumareel_host {

// The file that a forced stop or a crash removes: the output being written
// beside its destination. An empty path forgets it.
void remove_on_forced_stop(const std::filesystem::path& path);

// A temporary file of the host's own (the copy of an input that can be read
// only once) that a forced stop or a crash removes too. An empty path
// forgets it.
void remove_temporary_on_forced_stop(const std::filesystem::path& path);

// Around the staged output's move into place, for what a forced stop says
// of the destination: from note_output_moving on, a stop that finds the
// staged file already gone says that the new GIF is in place, and from
// note_output_moved on it says so in any case, rather than that the
// destination was left as it was.
void note_output_moving();
void note_output_moved();

} // namespace lumareel_host
