#include "gif/optimize/optimized_gif.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <algorithm>
#include <array>
#include <bitset>
#include <iterator>
#include <map>
#include <string>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gif/optimize/either_index_coder.h"
#include "gif/optimize/frame_optimizer.h"
#include "gif/optimize/gif_blocks.h"
#include "gif/lzw_encoder.h"

namespace gif_optimize {

namespace {

// Bytes gathered before they go to the sink.
constexpr std::size_t flush_size = 1 << 20;

class GifOutput {
public:
    // `expected`: about how many bytes will come (the plain GIF's size, which
    // the optimised one rarely passes): room for them, or for a flush.
    GifOutput(const ByteSink& sink, std::size_t expected) : sink_(sink) {
        bytes_.reserve(std::min(expected, flush_size * 2));
    }

    void append(std::span<const std::uint8_t> bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        if (bytes_.size() >= flush_size)
            flush();
    }
    std::vector<std::uint8_t>& buffer() { return bytes_; }
    void flush() {
        if (!bytes_.empty())
            sink_(bytes_);
        total_ += bytes_.size();
        bytes_.clear();
    }
    std::uint64_t total() const { return total_ + bytes_.size(); }

private:
    const ByteSink& sink_;
    std::vector<std::uint8_t> bytes_;
    std::uint64_t total_ = 0;
};

// The GIF layer's LZW coder, for a rectangle of `width` x `height`
// indices whose rows are `stride` bytes apart: the image data, appended.
void code_rectangle(const std::uint8_t* indices, std::uint32_t width, std::uint32_t height, std::size_t stride,
                    std::vector<std::uint8_t>& out, int min_code_size) {
    gif::write_lzw_data(indices, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
                        static_cast<std::int32_t>(stride), out, min_code_size);
}

// Marks in `drawn` each index that `indices` hold. Eight at a time, and
// not again where they are the eight before: runs and patterns of a period
// of 1, 2, 4 or 8 pixels (dithering, transparency) are most of a frame. One
// index at a time, this was 5 % of the optimisation of `delays.gif` of
// bench/optimize.
void mark_drawn(std::span<const std::uint8_t> indices, std::array<bool, 256>& drawn) {
    std::size_t at = 0;
    std::uint64_t before = 0;
    bool any_before = false;
    for (; indices.size() - at >= 8; at += 8) {
        std::uint64_t eight;
        std::memcpy(&eight, indices.data() + at, 8);
        if (any_before && eight == before)
            continue;
        before = eight;
        any_before = true;
        for (std::size_t i = 0; i < 8; ++i)
            drawn[indices[at + i]] = true;
    }
    for (; at < indices.size(); ++at)
        drawn[indices[at]] = true;
}

// The fewest bits of a colour table's size (2^bits entries, 1 to 8 bits) that
// holds `entries` colours.
int table_bits(std::uint32_t entries) {
    int bits = 1;
    while (bits < 8 && (1u << bits) < entries)
        ++bits;
    return bits;
}

// The colour table the frames index by default: the plain GIF's colours
// that the animation draws, the transparent entry 0 first (so the control
// blocks and the background stay as they are; none where opaque()), then
// the others in the order the pictures first draw them; of those a picture
// draws first, those more stored frames draw where the picture changed
// first, then the lower index; that order bettered by lower_code_sizes. Cut
// to the fewest bits that hold them, 2^bits entries. The pictures are
// decoded in this table's numbers (decoded_as). Fewer bytes of table, and, as most frames then draw only low
// indices, narrower codes: gif::write_lzw_data's minimum code size follows
// the largest index a frame draws. (Ordered by how many pictures draw them
// alone, `delays.gif` and `alpha_png.mov` of bench/optimize came out 37 and
// 64 bytes larger; by the stored frames first, `alpha_png.mov` 64 bytes.)
// Where that is the plain table itself (all 256 colours, in their order),
// its bytes are kept.
// The indices some stored frames draw where their picture changed, and
// how many frames draw just those.
struct FrameColours {
    std::bitset<256> drawn;      // the transparent index not among them
    bool transparent = false;    // whether they leave pixels transparent
    std::uint64_t frames = 0;
};

// The most steps lower_code_sizes takes (one step: a pair of entries, or an
// index of one frame's set, looked at), so that its time stays small beside the coding's, on any
// animation: 2^24 steps, of a few instructions each, are some tens of
// milliseconds at most; on `delays.gif` of bench/optimize the search, with
// all else that orders the table, is under 5 % of the optimisation's
// instructions.
constexpr std::uint64_t code_size_search_steps = std::uint64_t{1} << 24;

// Betters `order` (a table's entries, the transparent one first and kept
// there) for `frames`: each frame is coded at the LZW minimum code size
// that holds the largest entry it draws, and each code size more costs it
// about a bit on each of its first codes; so entries are swapped, two at a
// time across a boundary of code sizes, wherever the frames' code sizes
// summed (each set counted as often as frames draw it) come out smaller,
// until no swap does or the steps run out. The frames' code sizes are only
// an estimate of their bytes: which way to draw a rectangle wins, and so
// which indices it draws, is known only once it is coded. (Entries of one
// first picture ordered by how many frames draw them, as before this, left
// frames of a box and a caret over a still window at 3 bits, whose 3 grays
// fit in 2.)
//
// From entry `first_moved` on (the transparent entry, where there is one,
// stays first). Where `opaque` (no entry transparent: see GlobalColours), a
// frame that leaves pixels transparent takes as its transparent index the
// first entry it does not draw, which is one more entry where it draws all
// those before its largest.
void lower_code_sizes(std::vector<std::uint8_t>& order, std::span<const FrameColours> frames, std::size_t first_moved,
                      bool opaque) {
    if (frames.empty() || order.size() <= first_moved + 3)
        return;
    std::array<std::uint32_t, 256> position{};
    for (std::size_t entry = 0; entry < order.size(); ++entry)
        position[order[entry]] = static_cast<std::uint32_t>(entry);
    // Each set's indices, and the sets each index is in.
    std::vector<std::vector<std::uint8_t>> members(frames.size());
    std::array<std::vector<std::uint32_t>, 256> sets_of;
    for (std::size_t set = 0; set < frames.size(); ++set)
        for (std::uint32_t index = 0; index < 256; ++index)
            if (frames[set].drawn[index]) {
                members[set].push_back(static_cast<std::uint8_t>(index));
                sets_of[index].push_back(static_cast<std::uint32_t>(set));
            }
    std::uint64_t steps = 0;
    const auto code_size = [&](std::size_t set) {
        std::uint32_t largest = 0;
        for (const std::uint8_t index : members[set])
            largest = std::max(largest, position[index]);
        steps += members[set].size();
        if (opaque && frames[set].transparent && members[set].size() == std::size_t{largest} + 1)
            ++largest;
        return static_cast<std::uint64_t>(gif::lzw_code_size_for(largest + 1));
    };
    std::vector<std::uint64_t> size_of(frames.size());
    for (std::size_t set = 0; set < frames.size(); ++set)
        size_of[set] = code_size(set);
    // The sets of two indices, each once.
    std::vector<std::uint32_t> touched;
    const auto sets_of_both = [&](std::uint8_t a, std::uint8_t b) {
        touched.clear();
        std::set_union(sets_of[a].begin(), sets_of[a].end(), sets_of[b].begin(), sets_of[b].end(),
                       std::back_inserter(touched));
    };
    for (bool better = true; better && steps < code_size_search_steps;) {
        better = false;
        for (std::size_t i = first_moved; i < order.size() && steps < code_size_search_steps; ++i) {
            for (std::size_t j = i + 1; j < order.size() && steps < code_size_search_steps; ++j) {
                if (gif::lzw_code_size_for(static_cast<std::uint32_t>(i) + 1) ==
                    gif::lzw_code_size_for(static_cast<std::uint32_t>(j) + 1))
                    continue;
                ++steps;
                const std::uint8_t a = order[i], b = order[j];
                sets_of_both(a, b);
                if (touched.empty())
                    continue;
                std::swap(position[a], position[b]);
                std::int64_t change = 0;
                for (const std::uint32_t set : touched)
                    change += static_cast<std::int64_t>(frames[set].frames) *
                              (static_cast<std::int64_t>(code_size(set)) - static_cast<std::int64_t>(size_of[set]));
                if (change < 0) {
                    std::swap(order[i], order[j]);
                    for (const std::uint32_t set : touched)
                        size_of[set] = code_size(set);
                    better = true;
                } else {
                    std::swap(position[a], position[b]);
                }
            }
        }
    }
}

class GlobalColours {
public:
    // From the plain GIF's header, where its pictures first draw each index
    // (PlainGif::index_use), and for each index how many stored frames draw
    // it where the picture changed, or all 0 where that is not known.
    //
    // `frames` (empty where that is not known): the distinct sets of indices
    // the stored frames draw where the picture changed, with how many frames
    // draw each. The order above is then bettered by swapping entries,
    // while fewer frames in all need wider codes (lower_code_sizes).
    GlobalColours(const PlainGif& plain, const PlainGif::Use& scan, const std::array<std::uint64_t, 256>& stored,
                  std::span<const FrameColours> frames) {
        const auto header = plain.header();
        plain_table_ = header.subspan(gif_frame::colour_table_at, gif_frame::colour_table_size);
        const std::array<std::uint64_t, 256>& first = scan.first_frame;
        std::vector<std::uint8_t> drawn;
        for (std::uint32_t index = 0; index < 256; ++index)
            if (index != transparent_index && first[index] != PlainGif::never_drawn)
                drawn.push_back(static_cast<std::uint8_t>(index));
        const std::size_t colours = drawn.size();
        opaque_ = first[transparent_index] == PlainGif::never_drawn && colours > 0;
        if (!opaque_)
            drawn.insert(drawn.begin(), transparent_index);
        const std::size_t first_moved = opaque_ ? 0 : 1;
        std::stable_sort(drawn.begin() + static_cast<std::ptrdiff_t>(first_moved), drawn.end(),
                         [&](std::uint8_t a, std::uint8_t b) {
                             if (first[a] != first[b])
                                 return first[a] < first[b];
                             return stored[a] > stored[b];
                         });
        lower_code_sizes(drawn, frames, first_moved, opaque_);
        // Where opaque, an entry to spare after the colours, which no frame
        // draws: as many entries as a transparent one first would take.
        const int bits = table_bits(static_cast<std::uint32_t>(drawn.size() + (opaque_ ? 1 : 0)));
        for (std::size_t entry = 0; entry < drawn.size(); ++entry) {
            plain_of_[entry] = drawn[entry];
            decoded_as_[drawn[entry]] = static_cast<std::uint8_t>(opaque_ ? entry + 1 : entry);
            renumbered_ = renumbered_ || drawn[entry] != entry;
        }
        renumbered_ = renumbered_ || bits < 8;
        if (!renumbered_) {
            header_.assign(header.begin(), header.end());
            return;
        }
        header_.assign(header.begin(), header.begin() + gif_frame::colour_table_at);
        // The colour resolution and sort bits as they were, a table of
        // 2^bits entries.
        std::uint8_t& packed = header_[gif_frame::screen_packed_at];
        packed = static_cast<std::uint8_t>((packed & ~gif::colour_table_size_bits) | (bits - 1));
        std::vector<std::uint8_t> entries(drawn.size());
        for (std::size_t entry = 0; entry < entries.size(); ++entry)
            entries[entry] = static_cast<std::uint8_t>(entry);
        append_table(header_, entries, bits);
    }

    std::span<const std::uint8_t> header() const { return header_; }
    bool renumbered() const { return renumbered_; }
    // Whether no picture has a transparent pixel, and the table no
    // transparent entry: then each frame takes as its transparent index
    // (for the pixels it leaves as they are) an entry it does not draw, and
    // a frame that leaves none has none; the first frame then has none, as
    // Pillow 9.4 takes the first frame's transparent index as transparent
    // in every frame after it. The table then has an entry to spare after
    // the colours, so that every frame finds one: where the colours fill a
    // table of 2^bits, one of 2^(bits+1), which is the size a transparent
    // entry would take it to (before, such animations kept entry 0
    // transparent, so that the first frame of 4 grays, entries 1 to 4,
    // coded at 3 bits; of the generated screen recordings of bench/optimize
    // at 320x180, some of whose windows have 4 grays, two were larger than
    // gifsicle -O3's for it).
    bool opaque() const { return opaque_; }
    // For each plain index, what the pictures are decoded as
    // (PlainGif::renumber) for the frames to be drawn in this table: its
    // entry, or where opaque(), its entry + 1, 0 staying the transparent
    // one (settle_way then makes them entries).
    const std::array<std::uint8_t, 256>& decoded_as() const { return decoded_as_; }
private:
    // Appends a colour table of 2^bits entries: the colours of `entries` of
    // this table in order, then black.
    void append_table(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> entries, int bits) const {
        for (const std::uint8_t entry : entries) {
            const auto colour = plain_table_.subspan(std::size_t{3} * plain_of_[entry], 3);
            out.insert(out.end(), colour.begin(), colour.end());
        }
        out.resize(out.size() + 3 * ((std::size_t{1} << bits) - entries.size()), 0);
    }

    std::span<const std::uint8_t> plain_table_;
    std::vector<std::uint8_t> header_;
    std::array<std::uint8_t, 256> decoded_as_{};
    std::array<std::uint8_t, 256> plain_of_{}; // the plain index of each of this table's entries
    bool renumbered_ = false;
    bool opaque_ = false;
};

// One frame as it is to be written: its control block and image
// descriptor, and each way to draw its rectangle (row after row, `width`
// bytes each), of which the one coded in fewest bytes is written.
struct FrameJob {
    std::array<std::uint8_t, gif::graphic_control_size + gif::image_descriptor_size> blocks{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The rectangle as it changed, as the picture has it, with long runs
    // of unchanged pixels only left transparent, and with only those long
    // runs over more than one gray (StoredFrame); empty where a way is the
    // same as one before it. As decoded (GlobalColours::decoded_as) until
    // settled, then in the global table's entries.
    static constexpr std::size_t way_count = 4;
    std::array<std::vector<std::uint8_t>, way_count> ways;
    // The largest index each way draws, the index it leaves transparent,
    // and whether it leaves any pixel transparent.
    std::array<std::uint32_t, way_count> largest{};
    std::array<std::uint8_t, way_count> transparent{};
    std::array<bool, way_count> has_transparent{};
    // Whether each way is renumbered yet (settle_job, or the coder).
    std::array<bool, way_count> settled{};
    // Where a way not yet copied into `ways` is (rows `from_stride` bytes
    // apart), or null: the frame's own memory, while the coder writes it
    // in the sink's call (optimize_read_twice), so that the ways a frame
    // does not code (those that rest) are not copied.
    std::array<const std::uint8_t*, way_count> from{};
    std::array<std::size_t, way_count> from_stride{};

    bool has(std::size_t way) const { return !ways[way].empty() || from[way] != nullptr; }
};

// A way to draw a rectangle, renumbered: the largest index it draws, the
// index it leaves transparent, whether it leaves any pixel transparent.
struct SettledWay {
    std::uint32_t largest = 0;
    std::uint8_t transparent = transparent_index;
    bool has_transparent = true;
};

// Settles a way to draw a rectangle, decoded as GlobalColours::decoded_as
// has it: finds the largest index it draws, and where the table is
// opaque(), makes its indices entries and gives its transparent pixels the
// entry after its largest, or where that would widen its codes, the first
// entry it does not draw. Only a way that is coded: a way that rests is not
// (FrameCoder). Loops that the compiler takes many bytes a step in, but for
// the search for an entry not drawn.
SettledWay settle_way(std::vector<std::uint8_t>& way, const GlobalColours& global) {
    SettledWay settled;
    std::uint8_t smallest = 0xFF, largest = 0;
    for (const std::uint8_t index : way) {
        smallest = std::min(smallest, index);
        largest = std::max(largest, index);
    }
    settled.largest = largest;
    if (!global.opaque())
        return settled;
    settled.has_transparent = smallest == transparent_index;
    // Entries are one less than the indices decoded; 0 draws none.
    const std::uint32_t after_largest = largest; // the entry after the largest
    std::uint32_t transparent = after_largest;
    if (settled.has_transparent && after_largest > 0 &&
        gif::lzw_code_size_for(after_largest + 1) > gif::lzw_code_size_for(after_largest)) {
        std::array<bool, 256> drawn{};
        mark_drawn(way, drawn);
        transparent = 0;
        while (transparent < after_largest && drawn[transparent + 1])
            ++transparent;
    }
    settled.transparent = static_cast<std::uint8_t>(transparent);
    settled.largest = std::max(largest > 0 ? largest - 1u : 0u, settled.has_transparent ? transparent : 0u);
    const auto entry = static_cast<std::uint8_t>(transparent);
    for (std::uint8_t& index : way)
        index = index == transparent_index ? entry : static_cast<std::uint8_t>(index - 1);
    return settled;
}

// Copies way `way` of `job` from where it is into job.ways, once.
void copy_way(FrameJob& job, std::size_t way) {
    const std::uint8_t* from = job.from[way];
    if (from == nullptr)
        return;
    auto& rows = job.ways[way];
    rows.resize(std::size_t{job.width} * job.height);
    for (std::uint32_t y = 0; y < job.height; ++y)
        std::memcpy(rows.data() + std::size_t{y} * job.width, from + y * job.from_stride[way], job.width);
    job.from[way] = nullptr;
}

// Copies `frame` into `job`, as decoded (settle_job, or the coder, makes
// its indices entries); where `copied` is false, only where its ways are,
// each copied as it is settled, while `frame` is still there.
FrameJob& fill_job(FrameJob& job, const StoredFrame& frame, bool copied = true) {
    std::uint8_t* control = job.blocks.data();
    control[0] = gif::extension_introducer;
    control[control_label_at] = gif::graphic_control_label;
    control[control_block_size_at] = gif::graphic_control_block_size;
    control[control_packed] = static_cast<std::uint8_t>(static_cast<int>(frame.disposal) << gif::disposal_shift) |
                              gif::transparent_colour_flag;
    write_le16(&control[control_delay], frame.delay);
    control[control_transparent] = transparent_index;
    control[gif::graphic_control_size - 1] = gif::block_terminator;
    std::uint8_t* image = control + gif::graphic_control_size;
    image[0] = gif::image_separator;
    write_le16(&image[image_left], frame.left);
    write_le16(&image[image_top], frame.top);
    write_le16(&image[image_width], frame.width);
    write_le16(&image[image_height], frame.height);
    image[gif::image_descriptor_packed_at] = 0; // no local colour table, not interlaced

    // Copied: the optimiser reuses its buffers for the next frame.
    job.width = frame.width;
    job.height = frame.height;
    job.settled = {};
    for (auto& way : job.ways)
        way.clear();
    const std::span<const std::uint8_t> rows[] = {frame.indices, {}, frame.long_runs_kept, frame.varied_runs_kept};
    for (std::size_t way = 0; way < FrameJob::way_count; ++way) {
        job.from[way] = way == 1 ? frame.picture : rows[way].empty() ? nullptr : rows[way].data();
        job.from_stride[way] = way == 1 ? frame.picture_stride : frame.width;
    }
    if (copied)
        for (std::size_t way = 0; way < FrameJob::way_count; ++way)
            copy_way(job, way);
    return job;
}

// Renumbers the ways of `job` to the global table.
void settle_way_of(FrameJob& job, std::size_t way, const GlobalColours& global) {
    if (job.settled[way] || !job.has(way))
        return;
    copy_way(job, way);
    const SettledWay settled = settle_way(job.ways[way], global);
    job.largest[way] = settled.largest;
    job.transparent[way] = settled.transparent;
    job.has_transparent[way] = settled.has_transparent;
    job.settled[way] = true;
}

// Renumbers every way of `job` (a reading thread's work, done before the
// coder looks at it).
void settle_job(FrameJob& job, const GlobalColours& global) {
    for (std::size_t way = 0; way < job.ways.size(); ++way)
        settle_way_of(job, way, global);
}

// Reads the next picture of `plain` into `optimizer`; false after the last.
// A picture whose codes repeat the one before's is not decoded again: an
// animation with delays of its own, resampled, has several in a row.
bool take_next_picture(PlainGif& plain, FrameOptimizer& optimizer) {
    const auto frame = plain.next_frame_unless_repeated(optimizer.next_picture());
    if (!frame)
        return false;
    if (frame->repeats)
        optimizer.add_repeated_picture(frame->delay);
    else
        optimizer.add_picture(frame->delay);
    return true;
}

// Codes and writes frames, on the caller's thread: the coder keeps its
// tables for the thread that codes (gif/lzw_encoder.h), so every rectangle
// is coded on the one thread that lives on.
//
// Of the ways to draw a rectangle, the one in fewest bytes is written; of
// equal ones the one that won the frame before, or else the first, so that
// the bytes depend on the pictures alone (and a way that only ties the
// winner rests: on `delays.gif` of bench/optimize the picture whole, tying
// the fourth way on one frame, kept being coded on every frame after it,
// for a tenth more time). A way that has lost several frames in a row, or one
// far behind the winner, is tried only every few frames
// until it wins again, or a frame of another kind comes, whose rectangle
// has more than twice or less than half the pixels of the one before, or
// is small and not the shape of the one before: in most clips one way wins nearly
// every frame, and coding each way every time would cost up to three times
// as much; but a way that lost the frames before can win one of another
// kind by far (a generated screen recording of 320x180, whose frames of the
// box alone are drawn best one way and those of the box and the caret
// another, came out 46 % larger than gifsicle -O3's where only every 8th
// frame tried the resting way; where only a rectangle of more than twice or
// less than half the pixels woke it, a box 20 pixels high and the same box
// with a caret 21 high coded the caret's frames a quarter larger). Every
// way every frame made 2 of 60 generated screen recordings and
// `delays.gif` a few bytes smaller still, for 70 % more coding there.
//
// Every frame indexes the global table (GlobalColours), with no local table
// of its own: a local table of just the colours a rectangle draws, at the
// fewest bits that hold them, was tried, whichever coded smaller, table
// included. It won no frame of the clips of bench/optimize once the global
// table was ordered, and Pillow 9.4 composed such a frame wrongly (a frame
// of many grays, then small changes of two: the picture after the first
// local table differed from the plain GIF's, where giflib and ffmpeg
// showed the same).
class FrameCoder {
public:
    // Renumbers the ways it codes that are not yet (settle_way_of).
    void write(GifOutput& out, FrameJob& job, const GlobalColours& global) {
        std::size_t winner = way_count;
        std::array<bool, way_count> coded{};
        std::array<std::size_t, way_count> bytes{};
        const auto code = [&](std::size_t way) {
            if (way == every_choice_way) {
                settle_way_of(job, 0, global);
                settle_way_of(job, 1, global);
                if (!code_every_choice(job))
                    return;
            } else if (way == either_way) {
                settle_way_of(job, 0, global);
                settle_way_of(job, 1, global);
                code_either(job);
            } else if (way >= fitted_way) {
                // Only after its way is coded: where that rests, so does this.
                const std::size_t base = way - fitted_way + 1;
                if (!coded[base])
                    return;
                settle_way_of(job, 0, global);
                if (gif::lzw_code_size_for(job.largest[base] + 1) <= gif::lzw_code_size_for(job.largest[0] + 1))
                    return;
                code_fitted(job, base);
            } else {
                settle_way_of(job, way, global);
                code_way(job, way);
            }
            coded[way] = true;
            bytes[way] = trial_.size();
            if (winner == way_count || trial_.size() < best_.size() ||
                (trial_.size() == best_.size() && way == last_winner_)) {
                if (winner != way_count)
                    losses_[winner] += 1;
                winner = way;
                best_.swap(trial_);
            } else {
                losses_[way] += 1;
            }
        };
        for (std::size_t way = 0; way < way_count; ++way)
            if (offered(job, way) && worth_trying(job, way))
                code(way);
        // The first way is always there: coded where no other was (where
        // the last winner is a fitted way, and its own way rests).
        if (winner == way_count)
            code(0);
        losses_[winner] = 0;
        // Rests at once: a way far behind the winner, and of the third and
        // the fourth, which differ only in the long runs of one gray, the
        // larger (the fourth where they are equal).
        for (std::size_t way = 0; way < way_count; ++way)
            if (coded[way] && bytes[way] > best_.size() + best_.size() / far_behind)
                losses_[way] = std::max(losses_[way], losses_before_resting);
        if (coded[2] && coded[3]) {
            const std::size_t larger = bytes[3] < bytes[2] ? 2 : 3;
            if (larger != winner)
                losses_[larger] = std::max(losses_[larger], losses_before_resting);
        }
        last_winner_ = winner;
        last_width_ = job.width;
        last_height_ = job.height;
        ++frames_;
        // The control block names the winning way's transparent index (the
        // way of either index leaves transparent what the first way does).
        const std::size_t drawn = winner >= either_way ? 0 : winner;
        auto blocks = job.blocks;
        blocks[control_transparent] = job.has_transparent[drawn] ? job.transparent[drawn] : transparent_index;
        if (!job.has_transparent[drawn])
            blocks[control_packed] = static_cast<std::uint8_t>(blocks[control_packed] & ~gif::transparent_colour_flag);
        out.append(blocks);
        out.append(best_);
    }

private:
    // The ways of a FrameJob, and a fifth: each pixel already right either
    // left transparent (as the first way has it) or drawn (as the picture,
    // the second way, has it), whichever keeps the coder's strings longest,
    // chosen pixel by pixel while coding (EitherIndexCoder). Where a run of
    // unchanged pixels meets strings the table holds for the picture, it is
    // drawn; where not, it is left transparent, so a still area may go both
    // ways within one row. Offered only where the picture is (some pixels
    // are already right and not transparent), as elsewhere the two ways are
    // one.
    static constexpr std::size_t either_way = FrameJob::way_count;
    // And three more: the second, third and fourth way at the first way's
    // code size, where theirs is larger, each pixel already right whose
    // index that size cannot hold left transparent (as the first way has
    // it). A few unchanged pixels of a gray the changed ones do not draw
    // (a caret's, beside a box) then cost no wider codes for the whole
    // rectangle.
    static constexpr std::size_t fitted_way = either_way + 1; // to fitted_way + 2
    // And the last: every choice of leaving the pixels already right
    // (that the picture draws as another index) transparent or drawn,
    // run by run, each coded and the smallest kept (of equal ones the
    // first, the choices counted as binary numbers, the first group the
    // lowest bit, transparent 0). Runs at the same place of equal rows are
    // one choice, so that a box's rows, or a caret's, are chosen alike. The
    // way of either index looks at one code at a time; a choice that takes
    // a shorter string now so that later ones reach further is found here.
    static constexpr std::size_t every_choice_way = fitted_way + FrameJob::way_count - 1;
    static constexpr std::size_t way_count = every_choice_way + 1;

    static bool offered(const FrameJob& job, std::size_t way) {
        if (way == either_way)
            return job.has(1) && std::uint64_t{job.width} * job.height <= either_rectangle;
        if (way == every_choice_way)
            return job.has(1) && std::uint64_t{job.width} * job.height <= every_choice_rectangle;
        if (way >= fitted_way)
            return job.has(way - fitted_way + 1);
        return job.has(way);
    }
    // The most pixels a rectangle coded the way of either index has. It won
    // frames of still areas with a box and a caret, as the generated screen
    // recordings of bench/optimize have, and no frame of video or of
    // `delays.gif` (200x150): with no bound, coding it even every 8th frame
    // of the phone clip (640x360) took the optimisation 1.43 times as long,
    // the noisy clip 1.10 and `delays.gif` 1.29, for not a byte fewer;
    // bounded at 2^16 pixels, `delays.gif` still 1.29. At 2^14 the screen
    // recordings of 320x180 came out 4 bytes larger in all (of 40), as
    // many of them larger than gifsicle's. The coder is slower than
    // gif/lzw_encoder.h's, which the other ways use.
    static constexpr std::uint64_t either_rectangle = std::uint64_t{1} << 14;

    // Codes `way` of `job` into trial_ at the smallest minimum code size
    // that holds the largest index it draws.
    void code_way(const FrameJob& job, std::size_t way) {
        trial_.clear();
        code_rectangle(job.ways[way].data(), job.width, job.height, job.width, trial_,
                       gif::lzw_code_size_for(job.largest[way] + 1));
    }

    // Codes way `base` of `job` (the second or the third) into trial_ at
    // the first way's code size, each pixel it draws whose index that size
    // cannot hold, and each it leaves transparent, as the first way has it.
    void code_fitted(const FrameJob& job, std::size_t base) {
        trial_.clear();
        const int size = gif::lzw_code_size_for(job.largest[0] + 1);
        const std::uint32_t limit = std::uint32_t{1} << size;
        const std::vector<std::uint8_t>& changed = job.ways[0];
        const std::vector<std::uint8_t>& drawn = job.ways[base];
        const std::uint8_t transparent = job.has_transparent[base] ? job.transparent[base] : std::uint8_t{0};
        const bool leaves_transparent = job.has_transparent[base];
        fitting_.resize(changed.size());
        for (std::size_t i = 0; i < changed.size(); ++i)
            fitting_[i] = drawn[i] < limit && !(leaves_transparent && drawn[i] == transparent) ? drawn[i] : changed[i];
        code_rectangle(fitting_.data(), job.width, job.height, job.width, trial_, size);
    }

    // Codes the way of either index into trial_, at the first way's code
    // size: a pixel of the picture whose index that size cannot hold is
    // left as the first way has it.
    void code_either(const FrameJob& job) {
        trial_.clear();
        const int size = gif::lzw_code_size_for(job.largest[0] + 1);
        const std::vector<std::uint8_t>& changed = job.ways[0];
        const std::uint8_t* picture = job.ways[1].data();
        if (job.largest[1] >= (std::uint32_t{1} << size)) {
            const std::uint32_t limit = std::uint32_t{1} << size;
            fitting_.resize(changed.size());
            for (std::size_t i = 0; i < changed.size(); ++i)
                fitting_[i] = job.ways[1][i] < limit ? job.ways[1][i] : changed[i];
            picture = fitting_.data();
        }
        either_.write(changed.data(), picture, changed.size(), trial_, size);
    }

    // Codes into trial_ the smallest of every choice (every_choice_way),
    // at the first way's code size, as code_either does; false, with
    // nothing coded, where there is nothing to choose or more than the
    // bounds below allow.
    bool code_every_choice(const FrameJob& job) {
        const std::size_t area = job.ways[0].size();
        if (area > every_choice_rectangle)
            return false;
        const int size = gif::lzw_code_size_for(job.largest[0] + 1);
        const std::uint32_t limit = std::uint32_t{1} << size;
        const std::vector<std::uint8_t>& changed = job.ways[0];
        const std::vector<std::uint8_t>& picture = job.ways[1];
        // Each run of pixels to choose for (within one row: its start and
        // end in the rectangle), and the group it is chosen with: runs at
        // the same place of equal rows (equal in both ways) are chosen
        // alike, so that a box's rows, or a caret's, are one choice.
        choice_runs_.clear();
        std::size_t groups = 0;
        std::array<std::size_t, every_choice_groups> group_row{}; // the first row of each group, in the rectangle
        const auto row_equal = [&](std::size_t a, std::size_t b) {
            return std::memcmp(changed.data() + a, changed.data() + b, job.width) == 0 &&
                   std::memcmp(picture.data() + a, picture.data() + b, job.width) == 0;
        };
        for (std::uint32_t y = 0; y < job.height; ++y) {
            const std::size_t row = std::size_t{y} * job.width;
            std::size_t row_group = groups; // the groups of the first equal row before, or new ones
            for (std::size_t g = 0; g < groups; ++g)
                if (row_equal(group_row[g], row)) {
                    row_group = g;
                    break;
                }
            std::size_t in_row = 0;
            for (std::uint32_t x = 0; x < job.width;) {
                const auto choosable = [&](std::uint32_t at) {
                    return picture[row + at] < limit && picture[row + at] != changed[row + at];
                };
                if (!choosable(x)) {
                    ++x;
                    continue;
                }
                std::uint32_t end = x + 1;
                while (end < job.width && choosable(end))
                    ++end;
                std::size_t group = row_group + in_row;
                if (row_group == groups) {
                    if (groups + in_row >= every_choice_groups)
                        return false;
                    group_row[groups + in_row] = row;
                }
                choice_runs_.push_back({static_cast<std::uint32_t>(row + x), static_cast<std::uint32_t>(row + end),
                                        static_cast<std::uint32_t>(group)});
                ++in_row;
                x = end;
            }
            if (row_group == groups)
                groups += in_row;
        }
        if (groups == 0 || (area << groups) > every_choice_pixels_coded)
            return false;
        fitting_.assign(changed.begin(), changed.end());
        trial_.clear();
        for (std::uint32_t choice = 0; choice < (std::uint32_t{1} << groups); ++choice) {
            for (const ChoiceRun& run : choice_runs_) {
                const std::vector<std::uint8_t>& from = ((choice >> run.group) & 1) != 0 ? picture : changed;
                std::copy(from.begin() + run.start, from.begin() + run.end, fitting_.begin() + run.start);
            }
            choice_.clear();
            code_rectangle(fitting_.data(), job.width, job.height, job.width, choice_, size);
            if (choice == 0 || choice_.size() < trial_.size())
                trial_.swap(choice_);
        }
        return true;
    }
    // Where every choice is coded: rectangles of at most
    // every_choice_rectangle pixels (as the way of either index), with at
    // most every_choice_groups choices, and 2^choices codings of at most
    // every_choice_pixels_coded pixels in all. On the generated screen
    // recordings of bench/optimize/run_family.py (40 seeds a size), this
    // left 2, 1 and 1 of them larger than gifsicle -O3's, against 5, 2 and
    // 2 without it, the sums of bytes 65, 87 and 88 fewer, for 1.58 times
    // the optimisation's time on them (about 0.6 ms more a clip); with
    // 2^22 pixels, the same counts, 4, 14 and 1 bytes fewer still, for
    // 1.90 times. One choice a pixel instead of a run took a 7x4 box's
    // frames past any bound worth coding (2^20 choices), and one a run
    // without the groups of equal rows won a byte in all.
    static constexpr std::size_t every_choice_rectangle = std::size_t{1} << 14;
    static constexpr std::size_t every_choice_groups = 12;
    static constexpr std::size_t every_choice_pixels_coded = std::size_t{1} << 20;
    struct ChoiceRun {
        std::uint32_t start, end, group; // in the rectangle, rows packed; end exclusive
    };
    std::vector<ChoiceRun> choice_runs_;
    std::vector<std::uint8_t> choice_;

    bool worth_trying(const FrameJob& job, std::size_t way) const {
        const bool last_winner_here = last_winner_ < way_count && offered(job, last_winner_);
        const std::uint64_t area = std::uint64_t{job.width} * job.height;
        const std::uint64_t last_area = std::uint64_t{last_width_} * last_height_;
        const bool same_shape = job.width == last_width_ && job.height == last_height_;
        // A fitted way is coded only after its own way (code_fitted).
        const bool own_way_of_last_winner =
            last_winner_ >= fitted_way && last_winner_ < every_choice_way && way == last_winner_ - fitted_way + 1;
        if (way == last_winner_ || own_way_of_last_winner || !last_winner_here || area > 2 * last_area ||
            2 * area < last_area || (!same_shape && area <= small_rectangle) || area <= every_way_rectangle)
            return true;
        return losses_[way] < losses_before_resting || frames_ % tried_while_resting == 0;
    }

    // A rectangle of at most this many pixels wakes a resting way when its
    // shape is not the one before's: such are the frames of a box and a
    // caret, cheap to code every way; in video nearly every frame is
    // another shape (the phone clip of bench/optimize took half as long
    // again, for not a byte fewer, where any shape woke the resting ways).
    static constexpr std::uint64_t small_rectangle = std::uint64_t{1} << 14;
    // A rectangle of at most this many pixels is coded every way, resting
    // or not: a few microseconds for them all. In a generated screen
    // recording of bench/optimize (64x48), a box of 19x19 over panes it
    // had not crossed before was best drawn whole from its fourth frame
    // on, while that way rested (every 8th frame tried): 24 bytes, 1.1 %,
    // more than gifsicle -O3's. With this bound, of 120 seeds a size, one
    // recording of each size came out larger than gifsicle's, by a byte,
    // against 3, 2 and 1 of them by up to 24 bytes.
    static constexpr std::uint64_t every_way_rectangle = std::uint64_t{1} << 10;
    // A way that lost this many frames in a row rests, and is tried again
    // every this many frames.
    static constexpr int losses_before_resting = 3;
    // A way whose bytes are more than the winner's and a this-th of them
    // rests at once: on `delays.gif` the rectangle with every unchanged
    // pixel transparent came out 12 to 18 % larger than the picture whole.
    // (Of the generated screen recordings and the six clips of
    // bench/optimize, none came out larger for it.)
    static constexpr std::size_t far_behind = 8;
    static constexpr std::uint64_t tried_while_resting = 8;
    std::array<int, way_count> losses_{};
    std::size_t last_winner_ = 0;
    std::uint32_t last_width_ = 0; // the rectangle before's
    std::uint32_t last_height_ = 0;
    std::uint64_t frames_ = 0;
    // A way's image data, and the best so far.
    std::vector<std::uint8_t> trial_;
    std::vector<std::uint8_t> best_;
    EitherIndexCoder either_;
    std::vector<std::uint8_t> fitting_; // the picture at the first way's code size
};

// Reads the pictures of `plain` into a FrameOptimizer whose frames go to
// `sink`, while `keep_going` says so; returns what was read.
OptimizeResult read_pictures(PlainGif& plain, const KeepGoing& keep_going, const FrameOptimizer::Sink& sink,
                             FrameOptimizer::Ways ways) {
    OptimizeResult result;
    FrameOptimizer optimizer(static_cast<std::uint32_t>(plain.width()), static_cast<std::uint32_t>(plain.height()),
                             sink, ways);
    for (;;) {
        if (!keep_going(optimizer.pictures()))
            break;
        if (!take_next_picture(plain, optimizer)) {
            result.complete = true;
            break;
        }
    }
    optimizer.finish();
    result.pictures = optimizer.pictures();
    result.frames_stored = optimizer.frames_stored();
    return result;
}

// Reads the plain GIF's pictures and settles their frames on a thread of
// its own, one frame ahead of the caller, who codes and writes them
// meanwhile: the two halves of the work side by side. The thread lives as
// long as the object and is joined with it; an object destroyed before the
// reading is done makes the thread give up at its next frame. What the
// reading throws is thrown again to the caller by next_job().
class FrameReader {
public:
    FrameReader(PlainGif& plain, const GlobalColours& global, const KeepGoing& keep_going)
        : plain_(plain), global_(global), keep_going_(keep_going), thread_([this] { run(); }) {}
    ~FrameReader() {
        {
            const std::lock_guard lock(mutex_);
            abandoned_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // The next frame, the caller's until the next call; null after the last.
    FrameJob* next_job() {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return handed_over_ || finished_; });
        if (handed_over_) {
            std::swap(handed_, taken_);
            handed_over_ = false;
            lock.unlock();
            wake_.notify_all();
            return &taken_;
        }
        if (error_)
            std::rethrow_exception(error_);
        return nullptr;
    }
    // Once next_job() has returned null.
    const OptimizeResult& result() const { return result_; }

private:
    struct Abandoned {};

    void run() {
        std::exception_ptr error;
        try {
            result_ = read_pictures(
                plain_, keep_going_, [this](const StoredFrame& frame) { hand_over(frame); },
                FrameOptimizer::Ways::every_way);
        } catch (const Abandoned&) {
        } catch (...) {
            error = std::current_exception();
        }
        {
            const std::lock_guard lock(mutex_);
            error_ = error;
            finished_ = true;
        }
        wake_.notify_all();
    }

    void hand_over(const StoredFrame& frame) {
        settle_job(fill_job(filling_, frame), global_);
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !handed_over_ || abandoned_; });
        if (abandoned_)
            throw Abandoned{};
        std::swap(filling_, handed_);
        handed_over_ = true;
        lock.unlock();
        wake_.notify_all();
    }

    PlainGif& plain_;
    const GlobalColours& global_;
    const KeepGoing& keep_going_;
    OptimizeResult result_;   // the reader's until finished_
    FrameJob filling_;        // the reader's
    FrameJob handed_;         // the mutex's
    FrameJob taken_;          // the caller's
    std::mutex mutex_;
    std::condition_variable wake_;
    bool handed_over_ = false;
    bool finished_ = false;
    bool abandoned_ = false;
    std::exception_ptr error_;
    std::thread thread_; // last: starts once the rest is in place
};

// The most pixels of pictures (screen pixels times pictures) read twice,
// on the caller's thread: first to count, for each index, the frames stored
// that draw it where the picture changed, by which the global table is
// ordered as well (GlobalColours), then to code the frames; with no thread
// to start, which costs small animations more than it saves (half a
// millisecond here, where gifsicle -O3 takes 10 ms on `delays.gif` of
// bench/optimize), and no frames kept (copying `delays.gif`'s frames, to
// code them after one reading, was no faster than reading them twice, its
// repeated pictures not decoded again, and kept them all in memory). A generated 320x180 clip of 30
// pictures is 1.7 million and `delays.gif` 1.4 million; the alpha clips of
// bench/optimize, 5.2 million, are read once and coded side by side, on two
// threads (FrameReader), as every larger one (read twice, they took 1.6
// times as long, for not a byte fewer).
constexpr std::uint64_t pixels_read_twice = std::uint64_t{1} << 21;

// Reads the pictures twice (see pixels_read_twice), coding the frames the
// second time. The first reading stops where the stop comes, and the
// second takes as many pictures (and reads on to the end where the first
// did, for the blocks after the last frame).
OptimizeResult optimize_read_twice(PlainGif& plain, const PlainGif::Use& scan, GifOutput& out,
                                   const KeepGoing& keep_going) {
    std::array<std::uint64_t, 256> stored{};
    std::map<std::string, FrameColours> sets; // by the set's bits, so that their order is the pictures'
    PlainGif counting = plain;
    const OptimizeResult counted = read_pictures(counting, keep_going, [&](const StoredFrame& frame) {
        std::array<bool, 256> drawn{};
        mark_drawn(frame.indices, drawn);
        FrameColours colours;
        for (std::size_t index = 0; index < drawn.size(); ++index) {
            stored[index] += drawn[index] ? 1 : 0;
            colours.drawn[index] = drawn[index] && index != transparent_index;
        }
        colours.transparent = drawn[transparent_index];
        FrameColours& set =
            sets.try_emplace(colours.drawn.to_string() + (colours.transparent ? "t" : ""), colours).first->second;
        set.frames += 1;
    }, FrameOptimizer::Ways::changed_pixels_only);
    std::vector<FrameColours> frames;
    for (const auto& [bits, set] : sets)
        frames.push_back(set);
    const GlobalColours global(plain, scan, stored, frames);
    out.append(global.header());
    out.append(plain.leading_blocks());
    FrameCoder coder;
    FrameJob job;
    plain.renumber(global.decoded_as());
    return read_pictures(
        plain, [&](std::uint64_t pictures_read) { return counted.complete || pictures_read < counted.pictures; },
        [&](const StoredFrame& frame) {
            coder.write(out, fill_job(job, frame, false), global);
        },
        FrameOptimizer::Ways::every_way);
}

// Reads and codes side by side (FrameReader), the table ordered by where
// the pictures first draw each index alone.
OptimizeResult optimize_streaming(PlainGif& plain, const PlainGif::Use& scan, GifOutput& out,
                                  const KeepGoing& keep_going) {
    const GlobalColours global(plain, scan, {}, {});
    out.append(global.header());
    out.append(plain.leading_blocks());
    FrameCoder coder;
    plain.renumber(global.decoded_as());
    FrameReader reader(plain, global, keep_going);
    while (FrameJob* job = reader.next_job())
        coder.write(out, *job, global);
    return reader.result();
}

} // namespace

OptimizeResult optimize_gif(PlainGif& plain, const ByteSink& sink, const KeepGoing& keep_going) {
    const PlainGif::Use scan = plain.index_use();
    GifOutput out(sink, plain.bytes_read() + plain.bytes_left());
    OptimizeResult result = plain.pixel_count() * scan.frames <= pixels_read_twice
                                ? optimize_read_twice(plain, scan, out, keep_going)
                                : optimize_streaming(plain, scan, out, keep_going);
    // The comment is known only once the last frame is read; a GIF closed
    // early goes without it.
    if (result.complete)
        out.append(plain.trailing_blocks());
    static constexpr std::uint8_t end[] = {gif::trailer};
    out.append(end);
    out.flush();
    result.bytes = out.total();
    return result;
}

} // namespace gif_optimize
