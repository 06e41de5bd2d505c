// The plug-in's GIF as the optimiser reads it: the shape every export has
// (the 781-byte header with its 256-entry global colour table, a loop block,
// then for each frame a graphic control extension with disposal 2 and
// transparent index 0 and one full-screen image, then a comment and the
// trailer). In that shape a frame shows exactly its own indices, index 0
// transparent, whatever came before it; that is what makes the frames
// `PlainGif` gives the pictures of the animation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace gif_optimize {

// A GIF that is not in the plug-in's shape, or is broken.
struct NotPlainGif : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class PlainGif {
public:
    // Reads the header and the blocks before the first frame of `bytes`,
    // which must outlive this object. Throws NotPlainGif.
    explicit PlainGif(std::span<const std::uint8_t> bytes);

    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    std::size_t pixel_count() const { return static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_); }
    // Signature, screen descriptor and global colour table.
    std::span<const std::uint8_t> header() const;
    // The blocks between the header and the first frame (the loop block).
    std::span<const std::uint8_t> leading_blocks() const { return leading_; }

    // Decodes the next frame's indices into `indices` (pixel_count() bytes)
    // and returns its delay in hundredths of a second, or nothing after the
    // last frame. Throws NotPlainGif.
    std::optional<std::uint16_t> next_frame(std::span<std::uint8_t> indices);
    // As next_frame, but where the next frame's image data are byte for
    // byte those of the frame before (a picture the editor rendered again:
    // the same codes decode to the same indices), `indices` is left as it
    // is, undecoded, and `repeats` is set: its picture is the one before.
    struct Frame {
        std::uint16_t delay;
        bool repeats;
    };
    std::optional<Frame> next_frame_unless_repeated(std::span<std::uint8_t> indices);
    // From the next frame on, every index next_frame and
    // next_frame_unless_repeated give is `index_as[index]`, as decoded
    // (decode_lzw): no pass over the pixels.
    void renumber(const std::array<std::uint8_t, 256>& index_as) { index_as_ = index_as; }
    // For each index, the first of the frames from the next one on that
    // draws it (counted from 0; never_drawn where none does; index 0, the
    // transparent one, too), and how many frames there are. Found from the
    // frames' codes without decoding them (mark_lzw_indices), and only
    // until every index is drawn (then the frames are only counted);
    // without moving on. Throws NotPlainGif where next_frame would.
    static constexpr std::uint64_t never_drawn = UINT64_MAX;
    struct Use {
        std::array<std::uint64_t, 256> first_frame;
        std::uint64_t frames = 0;
    };
    Use index_use() const;
    // The blocks after the last frame, before the trailer (the comment);
    // known once next_frame has returned nothing.
    std::span<const std::uint8_t> trailing_blocks() const { return trailing_; }
    // How far the reading has come, in bytes of the file, and how many are
    // left after it.
    std::size_t bytes_read() const { return at_; }
    std::size_t bytes_left() const { return bytes_.size() - at_; }

private:
    // The next frame's delay, its minimum code size and its codes in
    // codes_, or nothing after the last frame.
    struct Image {
        std::uint16_t delay;
        int min_code_size;
    };
    std::optional<Image> next_image();

    // Skips an extension's data sub-blocks from at_; returns where they end.
    std::size_t skip_sub_blocks(std::size_t from) const;
    std::uint8_t byte_at(std::size_t at) const;

    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    std::span<const std::uint8_t> leading_;
    std::span<const std::uint8_t> trailing_;
    std::vector<std::uint8_t> codes_; // one image's sub-blocks joined
    std::array<std::uint8_t, 256> index_as_ = [] {
        std::array<std::uint8_t, 256> indices{};
        for (std::size_t index = 0; index < indices.size(); ++index)
            indices[index] = static_cast<std::uint8_t>(index);
        return indices;
    }();
    // The frame before's, once one is decoded: its codes and minimum code size.
    std::vector<std::uint8_t> codes_before_;
    int min_code_size_before_ = 0;
    bool decoded_before_ = false;
};

} // namespace gif_optimize
