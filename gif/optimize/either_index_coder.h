// An LZW coder for images whose pixels may each be coded as one of two
// indices: a frame's unchanged pixels show the same whether they are left
// transparent or drawn as the picture has them, and which of the two keeps
// the strings longest is known only while coding. Indices in, GIF image
// data out (the minimum code size, the codes in data sub-blocks, the block
// terminator), read by any GIF decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace gif_optimize {

class EitherIndexCoder {
public:
    // Appends to `out` the image data of `count` pixels (rows packed) at
    // LZW minimum code size `min_code_size` (2..8; outside it throws
    // std::invalid_argument), pixel i decoding to `first[i]` or
    // `second[i]`; where the two are equal, to that index. Every index must
    // be below 2^min_code_size (std::invalid_argument otherwise).
    //
    // Each code is the longest string in the table that the pixels from
    // where it starts allow (a search down the table's strings, branching
    // at each pixel where both indices have a string in the table), and
    // where two go equally far: the one that starts with `first`'s index,
    // then the one that goes on with `second`'s at the first pixel where
    // they part. (In unchanged areas, with `first` transparent and
    // `second` the picture: a string may start a run of transparency, but
    // once in the picture's strings it keeps to them. Of the generated
    // screen recordings of bench/optimize, 40 seeds at 64x48, 160x90 and
    // 320x180, this left 12, 6 and 7 larger than gifsicle -O3's; every tie
    // to `first` 12, 7 and 8; strings started with `second`'s 13, 8, 8;
    // ties kept to the way the string before took 12, 7 or 8, and 8.) The
    // search branches at most `branch_budget` times a code; past that it
    // follows `second`'s string alone. Entries are added as a decoder adds
    // them (the string before and the first index of the next), and the
    // table starts over with a clear code once it is full, as giflib's
    // coder does. The bytes are a function of the indices and the size
    // alone.
    void write(const std::uint8_t* first, const std::uint8_t* second, std::size_t count, std::vector<std::uint8_t>& out,
               int min_code_size);

    // The pixels a code's search follows both strings at: each branch is
    // a walk down one more string, so a code costs at most this many times
    // its length more than a plain coder's. On the generated screen
    // recordings of bench/optimize (40 seeds, 64x48 to 320x180), 16 and 64
    // made the same bytes, 0 (one string followed) 19 to 62 bytes more in
    // each size's sum and 2 clips more larger than gifsicle -O3's.
    static constexpr std::uint32_t branch_budget = 16;

private:
    struct Match {
        std::uint16_t code = 0;
        std::size_t length = 0;
    };
    Match longest_match(std::size_t at) const;
    void follow(std::size_t at, std::uint16_t code, std::size_t length, Match& best, std::uint32_t& branches) const;
    std::uint16_t child(std::uint16_t code, std::uint8_t index) const {
        return children_[(std::size_t{code} << min_code_size_) | index];
    }
    void start_table();
    void put_code(std::uint32_t code, int width);
    void flush_bits();

    // Each code's strings one index longer, by that index (0: none; no
    // string's code is 0, which is an index coded alone), the index each
    // code's string starts with, and what the table added since it
    // started over (to take them out again, not all the table).
    struct FreeSlots {
        void operator()(std::uint16_t* slots) const { std::free(slots); }
    };
    std::unique_ptr<std::uint16_t[], FreeSlots> children_;
    std::size_t slot_count_ = 0;
    std::vector<std::uint8_t> first_index_;
    std::vector<std::uint32_t> added_;
    int min_code_size_ = 0;
    std::uint32_t next_code_ = 0;
    const std::uint8_t* first_ = nullptr;
    const std::uint8_t* second_ = nullptr;
    std::size_t count_ = 0;

    std::vector<std::uint8_t> packed_; // the codes as bytes, before they go into sub-blocks
    std::uint64_t bits_ = 0;
    int bit_count_ = 0;
};

} // namespace gif_optimize
