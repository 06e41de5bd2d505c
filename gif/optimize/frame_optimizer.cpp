#include "gif/optimize/frame_optimizer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace gif_optimize {

namespace {

// The shortest run of unchanged pixels that the third way of drawing a
// rectangle leaves transparent: in video, where most pixels change, a few
// unchanged ones drawn as they are keep the strings of the changed ones
// whole, while long runs are cheaper as one string of transparency. Of 2 to
// 16, 6 and 8 made the rotated phone clip of bench/optimize smallest (0.8 %
// below gifsicle -O3) and changed the other clips by less than 0.01 %.
constexpr std::uint32_t shortest_run_kept = 8;

// A frame that only clears what turns transparent, apart from the frame
// that draws the picture, shows for this many hundredths, and takes them
// from the picture's: browsers show a frame of 0 or 1 hundredth for 10, so
// neither is made shorter than 2.
constexpr std::uint64_t clearing_delay = 2;
// The pixels a rectangle over both what changed and what turns transparent
// may have beyond twice the two apart before they are stored apart: the
// second frame's blocks, some 20 bytes, are worth a few hundred pixels that
// change nothing. (On the title overlays of bench/optimize/run_family.py,
// whose dot blinks far from the bar, 0 to 256 made the same bytes, 1024 or
// four times the two apart more.)
constexpr std::uint64_t apart_pixels = 256;

// The first x in [from, to) where marks[x] is 1, or `to`.
std::uint32_t first_marked(const std::uint8_t* marks, std::uint32_t from, std::uint32_t to) {
    if (from >= to)
        return to;
    const void* found = std::memchr(marks + from, 1, to - from);
    return found == nullptr ? to : static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(found) - marks);
}

// One past the last x in [from, to) where marks[x] is 1, or `from`: eight
// marks a step (there is no memrchr on Windows).
std::uint32_t last_marked(const std::uint8_t* marks, std::uint32_t from, std::uint32_t to) {
    std::uint32_t end = to;
    while (end - from >= 8) {
        std::uint64_t word;
        std::memcpy(&word, marks + end - 8, 8);
        if (word != 0)
            break;
        end -= 8;
    }
    while (end > from && marks[end - 1] == 0)
        --end;
    return end;
}

std::uint64_t area_of(const FrameOptimizer::Rectangle& area) {
    return area.empty() ? 0 : std::uint64_t{area.right - area.left} * (area.bottom - area.top);
}

} // namespace

FrameOptimizer::FrameOptimizer(std::uint32_t width, std::uint32_t height, Sink sink, Ways ways)
    : width_(width), height_(height), sink_(std::move(sink)), ways_(ways) {
    if (width == 0 || height == 0 || width > std::uint32_t{gif::max_dimension} || height > std::uint32_t{gif::max_dimension})
        throw std::invalid_argument("a GIF screen is 1 to 65535 pixels wide and high");
    incoming_.resize(std::size_t{width} * height);
}

FrameOptimizer::Rectangle FrameOptimizer::both(const Rectangle& a, const Rectangle& b) {
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
            std::max(a.bottom, b.bottom)};
}

FrameOptimizer::Rectangle FrameOptimizer::changed(std::span<const std::uint8_t> before,
                                                  std::span<const std::uint8_t> after) const {
    Rectangle area{width_, height_, 0, 0};
    for (std::uint32_t y = 0; y < height_; ++y) {
        const std::uint8_t* a = before.data() + std::size_t{y} * width_;
        const std::uint8_t* b = after.data() + std::size_t{y} * width_;
        if (std::memcmp(a, b, width_) == 0)
            continue;
        // Each side looked for only where it would widen the rectangle.
        std::uint32_t left = 0;
        while (left < area.left && a[left] == b[left])
            ++left;
        std::uint32_t right = width_;
        while (right > area.right && a[right - 1] == b[right - 1])
            --right;
        area = {std::min(area.left, left), std::min(area.top, y), std::max(area.right, right), y + 1};
    }
    return area;
}

FrameOptimizer::Rectangle FrameOptimizer::turning_transparent(std::span<const std::uint8_t> shown,
                                                              std::span<const std::uint8_t> next) {
    Rectangle area{width_, height_, 0, 0};
    turning_row_.resize(width_);
    std::uint8_t* turning = turning_row_.data();
    for (std::uint32_t y = 0; y < height_; ++y) {
        const std::uint8_t* a = shown.data() + std::size_t{y} * width_;
        const std::uint8_t* b = next.data() + std::size_t{y} * width_;
        // A pixel that turns transparent changes: rows that do not are
        // passed by memcmp. Which turn, marked in a loop that vectorises,
        // with a reduction of bytes (of bools GCC 12 left it scalar: the
        // screen recording of bench/optimize spent 3/4 of its time here).
        if (std::memcmp(a, b, width_) == 0)
            continue;
        std::uint8_t turns = 0;
        const std::uint32_t width = width_;
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto turns_here =
                static_cast<std::uint8_t>((a[x] != transparent_index) & (b[x] == transparent_index));
            turning[x] = turns_here;
            turns |= turns_here;
        }
        if (turns == 0)
            continue;
        // Each side looked for, among the marks, only where it would widen
        // the rectangle (one pixel at a time, the stripes of bench/optimize's
        // alpha clip took a sixth of their time here).
        const std::uint32_t left = first_marked(turning, 0, area.left);
        const std::uint32_t right = last_marked(turning, area.right, width_);
        area = {std::min(area.left, left), std::min(area.top, y), std::max(area.right, right), y + 1};
    }
    return area;
}

void FrameOptimizer::add_picture(std::uint32_t delay) {
    if (finished_)
        throw std::logic_error("a picture after the last");
    ++pictures_;
    if (pictures_ == 1) {
        first_ = incoming_;
        screen_.assign(incoming_.size(), transparent_index);
        held_.swap(incoming_);
        incoming_.resize(held_.size());
        held_delay_ = delay;
        return;
    }
    if (incoming_ == held_) {
        held_delay_ += delay;
        return;
    }
    store_held(incoming_);
    held_.swap(incoming_);
    held_delay_ = delay;
}

void FrameOptimizer::add_repeated_picture(std::uint32_t delay) {
    if (finished_ || pictures_ == 0)
        throw std::logic_error("a repeat of no picture");
    ++pictures_;
    held_delay_ += delay;
}

void FrameOptimizer::finish() {
    if (finished_)
        return;
    finished_ = true;
    if (pictures_ > 0)
        store_held(first_);
}

void FrameOptimizer::emit(const Rectangle& area, Disposal disposal, std::uint16_t delay, bool draw) {
    StoredFrame frame;
    frame.left = area.left;
    frame.top = area.top;
    frame.width = area.right - area.left;
    frame.height = area.bottom - area.top;
    frame.disposal = disposal;
    frame.delay = delay;
    // The width in a local of its own: the byte stores below may alias a
    // member, which kept every loop scalar, reloading it each pixel.
    const std::uint32_t width = frame.width;
    pixels_.resize(std::size_t{width} * frame.height);
    std::uint8_t* out = pixels_.data();
    if (!draw) {
        std::memset(out, transparent_index, pixels_.size());
    } else {
        // A pixel already right is left transparent: it shows what is there.
        for (std::uint32_t y = area.top; y < area.bottom; ++y) {
            const std::uint8_t* wanted = held_.data() + std::size_t{y} * width_ + area.left;
            const std::uint8_t* there = screen_.data() + std::size_t{y} * width_ + area.left;
            for (std::uint32_t x = 0; x < width; ++x)
                out[x] = static_cast<std::uint8_t>(wanted[x] == there[x] ? transparent_index : wanted[x]);
            out += width;
        }
    }
    frame.indices = pixels_;
    if (draw && ways_ == Ways::every_way) {
        // The other ways, each only where it differs from those before it.
        const std::uint8_t* picture = held_.data() + std::size_t{area.top} * width_ + area.left;
        long_runs_ = pixels_;
        run_mask_.resize(width);
        bool short_runs = false; // drawn in the third way
        bool long_runs = false;  // left transparent in the third way
        bool plain_runs = false; // long runs of one gray: drawn in the fourth way
        bool varied_runs = false; // long runs of more grays: left transparent in the fourth way
        // The fourth way's runs of one gray, drawn into it once the third is
        // done (row, start, length), as most frames have none.
        plain_runs_.clear();
        for (std::uint32_t y = 0; y < frame.height; ++y) {
            std::uint8_t* row = long_runs_.data() + std::size_t{y} * width;
            const std::uint8_t* wanted = picture + std::size_t{y} * width_;
            // Runs of pixels already right and not transparent in the
            // picture: marked in a loop that vectorises, their starts found
            // by byte search.
            std::uint8_t* right = run_mask_.data();
            for (std::uint32_t x = 0; x < width; ++x)
                right[x] = static_cast<std::uint8_t>((row[x] == transparent_index) & (wanted[x] != transparent_index));
            for (std::uint32_t x = 0; x < width;) {
                const void* start = std::memchr(right + x, 1, width - x);
                if (start == nullptr)
                    break;
                x = static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(start) - right);
                // Its end one pixel at a time for a few pixels, as most runs
                // are short (a memchr for each was 4 % of `delays.gif`'s
                // time), then by byte search (the phone clip's runs of
                // hundreds took three times as long pixel by pixel).
                std::uint32_t end = x + 1;
                const std::uint32_t looked_at_alone = std::min(width, x + 16);
                while (end < looked_at_alone && right[end] != 0)
                    ++end;
                if (end == looked_at_alone && end < width && right[end] != 0) {
                    const void* stop = std::memchr(right + end, 0, width - end);
                    end = stop == nullptr ? width
                                          : static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(stop) - right);
                }
                if (end - x < shortest_run_kept) {
                    short_runs = true;
                    std::memcpy(row + x, wanted + x, end - x);
                } else {
                    long_runs = true;
                    if (std::all_of(wanted + x + 1, wanted + end,
                                    [&](std::uint8_t index) { return index == wanted[x]; })) {
                        plain_runs = true;
                        plain_runs_.push_back({y, x, end - x});
                    } else {
                        varied_runs = true;
                    }
                }
                x = end;
            }
        }
        if (short_runs || long_runs) {
            frame.picture = picture;
            frame.picture_stride = width_;
        }
        if (short_runs && long_runs)
            frame.long_runs_kept = long_runs_;
        if (plain_runs && varied_runs) {
            varied_runs_ = long_runs_;
            for (const PlainRun& run : plain_runs_)
                std::memset(varied_runs_.data() + std::size_t{run.y} * width + run.x,
                            picture[std::size_t{run.y} * width_ + run.x], run.length);
            frame.varied_runs_kept = varied_runs_;
        }
    }
    sink_(frame);
    ++frames_stored_;
}

void FrameOptimizer::store_held(std::span<const std::uint8_t> next) {
    const Rectangle whole{0, 0, width_, height_};
    const Rectangle drawn = frames_stored_ == 0 ? whole : changed(screen_, held_);
    const Rectangle cleared = turning_transparent(held_, next);
    const bool clears = !cleared.empty();
    const Rectangle widened = both(drawn, cleared);
    // Where what changed and what turns transparent lie far apart (a title
    // growing at the bottom, a dot blinking at the top), one rectangle over
    // both is mostly pixels that change nothing, and all of it is cleared,
    // so the next frame draws it again; then the picture is drawn over what
    // changed and shown, and a frame of transparent pixels over what turns
    // transparent alone shows it on for the last hundredths and clears that.
    const bool apart = clears && held_delay_ >= 2 * clearing_delay &&
                       area_of(widened) > 2 * (area_of(drawn) + area_of(cleared)) + apart_pixels;
    const Rectangle area = apart ? drawn : widened;
    // A frame needs at least one pixel; a transparent one changes nothing.
    const Rectangle nothing{0, 0, 1, 1};

    // A delay longer than GIF's 16 bits is shown by the frame and as many
    // frames of one transparent pixel after it as it takes; the last of
    // them clears the rectangle when it is to be cleared.
    std::uint64_t left_to_show = held_delay_ - (apart ? clearing_delay : 0);
    bool drawing = true;
    do {
        const auto delay = static_cast<std::uint16_t>(std::min<std::uint64_t>(left_to_show, gif::max_delay));
        left_to_show -= delay;
        const bool disposes = left_to_show == 0 && clears && !apart;
        const Disposal disposal = disposes ? Disposal::to_background : Disposal::keep;
        if (drawing)
            emit(area.empty() ? nothing : area, disposal, delay, true);
        else
            emit(disposes ? area : nothing, disposal, delay, false);
        drawing = false;
    } while (left_to_show > 0);
    if (apart)
        emit(cleared, Disposal::to_background, clearing_delay, false);

    // The screen the next frame is drawn over.
    screen_.swap(held_);
    const Rectangle cleared_area = apart ? cleared : area;
    if (clears)
        for (std::uint32_t y = cleared_area.top; y < cleared_area.bottom; ++y)
            std::memset(screen_.data() + std::size_t{y} * width_ + cleared_area.left, transparent_index,
                        cleared_area.right - cleared_area.left);
}

} // namespace gif_optimize
