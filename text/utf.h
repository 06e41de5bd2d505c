// UTF-8 and UTF-16, converted both ways. Header-only and standard C++ alone,
// at the bottom of every layer: the Linux platform (its file names,
// resources and terminal dialogs) and the host (its command line, messages
// and the plug-in's texts) both convert with it, neither depending on the
// other.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace utf {

// What a malformed sequence or an unpaired surrogate becomes where text is
// converted for a person to read.
inline constexpr char32_t replacement_character = 0xFFFD;

constexpr bool is_surrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// Decodes the code point at `i` and moves `i` past it. False, `i` left as it
// was, for a malformed sequence: a continuation byte or no lead byte at all,
// a sequence cut short, an overlong form, a surrogate or a value above
// U+10FFFF.
inline bool decode_utf8(std::string_view in, std::size_t& i, char32_t& c) {
    const auto lead = static_cast<unsigned char>(in[i]);
    const int length = lead < 0x80             ? 1
                       : (lead & 0xE0) == 0xC0 ? 2
                       : (lead & 0xF0) == 0xE0 ? 3
                       : (lead & 0xF8) == 0xF0 ? 4
                                               : 0;
    if (length == 0 || in.size() - i < static_cast<std::size_t>(length))
        return false;
    constexpr char32_t smallest[] = {0, 0x80, 0x800, 0x10000}; // below these a form is overlong
    char32_t code_point = length == 1 ? lead : lead & (0x7Fu >> length);
    for (int k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(in[i + static_cast<std::size_t>(k)]);
        if ((next & 0xC0) != 0x80)
            return false;
        code_point = code_point << 6 | (next & 0x3F);
    }
    if (code_point < smallest[length - 1] || code_point > 0x10FFFF || is_surrogate(code_point))
        return false;
    c = code_point;
    i += static_cast<std::size_t>(length);
    return true;
}

// Decodes the code point at `i`, a surrogate pair taken as one, and moves
// `i` past it; an unpaired surrogate is returned as it is.
inline char32_t decode_utf16(std::u16string_view in, std::size_t& i) {
    char32_t c = in[i++];
    if (c >= 0xD800 && c <= 0xDBFF && i < in.size() && in[i] >= 0xDC00 && in[i] <= 0xDFFF)
        c = 0x10000 + ((c - 0xD800) << 10) + (in[i++] - 0xDC00);
    return c;
}

// Appends a code point of U+10FFFF or below.
inline void append_utf8(std::string& out, char32_t c) {
    const auto put = [&out](char32_t byte) { out.push_back(static_cast<char>(byte)); };
    if (c < 0x80) {
        put(c);
    } else if (c < 0x800) {
        put(0xC0 | c >> 6);
        put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        put(0xE0 | c >> 12);
        put(0x80 | (c >> 6 & 0x3F));
        put(0x80 | (c & 0x3F));
    } else {
        put(0xF0 | c >> 18);
        put(0x80 | (c >> 12 & 0x3F));
        put(0x80 | (c >> 6 & 0x3F));
        put(0x80 | (c & 0x3F));
    }
}

// Appends a code point of U+10FFFF or below, above U+FFFF as a surrogate pair.
inline void append_utf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
}

// Nothing when `in` is not well-formed UTF-8.
inline std::optional<std::u16string> utf8_to_utf16(std::string_view in) {
    std::u16string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        char32_t c;
        if (!decode_utf8(in, i, c))
            return std::nullopt;
        append_utf16(out, c);
    }
    return out;
}

// Each malformed sequence (its lead byte and the continuation bytes after
// it) becomes U+FFFD: for what a person typed.
inline std::u16string utf8_to_utf16_lenient(std::string_view in) {
    std::u16string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        char32_t c;
        if (!decode_utf8(in, i, c)) {
            c = replacement_character;
            ++i;
            while (i < in.size() && (static_cast<unsigned char>(in[i]) & 0xC0) == 0x80)
                ++i;
        }
        append_utf16(out, c);
    }
    return out;
}

// Nothing when `in` holds an unpaired surrogate.
inline std::optional<std::string> utf16_to_utf8(std::u16string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        const char32_t c = decode_utf16(in, i);
        if (is_surrogate(c))
            return std::nullopt;
        append_utf8(out, c);
    }
    return out;
}

// An unpaired surrogate becomes U+FFFD: for what is shown to a person.
inline std::string utf16_to_utf8_lenient(std::u16string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        const char32_t c = decode_utf16(in, i);
        append_utf8(out, is_surrogate(c) ? replacement_character : c);
    }
    return out;
}

} // namespace utf
