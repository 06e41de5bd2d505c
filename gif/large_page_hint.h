// Memory for the coder's tables from the system: blocks whose pages are
// zero until first written and are provided only as they are touched, so a
// small image's table costs the pages it uses; and asking the system to back
// a block with large pages, only a hint, whose result does not matter, as
// ordinary pages work the same. Each system's file is chosen in
// gif/CMakeLists.txt.
#pragma once

#include <cstddef>

namespace gif {

// A block of `size` bytes, all zero, aligned to a large page (2 MB) where
// the system has them; null when there is no memory. Released with
// release_zeroed_pages and the same size.
void* allocate_zeroed_pages(std::size_t size);
void release_zeroed_pages(void* block, std::size_t size);

// `block` is aligned to, and `size` a multiple of, a large page (2 MB).
void hint_large_pages(void* block, std::size_t size);

} // namespace gif
