#include "gif/optimize/optimized_gif.h"

#include <vector>

#include "gif/optimize/frame_optimizer.h"
#include "gif/optimize/gif_blocks.h"
#include "gif/lzw_encoder.h"

namespace gif_optimize {

namespace {

// Bytes gathered before they go to the sink.
constexpr std::size_t flush_size = 1 << 20;

class GifOutput {
public:
    explicit GifOutput(const ByteSink& sink) : sink_(sink) { bytes_.reserve(flush_size * 2); }

    void append(std::span<const std::uint8_t> bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        if (bytes_.size() >= flush_size)
            flush();
    }
    std::vector<std::uint8_t>& buffer() { return bytes_; }
    // A buffer for the coder to try another way in.
    std::vector<std::uint8_t>& spare() { return spare_; }
    void flush() {
        if (!bytes_.empty())
            sink_(bytes_);
        total_ += bytes_.size();
        bytes_.clear();
    }
    std::uint64_t total() const { return total_ + bytes_.size(); }

private:
    const ByteSink& sink_;
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint8_t> spare_;
    std::uint64_t total_ = 0;
};

// The GIF layer's LZW coder, for a rectangle of `width` x `height`
// indices whose rows are `stride` bytes apart: the image data, appended.
void code_rectangle(const std::uint8_t* indices, std::uint32_t width, std::uint32_t height, std::size_t stride,
                    std::vector<std::uint8_t>& out) {
    gif::write_lzw_data(indices, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
                            static_cast<std::int32_t>(stride), out);
}

void append_frame(GifOutput& out, const StoredFrame& frame) {
    std::uint8_t blocks[gif::graphic_control_size + gif::image_descriptor_size] = {};
    std::uint8_t* control = blocks;
    control[0] = gif::extension_introducer;
    control[1] = gif::graphic_control_label;
    control[2] = gif::graphic_control_block_size;
    control[control_packed] = static_cast<std::uint8_t>(static_cast<int>(frame.disposal) << gif::disposal_shift) |
                              gif::transparent_colour_flag;
    write_le16(&control[control_delay], frame.delay);
    control[control_transparent] = transparent_index;
    control[gif::graphic_control_size - 1] = gif::block_terminator;
    std::uint8_t* image = blocks + gif::graphic_control_size;
    image[0] = gif::image_separator;
    write_le16(&image[image_left], frame.left);
    write_le16(&image[image_top], frame.top);
    write_le16(&image[image_width], frame.width);
    write_le16(&image[image_height], frame.height);
    image[gif::image_descriptor_packed_at] = 0; // no local colour table, not interlaced
    out.append(blocks);
    // Of the ways to draw the rectangle, the one in fewer bytes.
    std::vector<std::uint8_t>& coded = out.buffer();
    const std::size_t start = coded.size();
    code_rectangle(frame.indices.data(), frame.width, frame.height, frame.width, coded);
    const auto try_other = [&](const std::uint8_t* indices, std::size_t stride) {
        std::vector<std::uint8_t>& other = out.spare();
        other.clear();
        code_rectangle(indices, frame.width, frame.height, stride, other);
        if (other.size() < coded.size() - start) {
            coded.resize(start);
            coded.insert(coded.end(), other.begin(), other.end());
        }
    };
    if (frame.picture != nullptr)
        try_other(frame.picture, frame.picture_stride);
    if (!frame.long_runs_kept.empty())
        try_other(frame.long_runs_kept.data(), frame.width);
    out.append({});
}

} // namespace

OptimizeResult optimize_gif(PlainGif& plain, const ByteSink& sink, const KeepGoing& keep_going) {
    GifOutput out(sink);
    out.append(plain.header());
    out.append(plain.leading_blocks());
    FrameOptimizer optimizer(static_cast<std::uint32_t>(plain.width()), static_cast<std::uint32_t>(plain.height()),
                             [&](const StoredFrame& frame) { append_frame(out, frame); });
    OptimizeResult result;
    for (;;) {
        if (!keep_going(optimizer.pictures()))
            break;
        const auto delay = plain.next_frame(optimizer.next_picture());
        if (!delay) {
            result.complete = true;
            break;
        }
        optimizer.add_picture(*delay);
    }
    optimizer.finish();
    // The comment comes after the last frame; a GIF closed early has it too.
    if (result.complete)
        out.append(plain.trailing_blocks());
    static constexpr std::uint8_t end[] = {gif::trailer};
    out.append(end);
    out.flush();
    result.pictures = optimizer.pictures();
    result.frames_stored = optimizer.frames_stored();
    result.bytes = out.total();
    return result;
}

} // namespace gif_optimize
