// What staged files are alike on every system.
#include "host/system/staged_file.h"

namespace lumareel_host {

std::filesystem::path staged_name(const std::filesystem::path& destination, const std::string& unique) {
    // A name of 255 bytes or UTF-16 units is the longest most file systems
    // take; a long destination name is left out rather than cut.
    constexpr std::size_t longest_kept_name = 200;
    std::filesystem::path name = ".";
    if (destination.filename().native().size() <= longest_kept_name) {
        name += destination.filename();
        name += ".";
    }
    name += "lumareel-" + unique;
    return destination.parent_path() / name;
}

} // namespace lumareel_host
