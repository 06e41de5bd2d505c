// The rebuild that brings a GIF encoder's single-frame stream to the frame
// layout the export splices (gif/frame_layout.h).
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

#include "gif/frame_layout.h"
#include "platform/platform.h"

namespace win32 {

// True when `bytes` has the frame layout up to and including the graphic
// control extension (the rest is the encoder's and is not examined).
bool has_frame_layout(const std::uint8_t* bytes, std::size_t size);

// Rebuilds a single-image GIF into the frame layout, keeping the encoder's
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
