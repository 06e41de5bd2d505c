// The AVX2 steps that the pixel kernels built on them share. Included only
// by files built with AVX2 and F16C enabled (export/CMakeLists.txt); the
// helpers have internal linkage, so no copy built for AVX2 can stand in for
// a function of a file built without it.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace lumareel {

namespace pixel_kernels {
namespace {

// The indices of eight pixels given channel by channel: the same products
// and sums, in the same order, as quantise_pixel; `visible` is all ones in
// the lanes whose alpha is above zero and 0 elsewhere.
inline __m256i indices_of(__m256 red, __m256 green, __m256 blue, __m256i visible) {
    __m256 v = _mm256_add_ps(_mm256_mul_ps(red, _mm256_set1_ps(0.299f)), _mm256_mul_ps(green, _mm256_set1_ps(0.587f)));
    v = _mm256_add_ps(v, _mm256_mul_ps(blue, _mm256_set1_ps(0.114f)));
    v = _mm256_mul_ps(v, _mm256_set1_ps(255.0f));
    v = _mm256_add_ps(v, _mm256_set1_ps(0.5f));
    // Truncation gives the most negative integer for NaN and out of range.
    __m256i level = _mm256_cvttps_epi32(v);
    level = _mm256_max_epi32(_mm256_min_epi32(level, _mm256_set1_epi32(255)), _mm256_set1_epi32(1));
    return _mm256_and_si256(level, visible);
}

// All ones in the lanes whose alpha is above zero (not 0, negative or NaN);
// a quiet comparison, which raises nothing for a NaN.
inline __m256i alpha_above_zero(__m256 alpha) {
    return _mm256_castps_si256(_mm256_cmp_ps(alpha, _mm256_setzero_ps(), _CMP_GT_OQ));
}

// Eight indices, one per 32-bit lane, stored as eight bytes in pixel order;
// lane in_order[k] holds pixel k.
inline void store_indices(std::uint8_t* out, __m256i levels, __m256i in_order) {
    levels = _mm256_permutevar8x32_epi32(levels, in_order);
    const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(levels), _mm256_extracti128_si256(levels, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
}

// All ones in each 16-bit lane whose binary16 value is above zero, that is
// whose bits are 0x0001 to 0x7C00 (infinity); zeros, negative values and NaN
// give zero.
inline __m256i above_zero(__m256i halves) {
    const __m256i minus_one = _mm256_sub_epi16(halves, _mm256_set1_epi16(1));
    return _mm256_cmpeq_epi16(_mm256_subs_epu16(minus_one, _mm256_set1_epi16(0x7BFF)), _mm256_setzero_si256());
}

} // namespace
} // namespace pixel_kernels

} // namespace lumareel
