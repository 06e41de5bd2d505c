// The optimiser's core: the pictures of an animation in, the frames that
// show them with the fewest pixels out. Pure work on index frames (one byte
// a pixel, rows packed, index 0 transparent); the GIF around them is the
// writer's (optimized_gif.h).
//
// Each picture is stored as the rectangle in which it differs from what is
// on the screen before it, the pixels that are already right inside it left
// transparent, so that they show what is there. A frame stays shown under
// the next (disposal 1) unless pixels it shows turn transparent in the next
// picture: transparency cannot be drawn, so those pixels must be cleared,
// and the frame's rectangle is widened over them and cleared after it is
// shown (disposal 2); the next frame then draws again what it still shows of
// that rectangle. The last frame is judged against the first picture in the
// same way, so that a loop starts on a screen the first frame can draw; the
// first frame is the whole screen. Consecutive equal pictures are one frame
// showing for their summed delay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "gif/optimize/gif_blocks.h"

namespace gif_optimize {

// One frame to store: a rectangle of the screen, its indices (row after
// row, `width` bytes each), how long it shows and what follows it.
struct StoredFrame {
    std::uint32_t left = 0;
    std::uint32_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Disposal disposal = Disposal::keep;
    std::uint16_t delay = 0;
    std::span<const std::uint8_t> indices;
    // The same rectangle of the picture itself, `picture_stride` bytes a
    // row, or null: drawn whole, it shows the same, since every pixel of it
    // that is transparent is transparent on the screen as well. Where most
    // pixels change, as in video, it may code in fewer bytes than
    // `indices`, whose transparent pixels break the strings of the rest.
    const std::uint8_t* picture = nullptr;
    std::size_t picture_stride = 0;
    // A third way between the two, `width` bytes a row, or empty: only
    // long runs of pixels already right left transparent, the short ones
    // drawn as the picture has them.
    std::span<const std::uint8_t> long_runs_kept;
    // A fourth, the same, or empty: of the long runs, only those where the
    // picture has more than one gray left transparent, those of one gray
    // drawn too. Empty where it is the third way or the picture. A run of
    // one gray codes as one string drawn as well as transparent, and drawn
    // it goes on with the pixels beside it that have its gray (a box that
    // stays where it moves); a run of more grays is one string only when
    // left transparent. This way took `delays.gif` of bench/optimize from 16
    // bytes larger than gifsicle -O3's to 27 smaller; in place of the third
    // way, it made the phone clip 2 % larger, so both are offered.
    std::span<const std::uint8_t> varied_runs_kept;
};

class FrameOptimizer {
public:
    using Sink = std::function<void(const StoredFrame&)>;

    // Which ways to draw each rectangle a StoredFrame gives: every way, or
    // only `indices` (for a caller that looks at what changed, not at how
    // it codes: the other ways then stay empty).
    enum class Ways { every_way, changed_pixels_only };

    // For pictures of `width` x `height` (1..65535 each); every frame goes
    // to `sink` as soon as it is settled, which is when the picture after it
    // is known.
    FrameOptimizer(std::uint32_t width, std::uint32_t height, Sink sink, Ways ways = Ways::every_way);

    // Where the next picture is to be put: width x height indices.
    std::span<std::uint8_t> next_picture() { return incoming_; }
    // Takes the picture put in next_picture(), shown for `delay` hundredths
    // of a second.
    void add_picture(std::uint32_t delay);
    // Takes a picture equal to the one added before it, shown for `delay`
    // hundredths of a second, without looking at next_picture(). At least
    // one picture must have come.
    void add_repeated_picture(std::uint32_t delay);
    // Stores what is still held: the last frame. Nothing when no picture
    // came. No picture may follow.
    void finish();

    // Pictures taken and frames stored so far.
    std::uint64_t pictures() const { return pictures_; }
    std::uint64_t frames_stored() const { return frames_stored_; }

    struct Rectangle {
        std::uint32_t left = 0, top = 0, right = 0, bottom = 0; // right and bottom exclusive
        bool empty() const { return right <= left || bottom <= top; }
    };

private:
    Rectangle changed(std::span<const std::uint8_t> before, std::span<const std::uint8_t> after) const;
    Rectangle turning_transparent(std::span<const std::uint8_t> shown, std::span<const std::uint8_t> next);
    static Rectangle both(const Rectangle& a, const Rectangle& b);
    // Stores the held picture, followed by `next`.
    void store_held(std::span<const std::uint8_t> next);
    void emit(const Rectangle& area, Disposal disposal, std::uint16_t delay, bool draw);

    std::uint32_t width_;
    std::uint32_t height_;
    Sink sink_;
    Ways ways_;
    std::vector<std::uint8_t> first_;    // the first picture, for the loop
    std::vector<std::uint8_t> screen_;   // what the held frame is drawn over
    std::vector<std::uint8_t> held_;     // the picture not yet stored
    std::vector<std::uint8_t> incoming_; // the picture being added
    std::vector<std::uint8_t> pixels_;   // one frame's rectangle
    std::vector<std::uint8_t> long_runs_; // the same, with only long runs kept
    std::vector<std::uint8_t> varied_runs_; // the same, with only long runs of more than one gray kept
    struct PlainRun {
        std::uint32_t y, x, length; // in the rectangle
    };
    std::vector<PlainRun> plain_runs_;    // the long runs of one gray in it
    std::vector<std::uint8_t> run_mask_;  // one row: 1 where a pixel is already right
    std::vector<std::uint8_t> turning_row_; // one row of the screen: 1 where a pixel turns transparent
    std::uint64_t held_delay_ = 0;
    std::uint64_t pictures_ = 0;
    std::uint64_t frames_stored_ = 0;
    bool finished_ = false;
};

} // namespace gif_optimize
