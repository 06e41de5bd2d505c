// --optimize: the plug-in's GIF, once complete in its staged file, is read
// back and written again as the smallest GIF that shows the same pictures
// (gif/optimize), into a staged file of its own beside the same destination,
// which then takes the destination's place by the same rules as the plain
// one would have.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "gif/optimize/optimized_gif.h"
#include "host/cli/progress_bar.h"
#include "host/system/staged_file.h"

namespace lumareel_host {

struct OptimizedGif {
    std::unique_ptr<StagedFile> staged; // the optimised GIF
    gif_optimize::OptimizeResult result;
    std::uint64_t plain_bytes = 0;
};

// Optimises the complete GIF in `plain`, of `frames` frames, showing how
// far it has come on `progress`. A stop ends it early with the frames read
// so far, at least the first, in a complete GIF (result.complete is then
// false). Throws
// HostError when the plain GIF cannot be read or is not the plug-in's, and
// when the new one cannot be written, naming a full disk as such; its
// staged file is then removed.
OptimizedGif optimize_staged_gif(const StagedFile& plain, std::int64_t frames, ProgressBar& progress);

// What -v says of the saving: "8.3 MB to 154 KB (1.9 %), 150 frames stored as 37".
std::string saving_text(const OptimizedGif& optimized);

} // namespace lumareel_host
