// Memory for whole frames: the prefetcher's two buffers, which are written
// by a read and then streamed through by the plug-in, once a frame. Each
// system has its own file: linux/frame_memory.cpp asks for transparent huge
// pages, so that a 1080p frame of half floats (16 MB) takes eight page
// faults and eight translation entries instead of four thousand of each;
// win32/frame_memory.cpp allocates plainly (large pages there need a
// privilege that users do not have).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace lumareel_host {

struct FrameMemoryRelease {
    void operator()(std::uint8_t* memory) const;
};
using FrameMemory = std::unique_ptr<std::uint8_t[], FrameMemoryRelease>;

// `bytes` bytes of uninitialised memory; throws std::bad_alloc when there
// are none.
FrameMemory allocate_frame_memory(std::size_t bytes);

} // namespace lumareel_host
