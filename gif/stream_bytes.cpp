#include "gif/stream_bytes.h"

#include <limits>

namespace gif {

bool StreamBytes::take(std::uint8_t* to, std::size_t count) {
    // A stream counts in std::streamsize; a sub-block or a colour table is
    // never near its limit, but the walk is handed sizes from the file.
    if (count > static_cast<std::size_t>(std::numeric_limits<std::streamsize>::max()))
        return false;
    const auto wanted = static_cast<std::streamsize>(count);
    if (to != nullptr)
        return in_.read(reinterpret_cast<char*>(to), wanted).gcount() == wanted;
    return count == 0 || in_.ignore(wanted).gcount() == wanted;
}

bool StreamBytes::at_end() {
    return in_.peek() == std::istream::traits_type::eof();
}

} // namespace gif
