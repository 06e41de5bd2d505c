/*
 * Walks a GIF89a byte by byte and hands out its frames as colour indices, refusing with an
 * exception whatever departs from one narrow shape. The constructor checks the header and leaves
 * at_ after the leading extensions; from there next_image moves at_ over one frame's blocks at a
 * time and gathers its LZW codes in codes_. The two frame readers decode those codes into the
 * caller's buffer, and share the record of the frame before that the repeat test needs. index_use
 * makes the same walk on a copy, so it does not disturb the reading.
 */
#include "gif/optimize/plain_gif.h"

#include <algorithm>


#include "gif/optimize/gif_blocks.h"
#include "gif/optimize/lzw_decoder.h"

namespace gif_optimize {

namespace {

// The screen descriptor's packed byte with a global table of 256 colours;
// the colour resolution bits between them are not looked at.
constexpr std::uint8_t global_table_256 = gif::colour_table_flag | gif::colour_table_size_bits;
static_assert(gif::colour_table_bytes(global_table_256) == gif_frame::colour_table_size);

[[noreturn]] void refuse(const std::string& what) { throw NotPlainGif(what); }

} // namespace

// Also serves as a range check: asking for the last byte of a block proves that the whole block is
// there before it is read through a raw pointer.
std::uint8_t PlainGif::byte_at(std::size_t at) const {
    if (at >= bytes_.size())
        refuse("it ends early, at byte " + std::to_string(bytes_.size()));
    return bytes_[at];
}

std::span<const std::uint8_t> PlainGif::header() const { return bytes_.first(gif_frame::header_size); }

// Keeps only a view of the bytes, so they must outlive this object and the spans it returns.
PlainGif::PlainGif(std::span<const std::uint8_t> bytes) : bytes_(bytes) {
    if (bytes.size() < gif_frame::header_size || !gif::starts_with(bytes.data(), bytes.size(), gif::gif89a_signature))
        refuse("it does not start with a GIF89a header");
    if ((bytes[gif_frame::screen_packed_at] & global_table_256) != global_table_256)
        refuse("it has no global colour table of 256 colours");
    width_ = static_cast<std::int32_t>(read_le16(&bytes[gif_frame::screen_width_at]));
    height_ = static_cast<std::int32_t>(read_le16(&bytes[gif_frame::screen_height_at]));
    if (width_ == 0 || height_ == 0)
        refuse("its screen is empty");
    at_ = gif_frame::header_size;
    // Extensions other than a frame's control block (the loop block).
    while (byte_at(at_) == gif::extension_introducer && byte_at(at_ + 1) != gif::graphic_control_label)
        at_ = skip_sub_blocks(at_ + 2);
    leading_ = bytes_.subspan(gif_frame::header_size, at_ - gif_frame::header_size);
}

// Takes the position of the first size byte and returns the one after the zero terminator.
// Sub-blocks of 11 and 3 bytes from position 0 lead to 12, then 16, where the zero stands, and 17
// is returned.
std::size_t PlainGif::skip_sub_blocks(std::size_t from) const {
    std::size_t at = from;
    for (std::uint8_t size; (size = byte_at(at)) != 0;)
        at += 1 + size;
    return at + 1;
}

std::optional<std::uint16_t> PlainGif::next_frame(std::span<std::uint8_t> indices) {
    if (indices.size() != pixel_count())
        refuse("the frame buffer does not fit the screen");
    const auto image = next_image();
    if (!image)
        return std::nullopt;
    if (decode_lzw(codes_, image->min_code_size, indices, index_as_) != indices.size())
        refuse("the image at byte " + std::to_string(at_) + " does not decode to the whole screen");
    // Recorded here too, so that a later next_frame_unless_repeated can compare its frame with
    // this one.
    min_code_size_before_ = image->min_code_size;
    decoded_before_ = true;
    return image->delay;
}

// On a repeat, indices is left unwritten: the picture is there only if the caller passes the
// buffer that still holds the frame before's.
std::optional<PlainGif::Frame> PlainGif::next_frame_unless_repeated(std::span<std::uint8_t> indices) {
    if (indices.size() != pixel_count())
        refuse("the frame buffer does not fit the screen");
    // The frame before's codes kept; its buffer takes the next frame's.
    codes_before_.swap(codes_);
    const auto image = next_image();
    if (!image)
        return std::nullopt;
    // The same code bytes mean other indices under another minimum code size, so both must match.
    // decoded_before_ keeps the first frame from matching when there is nothing to compare it
    // with.
    const bool repeats = decoded_before_ && image->min_code_size == min_code_size_before_ && codes_ == codes_before_;
    if (!repeats && decode_lzw(codes_, image->min_code_size, indices, index_as_) != indices.size())
        refuse("the image at byte " + std::to_string(at_) + " does not decode to the whole screen");
    min_code_size_before_ = image->min_code_size;
    decoded_before_ = true;
    return Frame{image->delay, repeats};
}

// Finds for each colour index the first frame that draws it, counting frames from the present
// position. An index drawn in frames 3 and 5 keeps 3; one that no frame draws keeps never_drawn.
PlainGif::Use PlainGif::index_use() const {
    Use result;
    result.first_frame.fill(never_drawn);
    PlainGif scan = *this;
    bool all_drawn = false;
    std::vector<std::uint8_t> codes_before;
    int min_code_size_before = 0;
    for (std::uint64_t& frame = result.frames; const auto image = scan.next_image(); ++frame) {
        // With a first frame known for all 256 indices, later codes can change nothing, but the
        // walk goes on to the trailer for the frame count.
        if (all_drawn)
            continue; // only counted
        // A frame whose codes repeat the frame before's draws nothing new.
        if (frame > 0 && image->min_code_size == min_code_size_before && scan.codes_ == codes_before)
            continue;
        codes_before.swap(scan.codes_);
        scan.codes_.clear();
        min_code_size_before = image->min_code_size;
        std::array<bool, 256> drawn{};
        if (!mark_lzw_indices(codes_before, image->min_code_size, drawn))
            refuse("the image at byte " + std::to_string(scan.at_) + " has a minimum code size outside 2..8");
        // Starts true and falls to false at the first index still without a frame.
        all_drawn = true;
        for (std::size_t index = 0; index < drawn.size(); ++index) {
            if (drawn[index] && result.first_frame[index] == never_drawn)
                result.first_frame[index] = frame;
            all_drawn = all_drawn && result.first_frame[index] != never_drawn;
        }
    }
    return result;
}

std::optional<PlainGif::Image> PlainGif::next_image() {
    const std::size_t blocks_from = at_;
    // Extensions that are not a control block are the comment at the end.
    while (byte_at(at_) == gif::extension_introducer && byte_at(at_ + 1) != gif::graphic_control_label)
        at_ = skip_sub_blocks(at_ + 2);
    if (byte_at(at_) == gif::trailer) {
        trailing_ = bytes_.subspan(blocks_from, at_ - blocks_from);
        return std::nullopt;
    }
    // at_ has moved past an extension, yet no trailer followed, so the extension stands before
    // another frame.
    if (at_ != blocks_from)
        refuse("it has blocks between its frames");
    if (byte_at(at_) != gif::extension_introducer)
        refuse("a frame at byte " + std::to_string(at_) + " has no graphic control extension");
    byte_at(at_ + gif::graphic_control_size - 1);
    const std::uint8_t* control = &bytes_[at_];
    const std::uint8_t packed = control[control_packed];
    if (control[control_block_size_at] != gif::graphic_control_block_size || control[gif::graphic_control_size - 1] != gif::block_terminator)
        refuse("a graphic control extension at byte " + std::to_string(at_) + " is malformed");
    // With the screen cleared after each frame and each image covering all of it, a picture
    // depends on its own codes alone, which is what lets equal codes count as a repeat. A packed
    // byte of 0x09 passes: bit 0 is the transparency flag, and 8 shifted right by 2 gives disposal
    // 2.
    if ((packed & gif::transparent_colour_flag) == 0 || control[control_transparent] != transparent_index ||
        (packed & disposal_mask) >> gif::disposal_shift != gif::restore_to_background)
        refuse("a frame at byte " + std::to_string(at_) +
               " is not drawn as the plug-in draws (disposal 2, transparent index 0)");
    const auto delay = static_cast<std::uint16_t>(read_le16(&control[control_delay]));
    at_ += gif::graphic_control_size;

    // Reaches one byte past the descriptor, so the minimum code size is covered as well.
    byte_at(at_ + gif::image_descriptor_size);
    const std::uint8_t* image = &bytes_[at_];
    if (image[0] != gif::image_separator)
        refuse("a graphic control extension at byte " + std::to_string(at_ - gif::graphic_control_size) + " is not followed by an image");
    if (read_le16(&image[image_left]) != 0 || read_le16(&image[image_top]) != 0 ||
        read_le16(&image[image_width]) != static_cast<std::uint32_t>(width_) ||
        read_le16(&image[image_height]) != static_cast<std::uint32_t>(height_) || image[gif::image_descriptor_packed_at] != 0)
        refuse("an image at byte " + std::to_string(at_) +
               " is not the whole screen, or has a colour table of its own, or is interlaced");
    at_ += gif::image_descriptor_size;
    const int min_code_size = byte_at(at_++);
    codes_.clear();
    for (std::uint8_t size; (size = byte_at(at_)) != 0;) {
        // Checks the sub-block's last data byte before the copy: with at_ on the size byte, the
        // data runs from at_ + 1 to at_ + size.
        byte_at(at_ + size);
        codes_.insert(codes_.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + 1),
                      bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + 1 + size));
        at_ += 1 + size;
    }
    // Steps over the zero terminator, leaving at_ on the next frame's first block or the trailer.
    ++at_;
    return Image{delay, min_code_size};
}

} // namespace gif_optimize
