// The layout of a single-frame GIF stream: what the imaging library's GIF
// encoder hands back for an 8-bit indexed image with a 256-entry palette
// (the portable encoder, gif/frame_encoder.h, writes it; the Windows backend
// brings GDI+'s stream to it), and what the export splices into the
// animation. Byte offsets from the start of the stream, blocks in this order:
//
//   0..5      "GIF89a"
//   6..12     logical screen descriptor: width (6..7) and height (8..9),
//             16-bit little-endian; packed byte (10) with the global colour
//             table flag and size 256; background index (11); aspect (12)
//   13..780   global colour table: 256 colours as red, green, blue
//   781..788  graphic control extension: 0x21 0xF9 0x04, packed byte (784),
//             delay (785..786, little-endian), transparent colour index 0
//             (787), terminator 0x00 (788)
//   789..798  image descriptor: 0x2C, left, top, width, height, packed byte
//             (no local colour table)
//   799..     image data: LZW minimum code size, data sub-blocks, block
//             terminator 0x00
//   last      trailer 0x3B
//
// Plain byte offsets on top of gif/format.h: no platform service, included
// by the encoder, the backends and the export alike.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gif/format.h"

namespace gif_frame {

// The palette: 256 colours, each one 32-bit 0xAARRGGBB as the imaging
// library holds them (the alpha byte is not part of the stream).
inline constexpr std::size_t colour_count = 256;

using gif::signature_size;
inline constexpr std::size_t screen_width_at = 6;
inline constexpr std::size_t screen_height_at = 8;
inline constexpr std::size_t screen_packed_at = 10;
inline constexpr std::size_t screen_background_at = 11;
inline constexpr std::size_t screen_aspect_at = 12;
inline constexpr std::size_t colour_table_at = 13;
inline constexpr std::size_t colour_table_size = colour_count * 3;
// Signature, screen descriptor and colour table: the part every frame of
// one size and palette has in common.
inline constexpr std::size_t header_size = 781;
inline constexpr std::size_t control_extension_at = 781;
inline constexpr std::size_t control_packed_at = 784;
inline constexpr std::size_t control_delay_at = 785;
inline constexpr std::size_t control_transparent_at = 787;
inline constexpr std::size_t control_extension_size = gif::graphic_control_size;
inline constexpr std::size_t image_descriptor_at = 789;
inline constexpr std::size_t image_descriptor_size = gif::image_descriptor_size;
inline constexpr std::size_t image_data_at = 799;

// The screen descriptor's packed byte: a global colour table of
// 2^(7 + 1) = 256 entries (0x80 table present, 0x70 colour resolution
// 8 bits, 0x07 its size).
inline constexpr std::uint8_t screen_packed = 0xF7;
// The bits of it that say "a global colour table of 256 entries".
inline constexpr std::uint8_t screen_table_256 = gif::colour_table_flag | gif::colour_table_size_bits;
// The graphic control extension as the encoder writes it: no disposal given,
// no user input, the transparent colour flag set; delay 0; the transparent
// colour is index 0.
inline constexpr std::uint8_t control_packed = gif::transparent_colour_flag;
inline constexpr std::uint8_t transparent_index = 0;

static_assert(screen_width_at == signature_size);
static_assert(screen_height_at == screen_width_at + 2);
static_assert(colour_table_at == signature_size + gif::screen_descriptor_size);
static_assert(gif::colour_table_bytes(screen_packed) == colour_table_size);
static_assert((screen_packed & screen_table_256) == screen_table_256);
static_assert(header_size == colour_table_at + colour_table_size);
static_assert(control_extension_at == header_size);
static_assert(control_packed_at == control_extension_at + 3);
static_assert(control_delay_at == control_packed_at + 1);
static_assert(control_transparent_at == control_delay_at + 2);
static_assert(image_descriptor_at == control_extension_at + control_extension_size);
static_assert(image_data_at == image_descriptor_at + image_descriptor_size);

} // namespace gif_frame
