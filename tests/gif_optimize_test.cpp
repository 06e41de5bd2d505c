// The GIF optimiser (gif/optimize). Every optimised GIF is read back by
// giflib and composited by disposal; its timeline (what shows at every
// hundredth of a second) must be exactly the plain GIF's, on a table of
// content, on families of random animations, and when the work is stopped
// or its output fails at any point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "gif/block_walker.h"
#include "gif/lzw_encoder.h"
#include "gif/optimize/frame_optimizer.h"
#include "gif/optimize/lzw_decoder.h"
#include "gif/optimize/optimized_gif.h"
#include "gif/optimize/plain_gif.h"
#include "tests/support/gif_decode.h"
#include "tests/support/plain_animation.h"
#include "tests/support/strict_lzw.h"

namespace {

using plain_animation::Bytes;
using plain_animation::Picture;

struct Optimized {
    Bytes bytes;
    gif_optimize::OptimizeResult result;
};

// `stop_at`: the number of pictures read when the work is told to stop.
Optimized optimize(const Bytes& plain, std::uint64_t stop_at = UINT64_MAX) {
    gif_optimize::PlainGif gif(plain);
    Optimized out;
    out.result = gif_optimize::optimize_gif(
        gif, [&](std::span<const std::uint8_t> bytes) { out.bytes.insert(out.bytes.end(), bytes.begin(), bytes.end()); },
        [&](std::uint64_t read) { return read < stop_at; });
    return out;
}

DecodedGif decoded(const Bytes& bytes) {
    std::string error;
    const auto gif = decode_gif(bytes, &error);
    if (!gif)
        throw std::runtime_error("giflib rejects the optimised GIF: " + error);
    return *gif;
}

plain_animation::Timeline composited(const DecodedGif& gif) {
    std::string error;
    static const std::vector<std::uint32_t> palette = plain_animation::gray_colours();
    const auto timeline = plain_animation::composited_timeline(gif, &error, &palette);
    if (!timeline)
        throw std::runtime_error(error);
    return *timeline;
}

// Where two timelines first part, for a failure's message.
std::string first_difference(const plain_animation::Timeline& got, const plain_animation::Timeline& wanted) {
    for (std::size_t i = 0; i < std::min(got.size(), wanted.size()); ++i) {
        if (got[i].second != wanted[i].second)
            return "picture " + std::to_string(i) + " shows for " + std::to_string(got[i].second) + ", not " +
                   std::to_string(wanted[i].second);
        if (got[i].first != wanted[i].first)
            return "picture " + std::to_string(i) + " differs";
    }
    return std::to_string(got.size()) + " pictures, not " + std::to_string(wanted.size());
}

// The optimised GIF of `pictures` against what they are: same screen,
// colours, loop and comment, every frame within 16 bits, the first frame
// the whole screen, and the same timeline.
// Each image's LZW data in the optimised GIF as the format allows it and no
// more, to its whole end code and the zero padding after it (the strict
// decoder): giflib and Pillow stop once they have an image's pixels, and
// would not see data cut short after them.
void expect_well_formed_image_data(const Bytes& bytes) {
    gif::MemoryBytes source(bytes.data(), bytes.size());
    gif::BlockWalker walker(source);
    ASSERT_TRUE(walker.read_header().has_value());
    int image = 0;
    for (auto block = walker.next_block(); block && block->kind != gif::Block::Kind::end; block = walker.next_block()) {
        if (block->kind != gif::Block::Kind::image)
            continue;
        const StrictDecoding decoding = strict_decode(bytes.data() + block->data_at, block->end - block->data_at);
        EXPECT_EQ(decoding.error, "") << "image " << image;
        ++image;
    }
}

void expect_same_pictures(int width, int height, const std::vector<Picture>& pictures, std::uint16_t loop = 0) {
    const Bytes plain = plain_animation::plain_gif(width, height, pictures, loop);
    const Optimized optimized = optimize(plain);
    EXPECT_TRUE(optimized.result.complete);
    EXPECT_EQ(optimized.result.pictures, pictures.size());
    EXPECT_EQ(optimized.result.bytes, optimized.bytes.size());
    const DecodedGif gif = decoded(optimized.bytes);
    const DecodedGif original = decoded(plain);
    EXPECT_EQ(gif.width, width);
    EXPECT_EQ(gif.height, height);
    // The colours shown are the plain GIF's (the compositing below checks
    // each pixel's); the tables may be cut to the colours used.
    ASSERT_FALSE(gif.global_colours.empty());
    EXPECT_EQ(gif.global_colours.size() & (gif.global_colours.size() - 1), 0u);
    EXPECT_EQ(gif.loop_count, original.loop_count);
    EXPECT_EQ(gif.comments, original.comments);
    ASSERT_FALSE(gif.frames.empty());
    EXPECT_EQ(gif.frames.size(), optimized.result.frames_stored);
    EXPECT_EQ(gif.frames[0].left, 0);
    EXPECT_EQ(gif.frames[0].top, 0);
    EXPECT_EQ(gif.frames[0].width, width);
    EXPECT_EQ(gif.frames[0].height, height);
    // Where a picture has a transparent pixel, index 0 is transparent in
    // every frame. Where none has, the table may keep no transparent entry:
    // then the first frame has no transparent index (Pillow 9.4 takes the
    // first frame's for every frame after it), and each frame's is one of
    // the table's entries.
    const bool some_transparent = std::any_of(pictures.begin(), pictures.end(), [](const Picture& picture) {
        return std::find(picture.indices.begin(), picture.indices.end(), 0) != picture.indices.end();
    });
    if (!some_transparent && gif.frames[0].transparent_index != 0) {
        EXPECT_EQ(gif.frames[0].transparent_index, -1);
    }
    for (const auto& frame : gif.frames) {
        EXPECT_TRUE(frame.has_control);
        if (some_transparent) {
            EXPECT_EQ(frame.transparent_index, 0);
        } else {
            EXPECT_LT(frame.transparent_index, static_cast<int>(gif.global_colours.size()));
        }
        EXPECT_TRUE(frame.disposal == 1 || frame.disposal == 2) << frame.disposal;
    }
    expect_well_formed_image_data(optimized.bytes);
    const auto got = composited(gif);
    const auto wanted = plain_animation::timeline_of(pictures);
    EXPECT_TRUE(got == wanted) << first_difference(got, wanted);
    // A loop starts over on what the last frame leaves: the first frame
    // must show its picture on it too.
    DecodedGif twice = gif;
    twice.frames.insert(twice.frames.end(), gif.frames.begin(), gif.frames.end());
    std::vector<Picture> played_twice = pictures;
    played_twice.insert(played_twice.end(), pictures.begin(), pictures.end());
    const auto got_twice = composited(twice);
    const auto wanted_twice = plain_animation::timeline_of(played_twice);
    EXPECT_TRUE(got_twice == wanted_twice) << "played twice: " << first_difference(got_twice, wanted_twice);
}

// Pictures drawn by a function of (frame, x, y).
template <typename Draw>
std::vector<Picture> drawn(int width, int height, int frames, std::uint16_t delay, Draw draw) {
    std::vector<Picture> pictures(static_cast<std::size_t>(frames));
    for (int f = 0; f < frames; ++f) {
        pictures[f].delay = delay;
        pictures[f].indices.resize(static_cast<std::size_t>(width) * height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                pictures[f].indices[static_cast<std::size_t>(y) * width + x] = draw(f, x, y);
    }
    return pictures;
}

Picture filled(int width, int height, std::uint8_t index, std::uint16_t delay) {
    return {Bytes(static_cast<std::size_t>(width) * height, index), delay};
}

struct ContentCase {
    const char* name;
    int width;
    int height;
    std::vector<Picture> pictures;
};

std::vector<ContentCase> content_cases() {
    std::vector<ContentCase> cases;
    // A screen recording: a still window, a box moving, a caret blinking.
    cases.push_back({"still screen with small changes", 160, 100, drawn(160, 100, 24, 3, [](int f, int x, int y) {
                         if (x >= 10 + f && x < 16 + f && y >= 12 && y < 18)
                             return std::uint8_t{40};
                         if (x == 120 && y >= 70 && y < 86 && f % 6 < 3)
                             return std::uint8_t{1};
                         return static_cast<std::uint8_t>(x < 2 || y < 4 ? 90 : 220);
                     })});
    // Video with noise: nearly every pixel changes every frame.
    {
        std::mt19937 random(7);
        cases.push_back({"video with noise", 40, 30, drawn(40, 30, 12, 4, [&](int, int x, int) {
                             return static_cast<std::uint8_t>(1 + (x * 3 + random() % 24) % 255);
                         })});
    }
    // Alpha: stripes that turn transparent and opaque again as they move,
    // over a picture that changes under them too.
    cases.push_back({"alpha turning transparent and opaque again", 48, 20, drawn(48, 20, 16, 2, [](int f, int x, int y) {
                         return ((x + 3 * f) / 6) % 2 == 0 ? std::uint8_t{0}
                                                           : static_cast<std::uint8_t>(1 + (x * y + f) % 200);
                     })});
    // A disc over a transparent screen, swinging.
    cases.push_back({"opaque disc over transparency", 40, 40, drawn(40, 40, 12, 3, [](int f, int x, int y) {
                         const int cx = 10 + 2 * f, dx = x - cx, dy = y - 20;
                         return dx * dx + dy * dy < 60 ? static_cast<std::uint8_t>(100 + f) : std::uint8_t{0};
                     })});
    {
        auto pictures = drawn(30, 20, 3, 5, [](int f, int x, int y) { return static_cast<std::uint8_t>(1 + x + y + f); });
        pictures.insert(pictures.begin() + 1, filled(30, 20, 0, 7));
        pictures.push_back(filled(30, 20, 0, 9));
        cases.push_back({"fully transparent frames in the middle and at the end", 30, 20, pictures});
    }
    {
        auto a = filled(16, 8, 50, 3), b = filled(16, 8, 60, 4), c = filled(16, 8, 0, 5);
        b.indices[20] = 0;
        cases.push_back({"identical frames at the start, middle and end", 16, 8, {a, a, a, b, c, c, b, b, a, a, a}});
    }
    cases.push_back({"a single frame", 20, 10, {filled(20, 10, 77, 12)}});
    cases.push_back({"a single transparent frame", 20, 10, {filled(20, 10, 0, 12)}});
    {
        std::vector<Picture> pictures;
        for (const std::uint8_t index : {5, 5, 0, 0, 7, 0, 5, 5, 255})
            pictures.push_back(filled(1, 1, index, 6));
        cases.push_back({"1x1 frames", 1, 1, pictures});
    }
    cases.push_back({"65535x1 frames", 65535, 1, drawn(65535, 1, 4, 10, [](int f, int x, int) {
                         if (f == 2 && x > 30000 && x < 40000)
                             return std::uint8_t{0};
                         return static_cast<std::uint8_t>(x == 1000 * f ? 3 : 1 + (x >> 8));
                     })});
    cases.push_back({"1x65535 frames", 1, 65535, drawn(1, 65535, 3, 10, [](int f, int, int y) {
                         return static_cast<std::uint8_t>(y == 65534 && f == 1 ? 0 : 1 + ((y + f) >> 9) % 200);
                     })});
    {
        // Merged delays past GIF's 16 bits: 3 x 40000 and 2 x 65535, each
        // followed by a picture that turns some of it transparent.
        auto a = filled(12, 6, 30, 40000), b = filled(12, 6, 40, 65535), c = filled(12, 6, 30, 1);
        b.indices[7] = 0;
        c.indices[3] = 0;
        cases.push_back({"delays that sum past 65535 when merged", 12, 6, {a, a, a, b, b, c, a, a}});
    }
    {
        auto a = filled(10, 4, 20, 0), b = filled(10, 4, 21, 0), c = filled(10, 4, 22, 5);
        cases.push_back({"frames shown for no time", 10, 4, {a, b, c, a, a, b, c}});
    }
    // Few colours, high in the plain table: a global table cut to them.
    cases.push_back({"four high grays", 64, 32, drawn(64, 32, 10, 4, [](int f, int x, int y) {
                         if (x >= 3 * f && x < 3 * f + 8 && y >= 10 && y < 20)
                             return std::uint8_t{253};
                         return static_cast<std::uint8_t>(x < 32 ? 200 : y < 16 ? 201 : 0);
                     })});
    // A gray first drawn after the first picture, then in most frames: a box
    // of 40 moving over a band of 10, beside bands of 20 and 30 that only
    // the first picture draws. Placed after the first picture's grays, it
    // would make every frame of the box code at 3 bits; swapped with one of
    // the grays only the first picture draws, they code at 2.
    cases.push_back({"a gray first drawn late, then in most frames", 48, 24, drawn(48, 24, 11, 4, [](int f, int x, int y) {
                         if (f > 0 && x >= f && x < f + 6 && y >= 8 && y < 14)
                             return std::uint8_t{40};
                         return static_cast<std::uint8_t>(x < 16 ? 10 : x < 32 ? 20 : 30);
                     })});
    // A title growing at the bottom over transparency, a dot blinking at the
    // top: what turns transparent lies far from what changes, so each is a
    // frame of its own (the dot's clearing frame shows 2 hundredths).
    cases.push_back({"a dot blinking far from a growing bar", 60, 40, drawn(60, 40, 18, 4, [](int f, int x, int y) {
                         if (y >= 30 && x < 4 * (f + 1))
                             return std::uint8_t{180};
                         return static_cast<std::uint8_t>(x == 2 && y == 2 && f % 6 < 3 ? 250 : 0);
                     })});
    // No transparent pixel in any picture, three grays (a table of four
    // with one to spare): no entry is kept for transparency, and each frame
    // takes one it does not draw.
    cases.push_back({"opaque, three grays and a box", 40, 24, drawn(40, 24, 12, 3, [](int f, int x, int y) {
                         if (x >= 2 * f && x < 2 * f + 6 && y >= 8 && y < 14)
                             return std::uint8_t{64};
                         return static_cast<std::uint8_t>(x < 20 ? 128 : 192);
                     })});
    // A box of two grays moving a pixel a frame over a still window: each
    // frame a rectangle of 7x4 pixels, coded at 2 bits.
    cases.push_back({"a small box moving a pixel a frame", 64, 48, drawn(64, 48, 12, 3, [](int f, int x, int y) {
                         if (x >= 4 + f && x < 10 + f && y >= 6 && y < 10)
                             return std::uint8_t{30};
                         return static_cast<std::uint8_t>(y < 20 ? 200 : 120);
                     })});
    // No transparent pixel and four grays, which fill a table of four: the
    // table of eight keeps no transparent entry, so that the first frame
    // codes at 2 bits, and each frame after it takes a spare entry.
    cases.push_back({"opaque, four grays filling a table of four", 40, 24, drawn(40, 24, 12, 3, [](int f, int x, int y) {
                         if (x >= 2 * f && x < 2 * f + 6 && y >= 8 && y < 14)
                             return std::uint8_t{64};
                         return static_cast<std::uint8_t>(x < 12 ? 128 : x < 30 ? 192 : 32);
                     })});
    // A box moving down and right a pixel a frame over a still window,
    // past a diagonal line of a gray the box's frames draw nowhere else:
    // each frame's rectangle holds a pixel or two of the line, unchanged.
    // Its gray is the table's sixth entry (after the two the box's frames
    // draw and three only the first picture draws). Drawn whole (the box's
    // pixels already right drawn, as they code best), each frame would
    // code at 3 bits for the line's pixels; with those left transparent,
    // at 2.
    cases.push_back({"a box moving past a still line of another gray", 64, 64, drawn(64, 64, 12, 3, [](int f, int x, int y) {
                         if (x >= 8 + f && x < 14 + f && y >= 8 + f && y < 14 + f)
                             return std::uint8_t{64};
                         if (x - y == 6 && y >= 8)
                             return std::uint8_t{250};
                         return static_cast<std::uint8_t>(y > 1 ? 200 : x < 20 ? 10 : x < 40 ? 20 : 30);
                     })});
    // A box with a row of dots every fourth row, moving over a dithered
    // background whose grays change in every picture (as the pictures of
    // bench/optimize's `delays.gif`): where the box stays, its plain rows
    // are best drawn and its dotted ones left transparent.
    cases.push_back({"a dotted box moving over a background that changes", 60, 40, drawn(60, 40, 8, 5, [](int f, int x, int y) {
                         if (x >= 5 * f && x < 5 * f + 24 && y >= 8 && y < 32)
                             return static_cast<std::uint8_t>(y % 4 == 0 && x % 8 == 3 ? 200 : 250);
                         return static_cast<std::uint8_t>(10 + 20 * f + ((x + y) % 3 == 0 ? 7 : 0));
                     })});
    // Many colours in the first picture (the global table of 256 kept, in
    // another order), then small changes of two colours at low indices.
    cases.push_back({"many colours, then changes of two", 96, 64, drawn(96, 64, 12, 3, [](int f, int x, int y) {
                         if (f > 0 && x >= 4 * f && x < 4 * f + 30 && y >= 20 && y < 50)
                             return static_cast<std::uint8_t>((x + y) % 2 == 0 ? 250 : 3);
                         return static_cast<std::uint8_t>(1 + (x * 7 + y * 13) % 255);
                     })});
    // A generated screen recording of bench/optimize/run_family.py (160x90,
    // seed 20): four panes, a box of 8x15 moving two pixels a frame, a
    // caret blinking far above it. The frames where the caret comes or
    // goes span both, and code smallest with the box's unchanged rows and
    // the rows between left transparent or drawn as a whole choice each.
    cases.push_back({"a box and a far caret over panes", 160, 90, drawn(160, 90, 30, 3, [](int f, int x, int y) {
                         const int box_x = (145 + 2 * f) % (160 - 8);
                         if (x == 36 && y >= 2 && y < 12 && f % 10 < 5)
                             return std::uint8_t{1};
                         if (x >= box_x && x < box_x + 8 && y >= 50 && y < 65)
                             return std::uint8_t{183};
                         struct Pane {
                             int x, y, w, h;
                             std::uint8_t index;
                         };
                         static constexpr Pane panes[] = {
                             {96, 31, 43, 48, 242}, {40, 19, 22, 39, 179}, {17, 32, 103, 12, 179}, {126, 67, 8, 11, 128}};
                         for (const Pane& pane : panes)
                             if (x >= pane.x && x < pane.x + pane.w && y >= pane.y && y < pane.y + pane.h)
                                 return pane.index;
                         return std::uint8_t{224};
                     })});
    // Every gray, one per pixel column: the table whole and in its order.
    cases.push_back({"every gray", 256, 4, drawn(256, 4, 4, 5, [](int f, int x, int y) {
                         return static_cast<std::uint8_t>(y == f ? 0 : x);
                     })});
    // One colour on transparency, then a frame that draws it alone.
    cases.push_back({"one colour", 30, 30, drawn(30, 30, 6, 2, [](int f, int x, int y) {
                         return x > 5 * f && y > 4 ? std::uint8_t{128} : std::uint8_t{0};
                     })});
    return cases;
}

// Where the colours are few, the global table is cut to them, in the order
// first drawn; every frame still shows the plain GIF's colours
// (expect_same_pictures, by colour).
TEST(Optimizer, TablesCutToTheColoursDrawn) {
    const auto cases = content_cases();
    const auto find = [&](const std::string& name) {
        for (const auto& c : cases)
            if (name == c.name)
                return c;
        throw std::logic_error("no case " + name);
    };
    {
        const auto c = find("four high grays");
        const DecodedGif gif = decoded(optimize(plain_animation::plain_gif(c.width, c.height, c.pictures)).bytes);
        // Transparent, then 200, 253 and 201, all drawn first by the first
        // picture: of those, the box's and the one it moves over changed in
        // more frames. Four entries.
        EXPECT_EQ(gif.global_colours, (std::vector<std::uint32_t>{0x000000, 0xC8C8C8, 0xFDFDFD, 0xC9C9C9}));
    }
    {
        const auto c = find("a gray first drawn late, then in most frames");
        const DecodedGif gif = decoded(optimize(plain_animation::plain_gif(c.width, c.height, c.pictures)).bytes);
        // Transparent and four grays: a table of 8; every frame of the box
        // draws only entries 0 to 3, so that it codes at 2 bits (the
        // colours themselves are checked by the content table).
        EXPECT_EQ(gif.global_colours.size(), 8u);
        ASSERT_GE(gif.frames.size(), 3u);
        for (std::size_t frame = 1; frame + 1 < gif.frames.size(); ++frame)
            EXPECT_LE(*std::max_element(gif.frames[frame].indices.begin(), gif.frames[frame].indices.end()), 3)
                << "frame " << frame;
    }
    {
        const auto c = find("opaque, three grays and a box");
        const DecodedGif gif = decoded(optimize(plain_animation::plain_gif(c.width, c.height, c.pictures)).bytes);
        EXPECT_EQ(gif.global_colours.size(), 4u);
        std::vector<std::uint32_t> grays(gif.global_colours.begin(), gif.global_colours.begin() + 3);
        std::sort(grays.begin(), grays.end());
        EXPECT_EQ(grays, (std::vector<std::uint32_t>{0x404040, 0x808080, 0xC0C0C0})) << "no transparent entry";
        ASSERT_GE(gif.frames.size(), 2u);
        EXPECT_EQ(gif.frames[0].transparent_index, -1) << "the first frame has no transparent index";
        for (std::size_t frame = 1; frame < gif.frames.size(); ++frame) {
            const auto& indices = gif.frames[frame].indices;
            EXPECT_LE(*std::max_element(indices.begin(), indices.end()), 3) << "frame " << frame;
            if (gif.frames[frame].transparent_index >= 0) { // what is left transparent is not a gray it draws
                for (const std::uint8_t index : indices)
                    EXPECT_TRUE(index == gif.frames[frame].transparent_index || index < 3) << "frame " << frame;
            }
        }
    }
    {
        const auto c = find("opaque, four grays filling a table of four");
        const DecodedGif gif = decoded(optimize(plain_animation::plain_gif(c.width, c.height, c.pictures)).bytes);
        EXPECT_EQ(gif.global_colours.size(), 8u);
        ASSERT_GE(gif.frames.size(), 2u);
        EXPECT_EQ(gif.frames[0].transparent_index, -1) << "the first frame has no transparent index";
        EXPECT_LE(*std::max_element(gif.frames[0].indices.begin(), gif.frames[0].indices.end()), 3)
            << "the first frame draws entries 0 to 3 alone";
    }
    {
        const auto c = find("a box moving past a still line of another gray");
        const DecodedGif gif = decoded(optimize(plain_animation::plain_gif(c.width, c.height, c.pictures)).bytes);
        ASSERT_GE(gif.frames.size(), 3u);
        // Every frame of the box draws entries 0 to 3 alone, whatever it
        // leaves transparent: the line's gray is not among the four.
        for (std::size_t frame = 1; frame + 1 < gif.frames.size(); ++frame)
            EXPECT_LE(*std::max_element(gif.frames[frame].indices.begin(), gif.frames[frame].indices.end()), 3)
                << "frame " << frame;
    }
    {
        const auto c = find("many colours, then changes of two");
        const DecodedGif gif = decoded(optimize(plain_animation::plain_gif(c.width, c.height, c.pictures)).bytes);
        EXPECT_EQ(gif.global_colours.size(), 256u);
        for (const auto& frame : gif.frames)
            EXPECT_TRUE(frame.local_colours.empty()) << "every frame indexes the global table";
    }
    {
        const auto c = find("every gray");
        const Bytes plain = plain_animation::plain_gif(c.width, c.height, c.pictures);
        const Bytes optimized = optimize(plain).bytes;
        EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 781, optimized.begin()))
            << "the plain header, table and all, is kept";
    }
}

class ContentTable : public testing::TestWithParam<ContentCase> {};

TEST_P(ContentTable, ShowsTheSamePicturesAtEveryHundredth) {
    const ContentCase& c = GetParam();
    expect_same_pictures(c.width, c.height, c.pictures, 3);
}

INSTANTIATE_TEST_SUITE_P(Content, ContentTable, testing::ValuesIn(content_cases()),
                         [](const testing::TestParamInfo<ContentCase>& param) {
                             std::string name;
                             for (const char* c = param.param.name; *c != '\0'; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

TEST(Optimizer, SavesWhereLittleChangesAndMergesRepeats) {
    const auto cases = content_cases();
    const auto& screen = cases[0];
    const Bytes plain = plain_animation::plain_gif(screen.width, screen.height, screen.pictures);
    const Optimized optimized = optimize(plain);
    EXPECT_LT(optimized.bytes.size() * 3, plain.size());
    const auto& repeats = cases[5];
    EXPECT_EQ(optimize(plain_animation::plain_gif(repeats.width, repeats.height, repeats.pictures)).result.frames_stored,
              5u); // a, b, c, b, a
}

// The named screen recording: its frames of the box and the caret took
// 2139 bytes in all when the pixels already right were chosen by the
// longest string alone, 5 more than gifsicle -O3 makes of the host's plain
// GIF of the same pictures; with every choice of their runs coded, 2129.
TEST(Optimizer, ABoxAndAFarCaretCodeInTheFewestBytesFound) {
    const auto cases = content_cases();
    const auto c = *std::find_if(cases.begin(), cases.end(), [](const ContentCase& each) {
        return std::string(each.name) == "a box and a far caret over panes";
    });
    const Bytes optimized = optimize(plain_animation::plain_gif(c.width, c.height, c.pictures)).bytes;
    EXPECT_LE(optimized.size(), 2129u);
}

// What turns transparent far from what changes is cleared by a frame of
// its own: every frame that clears, but for the loop's last, clears the dot
// alone, and shows 2 hundredths of the dot's picture.
TEST(Optimizer, ClearsApartWhatTurnsTransparentFarFromWhatChanges) {
    const auto cases = content_cases();
    const auto c = *std::find_if(cases.begin(), cases.end(), [](const ContentCase& each) {
        return std::string(each.name) == "a dot blinking far from a growing bar";
    });
    const DecodedGif gif = decoded(optimize(plain_animation::plain_gif(c.width, c.height, c.pictures)).bytes);
    int clearing = 0;
    for (std::size_t frame = 0; frame + 1 < gif.frames.size(); ++frame) {
        const auto& each = gif.frames[frame];
        if (each.disposal != 2)
            continue;
        ++clearing;
        EXPECT_EQ(each.left, 2) << "frame " << frame;
        EXPECT_EQ(each.top, 2) << "frame " << frame;
        EXPECT_EQ(each.width * each.height, 1) << "frame " << frame;
        EXPECT_EQ(each.delay, 2) << "frame " << frame;
    }
    EXPECT_GE(clearing, 2);
}

// The ways a frame is offered in, for a rectangle of long runs of pixels
// already right, one run of one gray and one of two, and a short one:
// left transparent where each way says.
TEST(FrameOptimizer, OffersEachWayToDrawTheUnchangedRuns) {
    constexpr std::uint32_t width = 24;
    // Rows: a run of one gray, a run of two, a short run, each between
    // pixels that change (the first and last of each row, 1 then 2).
    const auto picture = [&](std::uint8_t ends) {
        Bytes indices(3 * width);
        for (std::uint32_t x = 0; x < width; ++x) {
            indices[x] = 5;
            indices[width + x] = static_cast<std::uint8_t>(x % 4 == 0 ? 6 : 5);
            indices[2 * width + x] = static_cast<std::uint8_t>(x < 8 ? 7 : 8);
        }
        for (const std::uint32_t row : {0u, 1u, 2u}) {
            indices[row * width] = ends;
            indices[row * width + width - 1] = ends;
        }
        for (std::uint32_t x = 4; x < width - 1; ++x) // the third row's run: x 1 to 3
            indices[2 * width + x] = ends;
        return indices;
    };
    std::vector<gif_optimize::StoredFrame> frames;
    std::vector<Bytes> ways[4];
    gif_optimize::FrameOptimizer optimizer(width, 3, [&](const gif_optimize::StoredFrame& frame) {
        frames.push_back(frame);
        ways[0].emplace_back(frame.indices.begin(), frame.indices.end());
        ways[1].emplace_back();
        if (frame.picture != nullptr)
            for (std::uint32_t y = 0; y < frame.height; ++y)
                ways[1].back().insert(ways[1].back().end(), frame.picture + y * frame.picture_stride,
                                      frame.picture + y * frame.picture_stride + frame.width);
        ways[2].emplace_back(frame.long_runs_kept.begin(), frame.long_runs_kept.end());
        ways[3].emplace_back(frame.varied_runs_kept.begin(), frame.varied_runs_kept.end());
    });
    for (const std::uint8_t ends : {1, 2}) {
        const Bytes indices = picture(ends);
        std::copy(indices.begin(), indices.end(), optimizer.next_picture().begin());
        optimizer.add_picture(4);
    }
    optimizer.finish();
    ASSERT_GE(frames.size(), 2u);
    ASSERT_EQ(frames[1].width, width);
    ASSERT_EQ(frames[1].height, 3u);
    const Bytes now = picture(2);
    Bytes changed = now, long_runs = now, varied_runs = now;
    for (std::uint32_t x = 1; x + 1 < width; ++x) {
        if (x >= 4)
            continue; // the third row's changed pixels
        changed[2 * width + x] = 0; // the short run: drawn but in the first way
    }
    for (std::uint32_t x = 1; x + 1 < width; ++x) {
        changed[x] = changed[width + x] = 0;
        long_runs[x] = long_runs[width + x] = 0;
        varied_runs[width + x] = 0; // only the run of two grays
    }
    EXPECT_EQ(ways[0][1], changed);
    EXPECT_EQ(ways[1][1], now);
    EXPECT_EQ(ways[2][1], long_runs);
    EXPECT_EQ(ways[3][1], varied_runs);
}

TEST(Optimizer, ADelayPastSixteenBitsIsSplitNotCut) {
    // 3 x 40000 = 120000 hundredths: 65535 and 54465.
    const auto a = filled(4, 4, 9, 40000);
    const Optimized optimized = optimize(plain_animation::plain_gif(4, 4, {a, a, a}));
    const DecodedGif gif = decoded(optimized.bytes);
    ASSERT_EQ(gif.frames.size(), 2u);
    EXPECT_EQ(gif.frames[0].delay, 65535);
    EXPECT_EQ(gif.frames[1].delay, 54465);
}

// Families: random animations of many seeds and sizes, of pictures made by
// changing a random rectangle of the one before (to a gray, to noise or to
// transparency) or repeating it.
// With `opaque_grays` > 0, no pixel is transparent and each is one of that
// many grays (opaque animations of few grays, whose table keeps no
// transparent entry).
std::vector<Picture> random_animation(std::mt19937& random, int width, int height, int opaque_grays = 0) {
    const int frames = 1 + static_cast<int>(random() % 12);
    const auto gray_of = [&]() {
        return opaque_grays > 0 ? static_cast<std::uint8_t>(1 + 37 * (random() % opaque_grays))
                                : static_cast<std::uint8_t>(random() % 256);
    };
    std::vector<Picture> pictures;
    Bytes picture(static_cast<std::size_t>(width) * height);
    for (auto& index : picture)
        index = opaque_grays == 0 && random() % 3 == 0 ? std::uint8_t{0} : gray_of();
    for (int f = 0; f < frames; ++f) {
        const int kind = static_cast<int>(random() % 4);
        if (f > 0 && kind != 3) {
            const int left = static_cast<int>(random() % width), top = static_cast<int>(random() % height);
            const int w = 1 + static_cast<int>(random() % (width - left)), h = 1 + static_cast<int>(random() % (height - top));
            const auto gray = gray_of();
            for (int y = top; y < top + h; ++y)
                for (int x = left; x < left + w; ++x)
                    picture[static_cast<std::size_t>(y) * width + x] =
                        kind == 0 ? gray : kind == 1 || opaque_grays > 0 ? gray_of() : std::uint8_t{0};
        }
        const std::uint16_t delay = random() % 8 == 0 ? static_cast<std::uint16_t>(60000 + random() % 5536)
                                                      : static_cast<std::uint16_t>(random() % 20);
        pictures.push_back({picture, delay});
    }
    return pictures;
}

TEST(Optimizer, RandomAnimationsOfManySeedsAndSizes) {
    int animations = 0;
    for (const auto& [width, height] : {std::pair{1, 1}, {1, 9}, {7, 1}, {5, 5}, {17, 11}, {64, 3}, {33, 40}}) {
        for (std::uint32_t seed = 0; seed < 40; ++seed) {
            SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " seed " + std::to_string(seed));
            std::mt19937 random(seed * 7919 + static_cast<std::uint32_t>(width * 131 + height));
            expect_same_pictures(width, height, random_animation(random, width, height));
            if (testing::Test::HasFailure())
                return;
            ++animations;
        }
    }
    EXPECT_EQ(animations, 7 * 40);
}

// Opaque animations of 2 to 9 grays: tables of every size with and without
// an entry to spare, frames that draw all of a code size's entries or leave
// one for their transparent index.
TEST(Optimizer, RandomOpaqueAnimationsOfFewGrays) {
    for (const auto& [width, height] : {std::pair{1, 1}, {5, 5}, {17, 11}, {33, 40}}) {
        for (std::uint32_t seed = 0; seed < 40; ++seed) {
            const int grays = 2 + static_cast<int>(seed % 8);
            SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " seed " + std::to_string(seed));
            std::mt19937 random(seed * 104729 + static_cast<std::uint32_t>(width * 131 + height));
            expect_same_pictures(width, height, random_animation(random, width, height, grays));
            if (testing::Test::HasFailure())
                return;
        }
    }
}

// A stop after any number of pictures closes a complete GIF that shows the
// pictures read so far.
TEST(Optimizer, AStopAtEveryPictureLeavesACompleteGifOfThePicturesRead) {
    const auto cases = content_cases();
    for (const std::size_t which : {std::size_t{0}, std::size_t{2}, std::size_t{4}, std::size_t{10}}) {
        const auto& c = cases[which];
        const Bytes plain = plain_animation::plain_gif(c.width, c.height, c.pictures);
        for (std::size_t stop = 0; stop <= c.pictures.size(); ++stop) {
            SCOPED_TRACE(std::string(c.name) + ", stopped after " + std::to_string(stop));
            const Optimized optimized = optimize(plain, stop);
            EXPECT_FALSE(optimized.result.complete);
            EXPECT_EQ(optimized.result.pictures, stop);
            const std::vector<Picture> read(c.pictures.begin(), c.pictures.begin() + static_cast<std::ptrdiff_t>(stop));
            if (stop == 0) {
                EXPECT_EQ(optimized.result.frames_stored, 0u);
                continue;
            }
            const auto got = composited(decoded(optimized.bytes));
            const auto wanted = plain_animation::timeline_of(read);
            EXPECT_TRUE(got == wanted) << first_difference(got, wanted);
        }
    }
}

// A sink that fails (a full disk) at any write ends the work with its
// error: on an animation whose GIF takes several writes.
TEST(Optimizer, AFailingOutputEndsTheWorkWithItsError) {
    std::mt19937 random(11);
    const auto pictures = drawn(400, 300, 12, 2, [&](int, int, int) { return static_cast<std::uint8_t>(random()); });
    const Bytes plain = plain_animation::plain_gif(400, 300, pictures);
    const auto writes_until = [&](int fail_at) {
        gif_optimize::PlainGif gif(plain);
        int writes = 0;
        gif_optimize::optimize_gif(
            gif,
            [&](std::span<const std::uint8_t>) {
                if (writes++ == fail_at)
                    throw std::runtime_error("no space left");
            },
            [](std::uint64_t) { return true; });
        return writes;
    };
    const int writes = writes_until(-1);
    EXPECT_GT(writes, 1);
    for (int fail_at = 0; fail_at < writes; ++fail_at)
        EXPECT_THROW(writes_until(fail_at), std::runtime_error) << "write " << fail_at;
}

// What is not the plug-in's GIF, or is broken, is refused, whole or cut at
// any byte, never read past its end (the sanitizers watch).
TEST(PlainGif, RefusesWhatIsNotThePluginsShape) {
    const auto c = content_cases()[2];
    const Bytes plain = plain_animation::plain_gif(c.width, c.height, {c.pictures.begin(), c.pictures.begin() + 3});
    for (std::size_t size = 0; size < plain.size() - 1; ++size) {
        const Bytes cut(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_THROW(optimize(cut), gif_optimize::NotPlainGif) << "cut at " << size;
    }
    struct Change {
        const char* what;
        std::size_t at;
        std::uint8_t value;
    };
    const Change changes[] = {
        {"a GIF87a", 4, '7'},
        {"a 128-colour table", gif_frame::screen_packed_at, 0xF6},
        {"disposal 1", gif_frame::control_packed_at, 0x05},
        {"no transparency", gif_frame::control_packed_at, 0x08},
        {"transparent index 1", gif_frame::control_transparent_at, 1},
        {"an image not at the left", gif_frame::image_descriptor_at + 1, 1},
        {"an image narrower than the screen", gif_frame::image_descriptor_at + 5, 3},
        {"an interlaced image", gif_frame::image_descriptor_at + 9, gif::interlace_flag},
        {"a minimum code size of 12", gif_frame::image_data_at, 12},
        {"codes that name no string", gif_frame::image_data_at + 2, 0xFF},
    };
    // The frames start after the loop block in the animation.
    constexpr std::size_t loop_block = 19;
    for (const auto& change : changes) {
        Bytes changed = plain;
        const std::size_t at = change.at >= gif_frame::header_size ? change.at + loop_block : change.at;
        changed[at] = change.value;
        EXPECT_THROW(optimize(changed), gif_optimize::NotPlainGif) << change.what;
    }
}

// A frame whose codes are byte for byte the frame before's is reported as
// a repeat and not decoded; every other frame is decoded whole, also after
// a repeat, and a picture equal to one before it but not right before it
// is decoded again.
TEST(PlainGif, ReportsRepeatedCodesAndDecodesTheRest) {
    const Picture a = filled(12, 5, 7, 3);
    Picture b = a;
    b.indices[17] = 200;
    b.delay = 5;
    const std::vector<Picture> pictures = {a, a, b, a, a, b};
    const Bytes plain = plain_animation::plain_gif(12, 5, pictures);
    gif_optimize::PlainGif gif(plain);
    Bytes indices(gif.pixel_count(), 0);
    const std::vector<bool> repeats = {false, true, false, false, true, false};
    for (std::size_t frame = 0; frame < pictures.size(); ++frame) {
        if (!repeats[frame])
            std::fill(indices.begin(), indices.end(), std::uint8_t{99});
        const auto read = gif.next_frame_unless_repeated(indices);
        ASSERT_TRUE(read.has_value()) << "frame " << frame;
        EXPECT_EQ(read->repeats, repeats[frame]) << "frame " << frame;
        EXPECT_EQ(read->delay, pictures[frame].delay) << "frame " << frame;
        EXPECT_EQ(indices, pictures[frame].indices) << "frame " << frame;
    }
    EXPECT_FALSE(gif.next_frame_unless_repeated(indices).has_value());
}

// The decoder against the coder on lengths around every table boundary.
TEST(LzwDecoder, ReadsTheCodersDataBackAndStopsAtTheBufferEnd) {
    std::mt19937 random(3);
    for (const int size : {1, 2, 255, 256, 257, 3839, 3840, 4096, 70000}) {
        for (const int alphabet : {1, 2, 16, 256}) {
            Bytes indices(static_cast<std::size_t>(size));
            for (auto& index : indices)
                index = static_cast<std::uint8_t>(random() % alphabet);
            Bytes data;
            gif::write_lzw_data(indices.data(), size, 1, size, data);
            // Sub-blocks joined, the minimum code size byte and the sizes left out.
            Bytes codes;
            for (std::size_t at = 1; data[at] != 0; at += 1 + data[at])
                codes.insert(codes.end(), data.begin() + static_cast<std::ptrdiff_t>(at + 1),
                             data.begin() + static_cast<std::ptrdiff_t>(at + 1 + data[at]));
            Bytes out(indices.size());
            EXPECT_EQ(gif_optimize::decode_lzw(codes, data[0], out), out.size());
            EXPECT_EQ(out, indices) << size << " indices of " << alphabet;
            Bytes short_out(indices.size() / 2);
            EXPECT_LE(gif_optimize::decode_lzw(codes, data[0], short_out), short_out.size());
        }
    }
}

} // namespace
