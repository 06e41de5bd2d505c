// The name of an export's staged file, alike in both backends: hidden (a
// leading dot), beside the destination, saying whose it is, and new by its
// number: ".NAME.lumareel-XXXXXXXX". Shared by the backends only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform_common {

// The longest file name most file systems take: 255 bytes (ext4, tmpfs,
// XFS) or 255 UTF-16 units (NTFS, FAT's long names). A UTF-16 name is held
// to both, so that it also fits where Windows names are kept as UTF-8 (Wine
// on a Linux file system).
constexpr std::size_t longest_file_name = 255;

// `name` is the destination's file name, UTF-8 or UTF-16 (Char), and fits
// the limit; it is shortened where needed so that the staged name fits too,
// never in the middle of a character.
template <class Char>
std::basic_string<Char> staged_file_name(std::basic_string_view<Char> name, std::uint32_t unique) {
    constexpr std::string_view tag = ".lumareel-";
    constexpr std::size_t hex_digits = 8;
    constexpr std::size_t budget = longest_file_name - (1 + tag.size() + hex_digits);
    // Whole characters while they fit: in units of Char, and in UTF-8 bytes.
    std::size_t keep = 0, bytes = 0;
    while (keep < name.size()) {
        const auto unit = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<Char>>(name[keep]));
        std::size_t units = 1, utf8 = 1;
        if constexpr (sizeof(Char) == 1) {
            while (keep + units < name.size() && (static_cast<std::uint8_t>(name[keep + units]) & 0xC0) == 0x80)
                ++units;
            utf8 = units;
        } else if (unit >= 0xD800 && unit <= 0xDBFF && keep + 1 < name.size()) {
            units = 2;
            utf8 = 4;
        } else {
            utf8 = unit < 0x80 ? 1 : (unit < 0x800 ? 2 : 3);
        }
        if (keep + units > budget || bytes + utf8 > budget)
            break;
        keep += units;
        bytes += utf8;
    }
    std::basic_string<Char> out(1, Char('.'));
    out.append(name.substr(0, keep));
    for (const char c : tag)
        out.push_back(Char(c));
    for (int shift = 28; shift >= 0; shift -= 4)
        out.push_back(Char("0123456789abcdef"[(unique >> shift) & 0xF]));
    return out;
}

} // namespace platform_common
