// SSE2 versions of the two passes (float_pixel_kernels.h): four pixels at a
// time, with the steps of pixel_kernels_sse2.h.
#include "export/float_pixel_kernels.h"
#include "export/pixel_kernels_sse2.h"

namespace lumareel {

namespace pixel_kernels {
namespace {

// All ones in the lanes whose alpha is above zero (not 0, negative or NaN).
inline __m128i alpha_above_zero(__m128 alpha) {
    return _mm_castps_si128(_mm_cmpgt_ps(alpha, _mm_setzero_ps()));
}

} // namespace

void widen_sse2(const std::uint8_t* source, float* destination, std::size_t count, bool straighten) {
    const __m128i zero = _mm_setzero_si128();
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 straighten_mask = _mm_castsi128_ps(_mm_set1_epi32(straighten ? -1 : 0));
    const __m128 alpha_lane = _mm_castsi128_ps(_mm_setr_epi32(0, 0, 0, -1));
    std::size_t i = 0;
    // With a count of 10 this takes two groups and stops at i = 8, leaving two pixels for the
    // plain loop.
    for (; i + 4 <= count; i += 4) {
        const __m128i pixels01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 8 * i));
        const __m128i pixels23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 8 * i + 16));
        // Interleaving with zero puts each 16-bit half in the low bits of its own 32-bit lane.
        const __m128 p0 = widen_four(_mm_unpacklo_epi16(pixels01, zero));
        const __m128 p1 = widen_four(_mm_unpackhi_epi16(pixels01, zero));
        const __m128 p2 = widen_four(_mm_unpacklo_epi16(pixels23, zero));
        const __m128 p3 = widen_four(_mm_unpackhi_epi16(pixels23, zero));
        // The four alphas side by side, one division for all of them.
        const __m128 alpha01 = _mm_shuffle_ps(p0, p1, _MM_SHUFFLE(3, 3, 3, 3));
        const __m128 alpha23 = _mm_shuffle_ps(p2, p3, _MM_SHUFFLE(3, 3, 3, 3));
        // alpha01 holds a0 a0 a1 a1 and alpha23 holds a2 a2 a3 a3, so lanes 0 and 2 of each give
        // a0 a1 a2 a3.
        const __m128 alpha = _mm_shuffle_ps(alpha01, alpha23, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 use_alpha = _mm_and_ps(straighten_mask, _mm_cmpneq_ps(alpha, _mm_setzero_ps()));
        // Where alpha is 0 or straightening is off the divisor is 1, which avoids dividing by zero
        // and leaves the colours as they were. An alpha of 0.5 gives a factor of 2, taking a
        // colour of 0.25 to 0.5.
        const __m128 factor = _mm_div_ps(one, select(use_alpha, alpha, one));
        float* out = destination + 4 * i;
        // The product scales alpha as well, so the select puts the original back; 0x00, 0x55, 0xAA
        // and 0xFF repeat factor lanes 0 to 3, one for each pixel.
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
        // Each register starts as one whole pixel despite its name; only after the transpose does
        // it hold one channel of four pixels.
        _MM_TRANSPOSE4_PS(red, green, blue, alpha);
        store_indices(indices + i, indices_of(red, green, blue, alpha_above_zero(alpha)));
    }
    quantise_scalar(pixels + 4 * i, indices + i, count - i);
}

} // namespace pixel_kernels

} // namespace lumareel
