#include "gif/optimize/either_index_coder.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "gif/format.h"
#include "gif/lzw_encoder.h"

namespace gif_optimize {

namespace {

// GIF's codes are at most 12 bits: a table of 4096 codes.
constexpr int widest_code = 12;
constexpr std::uint32_t table_codes = std::uint32_t{1} << widest_code;

// The width of the `nth` code after a clear (1 for the first), as a
// decoder reads it: wide enough for the largest code it can be, the entry
// the decoder adds on reading it (end_code + nth - 1), at least the minimum
// code size plus one, at most 12 bits.
int code_width(std::uint32_t end_code, std::uint32_t nth, int min_code_size) {
    const int width = static_cast<int>(std::bit_width(end_code + nth - 1));
    return std::clamp(width, min_code_size + 1, widest_code);
}

} // namespace

void EitherIndexCoder::start_table() {
    for (const std::uint32_t slot : added_)
        children_[slot] = 0;
    added_.clear();
    next_code_ = (std::uint32_t{1} << min_code_size_) + 2;
}

void EitherIndexCoder::put_code(std::uint32_t code, int width) {
    bits_ |= std::uint64_t{code} << bit_count_;
    bit_count_ += width;
    while (bit_count_ >= 8) {
        packed_.push_back(static_cast<std::uint8_t>(bits_));
        bits_ >>= 8;
        bit_count_ -= 8;
    }
}

void EitherIndexCoder::flush_bits() {
    if (bit_count_ > 0)
        packed_.push_back(static_cast<std::uint8_t>(bits_));
    bits_ = 0;
    bit_count_ = 0;
}

// Follows the string of `code`, which matches the `length` pixels from
// `at`, as far as the pixels allow, into `best` where longer. Where both of
// a pixel's indices go on and branches are left, `second`'s is followed in
// a call of its own, then `first`'s here; past the branches, `second`'s
// alone.
void EitherIndexCoder::follow(std::size_t at, std::uint16_t code, std::size_t length, Match& best,
                              std::uint32_t& branches) const {
    for (;;) {
        if (length > best.length)
            best = {code, length};
        const std::size_t next = at + length;
        if (next == count_)
            return;
        const std::uint8_t a = first_[next];
        const std::uint8_t b = second_[next];
        const std::uint16_t by_second = child(code, b);
        const std::uint16_t by_first = a == b ? std::uint16_t{0} : child(code, a);
        if (by_first != 0 && by_second != 0 && branches < branch_budget) {
            ++branches;
            follow(at, by_second, length + 1, best, branches);
            code = by_first;
        } else if (by_second != 0) {
            code = by_second;
        } else if (by_first != 0) {
            code = by_first;
        } else {
            return;
        }
        ++length;
    }
}

// The longest string the table holds for the pixels from `at`, starting
// with either index (each a code of its own): `first`'s followed before
// `second`'s, which replaces it only where longer.
EitherIndexCoder::Match EitherIndexCoder::longest_match(std::size_t at) const {
    Match best;
    std::uint32_t branches = 0;
    const std::uint8_t a = first_[at];
    const std::uint8_t b = second_[at];
    follow(at, a, 1, best, branches);
    if (b != a)
        follow(at, b, 1, best, branches);
    return best;
}

void EitherIndexCoder::write(const std::uint8_t* first, const std::uint8_t* second, std::size_t count,
                             std::vector<std::uint8_t>& out, int min_code_size) {
    if (min_code_size < gif::min_lzw_code_size || min_code_size > gif::max_lzw_code_size)
        throw std::invalid_argument("an LZW minimum code size is 2 to 8 bits");
    const std::uint32_t limit = std::uint32_t{1} << min_code_size;
    for (std::size_t i = 0; i < count; ++i)
        if (first[i] >= limit || second[i] >= limit)
            throw std::invalid_argument("an index does not fit the LZW minimum code size");
    // Room for this size's slots, grown as wider indices come: zeroed by
    // the system as first touched, so that an image pays for the pages its
    // strings use (zeroing 2 MB for the 8 frames of bench/optimize's
    // `delays.gif`, at 3 bits, was a tenth of their optimisation's time).
    // Every slot is 0 but those added_ holds, at any size's layout.
    const std::size_t slots = std::size_t{table_codes} << min_code_size;
    if (slots > slot_count_) {
        added_.clear();
        children_.reset(static_cast<std::uint16_t*>(std::calloc(slots, sizeof(std::uint16_t))));
        if (!children_)
            throw std::bad_alloc();
        slot_count_ = slots;
    }
    first_index_.resize(table_codes);
    min_code_size_ = min_code_size;
    for (std::uint32_t index = 0; index < limit; ++index)
        first_index_[index] = static_cast<std::uint8_t>(index);
    first_ = first;
    second_ = second;
    count_ = count;
    packed_.clear();
    bits_ = 0;
    bit_count_ = 0;

    const std::uint32_t clear_code = limit;
    const std::uint32_t end_code = clear_code + 1;
    start_table();
    put_code(clear_code, min_code_size + 1);
    std::uint32_t nth = 0; // codes since the clear
    std::uint32_t before = 0;
    for (std::size_t at = 0; at < count;) {
        Match match = longest_match(at);
        ++nth;
        // The decoder, reading this code, adds the string before it and
        // this string's first index: added here before the code is put, as
        // that entry may be this string or lead to a longer one (a run of
        // one index grows by a pixel a code through it). The string before
        // went on with neither index here, and nothing was added since, so
        // the entry is new.
        if (nth > 1) {
            const std::uint8_t starts_with = first_index_[match.code];
            const std::size_t slot = (std::size_t{before} << min_code_size) | starts_with;
            children_[slot] = static_cast<std::uint16_t>(next_code_);
            added_.push_back(static_cast<std::uint32_t>(slot));
            first_index_[next_code_] = first_index_[before];
            ++next_code_;
            // The new entry is reached only through the string before, from
            // its first index.
            if (first_index_[before] == starts_with) {
                Match through;
                std::uint32_t branches = 0;
                follow(at, starts_with, 1, through, branches);
                if (through.length > match.length)
                    match = through;
            }
        }
        put_code(match.code, code_width(end_code, nth, min_code_size));
        before = match.code;
        at += match.length;
        // Full (its last code, 4095, added): started over, as giflib's
        // coder does, rather than coded on with a table that no longer
        // learns.
        if (next_code_ == table_codes && at < count) {
            put_code(clear_code, code_width(end_code, nth + 1, min_code_size));
            start_table();
            nth = 0;
        }
    }
    put_code(end_code, code_width(end_code, nth + 1, min_code_size));
    flush_bits();

    out.push_back(static_cast<std::uint8_t>(min_code_size));
    for (std::size_t from = 0; from < packed_.size(); from += gif::max_sub_block) {
        const std::size_t size = std::min(gif::max_sub_block, packed_.size() - from);
        out.push_back(static_cast<std::uint8_t>(size));
        out.insert(out.end(), packed_.begin() + static_cast<std::ptrdiff_t>(from),
                   packed_.begin() + static_cast<std::ptrdiff_t>(from + size));
    }
    out.push_back(gif::block_terminator);
}

} // namespace gif_optimize
