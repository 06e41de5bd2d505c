// The export's two halves of a frame's encoding as one call, for comparing
// them with encode_gray_frame.
#pragma once

#include <cstdint>

#include "export/gray_frame_encoder.h"

// quantise_halves into a block of the frame's own, then encode_index_frame:
// the stream encode_gray_frame writes for the widened pixels, or an empty
// one on any failure.
inline lumareel::GifFrameStream encode_gray_frame_from_halves(const void* pixels, std::int32_t straighten,
                                                              std::int32_t width, std::int32_t height,
                                                              const lumareel::GrayPalette* palette,
                                                              platform::WorkerPool* workers) {
    if (pixels == nullptr || palette == nullptr)
        return {};
    const lumareel::IndexFrame frame = lumareel::make_index_frame(width, height);
    lumareel::quantise_halves(pixels, straighten, frame, workers);
    return lumareel::encode_index_frame(frame, palette);
}
