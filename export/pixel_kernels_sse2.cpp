// SSE2 versions, the x86-64 baseline: four pixels at a time. SSE2 has no
// half-precision conversion, so binary16 is widened with integer steps and
// one exact product.
#include <emmintrin.h>

#include <cstring>

#include "export/pixel_kernels.h"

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

// All ones in the lanes whose alpha is above zero (not 0, negative or NaN).
inline __m128i alpha_above_zero(__m128 alpha) {
    return _mm_castps_si128(_mm_cmpgt_ps(alpha, _mm_setzero_ps()));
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

void widen_sse2(const std::uint8_t* source, float* destination, std::size_t count, bool straighten) {
    const __m128i zero = _mm_setzero_si128();
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 straighten_mask = _mm_castsi128_ps(_mm_set1_epi32(straighten ? -1 : 0));
    const __m128 alpha_lane = _mm_castsi128_ps(_mm_setr_epi32(0, 0, 0, -1));
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i pixels01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 8 * i));
        const __m128i pixels23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 8 * i + 16));
        const __m128 p0 = widen_four(_mm_unpacklo_epi16(pixels01, zero));
        const __m128 p1 = widen_four(_mm_unpackhi_epi16(pixels01, zero));
        const __m128 p2 = widen_four(_mm_unpacklo_epi16(pixels23, zero));
        const __m128 p3 = widen_four(_mm_unpackhi_epi16(pixels23, zero));
        // The four alphas side by side, one division for all of them.
        const __m128 alpha01 = _mm_shuffle_ps(p0, p1, _MM_SHUFFLE(3, 3, 3, 3));
        const __m128 alpha23 = _mm_shuffle_ps(p2, p3, _MM_SHUFFLE(3, 3, 3, 3));
        const __m128 alpha = _mm_shuffle_ps(alpha01, alpha23, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 use_alpha = _mm_and_ps(straighten_mask, _mm_cmpneq_ps(alpha, _mm_setzero_ps()));
        const __m128 factor = _mm_div_ps(one, select(use_alpha, alpha, one));
        float* out = destination + 4 * i;
        _mm_storeu_ps(out, select(alpha_lane, p0, _mm_mul_ps(p0, _mm_shuffle_ps(factor, factor, 0x00))));
        _mm_storeu_ps(out + 4, select(alpha_lane, p1, _mm_mul_ps(p1, _mm_shuffle_ps(factor, factor, 0x55))));
        _mm_storeu_ps(out + 8, select(alpha_lane, p2, _mm_mul_ps(p2, _mm_shuffle_ps(factor, factor, 0xAA))));
        _mm_storeu_ps(out + 12, select(alpha_lane, p3, _mm_mul_ps(p3, _mm_shuffle_ps(factor, factor, 0xFF))));
    }
    widen_scalar(source + 8 * i, destination + 4 * i, count - i, straighten);
}

void quantise_sse2(const float* pixels, std::uint8_t* indices, std::size_t count) {
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        __m128 red = _mm_loadu_ps(pixels + 4 * i);
        __m128 green = _mm_loadu_ps(pixels + 4 * i + 4);
        __m128 blue = _mm_loadu_ps(pixels + 4 * i + 8);
        __m128 alpha = _mm_loadu_ps(pixels + 4 * i + 12);
        _MM_TRANSPOSE4_PS(red, green, blue, alpha);
        store_indices(indices + i, indices_of(red, green, blue, alpha_above_zero(alpha)));
    }
    quantise_scalar(pixels + 4 * i, indices + i, count - i);
}

namespace {

template <bool straighten>
void widen_quantise_sse2(const std::uint8_t* source, std::uint8_t* indices, std::size_t count) {
    const __m128i zero = _mm_setzero_si128();
    const __m128 one = _mm_set1_ps(1.0f);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i pixels01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 8 * i));
        const __m128i pixels23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 8 * i + 16));
        // The alphas are the 16-bit values 3 and 7, bytes 6, 7, 14 and 15.
        const __m128i above = _mm_or_si128(above_zero(pixels01), above_zero(pixels23));
        if ((_mm_movemask_epi8(above) & 0xC0C0) == 0) {
            std::memset(indices + i, 0, 4);
            continue;
        }
        // The 16-bit values transposed into one register per channel pair.
        const __m128i mixed0 = _mm_unpacklo_epi16(pixels01, pixels23); // r0 r2 g0 g2 b0 b2 a0 a2
        const __m128i mixed1 = _mm_unpackhi_epi16(pixels01, pixels23); // r1 r3 g1 g3 b1 b3 a1 a3
        const __m128i red_green = _mm_unpacklo_epi16(mixed0, mixed1);  // r0 r1 r2 r3 g0 g1 g2 g3
        const __m128i blue_alpha = _mm_unpackhi_epi16(mixed0, mixed1); // b0 b1 b2 b3 a0 a1 a2 a3
        __m128 red = widen_four(_mm_unpacklo_epi16(red_green, zero));
        __m128 green = widen_four(_mm_unpackhi_epi16(red_green, zero));
        __m128 blue = widen_four(_mm_unpacklo_epi16(blue_alpha, zero));
        const __m128 alpha = widen_four(_mm_unpackhi_epi16(blue_alpha, zero));
        // All ones for the pixels whose alpha is above zero, told from its
        // bits as the plain path does (a comparison of floats would raise
        // the invalid flag for a NaN).
        const __m128i above_alpha = above_zero(blue_alpha);
        const __m128i visible = _mm_unpackhi_epi16(above_alpha, above_alpha);
        if constexpr (straighten) {
            // widen_sse2's factor wherever alpha is above zero; elsewhere the
            // index is 0 whatever the product, and the divisor is 1, as on the
            // plain path: no lane divides by zero.
            const __m128 factor = _mm_div_ps(one, select(_mm_castsi128_ps(visible), alpha, one));
            red = _mm_mul_ps(red, factor);
            green = _mm_mul_ps(green, factor);
            blue = _mm_mul_ps(blue, factor);
        }
        store_indices(indices + i, indices_of(red, green, blue, visible));
    }
    widen_quantise_scalar(source + 8 * i, indices + i, count - i, straighten);
}

} // namespace

void widen_quantise_sse2(const std::uint8_t* source, std::uint8_t* indices, std::size_t count, bool straighten) {
    if (straighten)
        widen_quantise_sse2<true>(source, indices, count);
    else
        widen_quantise_sse2<false>(source, indices, count);
}

} // namespace pixel_kernels
