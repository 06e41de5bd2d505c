// The block walker (gif/block_walker.h) on any bytes: from memory and from a
// stream it finds the same blocks, each starting where the one before ended
// and none reaching past the bytes; a file counts as complete exactly when
// the walk reaches a trailer that is its last byte. Where giflib reads the
// whole file, the walk reaches a trailer too, after as many images as giflib
// found (giflib reads nothing after the trailer either), but for what giflib
// reads otherwise: a version other than 87a and 89a, and the sub-blocks
// after an extension without a body.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gif/block_walker.h"
#include "gif/stream_bytes.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/block_walk.h"

using fuzz::check;

namespace {

using lumareel_test::Walk;
using lumareel_test::walk;

bool same_block(const gif::Block& a, const gif::Block& b) {
    return a.kind == b.kind && a.at == b.at && a.end == b.end && a.label == b.label && a.descriptor == b.descriptor &&
           a.colour_table_at == b.colour_table_at && a.colour_table_size == b.colour_table_size &&
           a.data_at == b.data_at;
}

struct Reading {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

int read_bytes(GifFileType* file, GifByteType* to, int count) {
    auto& reading = *static_cast<Reading*>(file->UserData);
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), reading.size - reading.at);
    std::memcpy(to, reading.data + reading.at, n);
    reading.at += n;
    return static_cast<int>(n);
}

struct CloseDecoder {
    void operator()(GifFileType* file) const { DGifCloseFile(file, nullptr); }
};

// giflib's image count, when it reads the whole file.
std::optional<int> giflib_images(const std::uint8_t* data, std::size_t size) {
    Reading reading{data, size};
    int error = 0;
    const std::unique_ptr<GifFileType, CloseDecoder> file(DGifOpen(&reading, read_bytes, &error));
    if (!file || DGifSlurp(file.get()) != GIF_OK)
        return std::nullopt;
    return file->ImageCount;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    gif::MemoryBytes memory(data, size);
    const Walk in_memory = walk(memory);

    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size), std::ios::binary);
    gif::StreamBytes stream(in);
    const Walk in_stream = walk(stream);

    check(in_memory.header.has_value() == in_stream.header.has_value(), "the header read the same both ways");
    check(in_memory.blocks.size() == in_stream.blocks.size() && in_memory.reached_trailer == in_stream.reached_trailer,
          "the same blocks both ways");
    for (std::size_t i = 0; i < in_memory.blocks.size(); ++i)
        check(same_block(in_memory.blocks[i], in_stream.blocks[i]), "block " + std::to_string(i) + " the same both ways");

    std::int64_t images = 0;
    if (in_memory.header) {
        const gif::Header& header = *in_memory.header;
        check(header.colour_table_at == 13 && header.colour_table_at + header.colour_table_size <= size,
              "the global colour table within the bytes");
        std::uint64_t next = header.colour_table_at + header.colour_table_size;
        for (const gif::Block& block : in_memory.blocks) {
            check(block.at == next && block.at < block.end && block.end <= size, "blocks follow one another");
            check(data[block.at] == (block.kind == gif::Block::Kind::extension ? 0x21
                                     : block.kind == gif::Block::Kind::image   ? 0x2C
                                                                               : 0x3B),
                  "each block starts with its introducer");
            if (block.kind == gif::Block::Kind::image) {
                images += 1;
                check(std::equal(block.descriptor.begin(), block.descriptor.end(), data + block.at),
                      "the descriptor as it is");
                check(block.colour_table_at == block.at + 10 && block.data_at == block.colour_table_at + block.colour_table_size &&
                          block.data_at < block.end,
                      "the image's parts in order");
            }
            next = block.end;
        }
    }

    gif::MemoryBytes again(data, size);
    const std::optional<std::int64_t> complete = gif::count_complete_images(again);
    const bool trailer_last = in_memory.reached_trailer && in_memory.blocks.back().end == size;
    check(complete.has_value() == trailer_last, "complete exactly when a trailer ends the bytes");
    check(!complete || *complete == images, "a complete file's images are the walk's");

    // giflib reads any version after "GIF" (GIF90a too); the walker only
    // the two there are. And where an extension has no body (its first
    // sub-block is the terminator), giflib 5.2 reads the sub-blocks after
    // it as the extension's: from there on it walks another file.
    const bool empty_extension = std::any_of(in_memory.blocks.begin(), in_memory.blocks.end(), [](const gif::Block& b) {
        return b.kind == gif::Block::Kind::extension && b.end - b.at == 3;
    });
    const std::optional<int> giflib = gif::starts_like_gif(data, size) && !empty_extension
                                          ? giflib_images(data, size)
                                          : std::optional<int>();
    if (giflib) {
        check(in_memory.reached_trailer, "the walk reaches a trailer where giflib reads the whole file");
        check(images == *giflib, "as many images as giflib found");
    }
    return 0;
}
