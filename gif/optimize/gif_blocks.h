// The GIF89a block markers and the fields of the two blocks that every
// frame has, as the reader and the writer of the optimiser share them. The
// blocks' offsets within them follow from the single-frame layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/gif_frame_layout.h"

namespace gif_optimize {

inline constexpr std::uint8_t extension_introducer = 0x21;
inline constexpr std::uint8_t control_label = 0xF9;
inline constexpr std::uint8_t image_separator = 0x2C;
inline constexpr std::uint8_t trailer = 0x3B;
inline constexpr std::uint8_t block_terminator = 0x00;

// Graphic control extension, from its introducer.
inline constexpr std::size_t control_size = gif_frame::control_extension_size;
inline constexpr std::size_t control_packed = gif_frame::control_packed_at - gif_frame::control_extension_at;
inline constexpr std::size_t control_delay = gif_frame::control_delay_at - gif_frame::control_extension_at;
inline constexpr std::size_t control_transparent =
    gif_frame::control_transparent_at - gif_frame::control_extension_at;
inline constexpr std::uint8_t control_block_size = 4;
// The packed byte: disposal method in bits 2..4, transparent-colour flag in bit 0.
inline constexpr int disposal_shift = 2;
inline constexpr std::uint8_t disposal_mask = 0x1C;
inline constexpr std::uint8_t transparent_flag = 0x01;
// The one index that is transparent: the palette's entry 0.
inline constexpr std::uint8_t transparent_index = 0;

enum class Disposal : std::uint8_t {
    keep = 1,          // the frame stays shown under the next
    to_background = 2, // its rectangle is cleared to transparent after it
};

// Image descriptor, from its separator: left, top, width, height as 16-bit
// little-endian values, then the packed byte (local table, interlace).
inline constexpr std::size_t image_size = gif_frame::image_descriptor_size;
inline constexpr std::size_t image_left = 1;
inline constexpr std::size_t image_top = 3;
inline constexpr std::size_t image_width = 5;
inline constexpr std::size_t image_height = 7;
inline constexpr std::size_t image_packed = 9;
static_assert(image_packed + 1 == image_size);
// GIF's sizes, places and delays are 16-bit.
inline constexpr std::uint32_t gif_uint16_max = 0xFFFF;

inline std::uint32_t read_le16(const std::uint8_t* at) { return at[0] | static_cast<std::uint32_t>(at[1]) << 8; }
inline void write_le16(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

} // namespace gif_optimize
