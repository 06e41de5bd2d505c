// Linux backs an anonymous block with transparent huge pages when asked.
#include "gif/large_page_hint.h"

#include <sys/mman.h>

namespace gif {

void hint_large_pages(void* block, std::size_t size) {
    static_cast<void>(madvise(block, size, MADV_HUGEPAGE));
}

} // namespace gif
