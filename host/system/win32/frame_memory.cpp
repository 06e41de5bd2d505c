/*
 * Frame memory comes uninitialised from new[], so its release must use delete[], not plain delete.
 */
#include "host/system/frame_memory.h"

#include <new>

namespace lumareel_host {

void FrameMemoryRelease::operator()(std::uint8_t* memory) const {
    delete[] memory;
}

FrameMemory allocate_frame_memory(std::size_t bytes) {
    return FrameMemory(new std::uint8_t[bytes]);
}

} // namespace lumareel_host
