// What a forced stop (the third request, stop.h) or a crash removes or puts
// back before the host ends, so that the destination stays as it was, and
// what it then says of the destination. Implemented with the stop requests,
// in linux/stop.cpp and win32/stop.cpp; whether the GIF may have moved is
// noted in output_placement.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace lumareel_host {

// The status the host ends with when an export fails: the program's own
// (--help lists it), and that of a run ended at once because its input was
// cut under the plug-in.
inline constexpr int failed_export_status = 1;

// The destination as its staged output holds it (the plug-in's, or with
// --optimize the host's), for what a forced stop or a crash does and says,
// noted right after the output was opened. At a new path the staged output
// holds the name with an empty placeholder, which they remove while it is
// still that empty file (Linux; on Windows the placeholder goes with the
// handle that holds it as the process ends). An empty path forgets it.
// Either way nothing has moved from then on until note_output_may_move.
void note_held_destination(const std::filesystem::path& path, bool placeholder);
// From here on the GIF may be put in place at any moment: the plug-in has
// its last frame, or was told to stop and keep the frames done, or the
// optimised GIF is being committed. A forced stop that then finds another
// file than the one held at the destination says that the new GIF is in
// place, rather than that the destination was left as it was.
void note_output_may_move();

// What became of the destination should the run end at once without a GIF
// ("'out.gif' was left as it was", "no GIF was written", "nothing was
// written to standard output"), for the message of a run ended by its input
// cut under the plug-in (mapped_file.h). Linux only.
void note_left_alone(const std::string& left_alone);

// A read-only destination opened up for the plug-in to hold
// (WriteAccessForExport), whose mode a forced stop or a crash puts back.
// POSIX systems only. An empty path forgets it.
void restore_mode_on_forced_stop(const std::filesystem::path& path, std::uint32_t mode);

// A temporary file of the host's own (the copy of an input that can be read
// only once) that a forced stop or a crash removes too. An empty path
// forgets it.
void remove_temporary_on_forced_stop(const std::filesystem::path& path);

// A private folder of the host's own (PrivateFolder, file.h), with the files
// in it, that a forced stop or a crash removes too. An empty path forgets it.
void remove_folder_on_forced_stop(const std::filesystem::path& path);

} // namespace lumareel_host
