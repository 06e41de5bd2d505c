#include "host/frames/half_float.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <vector>

namespace lumareel_host {

std::uint16_t float_to_half(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000);
    const std::uint32_t exponent = (bits >> 23) & 0xFF; // biased by 127
    const std::uint32_t mantissa = bits & 0x7FFFFF;

    if (exponent == 0xFF) {
        // Infinity keeps its sign; a NaN keeps the top of its payload and is made quiet.
        return mantissa == 0 ? static_cast<std::uint16_t>(sign | 0x7C00)
                             : static_cast<std::uint16_t>(sign | 0x7E00 | (mantissa >> 13));
    }

    // The half exponent, biased by 15. Below 1 the result is subnormal (or
    // zero): its mantissa counts units of 2^-24.
    const int half_exponent = static_cast<int>(exponent) - 127 + 15;
    if (half_exponent >= 31)
        return static_cast<std::uint16_t>(sign | 0x7C00); // too large even before rounding

    std::uint32_t significand; // the value in units of the result's last place, with `shift` extra bits
    int shift;
    if (half_exponent >= 1) {
        significand = mantissa;
        shift = 13; // 23 mantissa bits down to 10
    } else {
        // Float subnormals (exponent 0) are far below half of 2^-24 and round to zero.
        if (exponent == 0)
            return sign;
        significand = mantissa | 0x800000; // the implicit leading one
        shift = 14 - half_exponent;        // 13 plus how far the value sits below 2^-14
        if (shift > 24)
            return sign; // below half of the smallest subnormal
    }

    const std::uint32_t kept = significand >> shift;
    const std::uint32_t dropped = significand & ((1u << shift) - 1);
    const std::uint32_t halfway = 1u << (shift - 1);
    std::uint32_t rounded = kept;
    if (dropped > halfway || (dropped == halfway && (kept & 1) != 0))
        ++rounded;

    if (half_exponent >= 1) {
        // A carry out of the mantissa steps the exponent up, to infinity at the top.
        const std::uint32_t result = (static_cast<std::uint32_t>(half_exponent) << 10) + rounded;
        return static_cast<std::uint16_t>(sign | (result >= 0x7C00 ? 0x7C00 : result));
    }
    // A subnormal that rounds up to 1024 units is the smallest normal, 0x0400: the same bits.
    return static_cast<std::uint16_t>(sign | rounded);
}

namespace {

// float_to_half for a value from 0 to 1, the only values a premultiplied
// channel of 16-bit levels takes, without branches, so that the compiler
// turns the loop below into vector code. The same bits as float_to_half:
// - from 2^-14 up the half is normal: the float's bits, the exponent
//   rebased from 127 to 15 (112 less), the mantissa cut from 23 bits to 10
//   with round-to-nearest-even (adding 0xFFF and the lowest kept bit);
//   a carry out of the mantissa steps the exponent up, as it should;
// - below 2^-14 the half is subnormal, in units of 2^-24: adding 0.5, whose
//   last place is 2^-24, makes the float unit round the value to that unit,
//   ties to even, and the bits above 0.5's are the half's.
inline std::uint32_t unit_float_to_half(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t normal = (bits + 0xFFFu + ((bits >> 13) & 1u) - (112u << 23)) >> 13;
    const std::uint32_t subnormal = std::bit_cast<std::uint32_t>(value + 0.5f) - 0x3F000000u;
    const std::uint32_t is_subnormal = 0u - static_cast<std::uint32_t>(value < 0x1p-14f); // all ones or zero
    return (subnormal & is_subnormal) | (normal & ~is_subnormal);
}

} // namespace

void premultiply_rgba64_to_half(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    assert(in.size() == out.size() && in.size() % 8 == 0);
    // Blocks of pixels through local arrays: `in` and `out` may be the same
    // memory, and the arrays let the compiler see that nothing overlaps.
    constexpr std::size_t block_pixels = 256;
    std::uint16_t levels[block_pixels * 4];
    float factors[block_pixels * 4]; // what each channel is multiplied by: its pixel's alpha, or 1 for the alpha
    std::uint16_t halves[block_pixels * 4];
    const std::size_t pixels = in.size() / 8;
    for (std::size_t first = 0; first < pixels; first += block_pixels) {
        const std::size_t count = std::min(block_pixels, pixels - first);
        const std::uint8_t* from = in.data() + first * 8;
        for (std::size_t i = 0; i < count * 4; ++i)
            levels[i] = static_cast<std::uint16_t>(from[2 * i] | from[2 * i + 1] << 8);
        // Each channel c / 65535 in single precision, the colours times the
        // alpha so found; the alpha times 1 is itself.
        for (std::size_t p = 0; p < count; ++p) {
            const float alpha = static_cast<float>(levels[4 * p + 3]) / 65535.0f;
            factors[4 * p] = factors[4 * p + 1] = factors[4 * p + 2] = alpha;
            factors[4 * p + 3] = 1.0f;
        }
        for (std::size_t i = 0; i < count * 4; ++i)
            halves[i] =
                static_cast<std::uint16_t>(unit_float_to_half(static_cast<float>(levels[i]) / 65535.0f * factors[i]));
        std::uint8_t* to = out.data() + first * 8;
        for (std::size_t i = 0; i < count * 4; ++i)
            store_le16(to + 2 * i, halves[i]);
    }
}

namespace {

// The halves of c / 255 * (a / 255) for alpha a (rows) and level c
// (columns), computed as premultiply_rgba64_to_half computes them: the
// colours of a pixel with alpha a are looked up in row a, its alpha in row
// 255 (a / 255 * 1). 128 KiB, made on first use.
const std::uint16_t* premultiplied_halves() {
    static const std::vector<std::uint16_t> table = [] {
        std::vector<std::uint16_t> halves(256 * 256);
        for (int a = 0; a < 256; ++a) {
            const float alpha = static_cast<float>(a) / 255.0f;
            for (int c = 0; c < 256; ++c)
                halves[static_cast<std::size_t>(a) * 256 + static_cast<std::size_t>(c)] =
                    static_cast<std::uint16_t>(unit_float_to_half(static_cast<float>(c) / 255.0f * alpha));
        }
        return halves;
    }();
    return table.data();
}

} // namespace

void premultiply_rgba8_to_half(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    assert(out.size() == 2 * in.size() && in.size() % 4 == 0);
    const std::uint16_t* const halves = premultiplied_halves();
    const std::uint16_t* const alphas = halves + 255 * 256;
    const std::size_t pixels = in.size() / 4;
    const std::uint8_t* from = in.data();
    std::uint8_t* to = out.data();
    // Front to back, each pixel read whole before its 8 bytes are written:
    // with `in` at the end of `out`, pixel p's bytes end at 8p + 8, at or
    // before where pixel p + 1's 4 bytes begin (4 * pixels + 4p + 4).
    for (std::size_t p = 0; p < pixels; ++p, from += 4, to += 8) {
        std::uint8_t pixel[4];
        std::memcpy(pixel, from, 4);
        const std::uint16_t* row = halves + static_cast<std::size_t>(pixel[3]) * 256;
        const std::uint64_t halves4 = std::uint64_t{row[pixel[0]]} | std::uint64_t{row[pixel[1]]} << 16 |
                                      std::uint64_t{row[pixel[2]]} << 32 | std::uint64_t{alphas[pixel[3]]} << 48;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(to, &halves4, 8);
        } else {
            for (int i = 0; i < 4; ++i)
                store_le16(to + 2 * i, static_cast<std::uint16_t>(halves4 >> (16 * i)));
        }
    }
}

} // namespace lumareel_host
