// UTF-8, the host's own text, and UTF-16, the text of the plug-in interface.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "text/utf.h"

namespace lumareel_host {

// Nothing when `text` is not well-formed UTF-8 (overlong forms, surrogates
// and values past U+10FFFF included).
inline std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
    return utf::utf8_to_utf16(text);
}

// Unpaired surrogates become U+FFFD: the host shows what it converts.
inline std::string utf16_to_utf8(std::u16string_view text) {
    return utf::utf16_to_utf8_lenient(text);
}

// A file's name in the host's UTF-8 as the system's path, and back. On
// POSIX systems the bytes pass unchanged either way; on Windows the name is
// converted to and from UTF-16, which std::filesystem::path's own narrow
// conversion would not do (it goes by the code page, or assumes UTF-8 in
// one direction only, depending on the library). On Windows `utf8` must be
// well-formed, as all the host's text there is (it comes from UTF-16).
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string utf8_from_path(const std::filesystem::path& path);

// A name as the host's messages show it: between single quotes, control
// characters escaped ("\x1B", "\u009B").
std::string in_quotes(std::string_view text);
std::string path_in_quotes(const std::filesystem::path& path);

// A count with its noun, singular for one: "1 frame", "2 frames", "0 frames".
std::string count_of(long long count, std::string_view noun);

} // namespace lumareel_host
