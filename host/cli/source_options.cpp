/*
 * Copies the command-line choices that concern input frames, field by field, into the request that
 * open_ffmpeg_frames takes.
 */
#include "host/cli/source_options.h"

FrameRequest frame_request_of(const Options& options) {
    // C++ requires these initializers in FrameRequest's declaration order; a field omitted here
    // silently keeps its default.
    return {
        .input = options.input,
        .size = options.size,
        .frames = options.frames,
        .fps = options.fps,
        .width = options.width,
        .height = options.height,
        .fit = options.fit,
        .scale = options.scale,
        .start = options.start,
        .duration = options.duration,
        .start_number = options.start_number,
        .verbose = options.verbose,
    };
}
