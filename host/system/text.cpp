/*
 * Converts text between UTF-8 and UTF-16, carries UTF-8 in and out of filesystem paths, and shapes
 * names and counts for messages. The two directions treat bad input differently: decoding UTF-8
 * gives up on the first malformed sequence, while encoding from UTF-16 still yields a string, with
 * a replacement character for each surrogate it cannot pair. A path shown in a message goes
 * through utf8_from_path and then in_quotes. No state is kept between calls.
 */
#include "host/system/text.h"

#include <cstdint>
#include <cstdio>

namespace {

// The range picks one to four bytes, the lead byte taking the top bits and each later byte six
// more: U+00E9 becomes C3 A9. Surrogates are not refused here, so the caller must replace them
// first.
void append_utf8(std::string& out, char32_t code_point) {
    const auto put = [&out](std::uint32_t byte) { out.push_back(static_cast<char>(byte)); };
    if (code_point < 0x80) {
        put(code_point);
    } else if (code_point < 0x800) {
        put(0xC0 | code_point >> 6);
        put(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        put(0xE0 | code_point >> 12);
        put(0x80 | (code_point >> 6 & 0x3F));
        put(0x80 | (code_point & 0x3F));
    } else {
        put(0xF0 | code_point >> 18);
        put(0x80 | (code_point >> 12 & 0x3F));
        put(0x80 | (code_point >> 6 & 0x3F));
        put(0x80 | (code_point & 0x3F));
    }
}

} // namespace

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int length = lead < 0x80             ? 1
                           : (lead & 0xE0) == 0xC0 ? 2
                           : (lead & 0xF0) == 0xE0 ? 3
                           : (lead & 0xF8) == 0xF0 ? 4
                                                   : 0;
        if (length == 0)
            return std::nullopt;                                   // a continuation byte, or no UTF-8 lead byte at all
        constexpr char32_t smallest[] = {0, 0x80, 0x800, 0x10000}; // below these a form is overlong
        // Keeps the lead byte's payload bits: the masks are 0x1F, 0x0F and 0x07 for lengths 2, 3
        // and 4.
        char32_t code_point = length == 1 ? lead : lead & (0x7Fu >> length);
        // Must come before the loop, which reads the bytes after the lead without checking for the
        // end.
        if (text.size() - i < static_cast<std::size_t>(length))
            return std::nullopt;
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            code_point = code_point << 6 | (next & 0x3F);
        }
        // C0 80, for example, decodes to 0, below the two-byte minimum of 0x80, and is refused.
        if (code_point < smallest[length - 1] || code_point > 0x10FFFF ||
            (code_point >= 0xD800 && code_point <= 0xDFFF))
            return std::nullopt;
        if (code_point < 0x10000) {
            out.push_back(static_cast<char16_t>(code_point));
        } else {
            // Leaves 20 bits, split ten and ten: U+1F600 gives 0xF600, hence D83D DE00.
            code_point -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
        }
        i += static_cast<std::size_t>(length);
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t unit = text[i];
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        // The bounds test comes first, so a high surrogate that ends the text falls through to the
        // replacement.
        if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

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
