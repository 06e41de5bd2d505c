// AVX2 versions of the two passes (float_pixel_kernels.h), with F16C
// conversion: eight pixels at a time, with the steps of pixel_kernels_avx2.h.
// Built as pixel_kernels_avx2.cpp is, with AVX2 and F16C for this file only.
#include "export/float_pixel_kernels.h"
#include "export/pixel_kernels_avx2.h"

namespace lumareel {

namespace pixel_kernels {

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

} // namespace pixel_kernels

} // namespace lumareel
