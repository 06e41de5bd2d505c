// The SSE2 steps that the pixel kernels built on them share. Included only
// by files built for SSE2 (the x86-64 baseline: any file there); the helpers
// have internal linkage, so each file keeps its own copies.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace lumareel {

namespace pixel_kernels {
namespace {

inline __m128 select(__m128 mask, __m128 if_set, __m128 if_clear) {
    return _mm_or_ps(_mm_and_ps(mask, if_set), _mm_andnot_ps(mask, if_clear));
}

// Four binary16 values, one per 32-bit lane, to floats. The exponent and
// mantissa of a normal number moved into a float's places read as 2^-112
// times the value; raising the exponent field by 127 - 15 = 112 gives the
// value itself, exactly, with no arithmetic. A subnormal would land on a
// float subnormal there: its mantissa is converted as an integer and scaled
// by 2^-24 instead, also exactly, whether or not the processor is told to
// treat float subnormals as zero (as some hosts do). Exponent 31 (infinity,
// NaN) gets the float's all-ones exponent.
inline __m128 widen_four(__m128i half) {
    const __m128i magnitude = _mm_and_si128(half, _mm_set1_epi32(0x7FFF));
    const __m128i sign = _mm_slli_epi32(_mm_and_si128(half, _mm_set1_epi32(0x8000)), 16);
    const __m128i shifted = _mm_slli_epi32(magnitude, 13);
    const __m128 normal = _mm_castsi128_ps(_mm_add_epi32(shifted, _mm_set1_epi32(112 << 23)));
    const __m128 subnormal = _mm_mul_ps(_mm_cvtepi32_ps(magnitude), _mm_set1_ps(0x1p-24f));
    const __m128 scaled =
        select(_mm_castsi128_ps(_mm_cmplt_epi32(magnitude, _mm_set1_epi32(0x0400))), subnormal, normal);
    const __m128i special = _mm_cmpgt_epi32(magnitude, _mm_set1_epi32(0x7BFF));
    const __m128i special_bits = _mm_or_si128(shifted, _mm_set1_epi32(0x7F800000));
    const __m128i bits =
        _mm_or_si128(_mm_and_si128(special, special_bits), _mm_andnot_si128(special, _mm_castps_si128(scaled)));
    return _mm_castsi128_ps(_mm_or_si128(bits, sign));
}

inline __m128i select(__m128i mask, __m128i if_set, __m128i if_clear) {
    return _mm_or_si128(_mm_and_si128(mask, if_set), _mm_andnot_si128(mask, if_clear));
}

// The indices of four pixels given channel by channel: the same products
// and sums, in the same order, as quantise_pixel; `visible` is all ones in
// the lanes whose alpha is above zero and 0 elsewhere.
inline __m128i indices_of(__m128 red, __m128 green, __m128 blue, __m128i visible) {
    const __m128i top = _mm_set1_epi32(255);
    const __m128i bottom = _mm_set1_epi32(1);
    __m128 v = _mm_add_ps(_mm_mul_ps(red, _mm_set1_ps(0.299f)), _mm_mul_ps(green, _mm_set1_ps(0.587f)));
    v = _mm_add_ps(v, _mm_mul_ps(blue, _mm_set1_ps(0.114f)));
    v = _mm_mul_ps(v, _mm_set1_ps(255.0f));
    v = _mm_add_ps(v, _mm_set1_ps(0.5f));
    // Truncation gives the most negative integer for NaN and out of range.
    __m128i level = _mm_cvttps_epi32(v);
    level = select(_mm_cmpgt_epi32(level, top), top, level);
    level = select(_mm_cmplt_epi32(level, bottom), bottom, level);
    return _mm_and_si128(level, visible);
}

// Four indices, one per 32-bit lane, stored as four bytes.
inline void store_indices(std::uint8_t* out, __m128i levels) {
    const __m128i words = _mm_packs_epi32(levels, levels);
    const int bytes = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
    std::memcpy(out, &bytes, 4);
}

// All ones in each 16-bit lane whose binary16 value is above zero, that is
// whose bits are 0x0001 to 0x7C00 (infinity); zeros, negative values and NaN
// give zero.
inline __m128i above_zero(__m128i halves) {
    const __m128i minus_one = _mm_sub_epi16(halves, _mm_set1_epi16(1));
    return _mm_cmpeq_epi16(_mm_subs_epu16(minus_one, _mm_set1_epi16(0x7BFF)), _mm_setzero_si128());
}

} // namespace
} // namespace pixel_kernels

} // namespace lumareel
