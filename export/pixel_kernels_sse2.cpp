// SSE2 version of the one pass, the x86-64 baseline: four pixels at a time.
// SSE2 has no half-precision conversion, so binary16 is widened with integer
// steps and one exact product (pixel_kernels_sse2.h).
#include "export/pixel_kernels_sse2.h"

#include <cstring>

#include "export/pixel_kernels.h"

namespace lumareel {

namespace pixel_kernels {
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

} // namespace lumareel
