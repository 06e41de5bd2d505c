// The plain per-pixel loops and the choice of path.
#include "export/pixel_kernels.h"

#include <atomic>
#include <bit>
#include <climits>
#include <cstring>
#include <limits>

#if defined(__x86_64__) || defined(_M_X64)
#include <cpuid.h>
#endif

namespace lumareel {

static_assert(std::endian::native == std::endian::little, "frame values are little-endian binary16");

float HalfScaleTable[32];
float half_value_table[65536];

float widen_half(std::uint16_t half) {
    const std::uint32_t exponent = (half >> 10) & 0x1F;
    const std::uint32_t mantissa = half & 0x3FF;
    float magnitude;
    if (exponent == 31) {
        magnitude = mantissa == 0 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
    } else {
        const std::uint32_t significand = exponent == 0 ? mantissa : 1024 + mantissa;
        magnitude = static_cast<float>(significand) * HalfScaleTable[exponent];
    }
    return (half & 0x8000) ? -magnitude : magnitude;
}

namespace {

// Truncation toward zero as the processor's conversion does it: a NaN or a
// value outside the 32-bit range gives the most negative integer. Written
// with the range check so that the conversion itself is always defined.
inline std::int32_t truncate_to_int32(float v) {
    constexpr float two_to_31 = 2147483648.0f;
    return (v >= -two_to_31 && v < two_to_31) ? static_cast<std::int32_t>(v) : INT32_MIN;
}

} // namespace

std::uint8_t quantise_pixel(float red, float green, float blue, float alpha) {
    // BT.601 luma, each product and sum rounded to single precision in this
    // order (the build forbids fused multiply-add).
    float v = red * 0.299f + green * 0.587f;
    v = v + blue * 0.114f;
    v = v * 255.0f;
    v = v + 0.5f;
    std::int32_t level = truncate_to_int32(v);
    level = level > 255 ? 255 : level;
    level = level < 1 ? 1 : level; // index 0 is kept for transparency
    return alpha > 0.0f ? static_cast<std::uint8_t>(level) : 0;
}

namespace pixel_kernels {

void widen_scalar(const std::uint8_t* source, float* destination, std::size_t count, bool straighten) {
    for (std::size_t i = 0; i < count; ++i) {
        // The host's frame may sit at any address: load the values bytewise.
        std::uint16_t in[4];
        std::memcpy(in, source + 8 * i, sizeof in);
        float* out = destination + 4 * i;
        const float red = half_value_table[in[0]];
        const float green = half_value_table[in[1]];
        const float blue = half_value_table[in[2]];
        const float alpha = half_value_table[in[3]];
        // One reciprocal per pixel, then a product per colour: dividing each
        // colour by alpha rounds differently and changes some grays. Without
        // straightening, or for alpha 0, the factor is 1/1; a NaN alpha is
        // "not equal to 0" and so gives a NaN factor. (The divisor is chosen
        // rather than the quotient, so the division has no branch around it.)
        const float factor = 1.0f / ((straighten & (alpha != 0.0f)) ? alpha : 1.0f);
        out[0] = red * factor;
        out[1] = green * factor;
        out[2] = blue * factor;
        out[3] = alpha;
    }
}

void quantise_scalar(const float* pixels, std::uint8_t* indices, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, pixels += 4)
        indices[i] = quantise_pixel(pixels[0], pixels[1], pixels[2], pixels[3]);
}

void widen_quantise_scalar(const std::uint8_t* source, std::uint8_t* indices, std::size_t count, bool straighten) {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t in[4];
        std::memcpy(in, source + 8 * i, sizeof in);
        // Alpha is above zero exactly when its bits are 0x0001 (the least
        // subnormal) to 0x7C00 (infinity): zeros, negative values and NaN
        // all give index 0, whatever the colours.
        if (static_cast<std::uint16_t>(in[3] - 1) >= 0x7C00) {
            indices[i] = 0;
            continue;
        }
        // Alpha is neither 0 nor NaN here, so widen_scalar's factor is
        // 1 / alpha when straightening and 1 (an exact product) otherwise.
        const float alpha = half_value_table[in[3]];
        const float factor = straighten ? 1.0f / alpha : 1.0f;
        indices[i] = quantise_pixel(half_value_table[in[0]] * factor, half_value_table[in[1]] * factor,
                                    half_value_table[in[2]] * factor, alpha);
    }
}

} // namespace pixel_kernels

namespace {
// The path set with set_active_pixel_path, or -1 for the fastest one.
std::atomic<int> chosen_pixel_path{-1};
} // namespace

PixelPath active_pixel_path() {
    const int chosen = chosen_pixel_path.load(std::memory_order_relaxed);
    return chosen < 0 ? best_pixel_path() : static_cast<PixelPath>(chosen);
}

bool set_active_pixel_path(PixelPath path) {
    if (!pixel_path_available(path))
        return false;
    chosen_pixel_path.store(static_cast<int>(path), std::memory_order_relaxed);
    return true;
}

void quantise_frame(const float* frame, std::int32_t width, std::int32_t height, std::uint8_t* indices,
                    std::int32_t stride) {
    for (std::int32_t y = 0; y < height; ++y)
        pixel_kernels::quantise_scalar(frame + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4,
                                       indices + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride),
                                       static_cast<std::size_t>(width));
}

#if defined(__x86_64__) || defined(_M_X64)

namespace {

// F16C is CPUID leaf 1, ECX bit 29 (asked directly: clang 14's
// __builtin_cpu_supports does not know it).
bool has_f16c() {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
}

PixelPath detect_pixel_path() {
    __builtin_cpu_init();
    // The compiler's check includes the operating system's saving of the
    // 256-bit registers.
    if (__builtin_cpu_supports("avx2") && has_f16c())
        return PixelPath::avx2;
    return PixelPath::sse2;
}

} // namespace

PixelPath best_pixel_path() {
    static const PixelPath path = detect_pixel_path();
    return path;
}

bool pixel_path_available(PixelPath path) {
    return path == PixelPath::scalar || path == PixelPath::sse2 || best_pixel_path() == PixelPath::avx2;
}

void widen_quantise_pixels(PixelPath path, const std::uint8_t* source, std::uint8_t* indices, std::size_t count,
                           bool straighten) {
    switch (path) {
    case PixelPath::avx2:
        return pixel_kernels::widen_quantise_avx2(source, indices, count, straighten);
    case PixelPath::sse2:
        return pixel_kernels::widen_quantise_sse2(source, indices, count, straighten);
    case PixelPath::scalar:
        break;
    }
    pixel_kernels::widen_quantise_scalar(source, indices, count, straighten);
}

#else

PixelPath best_pixel_path() {
    return PixelPath::scalar;
}

bool pixel_path_available(PixelPath path) {
    return path == PixelPath::scalar;
}

void widen_quantise_pixels(PixelPath, const std::uint8_t* source, std::uint8_t* indices, std::size_t count,
                           bool straighten) {
    pixel_kernels::widen_quantise_scalar(source, indices, count, straighten);
}

#endif

} // namespace lumareel
