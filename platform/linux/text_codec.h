// UTF-8 and UTF-16 conversions (text/utf.h, shared with the host) and
// terminal cell widths, for the Linux backend's files, resources and
// terminal dialogs.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "text/utf.h"

namespace portable {

// Decodes UTF-8, replacing each malformed sequence (an overlong form, a
// surrogate or a value above U+10FFFF included) by U+FFFD (for what a person
// types).
using utf::utf8_to_utf16_lenient;

// Encodes UTF-16 as UTF-8 onto `out`. Returns false, `out` left as it was,
// when `in` holds an unpaired surrogate.
inline bool utf16_to_utf8(std::u16string_view in, std::string& out) {
    const auto utf8 = utf::utf16_to_utf8(in);
    if (utf8)
        out += *utf8;
    return utf8.has_value();
}

// Encodes UTF-16 as UTF-8, an unpaired surrogate becoming U+FFFD (for what
// is shown to a person).
using utf::utf16_to_utf8_lenient;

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
