// The per-pixel loops of widening and quantisation, in one plain version
// and in vector versions for x86-64, chosen once from the processor's
// features. Every version gives the same indices as the plain one, and the
// same floats (any NaN stays a NaN; its payload carries no meaning and every
// NaN gives the same index).
#pragma once

#include <cstddef>
#include <cstdint>

enum class PixelPath {
    scalar, // plain C++, any processor
    sse2,   // x86-64 baseline
    avx2,   // AVX2 with F16C half-precision conversion
};

// The fastest path this processor runs.
PixelPath best_pixel_path();
// Whether this processor (and this build) can run `path`.
bool pixel_path_available(PixelPath path);

// The path widen_frame, quantise_frame and the export use: the fastest one,
// unless another has been set. Setting one lets tests show that every path
// writes the same file; it returns false, and changes nothing, for a path
// this processor cannot run. Not to be set while an export runs.
PixelPath active_pixel_path();
bool set_active_pixel_path(PixelPath path);

// Widens `count` pixels of four binary16 values (little-endian, at any byte
// alignment) into four floats each, multiplying the colours by the
// reciprocal of alpha when `straighten` is set and alpha is not 0.
void widen_pixels(PixelPath path, const std::uint8_t* source, float* destination, std::size_t count, bool straighten);

// Quantises `count` pixels of four floats to palette indices.
void quantise_pixels(PixelPath path, const float* pixels, std::uint8_t* indices, std::size_t count);

// Both in one pass, with no floats written: the index of each of `count`
// pixels of four binary16 values (at any address) is the one widen_pixels
// followed by quantise_pixels gives, bit for bit. A pixel whose alpha is not
// above zero is index 0 whatever its colours, so runs of such pixels are
// decided from the alpha bits alone.
void widen_quantise_pixels(PixelPath path, const std::uint8_t* source, std::uint8_t* indices, std::size_t count,
                           bool straighten);

namespace pixel_kernels {
// One version per path; the vector ones do whole groups of pixels and leave
// the rest to the plain version.
void widen_scalar(const std::uint8_t* source, float* destination, std::size_t count, bool straighten);
void quantise_scalar(const float* pixels, std::uint8_t* indices, std::size_t count);
void widen_quantise_scalar(const std::uint8_t* source, std::uint8_t* indices, std::size_t count, bool straighten);
void widen_sse2(const std::uint8_t* source, float* destination, std::size_t count, bool straighten);
void quantise_sse2(const float* pixels, std::uint8_t* indices, std::size_t count);
void widen_quantise_sse2(const std::uint8_t* source, std::uint8_t* indices, std::size_t count, bool straighten);
void widen_avx2(const std::uint8_t* source, float* destination, std::size_t count, bool straighten);
void quantise_avx2(const float* pixels, std::uint8_t* indices, std::size_t count);
void widen_quantise_avx2(const std::uint8_t* source, std::uint8_t* indices, std::size_t count, bool straighten);
} // namespace pixel_kernels
