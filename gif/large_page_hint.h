// Asking the system to back a block with large pages: only a hint, whose
// result does not matter, as ordinary pages work the same. Each system's
// file is chosen in gif/CMakeLists.txt.
#pragma once

#include <cstddef>

namespace gif {

// `block` is aligned to, and `size` a multiple of, a large page (2 MB).
void hint_large_pages(void* block, std::size_t size);

} // namespace gif
