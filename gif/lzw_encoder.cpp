// The GIF encoder's LZW coding: the image data of one GIF image, coded with
// the variable-length LZW of GIF89a (appendix F of the GIF89a standard).
#include "gif/lzw_encoder.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include "gif/format.h"
#include "gif/large_page_hint.h"

namespace gif {

namespace {

// ---------------------------------------------------------------------------
// LZW codes.

// GIF codes are at most 12 bits: the decoder's string table holds 4096 codes.
constexpr int max_code_bits = 12;
constexpr std::uint32_t code_limit = 1u << max_code_bits;
// This side's table ends one code short of that, as giflib's encoder's does,
// and a full table may be kept (see code_image below). Decoders derived from
// old giflib, the Windows imaging library's in Wine among them, keep
// redefining the last code, 4095, while a full table is in use; a table
// that never writes it reads the same in those as in every other decoder.
constexpr std::uint32_t table_end = code_limit - 1;
// The code space of a minimum code size of `MinCodeSize` bits (2 to 8):
// the 2^MinCodeSize single-index strings, followed by the clear and
// end-of-information codes, then the strings the table adds. Each size is
// a coder of its own (the templates below), so that the plug-in's 8 bits
// cost no more than when they were the only size.
template <int MinCodeSize>
struct CodeSpace {
    static_assert(MinCodeSize >= min_lzw_code_size && MinCodeSize <= max_lzw_code_size);
    static constexpr std::uint32_t clear_code = 1u << MinCodeSize;
    static constexpr std::uint32_t end_code = clear_code + 1;
    static constexpr std::uint32_t first_string_code = clear_code + 2;
    static constexpr int first_code_bits = MinCodeSize + 1;
    // The fewest codes between two clear codes once the table has filled:
    // one for each string it adds, and the one written when it is full. (A
    // table that starts over early has fewer, see below.)
    static constexpr std::uint32_t codes_per_table = table_end - first_string_code + 1;
};
// The first code of a string at the largest minimum code size, above every
// smaller size's.
constexpr std::uint32_t highest_first_string_code = CodeSpace<max_lzw_code_size>::first_string_code;

// Packs codes least significant bit first into plain memory; `out` has room
// for every code the image can make (coded_capacity) and eight bytes more.
// The coder keeps its packer in a local variable: written through a pointer
// that may alias any byte, a packer in memory would be reloaded after every
// byte it stores. So put() is always inlined: called out of line (as g++
// chose to, from the many copies of the coding loop), it takes the packer's
// address and puts it in memory; inlined, the 1080p benchmark images code
// in 0.89 (gradient), 0.94 (overlay) and 0.98 (noise) of the time, and the
// random family in 0.95 to 0.99 (bench/README.md).
class BitPacker {
public:
    // Where a packer stands: the byte of its memory it writes next and the
    // bits pending for it.
    struct Place {
        std::size_t byte = 0;
        std::uint64_t pending = 0;
        int pending_bits = 0;
    };

    explicit BitPacker(std::uint8_t* out) : out_(out), next_(out) {}
    // Goes on from where another packer stood at `from`, into memory of its
    // own: its first byte stands for that packer's byte from.byte.
    BitPacker(std::uint8_t* out, const Place& from)
        : out_(out), next_(out), pending_(from.pending), pending_bits_(from.pending_bits) {}

    Place place() const { return {static_cast<std::size_t>(next_ - out_), pending_, pending_bits_}; }
    // The bits written, counted from the first byte of its memory.
    std::uint64_t bits() const { return std::uint64_t{8} * static_cast<std::uint64_t>(next_ - out_) + pending_bits_; }

    // Goes back to `place`, as if nothing had been written after it.
    void rewind(const Place& place) {
        next_ = out_ + place.byte;
        pending_ = place.pending;
        pending_bits_ = place.pending_bits;
    }

    // Takes the codes of `other`, which went on from this packer's place
    // `from` into memory of its own, in place of whatever this one wrote
    // after that place.
    void adopt(const BitPacker& other, const Place& from) {
        const std::size_t size = static_cast<std::size_t>(other.next_ - other.out_);
        std::memcpy(out_ + from.byte, other.out_, size);
        next_ = out_ + from.byte + size;
        pending_ = other.pending_;
        pending_bits_ = other.pending_bits_;
    }

    // Stores all pending bits every time (eight bytes, more than a code and
    // the bits left before it fill) and moves on by the whole bytes among
    // them. Where strings are long and of many lengths, a branch on whether
    // four bytes were full was mispredicted often enough to cost a tenth of
    // the coding; storing every time costs noise, where nearly every index
    // ends a code, about half as much.
    [[gnu::always_inline]] void put(std::uint32_t code, int bits) {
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

// Counts the bits of codes instead of packing them, from a packer's count.
class BitCounter {
public:
    explicit BitCounter(std::uint64_t bits) : bits_(bits) {}
    void put(std::uint32_t, int bits) { bits_ += static_cast<std::uint64_t>(bits); }
    std::uint64_t bits() const { return bits_; }
    BitPacker::Place place() const { return {}; }

private:
    std::uint64_t bits_;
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
// image touches all over, and the strings of two indices in 128 KB of their
// own after it (see StringTable::pair_slot). Its pages come zeroed from the
// system as they are first touched (zero is the state between images), so
// a small image, whose codes are few, pays for the few pages its strings
// lie on, not for the whole block: a 16x16 rectangle of the optimiser's
// touches a page for each index it holds.
//
// A large image's table is spread all over the 2 MB: in pages of 4 KB, 512
// page faults for each new thread that codes images, more than coding a
// frame takes. So the block is aligned to 2 MB, and once a thread codes an
// image of large_image_indices or more, the system is asked to back the
// first 2 MB with a single large page (a hint: where it is not taken, or
// smaller images came first and already hold some of its pages, the pages
// are ordinary, as they work the same).
constexpr std::size_t pair_slots_at = std::size_t{code_limit} << 8;
constexpr std::size_t pair_slots = std::size_t{1} << 16;

constexpr std::size_t child_codes_size = pair_slots_at * sizeof(std::uint16_t);
static_assert(child_codes_size == std::size_t{2} << 20, "the children table is one large page");
// The pairs' slots begin the second large page.
constexpr std::size_t child_block_size = 2 * child_codes_size;
// An image of fewer indices has fewer codes, all below first_string_code +
// its indices, so its strings lie on at most two pages of each index's 8 KB
// of slots; one of more may fill a table and spread them over all 512
// pages, where a large page is cheaper to fault in and to look up in (a
// 320x180 noise image codes 1.3 times as fast on it, and a new thread's
// first one of them took 1.4 ms on 4 KB pages against 0.3 ms).
constexpr std::size_t large_image_indices = std::size_t{1} << max_code_bits;

struct ReleaseZeroedPages {
    void operator()(std::uint16_t* block) const { release_zeroed_pages(block, child_block_size); }
};
using ChildCodes = std::unique_ptr<std::uint16_t[], ReleaseZeroedPages>;

ChildCodes allocate_child_codes() {
    ChildCodes block(static_cast<std::uint16_t*>(allocate_zeroed_pages(child_block_size)));
    if (!block)
        throw std::bad_alloc();
    return block;
}

// The string table's memory: a little over 4 MB, of which an image touches
// what its strings need. Each thread keeps it for all its images (two of
// them, see CoderMemory), used by one table at a time. Between images every
// child slot outside the pairs is 0.
struct TableMemory {
    TableMemory() {
        for (std::uint32_t index = 0; index < 256; ++index)
            run_codes[run_slot(index, 1)] = static_cast<std::uint16_t>(index);
    }

    // Asks for the large page (above), once.
    void prepare_for(std::size_t indices) {
        if (indices >= large_image_indices && !large_page_asked) {
            hint_large_pages(children.get(), child_codes_size);
            large_page_asked = true;
        }
    }

    ChildCodes children = allocate_child_codes();
    bool large_page_asked = false;
    // The lowest value in a slot of pairs that the next table may take for
    // a code of its own: every value of earlier tables lies below it (see
    // StringTable::pair_shift_). Kept as that, not as a shift, so that a
    // table of a smaller minimum code size, whose codes start lower, does
    // not take them for its own.
    std::uint32_t pair_floor = highest_first_string_code;
    std::unique_ptr<std::uint32_t[]> filled_slots = std::make_unique_for_overwrite<std::uint32_t[]>(code_limit);
    // The runs of length 1 are the indices themselves.
    std::unique_ptr<std::uint16_t[]> run_codes =
        std::make_unique_for_overwrite<std::uint16_t[]>(std::size_t{code_limit} << 8);
    // 16 bits, so that a reset stores half as many bytes.
    std::uint16_t longest_run[256];
    std::uint16_t longest_run_code[256];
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
//
// A table is a few pointers and counts into its memory, copied into the
// coder's loop so that they stay in registers there: in memory, each would
// be loaded again after every byte the packer stores.
template <int MinCodeSize>
class StringTable {
public:
    static constexpr std::uint32_t clear_code = CodeSpace<MinCodeSize>::clear_code;
    static constexpr std::uint32_t first_string_code = CodeSpace<MinCodeSize>::first_string_code;

    explicit StringTable(TableMemory& memory) {
        memory_ = &memory;
        children_ = memory.children.get();
        filled_slots_ = memory.filled_slots.get();
        run_codes_ = memory.run_codes.get();
        longest_run_ = memory.longest_run;
        longest_run_code_ = memory.longest_run_code;
        // At most highest_first_string_code - first_string_code more than
        // the shift the floor was left for; reset() starts the pairs' slots
        // over where that is too much.
        pair_shift_ = memory.pair_floor - first_string_code;
        reset();
    }

    // Leaves the memory as the next image's table expects it.
    void give_back() {
        reset();
        memory_->pair_floor = pair_shift_ + first_string_code;
    }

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
    std::uint16_t* longest_run_;
    std::uint16_t* longest_run_code_;
    std::uint32_t next_code_ = first_string_code;
};

// The image's indices in order, row after row, skipping each row's padding,
// up to the image's end or an earlier place (end_at).
class IndexReader {
public:
    IndexReader() = default;
    IndexReader(const std::uint8_t* indices, std::int32_t width, std::int32_t height, std::int32_t stride)
        : next_(indices), row_end_(indices + width), width_(width), stride_(stride), rows_below_(height - 1),
          end_(indices + static_cast<std::ptrdiff_t>(height - 1) * stride + width) {}

    bool row_done() const { return next_ == row_end_; }
    // Moves to the start of the next row; false at the end.
    bool next_row() {
        if (rows_below_ == end_rows_below_)
            return false;
        --rows_below_;
        row_end_ += stride_;
        next_ = row_end_ - width_;
        if (rows_below_ == end_rows_below_)
            row_end_ = end_;
        return true;
    }
    // The next index of the row; only when the row is not done.
    std::uint8_t peek() const { return *next_; }
    std::uint8_t take() { return *next_++; }
    // Gives back the index just taken from this row.
    void untake() { --next_; }

    // Ends this reader where `place`, a reader of the same image at or
    // after this one, is now: the indices before it are this one's last.
    void end_at(const IndexReader& place) {
        end_rows_below_ = place.rows_below_;
        end_ = place.next_;
        if (rows_below_ == end_rows_below_)
            row_end_ = end_;
    }

    // Takes up to `limit` indices equal to `value`, across rows, and returns
    // how many it took.
    [[gnu::always_inline]] std::size_t take_run(std::uint8_t value, std::size_t limit) {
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
    const std::uint8_t* next_ = nullptr;
    const std::uint8_t* row_end_ = nullptr;
    std::ptrdiff_t width_ = 0;
    std::ptrdiff_t stride_ = 0;
    std::int32_t rows_below_ = 0;
    // The end: the row (by the rows below it) and the place in it.
    std::int32_t end_rows_below_ = 0;
    const std::uint8_t* end_ = nullptr;
};

// The most bytes the codes for `count` indices take: a code of at most 12
// bits for each index, a clear code at the start and at most one for every
// codes_per_table codes of a table that filled (fewest at a minimum code
// size of 8, so the bound of every size), and the end code: what plain
// coding takes at most, and so this coder (see code_image). A trial that
// goes past plain coding's bits is stopped only at the end of a row, but it
// too takes at most 12 bits an index (a table started over early has
// narrower codes, its clear code included), and the span's first code or two
// more fit in the eight bytes the blocks have beyond this.
std::size_t coded_capacity(std::size_t count) {
    const std::size_t codes = count + 1 + count / CodeSpace<max_lzw_code_size>::codes_per_table + 1;
    return (codes * max_code_bits + 7) / 8;
}

// How the coder chooses its tables, so that no image comes out larger than
// giflib's plain coding of it, which starts its table over whenever it is
// full (4095 codes), and smaller wherever the image lets it.
//
// The image is coded in the spans that plain coding gives its tables: each
// from a clear code to the code at which its table is full, which only
// coding it finds. Every span is coded that way, its bits counted; that
// coding is the measure and the fallback. Where they may do better, other
// ways of coding the same span are tried from the same place in the stream:
// - keeping a full table: the one the decoder holds already, from the span
//   before (or kept from earlier), with no clear code and 12-bit codes. The
//   strings learnt from one part of an image often code the next better
//   than a new table could, which has to learn them again (a title's
//   lettering, a texture, a gradient's steps);
// - starting over early: the span's own table, started over once it has
//   2048 strings, before codes widen to 12 bits, and a second table from
//   there to the span's end (itself started over likewise where its codes
//   stay noise-like). Noise-like detail gains little from a table beyond
//   2048 strings but would pay 12 bits for every code after it.
// Plain coding goes into the stream and the trials into memory of their
// own, but for a noise-like span with no full table at hand: there plain
// coding after the early restart point is only counted, the restarted
// table goes into the stream, and where it loses the span is coded plainly
// again.
// A trial ends its last string where the span ends, so that the next span
// starts at the same index whichever way this one was coded. The fewest
// bits win (plain coding on a tie), so every span takes at most the bits
// plain coding takes for it, clear code included; and what follows a span
// never costs more than after plain coding: the next clear code is at most
// 12 bits wide, and an end code too. So the image takes at most plain
// coding's bits, by construction, with no threshold deciding it.
//
// Which trials run decides only the time they take, never the bound: a
// full table is tried as long as one is at hand (the span before was coded
// plainly, or kept its table), and starting over early where at least
// split_trial_percent of the span's first 1791 codes (those before the
// early restart point) stood for one or two indices, as noise makes them. A trial stops at the end of a row once it
// has spent more bits than the span's best so far. Every choice depends on
// the indices alone.
//
// Before these trials (bench/README.md) the coder decided both from what
// the table had done so far: started over early when 91 % of its codes had
// been that short, and kept a full table until a window of 96 codes did
// worse than it had while filling; on random images, half the frames came
// out larger than giflib's, some by 8 to 19 %.
constexpr std::uint32_t early_reset_code = 1u << (max_code_bits - 1);
template <int MinCodeSize>
constexpr std::uint32_t early_reset_codes = early_reset_code - CodeSpace<MinCodeSize>::first_string_code + 1;
constexpr std::uint32_t split_trial_percent = 75;
// Within that trial, the second table too starts over early where at least
// noise_like_percent of its codes were as short. (At 90 % one table of
// camera-like 4K frames did so and cost a few hundred bytes against keeping
// it; at 91 none did.)
constexpr std::uint32_t noise_like_percent = 91;

// The width of the codes written, and the first code that needs one more bit,
// kept with it so that a step along the row does not shift to find it.
template <int MinCodeSize>
struct CodeWidth {
    int bits = CodeSpace<MinCodeSize>::first_code_bits;
    std::uint32_t wider_code = 1u << CodeSpace<MinCodeSize>::first_code_bits;

    // The width the decoder reads the code after this one at, once it has
    // added the string of this one, where this side adds none: before a clear
    // or the end code.
    int after_last_string(const StringTable<MinCodeSize>& table) const {
        return table.next_code() == wider_code && bits < max_code_bits ? bits + 1 : bits;
    }
};

enum class RunEnd {
    table_full,  // the table is full and the reader stands at the index after its last code
    reader_end,  // every index of the reader is coded
    over_budget,
    early_reset, // (stops_at_early_reset) the table has early_reset_code strings, its codes were
                 // noise-like, and the reader stands at the index after the last code
};

// Where a table started over early would have started over: after the code
// that left the table with early_reset_code - 1 strings.
struct EarlyReset {
    bool reached = false;
    BitPacker::Place packer;
    std::uint64_t bits = 0; // written by then, counted as BitPacker::bits
    IndexReader reader;
    int clear_bits = 0;
    std::uint32_t short_codes = 0; // of the codes since the clear, those of one or two indices
};

// Codes the reader's indices with `table`, from its next index, through
// `packer`: with `adds`, the table adds a string for every code until it is
// full (and the run ends there); without, it is full and stays as it is, its
// codes 12 bits wide. At the reader's end the last string is written, and,
// with `image_end`, the end code. Stops at the end of a row once the packer
// has gone past `budget` bits.
template <int MinCodeSize, bool adds, bool restarts_early = false, typename Packer = BitPacker>
RunEnd code_run(IndexReader& reader_at, StringTable<MinCodeSize>& table_at, Packer& packer_at,
                CodeWidth<MinCodeSize>& width_at, bool image_end, std::uint64_t budget, EarlyReset* early_reset,
                bool stops_at_early_reset = false) {
    using Table = StringTable<MinCodeSize>;
    constexpr std::uint32_t clear_code = CodeSpace<MinCodeSize>::clear_code;
    constexpr std::uint32_t end_code = CodeSpace<MinCodeSize>::end_code;
    constexpr std::uint32_t reset_codes = early_reset_codes<MinCodeSize>;
    // Kept in registers, see StringTable.
    IndexReader reader = reader_at;
    Table table = table_at;
    Packer packer = packer_at;
    CodeWidth<MinCodeSize> width = width_at;
    const auto end = [&](RunEnd how) {
        reader_at = reader;
        table_at = table;
        packer_at = packer;
        width_at = width;
        return how;
    };
    std::uint32_t short_codes = 0;
    // The string matched so far, as a code, and its length; it starts with
    // the first index.
    std::uint32_t prefix = reader.take();
    std::uint32_t prefix_length = 1;
    for (;;) {
        while (!reader.row_done()) {
            const std::uint8_t index = reader.take();
            const std::uint32_t slot = Table::slot(prefix, index);
            if (const std::uint32_t longer = table.child(slot, prefix)) {
                prefix = longer;
                ++prefix_length;
                continue;
            }
            packer.put(prefix, width.bits);
            if constexpr (adds) {
                if (table.full()) [[unlikely]] {
                    reader.untake();
                    return end(RunEnd::table_full);
                }
                short_codes += prefix_length <= 2;
                bool restarted = false;
                if (table.next_code() == early_reset_code) [[unlikely]] {
                    if (early_reset != nullptr) {
                        *early_reset = EarlyReset{true,   packer.place(), packer.bits(), reader,
                                                  width.after_last_string(table), short_codes};
                        early_reset->reader.untake();
                    }
                    if (stops_at_early_reset && short_codes * 100 >= reset_codes * split_trial_percent) {
                        table.add(slot, prefix, index);
                        if (table.next_code() > width.wider_code) {
                            ++width.bits;
                            width.wider_code <<= 1;
                        }
                        reader.untake();
                        return end(RunEnd::early_reset);
                    }
                    if (restarts_early && short_codes * 100 >= reset_codes * noise_like_percent) {
                        packer.put(clear_code, width.after_last_string(table));
                        table.reset();
                        width = CodeWidth<MinCodeSize>{};
                        short_codes = 0;
                        restarted = true;
                    }
                }
                if (!restarted) [[likely]] {
                    table.add(slot, prefix, index);
                    // The decoder adds each string one code later than
                    // this side does, so it needs a wider code only once it
                    // has used up all codes of the current width: when this
                    // side has gone one past them.
                    if (table.next_code() > width.wider_code) [[unlikely]] {
                        ++width.bits;
                        width.wider_code <<= 1;
                    }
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
        if (!reader.next_row())
            break;
        if (packer.bits() > budget) [[unlikely]]
            return end(RunEnd::over_budget);
    }
    packer.put(prefix, width.bits);
    if (image_end)
        packer.put(end_code, width.after_last_string(table));
    return end(RunEnd::reader_end);
}

// The memory of one thread's coder: the plain coding's table and the
// trials'.
struct CoderMemory {
    TableMemory tables[2];
};

// The two tables over a thread's memory, given back when an image is done.
template <int MinCodeSize>
struct CoderTables {
    CoderTables(CoderMemory& memory, std::size_t indices)
        : plain(prepared(memory.tables[0], indices)), other(prepared(memory.tables[1], indices)) {}
    ~CoderTables() {
        plain.give_back();
        other.give_back();
    }
    CoderTables(const CoderTables&) = delete;
    CoderTables& operator=(const CoderTables&) = delete;

    static TableMemory& prepared(TableMemory& memory, std::size_t indices) {
        memory.prepare_for(indices);
        return memory;
    }

    // The table plain coding fills, and the other one: a full table the
    // decoder holds, or a trial's.
    StringTable<MinCodeSize> plain;
    StringTable<MinCodeSize> other;
};

// Codes the rows of `image` into `out` (room for coded_capacity of its
// indices), trying other ways in `trial_out` (as much room): a clear code,
// the codes, the end code. Returns the number of bytes written.
// Every table of a thread's images, whatever their minimum code size, is in
// the one memory.
CoderMemory& coder_memory() {
    thread_local CoderMemory memory;
    return memory;
}

template <int MinCodeSize>
std::size_t code_image(const IndexReader& image, std::size_t indices, std::uint8_t* out, std::uint8_t* trial_out) {
    using Space = CodeSpace<MinCodeSize>;
    using Width = CodeWidth<MinCodeSize>;
    constexpr std::uint32_t clear_code = Space::clear_code;
    CoderTables<MinCodeSize> tables(coder_memory(), indices);
    StringTable<MinCodeSize>& plain = tables.plain;
    StringTable<MinCodeSize>& other = tables.other;
    // Whether `other` is a full table the decoder holds.
    bool kept_ready = false;
    int clear_bits = Space::first_code_bits;
    BitPacker packer(out);
    IndexReader reader = image;
    for (bool image_done = false; !image_done;) {
        const BitPacker::Place start = packer.place();
        const std::uint64_t start_bits = packer.bits();
        const IndexReader span_start = reader;
        enum class Way { plainly, kept_table, restarted_early } way = Way::plainly;
        int next_clear_bits = max_code_bits;
        // Where the winning trial went on from, when it is in trial_out.
        std::optional<BitPacker::Place> trial_from;
        BitPacker trial(trial_out);
        Width width;
        EarlyReset early_reset;
        bool restart_tried = false;
        // Codes the span plainly into the stream, from its start.
        const auto code_plainly = [&] {
            packer.rewind(start);
            reader = span_start;
            plain.reset();
            packer.put(clear_code, clear_bits);
            width = Width{};
            early_reset = EarlyReset{};
            return code_run<MinCodeSize, true>(reader, plain, packer, width, true, UINT64_MAX, &early_reset) == RunEnd::reader_end;
        };

        plain.reset();
        packer.put(clear_code, clear_bits);
        // Without a full table at hand, a span that starts noise-like
        // stops where it would start over early.
        RunEnd run_end = code_run<MinCodeSize, true>(reader, plain, packer, width, true, UINT64_MAX, &early_reset, !kept_ready);
        if (run_end == RunEnd::early_reset) {
            // Its rest only counted, then started over into the stream;
            // plainly after all where that does worse.
            restart_tried = true;
            BitCounter counter(early_reset.bits);
            run_end = code_run<MinCodeSize, true>(reader, plain, counter, width, true, UINT64_MAX, nullptr);
            image_done = run_end == RunEnd::reader_end;
            const std::uint64_t plain_rest = counter.bits() - early_reset.bits;
            IndexReader restart_reader = early_reset.reader;
            restart_reader.end_at(reader);
            other.reset();
            packer.put(clear_code, early_reset.clear_bits);
            Width restarted;
            if (code_run<MinCodeSize, true, true>(restart_reader, other, packer, restarted, image_done,
                                     early_reset.bits + plain_rest, nullptr) == RunEnd::reader_end &&
                packer.bits() - early_reset.bits < plain_rest) {
                way = Way::restarted_early;
                next_clear_bits = restarted.after_last_string(other);
            } else {
                image_done = code_plainly();
            }
        } else {
            image_done = run_end == RunEnd::reader_end;
        }
        // The reader now stands where the span ends, and, unless a trial
        // has won, plain coding is in the stream; other trials go into
        // memory of their own.
        if (way == Way::plainly && kept_ready) {
            const std::uint64_t best_bits = packer.bits() - start_bits;
            IndexReader trial_reader = span_start;
            trial_reader.end_at(reader);
            trial = BitPacker(trial_out, start);
            Width full{max_code_bits, code_limit};
            const std::uint64_t from = trial.bits();
            if (code_run<MinCodeSize, false>(trial_reader, other, trial, full, image_done, from + best_bits, nullptr) ==
                    RunEnd::reader_end &&
                trial.bits() - from < best_bits) {
                way = Way::kept_table;
                trial_from = start;
            }
        }
        if (way == Way::plainly && !restart_tried && early_reset.reached &&
            early_reset.short_codes * 100 >= early_reset_codes<MinCodeSize> * split_trial_percent) {
            kept_ready = false;
            other.reset();
            const std::uint64_t best_bits = packer.bits() - start_bits;
            IndexReader trial_reader = early_reset.reader;
            trial_reader.end_at(reader);
            trial = BitPacker(trial_out, early_reset.packer);
            const std::uint64_t from = trial.bits();
            const std::uint64_t before = early_reset.bits - start_bits;
            trial.put(clear_code, early_reset.clear_bits);
            Width restarted;
            if (code_run<MinCodeSize, true, true>(trial_reader, other, trial, restarted, image_done, from + best_bits - before,
                                     nullptr) == RunEnd::reader_end &&
                before + (trial.bits() - from) < best_bits) {
                way = Way::restarted_early;
                next_clear_bits = restarted.after_last_string(other);
                trial_from = early_reset.packer;
            }
        }

        if (trial_from)
            packer.adopt(trial, *trial_from);
        switch (way) {
        case Way::plainly:
            // Its full table is at hand for the next span.
            std::swap(plain, other);
            kept_ready = true;
            break;
        case Way::kept_table:
            break;
        case Way::restarted_early:
            kept_ready = false;
            break;
        }
        clear_bits = next_clear_bits;
    }
    return packer.finish();
}

// The memory the codes are packed in, kept by each thread that codes images,
// as the string table's.
// Two blocks: the codes, and a trial's.
struct CodedMemory {
    std::unique_ptr<std::uint8_t[]> codes;
    std::unique_ptr<std::uint8_t[]> trial;
};

CodedMemory& coded_memory(std::size_t size) {
    thread_local CodedMemory memory;
    thread_local std::size_t capacity = 0;
    if (capacity < size) {
        memory.codes = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        memory.trial = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        capacity = size;
    }
    return memory;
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

namespace {

template <int MinCodeSize>
void write_codes(const std::uint8_t* indices, std::int32_t width, std::int32_t height, std::int32_t stride,
                 std::vector<std::uint8_t>& out) {
    using Space = CodeSpace<MinCodeSize>;
    if (width <= 0 || height <= 0) {
        std::uint8_t bytes[4 + 8];
        BitPacker packer(bytes);
        packer.put(Space::clear_code, Space::first_code_bits);
        packer.put(Space::end_code, Space::first_code_bits);
        write_sub_blocks(out, bytes, packer.finish());
        return;
    }
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    CodedMemory& coded = coded_memory(coded_capacity(count) + 8);
    write_sub_blocks(out, coded.codes.get(),
                     code_image<MinCodeSize>(IndexReader(indices, width, height, stride), count, coded.codes.get(),
                                             coded.trial.get()));
}

} // namespace

void write_lzw_data(const std::uint8_t* indices, std::int32_t width, std::int32_t height, std::int32_t stride,
                    std::vector<std::uint8_t>& out, int min_code_size) {
    if (min_code_size < min_lzw_code_size || min_code_size > max_lzw_code_size)
        throw std::invalid_argument("LZW minimum code size outside 2..8");
    out.push_back(static_cast<std::uint8_t>(min_code_size));
    switch (min_code_size) {
    case 2: return write_codes<2>(indices, width, height, stride, out);
    case 3: return write_codes<3>(indices, width, height, stride, out);
    case 4: return write_codes<4>(indices, width, height, stride, out);
    case 5: return write_codes<5>(indices, width, height, stride, out);
    case 6: return write_codes<6>(indices, width, height, stride, out);
    case 7: return write_codes<7>(indices, width, height, stride, out);
    default: return write_codes<8>(indices, width, height, stride, out);
    }
}

int lzw_code_size_for(std::uint32_t colours) {
    int size = min_lzw_code_size;
    while (size < max_lzw_code_size && (1u << size) < colours)
        ++size;
    return size;
}

} // namespace gif
