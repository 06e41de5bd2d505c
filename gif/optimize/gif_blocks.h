// What the optimiser's reader and writer add to gif/format.h: the two
// disposal methods it writes, the one transparent index, the fields of the
// two blocks every frame has (their offsets follow from the single-frame
// layout of gif/frame_layout.h) and 16-bit little-endian fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gif/format.h"
#include "gif/frame_layout.h"

namespace gif_optimize {

// The one index that is transparent: the palette's entry 0.
inline constexpr std::uint8_t transparent_index = 0;

enum class Disposal : std::uint8_t {
    keep = 1,                                   // the frame stays shown under the next
    to_background = gif::restore_to_background, // its rectangle is cleared to transparent after it
};
// The disposal method's bits in the control block's packed byte.
inline constexpr std::uint8_t disposal_mask = 0x07 << gif::disposal_shift;

// Graphic control extension, from its introducer: the label, the block
// size, the packed byte, the delay, the transparent index.
inline constexpr std::size_t control_label_at = 1;
inline constexpr std::size_t control_packed = gif_frame::control_packed_at - gif_frame::control_extension_at;
inline constexpr std::size_t control_block_size_at = control_packed - 1;
inline constexpr std::size_t control_delay = gif_frame::control_delay_at - gif_frame::control_extension_at;
inline constexpr std::size_t control_transparent =
    gif_frame::control_transparent_at - gif_frame::control_extension_at;

// Image descriptor, from its separator: left, top, width and height, each
// 16-bit, then the packed byte.
inline constexpr std::size_t image_left = 1;
inline constexpr std::size_t image_top = 3;
inline constexpr std::size_t image_width = 5;
inline constexpr std::size_t image_height = 7;
static_assert(image_height + 2 == gif::image_descriptor_packed_at);

inline std::uint32_t read_le16(const std::uint8_t* at) { return at[0] | static_cast<std::uint32_t>(at[1]) << 8; }
inline void write_le16(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

} // namespace gif_optimize
