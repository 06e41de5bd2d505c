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
// XFS) or 255 UTF-16 units (NTFS, FAT's long names).
constexpr std::size_t longest_file_name = 255;

// `name` is the destination's file name, UTF-8 or UTF-16 (Char), and fits
// the limit; it is shortened where needed so that the staged name fits too,
// never in the middle of a character.
template <class Char>
std::basic_string<Char> staged_file_name(std::basic_string_view<Char> name, std::uint32_t unique) {
    constexpr std::string_view tag = ".lumareel-";
    constexpr std::size_t hex_digits = 8;
    constexpr std::size_t added = 1 + tag.size() + hex_digits;
    std::size_t keep = name.size() < longest_file_name - added ? name.size() : longest_file_name - added;
    // Back off to the start of a character: over UTF-8 continuation bytes,
    // or off the low half of a surrogate pair.
    const auto continues = [](Char c) {
        const auto unit = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<Char>>(c));
        return sizeof(Char) == 1 ? (unit & 0xC0) == 0x80 : (unit >= 0xDC00 && unit <= 0xDFFF);
    };
    while (keep > 0 && keep < name.size() && continues(name[keep]))
        --keep;
    std::basic_string<Char> out(1, Char('.'));
    out.append(name.substr(0, keep));
    for (const char c : tag)
        out.push_back(Char(c));
    for (int shift = 28; shift >= 0; shift -= 4)
        out.push_back(Char("0123456789abcdef"[(unique >> shift) & 0xF]));
    return out;
}

} // namespace platform_common
