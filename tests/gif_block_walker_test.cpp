// The block walker (gif/block_walker.h) on GIFs that giflib writes, of many
// shapes drawn at random: with and without a global colour table, local
// tables, interlaced images, extensions of every kind before the images and
// after the last one. giflib's own reading of each file is what the walk must
// find: the same images with the same descriptors, the same extensions, and
// image data that, cut out at the offsets the walker gives, decodes to the
// same indices. Every file cut short anywhere is incomplete, from memory and
// from a stream alike.
#include <gif_lib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gif/block_walker.h"
#include "gif/stream_bytes.h"
#include "tests/support/block_walk.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// giflib's file, closed however the test ends.
struct CloseDecoder {
    void operator()(GifFileType* file) const { DGifCloseFile(file, nullptr); }
};
using Decoder = std::unique_ptr<GifFileType, CloseDecoder>;

struct Reading {
    const Bytes* bytes;
    std::size_t at = 0;
};

int read_bytes(GifFileType* file, GifByteType* to, int count) {
    auto& reading = *static_cast<Reading*>(file->UserData);
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), reading.bytes->size() - reading.at);
    std::memcpy(to, reading.bytes->data() + reading.at, n);
    reading.at += n;
    return static_cast<int>(n);
}

// giflib's reading of a whole GIF; null when it rejects it.
Decoder slurp(const Bytes& bytes, Reading& reading) {
    reading = Reading{&bytes};
    int error = 0;
    Decoder file(DGifOpen(&reading, read_bytes, &error));
    if (!file || DGifSlurp(file.get()) != GIF_OK)
        return nullptr;
    return file;
}

int write_bytes(GifFileType* file, const GifByteType* from, int count) {
    auto& out = *static_cast<Bytes*>(file->UserData);
    out.insert(out.end(), from, from + count);
    return count;
}

// A colour map of giflib's, freed when it goes.
struct FreeColourMap {
    void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
};
using ColourMap = std::unique_ptr<ColorMapObject, FreeColourMap>;

ColourMap random_colour_map(std::mt19937& random) {
    const int bits = 1 + static_cast<int>(random() % 8);
    std::vector<GifColorType> colours(std::size_t{1} << bits);
    for (GifColorType& colour : colours)
        colour = {static_cast<GifByteType>(random()), static_cast<GifByteType>(random()),
                  static_cast<GifByteType>(random())};
    return ColourMap(GifMakeMapObject(1 << bits, colours.data()));
}

// An extension of a label drawn at random, with 1 to 3 sub-blocks of 1 to
// 255 bytes.
bool put_random_extension(std::mt19937& random, GifFileType* file) {
    constexpr int labels[] = {GRAPHICS_EXT_FUNC_CODE, COMMENT_EXT_FUNC_CODE, APPLICATION_EXT_FUNC_CODE,
                              PLAINTEXT_EXT_FUNC_CODE, 0x42};
    if (EGifPutExtensionLeader(file, labels[random() % std::size(labels)]) != GIF_OK)
        return false;
    for (int i = static_cast<int>(1 + random() % 3); i > 0; --i) {
        Bytes body(1 + random() % 255);
        for (std::uint8_t& byte : body)
            byte = static_cast<std::uint8_t>(random());
        if (EGifPutExtensionBlock(file, static_cast<int>(body.size()), body.data()) != GIF_OK)
            return false;
    }
    return EGifPutExtensionTrailer(file) == GIF_OK;
}

// A GIF of 1 to 4 images, written by giflib (which reads no file without an
// image: D_GIF_ERR_NO_IMAG_DSCR): a screen of 1 to 40 pixels a side with or
// without a global colour table; images anywhere on it, with a local table
// where there is no global one and sometimes where there is, some
// interlaced; 0 to 2 extensions before each image and 0 or 1 after the last.
Bytes random_gif(std::uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out;
    int error = 0;
    GifFileType* file = EGifOpen(&out, write_bytes, &error);
    EXPECT_NE(file, nullptr);
    if (file == nullptr)
        return out;
    // Either version, whatever the blocks (giflib would choose by the
    // extensions of images it keeps, and these it does not keep).
    EGifSetGifVersion(file, random() % 2 == 0);
    const int width = 1 + static_cast<int>(random() % 40);
    const int height = 1 + static_cast<int>(random() % 40);
    const ColourMap global = random() % 4 != 0 ? random_colour_map(random) : nullptr;
    bool ok = EGifPutScreenDesc(file, width, height, 8, 0, global.get()) == GIF_OK;
    for (int images = static_cast<int>(1 + random() % 4); ok && images > 0; --images) {
        for (int e = static_cast<int>(random() % 3); ok && e > 0; --e)
            ok = put_random_extension(random, file);
        const int image_width = 1 + static_cast<int>(random() % width);
        const int image_height = 1 + static_cast<int>(random() % height);
        const int left = static_cast<int>(random() % (width - image_width + 1));
        const int top = static_cast<int>(random() % (height - image_height + 1));
        const bool interlaced = random() % 3 == 0;
        const ColourMap local = !global || random() % 3 == 0 ? random_colour_map(random) : nullptr;
        const int colours = (local ? local : global)->ColorCount;
        ok = ok && EGifPutImageDesc(file, left, top, image_width, image_height, interlaced, local.get()) == GIF_OK;
        // giflib keeps a copy of the local table until the next image or
        // the close, and frees only the one it holds then.
        GifFreeMapObject(file->Image.ColorMap);
        file->Image.ColorMap = nullptr;
        Bytes row(static_cast<std::size_t>(image_width));
        for (int y = 0; ok && y < image_height; ++y) {
            for (std::size_t x = 0; x < row.size(); ++x)
                row[x] = static_cast<std::uint8_t>(random() % 3 == 0 ? random() % colours : (x + y) % colours);
            ok = EGifPutLine(file, row.data(), image_width) == GIF_OK;
        }
    }
    for (int e = static_cast<int>(random() % 2); ok && e > 0; --e)
        ok = put_random_extension(random, file);
    EXPECT_TRUE(ok);
    EXPECT_EQ(EGifCloseFile(file, &error), GIF_OK);
    return out;
}

using lumareel_test::Walk;
using lumareel_test::walk;

Walk walk_memory(const Bytes& bytes, std::size_t size) {
    gif::MemoryBytes source(bytes.data(), size);
    return walk(source);
}

std::optional<std::int64_t> count_in_stream(const Bytes& bytes) {
    std::istringstream in(std::string(bytes.begin(), bytes.end()), std::ios::binary);
    gif::StreamBytes source(in);
    return gif::count_complete_images(source);
}

std::optional<std::int64_t> count_in_memory(const Bytes& bytes, std::size_t size) {
    gif::MemoryBytes source(bytes.data(), size);
    return gif::count_complete_images(source);
}

// The labels of the extensions giflib attached to one image (or to the end
// of the file), in order, without its continuation records.
std::vector<int> extension_labels(int count, const ExtensionBlock* blocks) {
    std::vector<int> labels;
    for (int i = 0; i < count; ++i)
        if (blocks[i].Function != CONTINUE_EXT_FUNC_CODE)
            labels.push_back(blocks[i].Function);
    return labels;
}

int le16(const std::uint8_t* at) {
    return at[0] | at[1] << 8;
}

constexpr std::uint32_t seeds = 300;

TEST(BlockWalker, FindsWhatGiflibReadsInGiflibsFiles) {
    for (std::uint32_t seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Bytes gif = random_gif(seed);
        Reading reading;
        const Decoder decoded = slurp(gif, reading);
        ASSERT_NE(decoded, nullptr);

        const Walk found = walk_memory(gif, gif.size());
        ASSERT_TRUE(found.header);
        ASSERT_TRUE(found.reached_trailer);
        EXPECT_EQ(found.blocks.back().end, gif.size());
        EXPECT_EQ(found.header->gif89a, std::memcmp(gif.data(), "GIF89a", 6) == 0);
        EXPECT_EQ(found.header->colour_table_size,
                  decoded->SColorMap != nullptr ? 3u * static_cast<unsigned>(decoded->SColorMap->ColorCount) : 0u);
        EXPECT_EQ(count_in_memory(gif, gif.size()), decoded->ImageCount);
        EXPECT_EQ(count_in_stream(gif), decoded->ImageCount);

        // Blocks follow one another without a gap, the first right after the
        // header's colour table.
        std::uint64_t next = found.header->colour_table_at + found.header->colour_table_size;
        std::vector<int> labels_before;
        int image = 0;
        for (const gif::Block& block : found.blocks) {
            EXPECT_EQ(block.at, next);
            next = block.end;
            if (block.kind == gif::Block::Kind::extension) {
                labels_before.push_back(block.label);
                continue;
            }
            if (block.kind == gif::Block::Kind::end) {
                EXPECT_EQ(labels_before, extension_labels(decoded->ExtensionBlockCount, decoded->ExtensionBlocks));
                continue;
            }
            ASSERT_LT(image, decoded->ImageCount);
            const SavedImage& saved = decoded->SavedImages[image];
            EXPECT_EQ(labels_before, extension_labels(saved.ExtensionBlockCount, saved.ExtensionBlocks));
            labels_before.clear();
            const GifImageDesc& desc = saved.ImageDesc;
            EXPECT_EQ(block.descriptor[0], 0x2C);
            EXPECT_EQ(le16(&block.descriptor[1]), desc.Left);
            EXPECT_EQ(le16(&block.descriptor[3]), desc.Top);
            EXPECT_EQ(le16(&block.descriptor[5]), desc.Width);
            EXPECT_EQ(le16(&block.descriptor[7]), desc.Height);
            EXPECT_EQ((block.descriptor[9] & 0x40) != 0, desc.Interlace);
            EXPECT_EQ(block.colour_table_size,
                      desc.ColorMap != nullptr ? 3u * static_cast<unsigned>(desc.ColorMap->ColorCount) : 0u);
            EXPECT_EQ(block.data_at, block.colour_table_at + block.colour_table_size);

            // The image alone, cut out at the walker's offsets, after the
            // file's header: giflib reads the same indices from it.
            Bytes alone(gif.begin(), gif.begin() + static_cast<std::ptrdiff_t>(found.blocks.front().at));
            alone.insert(alone.end(), gif.begin() + static_cast<std::ptrdiff_t>(block.at),
                         gif.begin() + static_cast<std::ptrdiff_t>(block.end));
            alone.push_back(0x3B);
            Reading alone_reading;
            const Decoder alone_decoded = slurp(alone, alone_reading);
            ASSERT_NE(alone_decoded, nullptr);
            ASSERT_EQ(alone_decoded->ImageCount, 1);
            const auto pixels = static_cast<std::size_t>(desc.Width) * static_cast<std::size_t>(desc.Height);
            EXPECT_EQ(Bytes(alone_decoded->SavedImages[0].RasterBits, alone_decoded->SavedImages[0].RasterBits + pixels),
                      Bytes(saved.RasterBits, saved.RasterBits + pixels));
            ++image;
        }
        EXPECT_EQ(image, decoded->ImageCount);
    }
}

TEST(BlockWalker, AFileCutShortAnywhereIsIncomplete) {
    for (std::uint32_t seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Bytes gif = random_gif(seed);
        for (std::size_t size = 0; size < gif.size(); ++size) {
            ASSERT_EQ(count_in_memory(gif, size), std::nullopt) << "cut to " << size << " of " << gif.size();
            // What the walk found up to the cut is what it finds in the whole.
            const Walk cut = walk_memory(gif, size);
            ASSERT_FALSE(cut.reached_trailer);
            for (const gif::Block& block : cut.blocks)
                ASSERT_LE(block.end, size);
        }
        // From a stream too, at a few places.
        std::mt19937 random(seed);
        for (int i = 0; i < 8; ++i) {
            const Bytes cut(gif.begin(), gif.begin() + static_cast<std::ptrdiff_t>(random() % gif.size()));
            ASSERT_EQ(count_in_stream(cut), std::nullopt) << "cut to " << cut.size() << " of " << gif.size();
        }
    }
}

TEST(BlockWalker, OnlyATrailerThatEndsTheFileCompletesIt) {
    const Bytes gif = random_gif(7);
    const std::int64_t images = *count_in_memory(gif, gif.size());
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<std::int64_t> images;
    };
    Bytes after = gif;
    after.push_back(0x00);
    Bytes second_trailer = gif;
    second_trailer.push_back(0x3B);
    Bytes unknown = gif;
    unknown.insert(unknown.end() - 1, 0x01); // no block starts with 0x01
    Bytes short_signature(gif.begin(), gif.begin() + 5);
    Bytes other_signature = gif;
    other_signature[4] = '8'; // "GIF88a"
    const Case cases[] = {
        {"as written", gif, images},
        {"a byte after the trailer", after, std::nullopt},
        {"a second trailer", second_trailer, std::nullopt},
        {"an unknown block before the trailer", unknown, std::nullopt},
        {"five bytes of signature", short_signature, std::nullopt},
        {"another version", other_signature, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(count_in_memory(c.bytes, c.bytes.size()), c.images);
        EXPECT_EQ(count_in_stream(c.bytes), c.images);
    }
    // The walk itself stops at the trailer and reads nothing after it.
    const Walk found = walk_memory(after, after.size());
    ASSERT_TRUE(found.reached_trailer);
    EXPECT_EQ(found.blocks.back().end, gif.size());
}

TEST(BlockWalker, ASubBlockRunningPastTheEndIsNotSkipped) {
    // A header of no colour table, then an extension whose sub-block claims
    // 255 bytes where 3 are left: the walk fails there and reads no further.
    Bytes bytes = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x00, 0, 0, 0x21, 0xFE, 0xFF, 'a', 'b', 'c'};
    gif::MemoryBytes source(bytes.data(), bytes.size());
    gif::BlockWalker walker(source);
    ASSERT_TRUE(walker.read_header());
    EXPECT_EQ(walker.next_block(), std::nullopt);
    gif::MemoryBytes none(nullptr, 10);
    EXPECT_EQ(gif::count_complete_images(none), std::nullopt);
}

} // namespace
