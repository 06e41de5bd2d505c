// Global memory blocks: GlobalAlloc and GlobalFree.
#include "platform/win32/windows_api.h"

// Flags go to GlobalAlloc as they are, so the platform's constants must equal the Windows ones; a
// difference stops the build here.
static_assert(platform::global_fixed == GMEM_FIXED);
static_assert(platform::global_movable == GMEM_MOVEABLE);
static_assert(platform::global_zero_init == GMEM_ZEROINIT);

namespace platform {

GlobalBlock global_alloc(std::uint32_t flags, std::size_t size) {
    return GlobalAlloc(flags, size);
}

void global_free(GlobalBlock block) {
    if (block != nullptr)
        GlobalFree(block);
}

} // namespace platform
