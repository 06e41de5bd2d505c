#include "platform/linux/text_codec.h"

#include "platform/linux/linux_platform.h"

namespace portable {

std::u16string ascii_upper(std::u16string_view in) {
    std::u16string out(in);
    for (char16_t& c : out)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    return out;
}

int code_point_cells(char32_t c) {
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

int text_cells(std::u16string_view text) {
    int cells = 0;
    for (std::size_t i = 0; i < text.size();)
        cells += code_point_cells(utf::decode_utf16(text, i));
    return cells;
}

} // namespace portable
