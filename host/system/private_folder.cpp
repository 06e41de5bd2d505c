// What the systems' PrivateFolder shares: its going. Each system makes the
// folder its own way (posix/file.cpp, win32/file.cpp).
#include <system_error>

#include "host/system/file.h"
#include "host/system/forced_stop_removal.h"

namespace lumareel_host {

PrivateFolder::~PrivateFolder() {
    remove_folder_on_forced_stop({});
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace lumareel_host
