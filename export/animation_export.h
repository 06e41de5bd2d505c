// The plug-in's output entry: fetches every frame from the host, has each
// encoded as a gray GIF stream, and splices the streams into one looping
// animated GIF at the job's output path.
#pragma once

#include <cstdint>

#include "plugin/host_contract.h"

namespace lumareel {

enum ExportStatus : std::int32_t {
    export_ok = 0,               // finished, or cancelled part-way; with no frame at all (none asked for,
                                 // or a cancel before the first) the destination was left as it was
    export_no_job = -1,          // no job record
    export_frame_failed = -2,    // a frame could not be fetched or encoded: the destination was left as it was
    export_bad_rate = -3,        // rate of 0 or less, or scale below 0: nothing was touched
    export_write_failed = -4,    // writing the GIF or putting it in place failed: the destination was left as
                                 // it was
    export_no_callback = -5,     // a host callback is null: nothing was touched
    export_cannot_open = -7,     // the destination cannot be held for writing (another program holds it, or
                                 // no staged file can be made beside it): nothing was touched
    export_frame_too_large = -8, // the frame size is outside 1..65535 or its buffer cannot be allocated:
                                 // nothing was touched
};

// The two settings an export uses, copied once at its start (the dialog may
// change the process-wide ones while it runs).
struct ExportSettings {
    std::int32_t straighten; // non-zero: undo premultiplied alpha before taking the gray
    std::int32_t repeat;     // the loop count written to the loop block, 0 for endless
};

// Every check and allocation that can fail before the first frame (the job,
// its callbacks, rate and frame size, the frame buffer) is made before the
// destination is opened, so a job refused for any of them leaves an existing
// file exactly as it was.
ExportStatus run_export(const ExportJob* job, ExportSettings settings);

// The same with the plug-in's settings as they are when it is called.
ExportStatus run_export(const ExportJob* job);

// The table's output entry: true when the export finished (or was cancelled
// part-way), false when it failed.
bool export_animation(const ExportJob* job);

// A count of hundredths of a second wide enough for any cumulative time:
// (frame_index + 1) * scale * 100 stays below 2^31 * 2^31 * 100 < 2^69.
__extension__ typedef unsigned __int128 Hundredths; // GCC and Clang, on every 64-bit target we build

// Time at the end of frame `frame_index` in hundredths of a second,
// floor((frame_index + 1) * scale * 100 / rate), exact for every rate >= 1,
// scale >= 0 and frame_index >= 0 (0 outside that range). Equal to the
// 32-bit formula wherever that does not overflow.
Hundredths cumulative_time(std::int32_t frame_index, FrameRate rate);

// The delay of frame `frame_index`: its cumulative time less the previous
// frame's (0 before the first frame), clamped to 65535, the longest delay a
// GIF can hold. Rounding never accumulates: the delays of frames 0..i always
// add up to cumulative_time(i) while none is clamped.
std::uint16_t frame_delay(std::int32_t frame_index, FrameRate rate);

} // namespace lumareel
