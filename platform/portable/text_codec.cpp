/*
 * Converts text between UTF-8 and UTF-16 one code point at a time and measures its width in
 * terminal cells. Each conversion loop pairs a decoder, which advances the caller's index, with an
 * encoder that appends to the output. The decoders report malformed input and leave the response
 * to the loop: the lenient conversions put U+FFFD in its place, the strict one stops. The
 * functions share no state.
 */
#include "platform/portable/text_codec.h"

#include "platform/portable/portable.h"

namespace portable {
namespace {

constexpr char32_t replacement = 0xFFFD;

// Values from 0x10000 up become a surrogate pair holding 10 bits in each half: U+1F600 less
// 0x10000 is 0xF600, giving 0xD83D and 0xDE00. The caller must pass no value above 0x10FFFF.
void append_utf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
}

// Decodes one code point at `i`; returns false for a malformed sequence.
bool decode_utf8(std::string_view in, std::size_t& i, char32_t& c) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    const unsigned char lead = byte(i);
    int extra;
    char32_t minimum;
    if (lead < 0x80) {
        c = lead;
        ++i;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1, c = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, c = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, c = lead & 0x07, minimum = 0x10000;
    } else {
        return false;
    }
    // The last byte needed is at i + extra, so that index must exist before the loop reads it.
    if (i + static_cast<std::size_t>(extra) >= in.size())
        return false; // truncated sequence
    for (int k = 1; k <= extra; ++k) {
        const unsigned char next = byte(i + k);
        if ((next & 0xC0) != 0x80)
            return false;
        // Each continuation byte adds 6 bits: E2 82 AC starts at 0x2, becomes 0x82, then 0x20AC.
        c = (c << 6) | (next & 0x3F);
    }
    // The minimum rejects overlong forms: C0 80 decodes to 0, below the 0x80 that a two-byte form
    // must reach.
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return false;
    // The index moves only on success, so after a failure the caller is still at the lead byte and
    // must step past it itself.
    i += 1 + extra;
    return true;
}

} // namespace

std::u16string utf8_to_utf16_lenient(std::string_view in) {
    std::u16string out;
    std::size_t i = 0;
    while (i < in.size()) {
        char32_t c;
        if (!decode_utf8(in, i, c)) {
            c = replacement;
            // Stepping over at least one byte guarantees progress. Dropping the continuation bytes
            // that follow yields one U+FFFD for the whole run, while E2 82 41 still keeps its
            // final "A".
            ++i;
            while (i < in.size() && (static_cast<unsigned char>(in[i]) & 0xC0) == 0x80)
                ++i;
        }
        append_utf16(out, c);
    }
    return out;
}

namespace {

// The lead byte's high bits tell the length and the rest carry 6 bits each: U+00E9 becomes C3 A9.
// Surrogates are not checked here, so callers filter them out first.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Decodes the code point at `i`, a surrogate pair taken as one; an unpaired
// surrogate is returned as it is.
char32_t decode_utf16(std::u16string_view in, std::size_t& i) {
    char32_t c = in[i++];
    // The bounds test comes before the look at the second unit, so a high surrogate ending the
    // text is returned alone. For 0xD83D 0xDE00 the sum is 0x10000 + 0xF400 + 0x200, which is
    // U+1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i < in.size() && in[i] >= 0xDC00 && in[i] <= 0xDFFF)
        c = 0x10000 + ((c - 0xD800) << 10) + (in[i++] - 0xDC00);
    return c;
}

// Applied to decode_utf16's result this means "unpaired", since a valid pair has already become a
// value of 0x10000 or more.
bool is_surrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

} // namespace

// Appends without clearing, so text already in the output stays in front.
bool utf16_to_utf8(std::u16string_view in, std::string& out) {
    for (std::size_t i = 0; i < in.size();) {
        const char32_t c = decode_utf16(in, i);
        if (is_surrogate(c))
            return false;
        append_utf8(out, c);
    }
    return true;
}

std::string utf16_to_utf8_lenient(std::u16string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size();) {
        const char32_t c = decode_utf16(in, i);
        append_utf8(out, is_surrogate(c) ? replacement : c);
    }
    return out;
}

// Letters outside ASCII stay as they are, so names differing only in the case of an accented
// letter remain different.
std::u16string ascii_upper(std::u16string_view in) {
    std::u16string out(in);
    for (char16_t& c : out)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    return out;
}

int code_point_cells(char32_t c) {
    // This has to precede the wide ranges, because U+3099 and U+309A also fall within 0x3041 to
    // 0x33FF and would otherwise count as 2.
    if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x3099 && c <= 0x309A) || c == 0x200B)
        return 0;                         // combining marks, zero width space
    if ((c >= 0x1100 && c <= 0x115F) ||   // Hangul Jamo initials
        (c >= 0x2E80 && c <= 0x303E) ||   // CJK radicals, punctuation
        (c >= 0x3041 && c <= 0x33FF) ||   // kana, CJK compatibility
        (c >= 0x3400 && c <= 0x4DBF) ||   // CJK extension A
        (c >= 0x4E00 && c <= 0x9FFF) ||   // CJK unified ideographs
        (c >= 0xA000 && c <= 0xA4CF) ||   // Yi
        (c >= 0xAC00 && c <= 0xD7A3) ||   // Hangul syllables
        (c >= 0xF900 && c <= 0xFAFF) ||   // CJK compatibility ideographs
        (c >= 0xFE30 && c <= 0xFE4F) ||   // CJK compatibility forms
        (c >= 0xFF00 && c <= 0xFF60) ||   // full-width forms
        (c >= 0xFFE0 && c <= 0xFFE6) ||   // full-width signs
        (c >= 0x1F300 && c <= 0x1F64F) || // pictographs, emoticons
        (c >= 0x20000 && c <= 0x3FFFD))   // CJK extensions B and beyond
        return 2;
    return 1; // half-width katakana (U+FF61..U+FF9F) included
}

// Decoding first makes a surrogate pair count once: "a" followed by U+1F600 is 1 + 2 = 3 cells. An
// unpaired surrogate counts as 1.
int text_cells(std::u16string_view text) {
    int cells = 0;
    for (std::size_t i = 0; i < text.size();)
        cells += code_point_cells(decode_utf16(text, i));
    return cells;
}

} // namespace portable
