// The optimised GIF of a plain one: the same screen, colour table, loop
// block and comment, and frames that show the same pictures at every
// hundredth of a second (frame_optimizer.h), each coded by the GIF layer's
// LZW coder.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "gif/optimize/plain_gif.h"

namespace gif_optimize {

struct OptimizeResult {
    std::uint64_t pictures = 0;      // the plain GIF's frames read
    std::uint64_t frames_stored = 0; // the optimised GIF's frames
    std::uint64_t bytes = 0;         // the optimised GIF's size
    bool complete = false;           // every picture was read
};

// Where the optimised GIF's bytes go, in order; throws to end the work.
using ByteSink = std::function<void(std::span<const std::uint8_t>)>;
// Asked before each picture, with the number read so far, on the thread
// that reads them (the caller's for a small animation, a thread of the
// call's own for a larger one), never on two threads at once; false ends the
// work there, and the GIF is closed with the frames stored by then, a
// complete GIF of the first pictures.
using KeepGoing = std::function<bool(std::uint64_t pictures_read)>;

// Reads every picture of `plain` (throws NotPlainGif where it is not in the
// plug-in's shape) and writes the optimised GIF to `sink`, on the caller's
// thread. A small animation is read twice on the caller's thread, to order
// the colour table by its frames and then to code them; a larger one is
// read once, its pictures read and their frames settled on a thread of the
// call's own, joined before it returns.
OptimizeResult optimize_gif(PlainGif& plain, const ByteSink& sink, const KeepGoing& keep_going);

} // namespace gif_optimize
