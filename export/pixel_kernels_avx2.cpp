// AVX2 version of the one pass, with F16C conversion: eight pixels at a
// time. Built with AVX2 and F16C enabled for this file only (never FMA:
// every product and sum is rounded on its own) and called only when the
// processor has them. All loads and stores are unaligned ones, so frames may
// sit at any address.
#include "export/pixel_kernels_avx2.h"

#include <cstring>

#include "export/pixel_kernels.h"

namespace lumareel {

namespace pixel_kernels {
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

} // namespace lumareel
