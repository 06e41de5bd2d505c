// --optimize: the plug-in's GIF, once complete in the host's private folder,
// is read back and written again as the smallest GIF that shows the same
// pictures (gif/optimize), to the destination through the platform's staged
// output (system/staged_output.h), which then takes its place by the same
// rules as the plug-in's would have.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "gif/optimize/optimized_gif.h"
#include "host/cli/progress_bar.h"

namespace lumareel_host {

struct OptimizedGif {
    gif_optimize::OptimizeResult result;
    std::uint64_t plain_bytes = 0;
};

// Optimises the complete GIF at `plain`, of `frames` frames, into `sink`,
// showing how far it has come on `progress`. Where `stop_ends_it`, a stop
// ends it early with the frames read so far, at least the first, in a
// complete GIF (result.complete is then false); after a stop in the export
// the frames it kept are optimised whole. Throws HostError when the plain GIF
// cannot be read or is not the plug-in's, and what `sink` throws.
OptimizedGif optimize_plain_gif(const std::filesystem::path& plain, std::int64_t frames,
                                const gif_optimize::ByteSink& sink, bool stop_ends_it, ProgressBar& progress);

// What -v says of the saving: "8.3 MB to 154 KB (1.9 %), 150 frames stored as 37".
std::string saving_text(const OptimizedGif& optimized);

} // namespace lumareel_host
