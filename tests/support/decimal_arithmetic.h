// Arbitrary-precision reference arithmetic for the frame timing: unsigned
// decimal numbers as digit strings, most significant digit first, written
// independently of the 128-bit arithmetic of the export, so that the tests
// and the fuzz targets check its delays against the definition itself.
#pragma once

#include <cstdint>
#include <string>

namespace bignum {

inline std::string multiply(const std::string& n, std::uint64_t m) {
    std::string out;
    std::uint64_t carry = 0;
    for (auto d = n.rbegin(); d != n.rend(); ++d) {
        const std::uint64_t v = static_cast<std::uint64_t>(*d - '0') * m + carry;
        out.push_back(static_cast<char>('0' + v % 10));
        carry = v / 10;
    }
    for (; carry != 0; carry /= 10)
        out.push_back(static_cast<char>('0' + carry % 10));
    while (out.size() > 1 && out.back() == '0')
        out.pop_back();
    return {out.rbegin(), out.rend()};
}

// Floor division by a small divisor.
inline std::string divide(const std::string& n, std::uint64_t d) {
    std::string out;
    std::uint64_t remainder = 0;
    for (const char c : n) {
        remainder = remainder * 10 + static_cast<std::uint64_t>(c - '0');
        out.push_back(static_cast<char>('0' + remainder / d));
        remainder %= d;
    }
    const std::size_t first = out.find_first_not_of('0');
    return first == std::string::npos ? "0" : out.substr(first);
}

// a - b for a >= b.
inline std::string subtract(const std::string& a, const std::string& b) {
    std::string out;
    int borrow = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        int v = a[a.size() - 1 - i] - '0' - borrow - (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
        borrow = v < 0;
        out.push_back(static_cast<char>('0' + (v + 10) % 10));
    }
    while (out.size() > 1 && out.back() == '0')
        out.pop_back();
    return {out.rbegin(), out.rend()};
}

// floor((i + 1) * scale * 100 / rate), 0 before the first frame.
inline std::string time(std::int64_t i, std::int32_t rate, std::int32_t scale) {
    if (i < 0)
        return "0";
    return divide(multiply(multiply(std::to_string(i + 1), static_cast<std::uint64_t>(scale)), 100),
                  static_cast<std::uint64_t>(rate));
}

// A GIF delay: the difference, clamped to 65535.
inline int delay(const std::string& later, const std::string& earlier) {
    const std::string d = subtract(later, earlier);
    return d.size() > 5 || std::stoi(d) > 65535 ? 65535 : std::stoi(d);
}

} // namespace bignum
