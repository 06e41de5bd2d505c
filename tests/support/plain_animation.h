// For the optimiser's tests: an animation of index pictures written as the
// plug-in writes it (every frame a whole-screen image with disposal 2, spliced
// from the GIF encoder's single-frame streams as the export splices them),
// and any GIF's timeline as giflib's frames show it, composited by disposal.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gif/format.h"
#include "gif/frame_encoder.h"
#include "gif/frame_layout.h"
#include "tests/support/gif_decode.h"

namespace plain_animation {

using Bytes = std::vector<std::uint8_t>;

struct Picture {
    Bytes indices; // width x height, 0 transparent
    std::uint16_t delay = 0;
};

// The plug-in's gray palette: entry 0 transparent black, i gray level i.
inline gif::Palette gray_palette() {
    gif::Palette palette{};
    for (std::uint32_t i = 1; i < palette.size(); ++i)
        palette[i] = 0xFF000000u + i * 0x010101u;
    return palette;
}

// The animation as the export writes it: header, loop block, frames, the
// comment "ZPH" and the trailer.
inline Bytes plain_gif(int width, int height, const std::vector<Picture>& pictures, std::uint16_t loop = 0) {
    const gif::Palette palette = gray_palette();
    Bytes out;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        Bytes frame;
        if (!gif::write_frame(pictures[i].indices.data(), width, height, width, palette, frame))
            throw std::invalid_argument("no GIF of that size");
        frame[gif_frame::control_packed_at] = 9; // disposal 2, transparent colour flag
        frame[gif_frame::control_delay_at] = static_cast<std::uint8_t>(pictures[i].delay);
        frame[gif_frame::control_delay_at + 1] = static_cast<std::uint8_t>(pictures[i].delay >> 8);
        if (i == 0) {
            out.insert(out.end(), frame.begin(), frame.begin() + gif_frame::header_size);
            out.insert(out.end(), gif::loop_block_head.begin(), gif::loop_block_head.end());
            const auto tail = gif::loop_block_tail(loop);
            out.insert(out.end(), tail.begin(), tail.end());
        }
        out.insert(out.end(), frame.begin() + gif_frame::header_size, frame.end() - 1); // without the trailer
    }
    static constexpr std::uint8_t closing[] = {0x21, 0xFE, 0x03, 'Z', 'P', 'H', 0x00, 0x3B};
    out.insert(out.end(), std::begin(closing), std::end(closing));
    return out;
}

// The gray palette as a decoded GIF's colours (0xRRGGBB).
inline std::vector<std::uint32_t> gray_colours() {
    std::vector<std::uint32_t> colours;
    for (const std::uint32_t argb : gray_palette())
        colours.push_back(argb & 0xFFFFFFu);
    return colours;
}

// What is shown, in order, each picture with how long: pictures shown for
// no time left out, equal pictures in a row joined. Two animations show the
// same at every hundredth of a second exactly when their timelines match.
using Timeline = std::vector<std::pair<Bytes, std::uint64_t>>;

inline void add_to_timeline(Timeline& timeline, const Bytes& picture, std::uint64_t delay) {
    if (delay == 0)
        return;
    if (!timeline.empty() && timeline.back().first == picture)
        timeline.back().second += delay;
    else
        timeline.emplace_back(picture, delay);
}

inline Timeline timeline_of(const std::vector<Picture>& pictures) {
    Timeline timeline;
    for (const auto& picture : pictures)
        add_to_timeline(timeline, picture.indices, picture.delay);
    return timeline;
}

// giflib's frames drawn one over another by their rectangles, transparent
// index and disposal, from a transparent screen. Fails with a message when
// giflib rejects the file or a frame leaves the screen.
//
// Each drawn pixel is its frame's index; or, with `palette` (0xRRGGBB, of
// distinct colours but for entry 0, the transparent one), the index in it
// of the pixel's colour, from the frame's own colour table or the global
// one: so that a file whose tables are cut or reordered is judged by the
// colours it shows. A colour not in `palette` (1 onwards) fails.
inline std::optional<Timeline> composited_timeline(const DecodedGif& gif, std::string* error = nullptr,
                                                   const std::vector<std::uint32_t>* palette = nullptr) {
    Bytes screen(static_cast<std::size_t>(gif.width) * static_cast<std::size_t>(gif.height), 0);
    Timeline timeline;
    for (const auto& frame : gif.frames) {
        if (frame.left < 0 || frame.top < 0 || frame.left + frame.width > gif.width ||
            frame.top + frame.height > gif.height) {
            if (error)
                *error = "a frame leaves the screen";
            return std::nullopt;
        }
        // What each of the frame's indices draws.
        std::array<int, 256> drawn{};
        const std::vector<std::uint32_t>& table = frame.local_colours.empty() ? gif.global_colours : frame.local_colours;
        for (int index = 0; index < 256; ++index) {
            drawn[index] = index;
            if (palette == nullptr)
                continue;
            drawn[index] = -1;
            if (static_cast<std::size_t>(index) >= table.size())
                continue;
            for (std::size_t entry = 1; entry < palette->size(); ++entry)
                if ((*palette)[entry] == table[index])
                    drawn[index] = static_cast<int>(entry);
        }
        const Bytes before = screen;
        for (int y = 0; y < frame.height; ++y)
            for (int x = 0; x < frame.width; ++x) {
                const std::uint8_t index = frame.indices[static_cast<std::size_t>(y) * frame.width + x];
                if (static_cast<int>(index) == frame.transparent_index)
                    continue;
                if (drawn[index] < 0) {
                    if (error)
                        *error = "a frame draws a colour not in the palette";
                    return std::nullopt;
                }
                screen[static_cast<std::size_t>(frame.top + y) * gif.width + frame.left + x] =
                    static_cast<std::uint8_t>(drawn[index]);
            }
        add_to_timeline(timeline, screen, static_cast<std::uint64_t>(frame.delay));
        if (frame.disposal == 2) {
            for (int y = 0; y < frame.height; ++y)
                std::fill_n(screen.begin() + static_cast<std::ptrdiff_t>(frame.top + y) * gif.width + frame.left,
                            frame.width, 0);
        } else if (frame.disposal == 3) {
            screen = before;
        }
    }
    return timeline;
}

} // namespace plain_animation
