// One frame from the host's half-precision RGBA pixels to a complete
// single-image GIF stream in the shared gray palette.
//
// widen_frame turns the host pixels into a FloatFrame (optionally undoing
// premultiplied alpha); encode_gray_frame reduces each pixel to a GrayPalette
// index (index 0 is transparent, 1 to 255 are opaque grays) and has the
// platform's GIF encoder write the stream into memory. These two are the
// reference the export is held to.
//
// The export itself takes the same steps in two other halves, so that a
// frame's encoding can run beside the next frame's fetch: quantise_halves
// widens and quantises the host's pixels in one pass into an IndexFrame, and
// encode_index_frame encodes that into a GifFrameStream. The per-pixel
// arithmetic of both ways is in pixel_kernels.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/platform.h"

namespace lumareel {

// A palette in the platform's layout: entry 0 transparent black, entry i
// (1..255) opaque gray of level i.
using GrayPalette = platform::Palette256;
GrayPalette make_gray_palette();

// Fills HalfScaleTable and the table of every binary16 value
// (pixel_kernels.h), before the first frame; afterwards they are only read.
// Filling again writes the same values.
void fill_half_scale_table();

// FloatFrame: four floats per pixel (red, green, blue, alpha), rows top to
// bottom with no gap. The source has the same layout in little-endian
// binary16, at any address (the host's pointer need not be aligned).
void widen_frame(const void* source, float* destination, std::int32_t pixel_count, std::int32_t straighten);

// Encodes a FloatFrame as a single-image GIF in the platform's imaging
// library. Returns a fixed global block holding the stream (the caller frees
// it with platform::global_free) and stores its size through `size` when that
// is not null; returns nullptr on any failure, leaving `size` unwritten.
std::uint8_t* encode_gray_frame(const float* frame, std::int32_t width, std::int32_t height, std::int32_t* size,
                                const GrayPalette* palette);

// A global memory block, freed when its owner goes.
struct GlobalBlockDeleter {
    void operator()(void* block) const { platform::global_free(block); }
};
template <class T>
using GlobalMemory = std::unique_ptr<T, GlobalBlockDeleter>;

// A stream from encode_gray_frame or encode_index_frame, owned until
// destroyed; empty when the encoding failed.
class GifFrameStream {
public:
    GifFrameStream() = default;
    GifFrameStream(std::uint8_t* bytes, std::int32_t size) : bytes_(bytes), size_(size) {}

    std::uint8_t* bytes() const { return bytes_.get(); }
    std::int32_t size() const { return bytes_ ? size_ : 0; }
    explicit operator bool() const { return bytes_ != nullptr; }

private:
    GlobalMemory<std::uint8_t> bytes_;
    std::int32_t size_ = 0;
};

// A frame's palette indices in their index block (global memory of stride x
// height bytes; rows stride bytes apart, stride being width rounded up to a
// multiple of 4), between the quantisation, which needs the host's
// pixels, and the encoding, which needs only the indices and so may run on
// another thread while the next frame is fetched. Owns the block.
class IndexFrame {
public:
    IndexFrame() = default;
    IndexFrame(platform::GlobalBlock block, std::int32_t width, std::int32_t height, std::int32_t stride)
        : block_(static_cast<std::uint8_t*>(block)), width_(width), height_(height), stride_(stride) {}

    explicit operator bool() const { return block_ != nullptr; }
    std::uint8_t* indices() const { return block_.get(); }
    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    std::int32_t stride() const { return stride_; }

private:
    GlobalMemory<std::uint8_t> block_;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    std::int32_t stride_ = 0;
};

// An index block for a frame of `width` x `height`, not yet filled; empty
// when the size is not a frame's or the block cannot be had.
IndexFrame make_index_frame(std::int32_t width, std::int32_t height);

// Fills `frame` from the host's pixels of a frame of its size: widen_frame
// and the quantisation of encode_gray_frame in one pass, with no floats
// stored, over bands of rows on the export's workers (a null pool: on the
// calling thread). Nothing is done for missing pixels or an empty frame.
// With `meanwhile`, the calling thread runs it first, while the other
// workers start on the bands (run_on_workers).
void quantise_halves(const void* pixels, std::int32_t straighten, const IndexFrame& frame,
                     platform::WorkerPool* workers, platform::SideTask meanwhile = nullptr,
                     void* meanwhile_context = nullptr);

// The encoding sequence of encode_gray_frame from its session on, over a
// quantised block, which stays the caller's to be filled again. The stream
// is empty on any failure (an empty frame or a null palette fails at once,
// before any session is started).
GifFrameStream encode_index_frame(const IndexFrame& frame, const GrayPalette* palette);

} // namespace lumareel
