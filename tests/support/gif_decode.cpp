/*
 * Turns GIF bytes in memory into plain structs by way of giflib, and wraps bare LZW image data in
 * a minimal GIF so that the same decoder can read it. decode_gif lets giflib pull its input
 * through read_bytes, slurps the whole file, then copies out colours, pixels and extension data,
 * so that the result owns everything and outlives giflib's handle. Extensions are gathered in two
 * places, those before each image and those after the last one, and both go through
 * read_extensions.
 */
#include "tests/support/gif_decode.h"

#include <gif_lib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace {

// Borrows the caller's vector, which must outlive the giflib handle; position never passes its
// size, so the subtraction in read_bytes cannot wrap.
struct Reader {
    const std::vector<std::uint8_t>* bytes;
    std::size_t position = 0;
};

int read_bytes(GifFileType* gif, GifByteType* out, int count) {
    auto* reader = static_cast<Reader*>(gif->UserData);
    const std::size_t available = reader->bytes->size() - reader->position;
    // Near the end this gives fewer bytes than asked for, and giflib takes the short count as a
    // failed read, which is how a truncated file gets rejected.
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), available);
    if (n > 0) // an empty vector's data() may be null, which memcpy may not be given
        std::memcpy(out, reader->bytes->data() + reader->position, n);
    reader->position += n;
    return static_cast<int>(n);
}

void read_extensions(const ExtensionBlock* blocks, int count, DecodedGif& gif) {
    for (int i = 0; i < count; ++i) {
        const ExtensionBlock& block = blocks[i];
        // The loop count sits in the sub-block after the application name, which giflib stores as
        // a separate continuation block; hence the look at i + 1 and its bounds check.
        if (block.Function == APPLICATION_EXT_FUNC_CODE && block.ByteCount == 11 &&
            std::memcmp(block.Bytes, "NETSCAPE2.0", 11) == 0 && i + 1 < count &&
            blocks[i + 1].Function == CONTINUE_EXT_FUNC_CODE && blocks[i + 1].ByteCount == 3 &&
            blocks[i + 1].Bytes[0] == 1) {
            // Low byte first: sub-block bytes 1, 0x2C, 0x01 give 0x2C | 0x100 = 300.
            gif.loop_count = blocks[i + 1].Bytes[1] | (blocks[i + 1].Bytes[2] << 8);
        } else if (block.Function == COMMENT_EXT_FUNC_CODE) {
            gif.comments.emplace_back(reinterpret_cast<const char*>(block.Bytes), block.ByteCount);
        }
    }
}

} // namespace

std::optional<DecodedGif> decode_gif(const std::vector<std::uint8_t>& bytes, std::string* error) {
    Reader reader{&bytes};
    int code = 0;
    // The handle keeps a pointer to reader, which is declared first and so is destroyed after it.
    // The deleter closes the handle on every return path.
    std::unique_ptr<GifFileType, void (*)(GifFileType*)> gif(DGifOpen(&reader, read_bytes, &code),
                                                             [](GifFileType* g) { DGifCloseFile(g, nullptr); });
    // When opening failed there is no handle to ask, and the reason is in code; after a failed
    // slurp it is in the handle's own Error.
    if (!gif || DGifSlurp(gif.get()) != GIF_OK) {
        if (error != nullptr)
            *error = GifErrorString(gif ? gif->Error : code);
        return std::nullopt;
    }
    DecodedGif out;
    out.width = gif->SWidth;
    out.height = gif->SHeight;
    if (gif->SColorMap != nullptr) {
        for (int i = 0; i < gif->SColorMap->ColorCount; ++i) {
            const GifColorType& c = gif->SColorMap->Colors[i];
            out.global_colours.push_back((std::uint32_t{c.Red} << 16) | (std::uint32_t{c.Green} << 8) | c.Blue);
        }
    }
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& image = gif->SavedImages[i];
        read_extensions(image.ExtensionBlocks, image.ExtensionBlockCount, out);
        DecodedFrame frame;
        frame.left = image.ImageDesc.Left;
        frame.top = image.ImageDesc.Top;
        frame.width = image.ImageDesc.Width;
        frame.height = image.ImageDesc.Height;
        if (image.ImageDesc.ColorMap != nullptr)
            for (int c = 0; c < image.ImageDesc.ColorMap->ColorCount; ++c) {
                const GifColorType& colour = image.ImageDesc.ColorMap->Colors[c];
                frame.local_colours.push_back((std::uint32_t{colour.Red} << 16) |
                                              (std::uint32_t{colour.Green} << 8) | colour.Blue);
            }
        frame.indices.assign(image.RasterBits, image.RasterBits + static_cast<std::size_t>(frame.width) * frame.height);
        GraphicsControlBlock control{};
        // Fails when the image has no graphic control extension; the frame then keeps its
        // defaults, has_control false and transparent_index -1.
        if (DGifSavedExtensionToGCB(gif.get(), i, &control) == GIF_OK) {
            for (int e = 0; e < image.ExtensionBlockCount; ++e)
                frame.has_control |= image.ExtensionBlocks[e].Function == GRAPHICS_EXT_FUNC_CODE;
            frame.delay = control.DelayTime;
            frame.disposal = control.DisposalMode;
            frame.transparent_index = control.TransparentColor;
        }
        out.frames.push_back(std::move(frame));
    }
    // Blocks that follow the last image belong to no SavedImage; giflib keeps them on the file
    // itself.
    read_extensions(gif->ExtensionBlocks, gif->ExtensionBlockCount, out);
    return out;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    // Binary mode stops Windows from translating line ends. A file that cannot be opened reads as
    // an empty vector.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> gif_of_image_data(const std::vector<std::uint8_t>& image_data, std::uint32_t width,
                                            std::uint32_t height, int min_code_size) {
    std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a'};
    // GIF stores 16-bit numbers low byte first: 300 (0x012C) becomes 0x2C, 0x01. Bits above the
    // sixteenth are dropped.
    const auto u16 = [&](std::uint32_t value) {
        gif.push_back(static_cast<std::uint8_t>(value & 0xFF));
        gif.push_back(static_cast<std::uint8_t>(value >> 8 & 0xFF));
    };
    u16(width);
    u16(height);
    // The low three bits hold the table size as a power of two less one: min_code_size 8 gives
    // 0x87 and 256 entries, 2 gives 0x81 and 4.
    gif.push_back(static_cast<std::uint8_t>(0x80 | (min_code_size - 1))); // a global table of 2^min_code_size
    gif.push_back(0);                                                      // background
    gif.push_back(0);                                                      // aspect
    for (int i = 0; i < 1 << min_code_size; ++i)
        gif.insert(gif.end(), 3, static_cast<std::uint8_t>(i));
    gif.push_back(0x2C); // image separator, at (0, 0), the screen's size, no local table
    u16(0);
    u16(0);
    u16(width);
    u16(height);
    gif.push_back(0);
    // Goes in unchanged, as it already brings its minimum code size byte, sub-block lengths and
    // terminator.
    gif.insert(gif.end(), image_data.begin(), image_data.end());
    gif.push_back(0x3B); // trailer
    return gif;
}
