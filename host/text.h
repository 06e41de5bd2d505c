// UTF-8, the host's own text, and UTF-16, the text of the plug-in interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Nothing when `text` is not well-formed UTF-8 (overlong forms, surrogates
// and values past U+10FFFF included).
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);
