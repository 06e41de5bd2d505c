#include "host/frames/half_float.h"

#include <bit>
#include <cassert>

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

void premultiply_rgba64_to_half(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    assert(in.size() == out.size() && in.size() % 8 == 0);
    for (std::size_t offset = 0; offset < in.size(); offset += 8) {
        float channel[4];
        for (int c = 0; c < 4; ++c) {
            const auto level = static_cast<std::uint16_t>(in[offset + 2 * c] | in[offset + 2 * c + 1] << 8);
            channel[c] = static_cast<float>(level) / 65535.0f;
        }
        const float alpha = channel[3];
        for (int c = 0; c < 3; ++c)
            store_le16(&out[offset + 2 * c], float_to_half(channel[c] * alpha));
        store_le16(&out[offset + 6], float_to_half(alpha));
    }
}
