#include "host/system/frame_memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace lumareel_host {

namespace {

// The size of a transparent huge page on x86-64 and most other systems;
// elsewhere the advice is merely taken at a coarser or finer grain.
constexpr std::size_t huge_page = std::size_t{2} << 20;

} // namespace

void FrameMemoryRelease::operator()(std::uint8_t* memory) const {
    std::free(memory);
}

FrameMemory allocate_frame_memory(std::size_t bytes) {
    // A frame smaller than a huge page is not worth one.
    if (bytes < huge_page) {
        void* memory = std::malloc(bytes == 0 ? 1 : bytes);
        if (memory == nullptr)
            throw std::bad_alloc();
        return FrameMemory(static_cast<std::uint8_t*>(memory));
    }
    // Whole huge pages, aligned to them: only those can be backed by one.
    const std::size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
    if (rounded < bytes)
        throw std::bad_alloc();
    void* memory = std::aligned_alloc(huge_page, rounded);
    if (memory == nullptr)
        throw std::bad_alloc();
    // Advice only: without huge pages the memory works the same, slower.
    static_cast<void>(::madvise(memory, rounded, MADV_HUGEPAGE));
    return FrameMemory(static_cast<std::uint8_t*>(memory));
}

} // namespace lumareel_host
