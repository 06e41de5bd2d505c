// The plug-in's output entry: fetches every frame from the host, has each
// encoded as a gray GIF stream, and splices the streams into one looping
// animated GIF at the job's output path.
#pragma once

#include <cstdint>

#include "plugin/host_contract.h"

enum ExportStatus : std::int32_t {
    export_ok = 0,               // finished, or cancelled part-way
    export_no_job = -1,          // no job record
    export_frame_failed = -2,    // a frame could not be fetched or encoded: the file was finished early
    export_bad_rate = -3,        // rate of 0 or less, or scale below 0: nothing was touched
    export_write_failed = -4,    // writing or closing the destination failed
    export_cannot_open = -7,     // the destination cannot be opened for writing
    export_frame_too_large = -8, // the frame size is outside 1..65535 or its buffer cannot be allocated
};

ExportStatus run_export(const ExportJob* job);
bool export_animation(const ExportJob* job);

// The job's rate and scale, reduced so that rate fits in 16 bits.
struct FrameRate {
    std::int32_t rate;
    std::int32_t scale;
};
FrameRate normalise_rate(FrameRate in);

// Time at the end of frame `frame_index` in hundredths of a second:
// ((frame_index + 1) * scale * 100) / rate, truncated toward zero. Computed
// in 64 bits, so it equals the 32-bit formula wherever that does not overflow.
std::int64_t cumulative_time(std::int32_t frame_index, FrameRate rate);
