#include "host/system/text.h"

#include <cstdio>

namespace lumareel_host {

std::filesystem::path path_from_utf8(std::string_view utf8) {
    // Text of char8_t is UTF-8 by definition, wherever the path is built.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8_from_path(const std::filesystem::path& path) {
    const std::u8string utf8 = path.u8string();
    return std::string(utf8.begin(), utf8.end());
}

std::string in_quotes(std::string_view text) {
    // Control characters (C0, DEL and, in UTF-8, C1) are shown escaped: a
    // file name must not move the cursor, change colours or retitle the
    // terminal that shows a message.
    std::string result = "'";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // In UTF-8 a C1 character is C2 followed by 80 to 9F, and that second byte equals the code
        // point.
        const bool c1 = byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (byte < 0x20 || byte == 0x7F || c1) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, c1 ? "\\u%04X" : "\\x%02X",
                          c1 ? static_cast<unsigned char>(text[++i]) : byte);
            result += escaped;
        } else {
            result += text[i];
        }
    }
    result += '\'';
    return result;
}

std::string path_in_quotes(const std::filesystem::path& path) {
    return in_quotes(utf8_from_path(path));
}

std::string count_of(long long count, std::string_view noun) {
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

} // namespace lumareel_host
