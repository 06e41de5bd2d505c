// The layout of a single-frame GIF stream that the export splices, and the
// rebuild that brings a GIF encoder's stream to it.
//
//   0..5      "GIF89a"
//   6..12     logical screen descriptor: width, height (16-bit little-endian),
//             packed byte with the global colour table flag and size 256
//             (0x80 | 0x07), background index, aspect byte
//   13..780   global colour table: 256 colours as red, green, blue
//   781..788  graphic control extension: 0x21 0xF9 0x04, packed byte (784),
//             delay (785..786), transparent colour index 0 (787), terminator
//   789..     image descriptor, image data, block terminator 0x00
//   last      trailer 0x3B
//
// GDI+ on Windows writes this layout for an 8-bit indexed image. Other
// implementations of the same encoder (Wine's among them) write the palette
// as a local colour table of the image and no graphic control extension; the
// backend then rebuilds the stream around the encoder's own LZW data.
//
// Plain byte work, no Windows API: the imaging backend reads the stream, asks
// these functions, and writes the result back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace win32 {

constexpr std::size_t gif_header_size = 781;          // signature, screen descriptor, global colour table
constexpr std::size_t gif_control_extension_at = 781; // graphic control extension, 8 bytes
constexpr std::size_t gif_image_descriptor_at = 789;  // in a rebuilt stream

// True when `bytes` has the layout above up to and including the graphic
// control extension (the rest is the encoder's and is not examined).
bool has_frame_layout(const std::uint8_t* bytes, std::size_t size);

// Rebuilds a single-image GIF into the layout above, keeping the encoder's
// screen size, background and aspect bytes, image position, interlace flag
// and LZW data exactly, with `palette` as the global colour table and a
// graphic control extension naming transparent index 0 (packed byte 0x01,
// delay 0). Fails, leaving `out` empty, when the stream is not one well-formed
// GIF image or when a colour table it has differs from the palette's first
// colours (its indices would then not mean the palette's entries).
// Allocation failure throws std::bad_alloc.
bool rebuild_frame_layout(const std::uint8_t* bytes, std::size_t size, const platform::Palette256& palette,
                          std::vector<std::uint8_t>& out);

} // namespace win32
