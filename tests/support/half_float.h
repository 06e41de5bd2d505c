// binary16 (half precision) values for tests, as the host hands them over:
// exact conversions from float, named constants, and the widening back by
// the format's definition. Header-only and standard C++, for the native
// tests, the fuzz targets and the Windows suite alike.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

// The binary16 bits of a float that binary16 holds exactly (zero, normal
// numbers, infinities; NaN gives a quiet NaN). Throws std::invalid_argument
// for any other value: a test never rounds by accident.
inline std::uint16_t half_bits(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000);
    const int exponent = static_cast<int>((bits >> 23) & 0xFF);
    const std::uint32_t mantissa = bits & 0x7FFFFF;
    if (exponent == 0xFF)
        return static_cast<std::uint16_t>(sign | 0x7C00 | (mantissa ? 0x200 : 0));
    if (exponent == 0 && mantissa == 0)
        return sign;
    const int half_exponent = exponent - 127 + 15;
    if (half_exponent < 1 || half_exponent > 30 || (mantissa & 0x1FFF) != 0)
        throw std::invalid_argument("value is not a normal binary16");
    return static_cast<std::uint16_t>(sign | (half_exponent << 10) | (mantissa >> 13));
}

// One pixel's four binary16 values: red, green, blue, alpha (premultiplied),
// 8 bytes, as in the host's frames.
struct HalfPixel {
    std::uint16_t red, green, blue, alpha;
};
static_assert(sizeof(HalfPixel) == 8);

inline HalfPixel half_pixel(float red, float green, float blue, float alpha) {
    return {half_bits(red), half_bits(green), half_bits(blue), half_bits(alpha)};
}

// binary16 bits of values binary16 holds exactly, and of the edges of its
// range.
namespace half {
constexpr std::uint16_t zero = 0x0000, one = 0x3C00, two = 0x4000, half_ = 0x3800, quarter = 0x3400;
constexpr std::uint16_t one_and_half = 0x3E00, minus_one = 0xBC00, largest = 0x7BFF, infinity = 0x7C00;
constexpr std::uint16_t nan = 0x7E00, smallest_subnormal = 0x0001, minus_smallest_subnormal = 0x8001;
constexpr std::uint16_t three_quarters = 0x3A00;

// k / 1024 for 0 <= k <= 1024, which binary16 holds exactly.
inline std::uint16_t from_unit(int k) {
    if (k == 0)
        return zero;
    int exponent = 15 + 10; // value = k * 2^-10 = (k << s) * 2^(-10 - s)
    int significand = k;
    while (significand < 1024) {
        significand <<= 1;
        --exponent;
    }
    exponent -= 10;
    return static_cast<std::uint16_t>((exponent << 10) | (significand - 1024));
}
} // namespace half

// A binary16 value as a float, by its definition: (1 + m/1024) * 2^(e - 15)
// for normal numbers, m * 2^-24 for subnormals. Every binary16 value is
// exact in both double and float.
inline float reference_widen(std::uint16_t half) {
    const int exponent = (half >> 10) & 0x1F;
    const int mantissa = half & 0x3FF;
    double magnitude;
    if (exponent == 31)
        magnitude = mantissa == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    else if (exponent == 0)
        magnitude = std::ldexp(static_cast<double>(mantissa), -24);
    else
        magnitude = std::ldexp(1.0 + mantissa / 1024.0, exponent - 15);
    const double value = (half & 0x8000) ? -magnitude : magnitude;
    return static_cast<float>(value);
}
