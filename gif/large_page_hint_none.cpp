// Systems without a hint for large pages: the block stays on ordinary pages.
#include "gif/large_page_hint.h"

namespace gif {

void hint_large_pages(void*, std::size_t) {}

} // namespace gif
