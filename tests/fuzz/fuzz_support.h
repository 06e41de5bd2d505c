// What the fuzz targets share: a reader that turns the fuzzer's bytes into
// choices, a check that ends the run with a message (the fuzzer then keeps
// the input), and reference versions of the per-pixel arithmetic and of the
// frame timing, written straight from their definitions and independent of
// the plug-in's tables, vector paths and fast coders.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>

#include <stdlib.h>

#include "tests/support/decimal_arithmetic.h"
#include "tests/support/half_float.h"

namespace fuzz {

// Reports a broken property and aborts: under libFuzzer the input is saved
// as a crash; under the replay program the test fails with the message.
[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

inline void check(bool condition, const std::string& what) {
    if (!condition)
        fail(what);
}

// Reads the fuzzer's bytes from the front; past the end every read gives 0,
// so any input, however short, is a complete case.
class Input {
public:
    explicit Input(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint8_t u8() { return position_ < bytes_.size() ? bytes_[position_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) | (static_cast<std::uint32_t>(u16()) << 16); }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    bool flag() { return (u8() & 1) != 0; }
    // A value in [0, count).
    std::uint32_t below(std::uint32_t count) { return count == 0 ? 0 : u8() % count; }
    // One of `choices`, or (for the index past them) any 32-bit value.
    std::int32_t pick_or_any(std::initializer_list<std::int32_t> choices) {
        const std::uint32_t index = below(static_cast<std::uint32_t>(choices.size()) + 1);
        return index < choices.size() ? choices.begin()[index] : i32();
    }
    std::span<const std::uint8_t> rest() {
        const auto remaining = bytes_.subspan(std::min(position_, bytes_.size()));
        position_ = bytes_.size();
        return remaining;
    }
    std::size_t remaining() const { return position_ < bytes_.size() ? bytes_.size() - position_ : 0; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// A new folder of the run's own in the temporary folder, named from
// `prefix` ("lumareel-fuzz-export-"), removed with everything in it when the
// object goes; held in a function-local static, that is when the run ends.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& prefix) {
        std::string name = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
        if (::mkdtemp(name.data()) == nullptr)
            fail("cannot make a temporary folder: " + std::string(std::strerror(errno)));
        path_ = name;
    }
    ~TemporaryFolder() {
        std::error_code ignored; // nothing is left to report to at the end of the run
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// ---------------------------------------------------------------------------
// Reference arithmetic (reference_widen is in tests/support/half_float.h).

// Truncation toward zero into 32 bits, with what a processor's conversion
// gives for NaN and values out of range: the most negative integer.
inline std::int32_t reference_truncate(float v) {
    if (!(v > -2147483904.0f && v < 2147483648.0f))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// The palette index of one host pixel (four binary16 values), undoing
// premultiplied alpha first when `straighten` is set: one single-precision
// reciprocal per pixel times each colour; then the BT.601 luma, each product
// and sum rounded to single precision on its own.
inline std::uint8_t reference_index(const std::uint16_t pixel[4], bool straighten) {
    volatile float red = reference_widen(pixel[0]);
    volatile float green = reference_widen(pixel[1]);
    volatile float blue = reference_widen(pixel[2]);
    const float alpha = reference_widen(pixel[3]);
    if (straighten && alpha != 0.0f) {
        const volatile float c = 1.0f / alpha;
        red = red * c;
        green = green * c;
        blue = blue * c;
    }
    if (!(alpha > 0.0f))
        return 0;
    volatile float v = red * 0.299f;
    const volatile float g = green * 0.587f;
    v = v + g;
    const volatile float b = blue * 0.114f;
    v = v + b;
    v = v * 255.0f;
    v = v + 0.5f;
    const std::int32_t level = reference_truncate(v);
    return static_cast<std::uint8_t>(level > 255 ? 255 : level < 1 ? 1 : level);
}

// The delay of frame `index` (0 or more) in hundredths of a second at `rate`
// frames per `scale` seconds (rate 1 or more, scale 0 or more): the
// difference of the cumulative times floor((index + 1) x 100 x scale / rate)
// of this frame and the one before, capped at 65535, the most a GIF delay
// holds. Worked out on decimal digits, as the timing tests do, not in the
// 128-bit integers the export uses.
inline std::int32_t reference_delay(std::int64_t index, std::int32_t rate, std::int32_t scale) {
    return bignum::delay(bignum::time(index, rate, scale), bignum::time(index - 1, rate, scale));
}

} // namespace fuzz
