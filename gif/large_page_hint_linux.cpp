// Linux maps anonymous memory zeroed on first touch, and backs it with
// transparent huge pages when asked.
#include "gif/large_page_hint.h"

#include <sys/mman.h>

#include <cstdint>

namespace gif {

namespace {

constexpr std::size_t large_page = std::size_t{2} << 20;

} // namespace

void* allocate_zeroed_pages(std::size_t size) {
    // Mapped a large page longer, then cut to the aligned part.
    const std::size_t mapped = size + large_page;
    void* const block = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        return nullptr;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t aligned = (start + large_page - 1) & ~(std::uintptr_t{large_page} - 1);
    const std::size_t head = aligned - start;
    const std::size_t tail = mapped - head - size;
    // Cutting a fresh mapping fails only without memory for the kernel's
    // records; the pieces then stay mapped, unused, which harms nothing.
    if (head != 0)
        static_cast<void>(munmap(block, head));
    if (tail != 0)
        static_cast<void>(munmap(reinterpret_cast<void*>(aligned + size), tail));
    return reinterpret_cast<void*>(aligned);
}

void release_zeroed_pages(void* block, std::size_t size) {
    // Fails only for a block this did not map.
    static_cast<void>(munmap(block, size));
}

void hint_large_pages(void* block, std::size_t size) {
    static_cast<void>(madvise(block, size, MADV_HUGEPAGE));
}

} // namespace gif
