// Conversions into the plug-in's frame format: IEEE 754 half precision,
// premultiplied RGBA, little-endian.
#pragma once

#include <cstdint>
#include <span>

namespace lumareel_host {

// The binary16 value nearest to `value`, ties to the even one: values past
// the largest half (65504) by half a unit or more become infinity,
// tiny values become subnormals or zero, and a NaN stays a (quiet) NaN.
std::uint16_t float_to_half(float value);

// Straight-alpha RGBA with 16 bits per channel, the layout ffmpeg calls
// rgba64le, into premultiplied half-precision RGBA (rgbaf16le). Each channel
// c becomes c / 65535 in single precision; the colours are then multiplied
// by the alpha so found. `in` and `out` hold the same number of pixels,
// 8 bytes each, and may be the same memory.
void premultiply_rgba64_to_half(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

// Straight-alpha RGBA with 8 bits per channel (rgba) into premultiplied
// half-precision RGBA: the same values as premultiply_rgba64_to_half gives
// for the levels widened exactly (c * 257, so that c / 65535 is c / 255),
// looked up in a table made once. `out` holds 8 bytes for each pixel's 4 in
// `in`; `in` may be the last half of `out`, so that a frame is read into
// the end of its own buffer and widened in place.
void premultiply_rgba8_to_half(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

// Stores `bits` at `out` as two little-endian bytes.
inline void store_le16(std::uint8_t* out, std::uint16_t bits) {
    out[0] = static_cast<std::uint8_t>(bits & 0xFF);
    out[1] = static_cast<std::uint8_t>(bits >> 8);
}

} // namespace lumareel_host
