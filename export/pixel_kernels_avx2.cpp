// AVX2 versions with F16C conversion: eight pixels at a time. Built with
// AVX2 and F16C enabled for this file only (never FMA: every product and sum
// is rounded on its own) and called only when the processor has them. All
// loads and stores are unaligned ones, so frames may sit at any address.
#include <immintrin.h>

#include <cstring>

#include "export/pixel_kernels.h"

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

void widen_avx2(const std::uint8_t* source, float* destination, std::size_t count, bool straighten) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 straighten_mask = _mm256_castsi256_ps(_mm256_set1_epi32(straighten ? -1 : 0));
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        // Each register holds two pixels, one per 128-bit lane.
        const std::uint8_t* in = source + 8 * i;
        const __m256 p01 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
        const __m256 p23 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16)));
        const __m256 p45 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32)));
        const __m256 p67 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48)));
        // The eight alphas side by side (lanes: 0 2 4 6 | 1 3 5 7), one
        // division for all of them.
        const __m256 alpha_a = _mm256_shuffle_ps(p01, p23, _MM_SHUFFLE(3, 3, 3, 3));
        const __m256 alpha_b = _mm256_shuffle_ps(p45, p67, _MM_SHUFFLE(3, 3, 3, 3));
        const __m256 alpha = _mm256_shuffle_ps(alpha_a, alpha_b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 use_alpha = _mm256_and_ps(straighten_mask, _mm256_cmp_ps(alpha, _mm256_setzero_ps(), _CMP_NEQ_UQ));
        const __m256 factor = _mm256_div_ps(one, _mm256_blendv_ps(one, alpha, use_alpha));
        // Colours times their pixel's factor; alpha (elements 3 and 7) kept.
        float* out = destination + 4 * i;
        _mm256_storeu_ps(out, _mm256_blend_ps(_mm256_mul_ps(p01, _mm256_permute_ps(factor, 0x00)), p01, 0x88));
        _mm256_storeu_ps(out + 8, _mm256_blend_ps(_mm256_mul_ps(p23, _mm256_permute_ps(factor, 0x55)), p23, 0x88));
        _mm256_storeu_ps(out + 16, _mm256_blend_ps(_mm256_mul_ps(p45, _mm256_permute_ps(factor, 0xAA)), p45, 0x88));
        _mm256_storeu_ps(out + 24, _mm256_blend_ps(_mm256_mul_ps(p67, _mm256_permute_ps(factor, 0xFF)), p67, 0x88));
    }
    widen_scalar(source + 8 * i, destination + 4 * i, count - i, straighten);
}

void quantise_avx2(const float* pixels, std::uint8_t* indices, std::size_t count) {
    // Pixels come out of the transpose as 0 2 4 6 | 1 3 5 7.
    const __m256i in_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const float* in = pixels + 4 * i;
        const __m256 p01 = _mm256_loadu_ps(in);
        const __m256 p23 = _mm256_loadu_ps(in + 8);
        const __m256 p45 = _mm256_loadu_ps(in + 16);
        const __m256 p67 = _mm256_loadu_ps(in + 24);
        const __m256 rg_a = _mm256_unpacklo_ps(p01, p23); // r0 r2 g0 g2 | r1 r3 g1 g3
        const __m256 ba_a = _mm256_unpackhi_ps(p01, p23);
        const __m256 rg_b = _mm256_unpacklo_ps(p45, p67);
        const __m256 ba_b = _mm256_unpackhi_ps(p45, p67);
        const __m256 red = _mm256_shuffle_ps(rg_a, rg_b, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 green = _mm256_shuffle_ps(rg_a, rg_b, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 blue = _mm256_shuffle_ps(ba_a, ba_b, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 alpha = _mm256_shuffle_ps(ba_a, ba_b, _MM_SHUFFLE(3, 2, 3, 2));
        store_indices(indices + i, indices_of(red, green, blue, alpha_above_zero(alpha)), in_order);
    }
    quantise_scalar(pixels + 4 * i, indices + i, count - i);
}

namespace {

template <bool straighten>
void widen_quantise_avx2(const std::uint8_t* source, std::uint8_t* indices, std::size_t count) {
    const __m256 one = _mm256_set1_ps(1.0f);
    // Pixels come out of the transpose as 0 1 4 5 | 2 3 6 7.
    const __m256i in_order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const std::uint8_t* in = source + 8 * i;
        const __m256i pixels0123 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
        const __m256i pixels4567 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32));
        // The alphas are the 16-bit values 3, 7, 11 and 15 of each register:
        // bytes 6, 7, 14, 15, 22, 23, 30 and 31.
        const __m256i above = _mm256_or_si256(above_zero(pixels0123), above_zero(pixels4567));
        if ((static_cast<unsigned>(_mm256_movemask_epi8(above)) & 0xC0C0C0C0u) == 0) {
            std::memset(indices + i, 0, 8);
            continue;
        }
        // The 16-bit values transposed within each 128-bit lane.
        const __m256i mixed0 = _mm256_unpacklo_epi16(pixels0123, pixels4567); // r0 r4 g0 g4 b0 b4 a0 a4 | r2 r6 ..
        const __m256i mixed1 = _mm256_unpackhi_epi16(pixels0123, pixels4567); // r1 r5 g1 g5 b1 b5 a1 a5 | r3 r7 ..
        // r0 r1 r4 r5 g0 g1 g4 g5 | r2 r3 r6 r7 g2 g3 g6 g7, and the same for
        // blue and alpha; then red (blue) in the low half, green (alpha) in
        // the high one.
        const __m256i red_green =
            _mm256_permute4x64_epi64(_mm256_unpacklo_epi16(mixed0, mixed1), _MM_SHUFFLE(3, 1, 2, 0));
        const __m256i blue_alpha =
            _mm256_permute4x64_epi64(_mm256_unpackhi_epi16(mixed0, mixed1), _MM_SHUFFLE(3, 1, 2, 0));
        __m256 red = _mm256_cvtph_ps(_mm256_castsi256_si128(red_green));
        __m256 green = _mm256_cvtph_ps(_mm256_extracti128_si256(red_green, 1));
        __m256 blue = _mm256_cvtph_ps(_mm256_castsi256_si128(blue_alpha));
        const __m256 alpha = _mm256_cvtph_ps(_mm256_extracti128_si256(blue_alpha, 1));
        const __m256i visible = alpha_above_zero(alpha);
        if constexpr (straighten) {
            // widen_avx2's factor wherever alpha is above zero; elsewhere the
            // index is 0 whatever the product, and the divisor is 1, as on the
            // plain path: no lane divides by zero.
            const __m256 factor = _mm256_div_ps(one, _mm256_blendv_ps(one, alpha, _mm256_castsi256_ps(visible)));
            red = _mm256_mul_ps(red, factor);
            green = _mm256_mul_ps(green, factor);
            blue = _mm256_mul_ps(blue, factor);
        }
        store_indices(indices + i, indices_of(red, green, blue, visible), in_order);
    }
    widen_quantise_scalar(source + 8 * i, indices + i, count - i, straighten);
}

} // namespace

void widen_quantise_avx2(const std::uint8_t* source, std::uint8_t* indices, std::size_t count, bool straighten) {
    if (straighten)
        widen_quantise_avx2<true>(source, indices, count);
    else
        widen_quantise_avx2<false>(source, indices, count);
}

} // namespace pixel_kernels
