// The GIF encoder's LZW coding: the image data of one GIF image, coded with
// the variable-length LZW of GIF89a (appendix F of the GIF89a standard).
#include "gif/lzw_encoder.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "gif/format.h"
#include "gif/large_page_hint.h"

namespace gif {

namespace {

// ---------------------------------------------------------------------------
// LZW codes.

// Indices are 8 bits, so the code space starts with the 256 single-index
// strings, followed by the clear and end-of-information codes.
constexpr std::uint8_t min_code_size = 8;
constexpr std::uint32_t clear_code = 1u << min_code_size; // 256
constexpr std::uint32_t end_code = clear_code + 1;        // 257
constexpr std::uint32_t first_string_code = clear_code + 2;
constexpr int first_code_bits = min_code_size + 1;

// GIF codes are at most 12 bits: the decoder's string table holds 4096 codes.
constexpr int max_code_bits = 12;
constexpr std::uint32_t code_limit = 1u << max_code_bits;
// This side's table ends one code short of that, as giflib's encoder's does,
// and a full table may be kept (see TableYield below). Decoders derived from
// old giflib, the Windows imaging library's in Wine among them, keep
// redefining the last code, 4095, while a full table is in use; a table
// that never writes it reads the same in those as in every other decoder.
constexpr std::uint32_t table_end = code_limit - 1;
// The fewest codes between two clear codes once the table has filled: one
// for each string it adds, and the one written when it is full. (A table
// that starts over early has fewer, see below.)
constexpr std::uint32_t codes_per_table = table_end - first_string_code + 1;

// Packs codes least significant bit first into plain memory; `out` has room
// for every code the image can make (coded_capacity) and eight bytes more.
// The coder keeps its packer in a local variable: written through a pointer
// that may alias any byte, a packer in memory would be reloaded after every
// byte it stores.
class BitPacker {
public:
    explicit BitPacker(std::uint8_t* out) : out_(out), next_(out) {}

    // Stores all pending bits every time (eight bytes, more than a code and
    // the bits left before it fill) and moves on by the whole bytes among
    // them. Where strings are long and of many lengths, a branch on whether
    // four bytes were full was mispredicted often enough to cost a tenth of
    // the coding; storing every time costs noise, where nearly every index
    // ends a code, about half as much.
    void put(std::uint32_t code, int bits) {
        pending_ |= std::uint64_t{code} << pending_bits_;
        pending_bits_ += bits;
        for (int byte = 0; byte < 8; ++byte)
            next_[byte] = static_cast<std::uint8_t>(pending_ >> 8 * byte);
        next_ += pending_bits_ >> 3;
        pending_ >>= pending_bits_ & ~7;
        pending_bits_ &= 7;
    }

    // Writes out the last bits, the last byte padded with zero bits, and
    // returns the number of bytes the codes took.
    std::size_t finish() {
        for (; pending_bits_ > 0; pending_bits_ -= 8, pending_ >>= 8)
            *next_++ = static_cast<std::uint8_t>(pending_);
        return static_cast<std::size_t>(next_ - out_);
    }

private:
    std::uint8_t* out_;
    std::uint8_t* next_;
    std::uint64_t pending_ = 0; // fewer than 8 bits between calls
    int pending_bits_ = 0;
};

// Indices are scanned eight at a time as 64-bit words.
std::size_t run_length(const std::uint8_t* begin, const std::uint8_t* end, std::uint8_t value) {
    const std::uint64_t repeated = 0x0101010101010101u * value;
    const std::uint8_t* at = begin;
    for (; end - at >= 8; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, at, 8);
        if (const std::uint64_t differs = word ^ repeated) {
            const int equal_bits =
                std::endian::native == std::endian::little ? std::countr_zero(differs) : std::countl_zero(differs);
            return static_cast<std::size_t>(at - begin) + static_cast<std::size_t>(equal_bits / 8);
        }
    }
    while (at != end && *at == value)
        ++at;
    return static_cast<std::size_t>(at - begin);
}

// Where the code of the run of `length` times `index` is kept. A run is at
// most as long as the table has codes; runs of the same length lie together,
// as most runs are short.
std::size_t run_slot(std::uint32_t index, std::uint32_t length) {
    return std::size_t{length} << 8 | index;
}

// The children table: one code per (code, index) pair, 2 MB, which a detailed
// image touches all over. In pages of 4 KB that is 512 page faults for each
// new thread that codes images, more than coding a frame takes; so it is one
// block of 2 MB, aligned to 2 MB, where the system is asked to back it with a
// single large page (a hint: where it is not taken, the pages are ordinary).
// It is also zeroed here, the state between images.
// The strings of two indices have their own 128 KB after it (see
// StringTable::pair_slot), on ordinary pages.
constexpr std::size_t pair_slots_at = std::size_t{code_limit} << 8;
constexpr std::size_t pair_slots = std::size_t{1} << 16;

constexpr std::size_t child_codes_size = pair_slots_at * sizeof(std::uint16_t);
static_assert(child_codes_size == std::size_t{2} << 20, "the children table is one large page");
constexpr std::align_val_t child_codes_alignment{child_codes_size};

struct FreeBlock {
    void operator()(void* block) const { ::operator delete(block, child_codes_alignment); }
};
using ChildCodes = std::unique_ptr<std::uint16_t[], FreeBlock>;

ChildCodes allocate_child_codes() {
    constexpr std::size_t used = child_codes_size + pair_slots * sizeof(std::uint16_t);
    // Two large pages' worth: the pairs' slots begin the second. (An
    // allocation aligned to 2 MB takes whole multiples of it anyway.)
    ChildCodes block(static_cast<std::uint16_t*>(::operator new(2 * child_codes_size, child_codes_alignment)));
    hint_large_pages(block.get(), child_codes_size);
    std::memset(block.get(), 0, used);
    return block;
}

// The string table's memory: a little over 4 MB. Touching that much fresh
// memory can take longer than coding a typical frame, so each thread keeps it
// for all its images, used by one table at a time. Between images every child
// slot outside the pairs is 0.
struct TableMemory {
    TableMemory() {
        for (std::uint32_t index = 0; index < 256; ++index)
            run_codes[run_slot(index, 1)] = static_cast<std::uint16_t>(index);
    }

    ChildCodes children = allocate_child_codes();
    // What the codes in the slots of pairs are stored above, for the next
    // table (see StringTable::pair_shift_).
    std::uint32_t pair_shift = 0;
    std::unique_ptr<std::uint32_t[]> filled_slots = std::make_unique_for_overwrite<std::uint32_t[]>(code_limit);
    // The runs of length 1 are the indices themselves.
    std::unique_ptr<std::uint16_t[]> run_codes =
        std::make_unique_for_overwrite<std::uint16_t[]>(std::size_t{code_limit} << 8);
};

// The string table: each string is a code, and the string of code c followed
// by index k has the code child(c, k), or 0 when it is not in the table yet
// (0 can never be such a code, which are all at least first_string_code).
// One slot per (code, index) pair makes a lookup a single load; a reset
// zeroes only the slots filled since the last one, but for those of pairs
// (see filled_slots_). Compact open-addressing hashes of 32 and 64 KB
// (linear probing, or buckets of two) were measured slower on every kind of
// content: along long strings each step waits for the hash and the probe
// before its load. On noise, where nearly every index ends a string, what
// counts is where the slots of pairs lie and what starting over costs.
//
// Runs of one index are common (a transparent surround, flat areas), and the
// table always holds the runs of index k as k, kk, kkk, ... up to some
// length, each added as the child of the one before. Their codes are kept
// by length too, so the encoder can follow a run in one step.
class StringTable {
public:
    StringTable() {
        thread_local TableMemory memory;
        memory_ = &memory;
        children_ = memory.children.get();
        filled_slots_ = memory.filled_slots.get();
        run_codes_ = memory.run_codes.get();
        pair_shift_ = memory.pair_shift;
        reset();
    }
    ~StringTable() {
        reset();
        memory_->pair_shift = pair_shift_;
    }
    StringTable(const StringTable&) = delete;
    StringTable& operator=(const StringTable&) = delete;

    // Slots are laid out by index, then code: the strings added one after
    // another that end in the same index (along a gradient, over a run)
    // share cache lines, where by code they would lie 512 bytes apart.
    //
    // The strings of one index have their children apart, by code then
    // index, in 128 KB of their own: on noise nearly every lookup is one of
    // them, and laid out by index they would be spread over 256 pieces of
    // 512 bytes, 8 KB apart, each on a page of its own.
    static std::uint32_t slot(std::uint32_t code, std::uint32_t index) {
        return code < clear_code ? pair_slot(code, index) : index << max_code_bits | code;
    }
    static std::uint32_t pair_slot(std::uint32_t code, std::uint32_t index) {
        return static_cast<std::uint32_t>(pair_slots_at) | code << 8 | index;
    }

    // The code of the string of `code` followed by the index of `slot`, or 0.
    std::uint32_t child(std::uint32_t slot, std::uint32_t code) const {
        const std::uint32_t held = children_[slot];
        if (code < clear_code)
            return held >= pair_shift_ + first_string_code ? held - pair_shift_ : 0;
        return held;
    }

    bool full() const { return next_code_ == table_end; }

    // The code the next added string gets.
    std::uint32_t next_code() const { return next_code_; }

    // Adds the string in `slot`, that of `code` followed by `index`.
    void add(std::uint32_t slot, std::uint32_t code, std::uint32_t index) {
        if (code == longest_run_code_[index]) {
            longest_run_code_[index] = static_cast<std::uint16_t>(next_code_);
            run_codes_[run_slot(index, ++longest_run_[index])] = static_cast<std::uint16_t>(next_code_);
        }
        if (code < clear_code) {
            children_[slot] = static_cast<std::uint16_t>(next_code_ + pair_shift_);
        } else {
            children_[slot] = static_cast<std::uint16_t>(next_code_);
            filled_slots_[filled_count_++] = slot;
        }
        ++next_code_;
    }

    // The longest run of `index` in the table, and the code of the run of
    // `length` (1 to longest) such indices.
    std::uint32_t longest_run(std::uint32_t index) const { return longest_run_[index]; }
    std::uint32_t run_code(std::uint32_t index, std::uint32_t length) const {
        return run_codes_[run_slot(index, length)];
    }

    // Leaves only the single-index strings.
    // Inline, as is all the table does: a call in the coder's loop would
    // leave it only the registers a call preserves for its state, and it
    // needs more.
    void reset() {
        for (std::uint32_t filled = 0; filled < filled_count_; ++filled)
            children_[filled_slots_[filled]] = 0;
        filled_count_ = 0;
        // The codes of this table in the slots of pairs all lie below those
        // of the next one, which count from where these end.
        pair_shift_ += next_code_ - first_string_code;
        if (pair_shift_ > max_pair_shift) {
            std::fill_n(children_ + pair_slots_at, pair_slots, std::uint16_t{0});
            pair_shift_ = 0;
        }
        next_code_ = first_string_code;
        for (std::uint32_t index = 0; index < 256; ++index) {
            longest_run_[index] = 1;
            longest_run_code_[index] = static_cast<std::uint16_t>(index);
        }
    }

private:
    // The most pair_shift_ can be, the codes stored above it still 16 bits.
    static constexpr std::uint32_t max_pair_shift = 0x10000 - code_limit;

    TableMemory* memory_;
    std::uint16_t* children_;
    // The slots filled since the last reset, in order, but for those of
    // pairs, which a reset leaves as they are.
    std::uint32_t* filled_slots_;
    std::uint32_t filled_count_ = 0;
    // A code c of this table is stored in a slot of pairs as c + pair_shift_;
    // values below pair_shift_ + first_string_code there are those of
    // earlier tables, or 0. On noise nearly every string added is a pair,
    // one for about every index, and clearing those slots again took a fifth
    // of the coding; now their 128 KB are cleared once in about 35 tables.
    std::uint32_t pair_shift_;
    std::uint16_t* run_codes_;    // by length and index, up to the longest run
    // 16 bits, so that a reset stores half as many bytes.
    std::uint16_t longest_run_[256];
    std::uint16_t longest_run_code_[256];
    std::uint32_t next_code_ = first_string_code;
};

// The image's indices in order, row after row, skipping each row's padding.
class IndexReader {
public:
    IndexReader(const std::uint8_t* indices, std::int32_t width, std::int32_t height, std::int32_t stride)
        : next_(indices), row_end_(indices + width), width_(width), stride_(stride), rows_below_(height - 1) {}

    bool row_done() const { return next_ == row_end_; }
    // Moves to the start of the next row; false at the end of the image.
    bool next_row() {
        if (rows_below_ == 0)
            return false;
        --rows_below_;
        row_end_ += stride_;
        next_ = row_end_ - width_;
        return true;
    }
    // The next index of the row; only when the row is not done.
    std::uint8_t peek() const { return *next_; }
    std::uint8_t take() { return *next_++; }

    // Takes up to `limit` indices equal to `value`, across rows, and returns
    // how many it took.
    std::size_t take_run(std::uint8_t value, std::size_t limit) {
        std::size_t taken = 0;
        for (;;) {
            const std::size_t room = std::min(static_cast<std::size_t>(row_end_ - next_), limit - taken);
            const std::size_t run = run_length(next_, next_ + room, value);
            next_ += run;
            taken += run;
            if (run < room || taken == limit || !next_row())
                return taken;
        }
    }

private:
    const std::uint8_t* next_;
    const std::uint8_t* row_end_;
    std::ptrdiff_t width_;
    std::ptrdiff_t stride_;
    std::int32_t rows_below_;
};

// The most bytes the codes for `count` indices take: a code of at most 12
// bits for each index, a clear code at the start and at most one for every
// codes_per_table codes of a table that filled, and the end code. A table
// that starts over early is coded in fewer than
// codes_per_table codes, but none of them wider than 11 bits: with its clear
// code, fewer bits than as many 12-bit codes.
std::size_t coded_capacity(std::size_t count) {
    const std::size_t codes = count + 1 + count / codes_per_table + 1;
    return (codes * max_code_bits + 7) / 8;
}

// Noise-like detail (most codes standing for one or two indices) gains
// little from a table beyond 2048 strings but would pay 12 bits for every
// code after it: a table in which at least early_reset_percent of the codes
// have been that short is started over just before codes widen to 12 bits.
// Smooth areas and runs make longer strings and keep their table to the end.
// The choice depends on the indices alone. At 90 per cent one table of
// camera-like 4K frames (sensor noise over texture) started over and cost a
// few hundred bytes against keeping it; at 91 none did, while frames with a
// panel of colour noise came out 2.1 % smaller than giflib's (92: 1.4 %).
constexpr std::uint32_t early_reset_code = 1u << (max_code_bits - 1);
constexpr std::uint32_t early_reset_codes = early_reset_code - first_string_code + 1;
constexpr std::uint32_t early_reset_percent = 91;

// How long a full table is kept. Once all 4096 codes are defined, GIF
// decoders add no more strings, so the coder may go on with the table as it
// stands, writing 12-bit codes and no clear code, for as long as that pays:
// the strings learnt from one part of an image often code the rest of it
// better than a new table could, which has to learn them again (a title's
// lettering, a texture, a gradient's steps). Where the image changes, the
// full table soon codes it worse, and a new one is better. So the full
// table is judged on every full_window_codes codes it writes, by the
// indices they stand for, and started over after the first window that
// - takes more bits an index than the table took on average while it was
//   filling, which is about what a new table can expect; or
// - takes more than full_window_slack_percent more bits an index than the
//   best window since it filled: the image has moved on from the strings.
// The choice depends on the indices alone.
//
// Measured against starting over as soon as the table is full, as giflib
// does (bench/README.md), on the peer benchmark's frames and on clips made
// with ffmpeg (a test pattern, clean and with camera-like noise, and sliding
// over transparency), at 360p to 4K: none came out larger, and every one
// whose tables fill came out smaller, by 0.007 % (the pattern sliding over
// transparency, 360p) to 13 % (a 4K title overlay).
// Judged on the filling average alone, in windows of 256 codes, the benchmark's
// frames came out 2 to 30 % smaller but the clips up to 5 % larger; longer
// windows and a larger slack gain more on the benchmark's frames and lose
// on the clips.
constexpr std::uint32_t full_window_codes = 96;
constexpr std::uint64_t full_window_slack_percent = 20;

class TableYield {
public:
    // A code of `bits` bits for `indices` indices, written while the table
    // is filling.
    void filling(int bits, std::size_t indices) {
        filling_bits_ += static_cast<std::uint64_t>(bits);
        filling_indices_ += indices;
    }

    // A code for `indices` indices, written with the table full; true when
    // the table is now to start over.
    bool full_and_worse(std::size_t indices) {
        window_indices_ += indices;
        if (++window_codes_ < full_window_codes)
            return false;
        // Every window has as many bits (12 a code), so the more indices,
        // the fewer bits an index. At most 2^12 codes of 2^12 indices, so
        // no product leaves 64 bits.
        const std::uint64_t window_bits = std::uint64_t{full_window_codes} * max_code_bits;
        best_window_indices_ = std::max(best_window_indices_, window_indices_);
        const bool worse = window_bits * filling_indices_ > filling_bits_ * window_indices_ ||
                           best_window_indices_ * 100 > window_indices_ * (100 + full_window_slack_percent);
        window_codes_ = 0;
        window_indices_ = 0;
        return worse;
    }

    void start_over() { *this = TableYield{}; }

private:
    std::uint64_t filling_bits_ = 0;
    std::uint64_t filling_indices_ = 0;
    std::uint32_t window_codes_ = 0;
    std::uint64_t window_indices_ = 0;
    std::uint64_t best_window_indices_ = 0; // the most in a window since the table filled
};

// Codes the rows of `reader` into `out` (room for coded_capacity of its
// indices): a clear code, the codes, the end code. Returns the number of
// bytes written.
std::size_t code_image(IndexReader reader, std::uint8_t* out) {
    BitPacker writer(out);
    StringTable table;
    int bits = first_code_bits;
    // The first code that needs a wider code than `bits`, kept with it so
    // that a step along the row does not shift to find it.
    std::uint32_t wider_code = 1u << bits;
    writer.put(clear_code, bits);
    // How many of the codes written since the table was last started stood
    // for at most two indices. Each code written adds a string until the
    // table starts over: when the code early_reset_code is next, the codes
    // written number early_reset_codes.
    std::uint32_t short_codes = 0;
    TableYield yield;
    // The string matched so far, as a code, and its length; it starts with
    // the first index.
    std::uint32_t prefix = reader.take();
    std::uint32_t prefix_length = 1;
    do {
        while (!reader.row_done()) {
            const std::uint8_t index = reader.take();
            const std::uint32_t slot = StringTable::slot(prefix, index);
            if (const std::uint32_t longer = table.child(slot, prefix)) {
                prefix = longer;
                ++prefix_length;
                continue;
            }
            writer.put(prefix, bits);
            short_codes += prefix_length <= 2;
            if (table.full() ? yield.full_and_worse(prefix_length)
                             : table.next_code() == early_reset_code &&
                                   short_codes * 100 >= early_reset_codes * early_reset_percent) {
                // Start over with single-index strings and 9-bit codes. The
                // decoder adds the string of the code just read first, and
                // reads the clear code at the width that leaves it.
                if (table.next_code() == wider_code && bits < max_code_bits)
                    ++bits;
                writer.put(clear_code, bits);
                table.reset();
                bits = first_code_bits;
                wider_code = 1u << bits;
                short_codes = 0;
                yield.start_over();
            } else if (!table.full()) [[likely]] {
                yield.filling(bits, prefix_length);
                table.add(slot, prefix, index);
                // The decoder adds each string one code later than this
                // side does, so it needs a wider code only once it has
                // used up all codes of the current width: when this side
                // has gone one past them.
                if (table.next_code() > wider_code) [[unlikely]] {
                    ++bits;
                    wider_code <<= 1;
                }
            }
            prefix = index;
            prefix_length = 1;
            // Following the string one index at a time along a run would
            // reach the longest run in the table that fits, so go there
            // directly.
            if (!reader.row_done() && reader.peek() == index) [[unlikely]] {
                const std::size_t more = reader.take_run(index, table.longest_run(index) - 1);
                prefix = table.run_code(index, static_cast<std::uint32_t>(1 + more));
                prefix_length += static_cast<std::uint32_t>(more);
            }
        }
    } while (reader.next_row());
    writer.put(prefix, bits);
    // On reading that last code the decoder adds its string, which uses up
    // the current width exactly when this side's next code is the first of
    // the next width.
    if (table.next_code() == wider_code && bits < max_code_bits)
        ++bits;
    writer.put(end_code, bits);
    return writer.finish();
}

// The memory the codes are packed in, kept by each thread that codes images,
// as the string table's.
std::uint8_t* coded_memory(std::size_t size) {
    thread_local std::unique_ptr<std::uint8_t[]> memory;
    thread_local std::size_t capacity = 0;
    if (capacity < size) {
        memory = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        capacity = size;
    }
    return memory.get();
}

// Appends `size` bytes of image data to `out` as data sub-blocks, all full
// but perhaps the last, and the block terminator.
void write_sub_blocks(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t size) {
    const std::size_t blocks = (size + max_sub_block - 1) / max_sub_block;
    const std::size_t start = out.size();
    out.resize(start + size + blocks + 1);
    std::uint8_t* at = out.data() + start;
    for (std::size_t done = 0; done < size; done += max_sub_block) {
        const std::size_t block = std::min(max_sub_block, size - done);
        *at++ = static_cast<std::uint8_t>(block);
        std::memcpy(at, data + done, block);
        at += block;
    }
    *at = block_terminator;
}

} // namespace

std::size_t max_lzw_data_size(std::size_t count) {
    const std::size_t data = coded_capacity(count);
    return 1 + data + (data + max_sub_block - 1) / max_sub_block + 1;
}

void write_lzw_data(const std::uint8_t* indices, std::int32_t width, std::int32_t height, std::int32_t stride,
                    std::vector<std::uint8_t>& out) {
    out.push_back(min_code_size);
    if (width <= 0 || height <= 0) {
        std::uint8_t bytes[4 + 8];
        BitPacker packer(bytes);
        packer.put(clear_code, first_code_bits);
        packer.put(end_code, first_code_bits);
        write_sub_blocks(out, bytes, packer.finish());
        return;
    }
    std::uint8_t* const coded =
        coded_memory(coded_capacity(static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) + 8);
    write_sub_blocks(out, coded, code_image(IndexReader(indices, width, height, stride), coded));
}

} // namespace gif
