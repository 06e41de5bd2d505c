// Every string the decoder defines is already in its output: a code names
// the string of the code before it and the first index of its own, and those
// lie one after the other where the two were decoded. So the table holds
// where each string was written and how long it is, and a code is decoded by
// copying its string from earlier in the image, with no walk down a chain of
// prefixes.
#include "gif/optimize/lzw_decoder.h"

#include <cstring>

namespace gif_optimize {

namespace {

// GIF codes are at most 12 bits.
constexpr int max_code_bits = 12;
constexpr std::uint32_t code_limit = 1u << max_code_bits;

// Reads codes least significant bit first, refilling 64 bits at a time.
class CodeReader {
public:
    explicit CodeReader(std::span<const std::uint8_t> codes) : next_(codes.data()), end_(codes.data() + codes.size()) {}

    // The next code of `bits` bits, or nothing once the data is used up.
    bool read(int bits, std::uint32_t& code) {
        if (held_bits_ < bits) {
            while (held_bits_ <= 56 && next_ != end_) {
                held_ |= std::uint64_t{*next_++} << held_bits_;
                held_bits_ += 8;
            }
            if (held_bits_ < bits)
                return false;
        }
        code = static_cast<std::uint32_t>(held_) & ((1u << bits) - 1);
        held_ >>= bits;
        held_bits_ -= bits;
        return true;
    }

private:
    const std::uint8_t* next_;
    const std::uint8_t* end_;
    std::uint64_t held_ = 0;
    int held_bits_ = 0;
};

} // namespace

std::size_t decode_lzw(std::span<const std::uint8_t> codes, int min_code_size, std::span<std::uint8_t> out) {
    static constexpr std::array<std::uint8_t, 256> same = [] {
        std::array<std::uint8_t, 256> indices{};
        for (std::size_t index = 0; index < indices.size(); ++index)
            indices[index] = static_cast<std::uint8_t>(index);
        return indices;
    }();
    return decode_lzw(codes, min_code_size, out, same);
}

std::size_t decode_lzw(std::span<const std::uint8_t> codes, int min_code_size, std::span<std::uint8_t> out,
                       const std::array<std::uint8_t, 256>& index_as) {
    if (min_code_size < 2 || min_code_size > 8)
        return 0;
    const std::uint32_t clear_code = 1u << min_code_size;
    const std::uint32_t end_code = clear_code + 1;
    // Where each string code's string starts in `out`, and its length.
    std::uint32_t string_at[code_limit];
    std::uint32_t string_length[code_limit];

    CodeReader reader(codes);
    std::uint8_t* const image = out.data();
    const std::size_t size = out.size();
    std::size_t done = 0;
    int bits = min_code_size + 1;
    std::uint32_t next_code = end_code + 1;
    // The previous code's string, where it was written; none after a clear.
    bool have_previous = false;
    std::size_t previous_at = 0;
    std::uint32_t previous_length = 0;

    std::uint32_t code = 0;
    while (done < size && reader.read(bits, code)) {
        if (code == clear_code) {
            bits = min_code_size + 1;
            next_code = end_code + 1;
            have_previous = false;
            continue;
        }
        if (code == end_code)
            break;
        const std::size_t at = done;
        if (code < clear_code) {
            image[done++] = index_as[code];
        } else if (code < next_code) {
            const std::uint32_t length = string_length[code];
            if (length > size - done)
                return done;
            // The string lies wholly before `done`: copies never overlap.
            std::memcpy(image + done, image + string_at[code], length);
            done += length;
        } else if (code == next_code && have_previous) {
            // The code being defined: the previous string and its own first index.
            if (previous_length + 1 > size - done)
                return done;
            std::memmove(image + done, image + previous_at, previous_length);
            image[done + previous_length] = image[previous_at];
            done += previous_length + 1;
        } else {
            return done;
        }
        // Define the previous string plus this one's first index: the two
        // lie one after the other.
        if (have_previous && next_code < code_limit) {
            string_at[next_code] = static_cast<std::uint32_t>(previous_at);
            string_length[next_code] = previous_length + 1;
            ++next_code;
            if (next_code == (1u << bits) && bits < max_code_bits)
                ++bits;
        }
        have_previous = true;
        previous_at = at;
        previous_length = static_cast<std::uint32_t>(done - at);
    }
    return done;
}

bool mark_lzw_indices(std::span<const std::uint8_t> codes, int min_code_size, std::array<bool, 256>& used) {
    if (min_code_size < 2 || min_code_size > 8)
        return false;
    const std::uint32_t clear_code = 1u << min_code_size;
    const std::uint32_t end_code = clear_code + 1;
    CodeReader reader(codes);
    int bits = min_code_size + 1;
    std::uint32_t next_code = end_code + 1;
    bool have_previous = false;
    std::uint32_t code = 0;
    // The table's size and the codes' width follow as decode_lzw has them.
    while (reader.read(bits, code)) {
        if (code == clear_code) {
            bits = min_code_size + 1;
            next_code = end_code + 1;
            have_previous = false;
            continue;
        }
        if (code == end_code)
            break;
        if (code < clear_code)
            used[code] = true;
        if (have_previous && next_code < code_limit) {
            ++next_code;
            if (next_code == (1u << bits) && bits < max_code_bits)
                ++bits;
        }
        have_previous = true;
    }
    return true;
}

} // namespace gif_optimize
