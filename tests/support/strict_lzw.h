// A strict decoder for LZW image data, which forgives nothing the format
// does not allow: code widths, clear and end codes, sub-block lengths, the
// padding after the end code. For the tests of the coders (gif/) and of the
// optimiser (gif/optimize/), beside giflib, which stops reading once it has
// an image's pixels.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Decodes LZW image data from the minimum code size byte on.
//
// With all 4096 codes defined, a decoder adds no more strings. Decoders
// derived from old giflib (the Windows imaging library's in Wine is one)
// instead keep redefining the last code, 4095, as the string of the code
// before followed by the first index of the one just read; the decoder
// here does the same when asked to, so that a coder that writes code 4095
// into a full table shows up as other indices.
enum class FullTable { kept, last_code_redefined };

struct StrictDecoding {
    std::vector<std::uint8_t> indices;
    std::string error;            // empty when the data is well formed
    std::size_t data_size = 0;    // bytes from the code size byte to the block terminator, inclusive
    int clear_codes = 0;          // including the leading one
    std::int32_t index_codes = 0; // codes other than clear and end
    std::int32_t full_table_codes = 0; // of those, codes read with all 4096 codes defined
    int end_code_bits = 0;        // width of the end code
    bool end_code_wider = false;  // the end code was one bit wider than the code before it
};

inline StrictDecoding strict_decode(const std::uint8_t* data, std::size_t size, FullTable full_table = FullTable::kept) {
    StrictDecoding result;
    auto fail = [&](std::string what) {
        result.error = std::move(what);
        return result;
    };
    if (size < 1 || data[0] < 2 || data[0] > 8)
        return fail("minimum code size outside 2..8");
    const int min_code_size = data[0];
    const std::uint32_t clear = 1u << min_code_size, end = clear + 1;

    std::vector<std::uint8_t> codes;
    std::size_t at = 1;
    for (;;) {
        if (at >= size)
            return fail("no block terminator");
        const std::size_t block = data[at++];
        if (block == 0)
            break;
        if (at + block > size)
            return fail("sub-block runs past the data");
        codes.insert(codes.end(), data + at, data + at + block);
        at += block;
    }
    result.data_size = at;

    const std::size_t total_bits = codes.size() * 8;
    std::size_t bit = 0;
    auto read = [&](int width) {
        std::uint32_t code = 0;
        for (int i = 0; i < width; ++i, ++bit)
            code |= static_cast<std::uint32_t>(codes[bit / 8] >> (bit % 8) & 1) << i;
        return code;
    };

    std::vector<std::uint16_t> prefix(4096);
    std::vector<std::uint8_t> last(4096), first(4096);
    std::vector<std::uint32_t> length(4096);
    for (std::uint32_t c = 0; c < clear; ++c) {
        last[c] = first[c] = static_cast<std::uint8_t>(c);
        length[c] = 1;
    }
    auto emit = [&](std::uint32_t code) {
        const std::size_t start = result.indices.size();
        result.indices.resize(start + length[code]);
        for (std::size_t i = result.indices.size(); i-- > start; code = prefix[code])
            result.indices[i] = last[code];
    };

    int width = min_code_size + 1;
    std::uint32_t next = clear + 2;
    bool have_previous = false;
    std::uint32_t previous = 0;
    int previous_width = 0;
    for (bool first_code = true;; first_code = false) {
        if (bit + width > total_bits)
            return fail("data ends before the end code");
        const int code_width = width;
        const std::uint32_t code = read(width);
        if (first_code && code != clear)
            return fail("data does not start with a clear code");
        if (code == clear) {
            ++result.clear_codes;
            width = min_code_size + 1;
            next = clear + 2;
            have_previous = false;
            previous_width = code_width;
            continue;
        }
        if (code == end) {
            result.end_code_bits = width;
            result.end_code_wider = width > previous_width;
            if (total_bits - bit >= 8)
                return fail("whole bytes follow the end code");
            if (bit % 8 != 0 && (codes.back() >> (bit % 8)) != 0)
                return fail("padding after the end code is not zero");
            return result;
        }
        if (!have_previous) {
            if (code >= clear)
                return fail("first code after a clear is not a single index");
        } else {
            if (code > next)
                return fail("code " + std::to_string(code) + " not yet defined (next " + std::to_string(next) + ")");
            if (next < 4096) {
                prefix[next] = static_cast<std::uint16_t>(previous);
                first[next] = first[previous];
                last[next] = code == next ? first[previous] : first[code];
                length[next] = length[previous] + 1;
                ++next;
                if (next == (1u << width) && width < 12)
                    ++width;
            } else {
                ++result.full_table_codes;
            }
        }
        previous_width = code_width;
        ++result.index_codes;
        emit(code);
        if (have_previous && next == 4096 && full_table == FullTable::last_code_redefined) {
            const std::uint32_t last_code = 4095;
            last[last_code] = code == last_code ? first[previous] : first[code];
            first[last_code] = first[previous];
            prefix[last_code] = static_cast<std::uint16_t>(previous);
            length[last_code] = std::min<std::uint32_t>(length[previous] + 1, 1u << 24);
        }
        previous = code;
        have_previous = true;
    }
}
