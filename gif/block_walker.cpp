// The block walker: the framing of every block, as gif/format.h lays it out.
#include "gif/block_walker.h"

#include <cstring>
#include <limits>

namespace gif {

// All or nothing: a count larger than what is left fails and moves nothing. A null `to` skips the
// bytes instead of copying them.
bool MemoryBytes::take(std::uint8_t* to, std::size_t count) {
    if (count > left_)
        return false;
    // memcpy needs valid pointers even for zero bytes, so an empty take never reaches it.
    if (to != nullptr && count > 0)
        std::memcpy(to, next_, count);
    next_ += count;
    left_ -= count;
    return true;
}

// Unlike the memory version, a failed take may already have consumed the bytes that were there, so
// a walk cannot resume after one.
bool StreamBytes::take(std::uint8_t* to, std::size_t count) {
    // A stream counts in std::streamsize; a sub-block or a colour table is
    // never near its limit, but the walk is handed sizes from the file.
    if (count > static_cast<std::size_t>(std::numeric_limits<std::streamsize>::max()))
        return false;
    const auto wanted = static_cast<std::streamsize>(count);
    if (to != nullptr)
        return in_.read(reinterpret_cast<char*>(to), wanted).gcount() == wanted;
    // ignore sets no failbit when the stream ends early, so the count it extracted is what tells a
    // short skip.
    return count == 0 || in_.ignore(wanted).gcount() == wanted;
}

// peek also gives eof on a stream that has already failed, so the answer means "end of data" only
// after successful takes.
bool StreamBytes::at_end() {
    return in_.peek() == std::istream::traits_type::eof();
}

// Every read of the walker goes through here, which keeps offset_ equal to the bytes consumed
// since it began.
bool BlockWalker::take(std::uint8_t* to, std::size_t count) {
    if (!source_.take(to, count))
        return false;
    offset_ += count;
    return true;
}

std::optional<std::uint8_t> BlockWalker::take_byte() {
    std::uint8_t byte;
    if (!take(&byte, 1))
        return std::nullopt;
    return byte;
}

// Each size byte is followed by that many bytes, and a size of 0 ends the chain: 03 a b c 00
// consumes five bytes.
bool BlockWalker::skip_sub_blocks() {
    for (;;) {
        const std::optional<std::uint8_t> size = take_byte();
        if (!size)
            return false;
        if (*size == 0)
            return true;
        if (!take(nullptr, *size))
            return false;
    }
}

std::optional<Header> BlockWalker::read_header() {
    std::uint8_t start[signature_size + screen_descriptor_size];
    if (!take(start, sizeof start) || !starts_like_gif(start, sizeof start))
        return std::nullopt;
    // The screen descriptor's packed byte, after width and height.
    const std::uint8_t packed = start[signature_size + 4];
    // offset_ is read before the skip below, so it is where the colour table starts.
    Header header{starts_with(start, sizeof start, gif89a_signature), packed, offset_, colour_table_bytes(packed)};
    if (!take(nullptr, header.colour_table_size))
        return std::nullopt;
    return header;
}

std::optional<Block> BlockWalker::next_block() {
    Block block{};
    block.at = offset_;
    const std::optional<std::uint8_t> introducer = take_byte();
    if (!introducer)
        return std::nullopt;
    switch (*introducer) {
    case extension_introducer: {
        block.kind = Block::Kind::extension;
        const std::optional<std::uint8_t> label = take_byte();
        if (!label || !skip_sub_blocks())
            return std::nullopt;
        block.label = *label;
        break;
    }
    case image_separator: {
        block.kind = Block::Kind::image;
        // The separator was consumed as the introducer; putting it back lets
        // image_descriptor_packed_at count from the start of the descriptor.
        block.descriptor[0] = image_separator;
        if (!take(block.descriptor.data() + 1, image_descriptor_size - 1))
            return std::nullopt;
        block.colour_table_at = offset_;
        block.colour_table_size = colour_table_bytes(block.descriptor[image_descriptor_packed_at]);
        if (!take(nullptr, block.colour_table_size))
            return std::nullopt;
        block.data_at = offset_; // the LZW minimum code size, then the data sub-blocks
        if (!take(nullptr, 1) || !skip_sub_blocks())
            return std::nullopt;
        break;
    }
    case trailer:
        block.kind = Block::Kind::end;
        break;
    // An unknown introducer gives no length to skip by, so the walk cannot go on.
    default:
        return std::nullopt;
    }
    block.end = offset_;
    return block;
}

std::optional<std::int64_t> count_complete_images(ByteSource& source) {
    BlockWalker walker(source);
    if (!walker.read_header())
        return std::nullopt;
    std::int64_t images = 0;
    for (;;) {
        const std::optional<Block> block = walker.next_block();
        if (!block)
            return std::nullopt;
        // Bytes after the trailer make the whole count fail; a header followed directly by the
        // trailer gives 0.
        if (block->kind == Block::Kind::end)
            return source.at_end() ? std::optional<std::int64_t>(images) : std::nullopt;
        images += block->kind == Block::Kind::image;
    }
}

} // namespace gif
