// Systems without a hint for large pages: the block stays on ordinary pages,
// from the C library, which takes a large zeroed block from the system's
// fresh pages where it can.
#include "gif/large_page_hint.h"

#include <cstdlib>

namespace gif {

void* allocate_zeroed_pages(std::size_t size) { return std::calloc(size, 1); }

void release_zeroed_pages(void* block, std::size_t) { std::free(block); }

void hint_large_pages(void*, std::size_t) {}

} // namespace gif
