// UTF-8 and UTF-16 conversions and terminal cell widths, for the portable
// backend's resources and terminal dialogs.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace portable {

// Decodes UTF-8, replacing each malformed sequence (an overlong form, a
// surrogate or a value above U+10FFFF included) by U+FFFD (for what a person
// types).
std::u16string utf8_to_utf16_lenient(std::string_view in);

// Encodes UTF-16 as UTF-8. Returns false at the first unpaired surrogate,
// leaving `out` with what came before it.
LUMAREEL_PLATFORM_API bool utf16_to_utf8(std::u16string_view in, std::string& out);

// Encodes UTF-16 as UTF-8, an unpaired surrogate becoming U+FFFD (for what
// is shown to a person).
LUMAREEL_PLATFORM_API std::string utf16_to_utf8_lenient(std::u16string_view in);

// The text with ASCII letters in upper case (resource names and control
// classes compare without regard to case).
std::u16string ascii_upper(std::u16string_view in);

// Terminal cells of one code point: 2 for East Asian wide and full-width
// characters, 0 for combining marks, 1 otherwise.
int code_point_cells(char32_t code_point);

// The parts one after the other (instead of chains of operator+, which
// GCC 12 flags with a false -Wrestrict warning when they start with a literal).
inline std::u16string join(std::initializer_list<std::u16string_view> parts) {
    std::u16string out;
    for (const std::u16string_view part : parts)
        out += part;
    return out;
}

} // namespace portable
