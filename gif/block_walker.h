// Walking a GIF's blocks in file order: the header (signature, logical screen
// descriptor, global colour table), then each extension and image, up to the
// trailer. The walker reads each block's framing (introducers, descriptors,
// colour table sizes, the sizes of data sub-blocks) and no more: it decodes
// no image data and judges no extension's body. It reads from a ByteSource,
// so a file need not be in memory; offsets count from the stream's first
// byte, so a caller that holds the bytes can reach any part of a block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>

#include "gif/format.h"

namespace gif {

// Where the walker's bytes come from, front to back.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Copies the next `count` bytes to `to`, or passes over them when `to`
    // is null. False when fewer than `count` bytes are left.
    virtual bool take(std::uint8_t* to, std::size_t count) = 0;
    // True when every byte has been taken.
    virtual bool at_end() = 0;
};

// The bytes of a buffer the caller keeps.
class MemoryBytes final : public ByteSource {
public:
    MemoryBytes(const std::uint8_t* bytes, std::size_t size) : next_(bytes), left_(bytes != nullptr ? size : 0) {}
    bool take(std::uint8_t* to, std::size_t count) override;
    bool at_end() override { return left_ == 0; }

private:
    const std::uint8_t* next_;
    std::size_t left_;
};

// The bytes of a stream opened in binary mode, from where it stands.
class StreamBytes final : public ByteSource {
public:
    explicit StreamBytes(std::istream& in) : in_(in) {}
    bool take(std::uint8_t* to, std::size_t count) override;
    bool at_end() override;

private:
    std::istream& in_;
};

// The signature and the logical screen descriptor.
struct Header {
    bool gif89a; // otherwise GIF87a
    std::uint8_t screen_packed;
    // The global colour table, colour_table_bytes(screen_packed) bytes at
    // this offset; none when its size is 0.
    std::uint64_t colour_table_at;
    std::size_t colour_table_size;
};

struct Block {
    enum class Kind { extension, image, end }; // end: the trailer
    Kind kind;
    std::uint64_t at;  // its introducer
    std::uint64_t end; // just past it: past its block terminator, or the trailer
    // Extensions: the label.
    std::uint8_t label = 0;
    // Images: the image descriptor as it is (separator, left, top, width,
    // height, packed byte), its local colour table (colour_table_size bytes
    // at colour_table_at; none when the size is 0), and its image data from
    // the LZW minimum code size byte at data_at up to `end`.
    std::array<std::uint8_t, image_descriptor_size> descriptor{};
    std::uint64_t colour_table_at = 0;
    std::size_t colour_table_size = 0;
    std::uint64_t data_at = 0;
};

class BlockWalker {
public:
    explicit BlockWalker(ByteSource& source) : source_(source) {}
    BlockWalker(const BlockWalker&) = delete;
    BlockWalker& operator=(const BlockWalker&) = delete;

    // Reads the header, first of all; nothing when the bytes do not start
    // with a GIF signature or end within the header.
    std::optional<Header> read_header();

    // Reads the next block; nothing when the bytes there are not a block (an
    // unknown introducer) or end within it. After the trailer the walk is
    // over: what follows it is not read.
    std::optional<Block> next_block();

    // Bytes taken so far.
    std::uint64_t offset() const { return offset_; }

private:
    bool take(std::uint8_t* to, std::size_t count);
    std::optional<std::uint8_t> take_byte();
    // Past a chain of data sub-blocks and its block terminator.
    bool skip_sub_blocks();

    ByteSource& source_;
    std::uint64_t offset_ = 0;
};

// How many images a GIF holds when it is complete: every block well formed,
// up to a trailer that is its last byte. Nothing when it is not.
std::optional<std::int64_t> count_complete_images(ByteSource& source);

} // namespace gif
