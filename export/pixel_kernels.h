// The per-pixel arithmetic of widening and quantisation: the tables and the
// single-value steps, the plain loops of widen_frame and encode_gray_frame,
// and the export's one pass from binary16 to indices in one plain version
// and in vector versions for x86-64, chosen once from the processor's
// features. Every version gives the same indices as the plain one. (Vector
// versions of the two passes alone, which only the tests and the benchmarks
// run, are in float_pixel_kernels.h, outside the plug-in.)
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumareel {

// Entry e holds 2^(e - 25) for e = 1..31; entry 0 holds 2^-24, as entry 1.
extern float HalfScaleTable[32];
// Every binary16 pattern widened with widen_half, so that widening a frame
// costs one look-up per value (a 256 KiB table: it stays in cache, where the
// frame does not). Both tables are filled by fill_half_scale_table
// (gray_frame_encoder.h) before the first frame, and only read afterwards.
extern float half_value_table[65536];

// Widens one IEEE 754 binary16 value with HalfScaleTable and one product:
// (1024 + m) x HalfScaleTable[e] for normal numbers, m x HalfScaleTable[0]
// for subnormals.
float widen_half(std::uint16_t half);

// The palette index of one pixel: the BT.601 luma of its colour as an opaque
// gray 1..255, or 0 when alpha is not above zero.
std::uint8_t quantise_pixel(float red, float green, float blue, float alpha);

enum class PixelPath {
    scalar, // plain C++, any processor
    sse2,   // x86-64 baseline
    avx2,   // AVX2 with F16C half-precision conversion
};

// The fastest path this processor runs.
PixelPath best_pixel_path();
// Whether this processor (and this build) can run `path`.
bool pixel_path_available(PixelPath path);

// The path the export's one pass uses: the fastest one, unless another has
// been set. Setting one lets tests show that every path writes the same
// file; it returns false, and changes nothing, for a path this processor
// cannot run. Not to be set while an export runs.
PixelPath active_pixel_path();
bool set_active_pixel_path(PixelPath path);

// Quantises a frame of four floats a pixel, rows with no gap, into
// `indices`, rows `stride` bytes apart, with the plain steps.
void quantise_frame(const float* frame, std::int32_t width, std::int32_t height, std::uint8_t* indices,
                    std::int32_t stride);

// Both in one pass, with no floats written: the index of each of `count`
// pixels of four binary16 values (at any address) is the one widen_scalar
// followed by quantise_scalar gives, bit for bit. A pixel whose alpha is not
// above zero is index 0 whatever its colours, so runs of such pixels are
// decided from the alpha bits alone.
void widen_quantise_pixels(PixelPath path, const std::uint8_t* source, std::uint8_t* indices, std::size_t count,
                           bool straighten);

namespace pixel_kernels {
// The plain loops. widen_scalar widens `count` pixels of four binary16
// values (little-endian, at any byte alignment) into four floats each,
// multiplying the colours by the reciprocal of alpha when `straighten` is set
// and alpha is not 0; quantise_scalar quantises `count` pixels of four floats
// to palette indices.
void widen_scalar(const std::uint8_t* source, float* destination, std::size_t count, bool straighten);
void quantise_scalar(const float* pixels, std::uint8_t* indices, std::size_t count);
// The one pass, one version per path; the vector ones do whole groups of
// pixels and leave the rest to the plain version.
void widen_quantise_scalar(const std::uint8_t* source, std::uint8_t* indices, std::size_t count, bool straighten);
void widen_quantise_sse2(const std::uint8_t* source, std::uint8_t* indices, std::size_t count, bool straighten);
void widen_quantise_avx2(const std::uint8_t* source, std::uint8_t* indices, std::size_t count, bool straighten);
} // namespace pixel_kernels

} // namespace lumareel
