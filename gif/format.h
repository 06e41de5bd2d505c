// The GIF89a format as any stream has it, whatever wrote it: the signature,
// the introducers and labels that start each block, the fields of the packed
// bytes, the sizes of the fixed blocks and the limits of its 16-bit fields.
// The single-frame stream this product writes is laid out in
// gif/frame_layout.h on top of these.
//
// Plain bytes, standard C++ only: used by the encoder, the block walker, the
// platform backends, the export and the host alike.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace gif {

// Every stream starts with "GIF" and a version; this side writes 89a and
// reads 87a too.
inline constexpr std::string_view gif89a_signature = "GIF89a";
inline constexpr std::string_view gif87a_signature = "GIF87a";
inline constexpr std::size_t signature_size = 6;
static_assert(gif89a_signature.size() == signature_size && gif87a_signature.size() == signature_size);

// Whether the `size` bytes at `bytes` start with the signature `signature`.
inline bool starts_with(const std::uint8_t* bytes, std::size_t size, std::string_view signature) {
    return bytes != nullptr && size >= signature.size() && std::memcmp(bytes, signature.data(), signature.size()) == 0;
}
// Whether they start like a GIF of either version.
inline bool starts_like_gif(const std::uint8_t* bytes, std::size_t size) {
    return starts_with(bytes, size, gif89a_signature) || starts_with(bytes, size, gif87a_signature);
}

// The logical screen descriptor follows the signature: width and height
// (16-bit little-endian), a packed byte, the background colour index and the
// pixel aspect ratio.
inline constexpr std::size_t screen_descriptor_size = 7;

// What starts each block after the screen descriptor (and its colour table).
inline constexpr std::uint8_t extension_introducer = 0x21;
inline constexpr std::uint8_t image_separator = 0x2C;
inline constexpr std::uint8_t trailer = 0x3B;

// Extension labels, the byte after the introducer.
inline constexpr std::uint8_t graphic_control_label = 0xF9;
inline constexpr std::uint8_t comment_label = 0xFE;
inline constexpr std::uint8_t application_label = 0xFF;

// Packed bytes of the screen descriptor and of the image descriptor: a
// colour table follows when the flag is set, of 2^(N + 1) colours for the N
// in the low three bits, three bytes (red, green, blue) a colour.
inline constexpr std::uint8_t colour_table_flag = 0x80;
inline constexpr std::uint8_t colour_table_size_bits = 0x07;
// Image descriptor only: the rows are stored interlaced.
inline constexpr std::uint8_t interlace_flag = 0x40;

// The bytes of the colour table that a packed byte announces; 0 when none.
constexpr std::size_t colour_table_bytes(std::uint8_t packed) {
    return (packed & colour_table_flag) != 0 ? std::size_t{3} << ((packed & colour_table_size_bits) + 1) : 0;
}

// Image descriptor: the separator, left, top, width, height (16-bit
// little-endian each) and the packed byte, which is its last.
inline constexpr std::size_t image_descriptor_size = 10;
inline constexpr std::size_t image_descriptor_packed_at = 9;

// Graphic control extension: introducer, label, block size 4, packed byte,
// delay (16-bit little-endian, hundredths of a second), transparent colour
// index, block terminator.
inline constexpr std::uint8_t graphic_control_block_size = 4;
inline constexpr std::size_t graphic_control_size = 8;
// Its packed byte: the disposal method in bits 2..4, the transparent colour
// flag in bit 0.
inline constexpr std::uint8_t transparent_colour_flag = 0x01;
inline constexpr int disposal_shift = 2;
inline constexpr std::uint8_t restore_to_background = 2;

// Data sub-blocks, which hold the image data and every extension's body:
// each a size byte and that many bytes, up to a block terminator of size 0.
// A size byte holds at most 255.
inline constexpr std::size_t max_sub_block = 255;
inline constexpr std::uint8_t block_terminator = 0x00;

// Widths, heights and delays are 16-bit fields.
inline constexpr std::int32_t max_dimension = 0xFFFF;
inline constexpr std::int32_t max_delay = 0xFFFF;

// The loop block, read by every browser: the application extension
// "NETSCAPE2.0" with one sub-block of 3 bytes, 1 and the 16-bit loop count
// (0 loops forever), and the block terminator. loop_block_head is all of it
// before the count.
inline constexpr std::array<std::uint8_t, 16> loop_block_head = {
    extension_introducer, application_label, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1};

// The loop block's last three bytes: the low 16 bits of `loop_count`,
// little-endian, and the block terminator.
constexpr std::array<std::uint8_t, 3> loop_block_tail(std::int32_t loop_count) {
    return {static_cast<std::uint8_t>(loop_count & 0xFF), static_cast<std::uint8_t>((loop_count >> 8) & 0xFF),
            block_terminator};
}

} // namespace gif
