// Widening and quantisation as two passes, on any pixel path: binary16 to
// floats, then floats to indices. Not part of the plug-in, whose export
// takes both steps in one pass and whose widen_frame and encode_gray_frame
// use the plain loops (pixel_kernels.h): the tests hold the vector versions
// here to the plain ones, and bench_export compares the two passes with the
// one. Built as the library lumareel_float_pixel_kernels (export/CMakeLists.txt).
#pragma once

#include <cstddef>
#include <cstdint>

#include "export/pixel_kernels.h"

namespace lumareel {

// Widens `count` pixels of four binary16 values (little-endian, at any byte
// alignment) into four floats each, multiplying the colours by the
// reciprocal of alpha when `straighten` is set and alpha is not 0. Every
// path gives the same floats as widen_scalar (any NaN stays a NaN; its
// payload carries no meaning and every NaN gives the same index).
void widen_pixels(PixelPath path, const std::uint8_t* source, float* destination, std::size_t count, bool straighten);

// Quantises `count` pixels of four floats to palette indices; every path
// gives the indices of quantise_scalar.
void quantise_pixels(PixelPath path, const float* pixels, std::uint8_t* indices, std::size_t count);

namespace pixel_kernels {
// One version per vector path; each does whole groups of pixels and leaves
// the rest to the plain loop.
void widen_sse2(const std::uint8_t* source, float* destination, std::size_t count, bool straighten);
void quantise_sse2(const float* pixels, std::uint8_t* indices, std::size_t count);
void widen_avx2(const std::uint8_t* source, float* destination, std::size_t count, bool straighten);
void quantise_avx2(const float* pixels, std::uint8_t* indices, std::size_t count);
} // namespace pixel_kernels

} // namespace lumareel
