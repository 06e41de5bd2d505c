// One frame from the host's half-precision RGBA pixels to a complete
// single-image GIF stream in the shared gray palette.
//
// widen_frame turns the host pixels into a FloatFrame (optionally undoing
// premultiplied alpha); encode_gray_frame reduces each pixel to a GrayPalette
// index (index 0 is transparent, 1 to 255 are opaque grays) and has the
// platform's GIF encoder write the stream into memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/platform.h"

// A palette in the platform's layout: entry 0 transparent black, entry i
// (1..255) opaque gray of level i.
using GrayPalette = platform::Palette256;
GrayPalette make_gray_palette();

// Entry e holds 2^(e - 25) for e = 1..31; entry 0 holds 2^-24, as entry 1.
extern float HalfScaleTable[32];
// Every binary16 pattern widened with widen_half, so that widening a frame
// costs one look-up per value (a 256 KiB table: it stays in cache, where the
// frame does not).
extern float HalfValueTable[65536];
// Fills both tables, before the first widen_frame; afterwards they are only
// read. Filling again writes the same values.
void fill_half_scale_table();

// Widens one IEEE 754 binary16 value with HalfScaleTable and one product:
// (1024 + m) x HalfScaleTable[e] for normal numbers, m x HalfScaleTable[0]
// for subnormals.
float widen_half(std::uint16_t half);

// FloatFrame: four floats per pixel (red, green, blue, alpha), rows top to
// bottom with no gap. The source has the same layout in little-endian
// binary16, at any address (the host's pointer need not be aligned).
void widen_frame(const void* source, float* destination, std::int32_t pixel_count, std::int32_t straighten);

// The palette index of one pixel: the BT.601 luma of its colour as an opaque
// gray 1..255, or 0 when alpha is not above zero.
std::uint8_t quantise_pixel(float red, float green, float blue, float alpha);

// Quantises a FloatFrame into `indices`, rows `stride` bytes apart.
void quantise_frame(const float* frame, std::int32_t width, std::int32_t height, std::uint8_t* indices,
                    std::int32_t stride);

// Encodes a FloatFrame as a single-image GIF in the platform's imaging
// library. Returns a fixed global block holding the stream (the caller frees
// it with platform::global_free) and stores its size through `size` when that
// is not null; returns nullptr on any failure, leaving `size` unwritten.
std::uint8_t* encode_gray_frame(const float* frame, std::int32_t width, std::int32_t height, std::int32_t* size,
                                const GrayPalette* palette);

// encode_gray_frame straight from the host's half-precision pixels (at any
// address): bands of rows are widened and quantised in one pass, with no
// floats stored, on the export's workers (a null pool: on the calling
// thread), and the indices are those of widen_frame followed by
// encode_gray_frame.
std::uint8_t* encode_gray_frame_from_halves(const void* pixels, std::int32_t straighten, std::int32_t width,
                                            std::int32_t height, std::int32_t* size, const GrayPalette* palette,
                                            platform::WorkerPool* workers);

// A frame's palette indices in their index block (global memory of stride x
// height bytes; rows stride bytes apart, stride being width rounded up to a
// multiple of 4), between the quantisation, which needs the host's
// pixels, and the encoding, which needs only the indices and so may run on
// another thread while the next frame is fetched. Owns the block.
class IndexFrame {
public:
    IndexFrame() = default;
    IndexFrame(platform::GlobalBlock block, std::int32_t width, std::int32_t height, std::int32_t stride)
        : block_(block), width_(width), height_(height), stride_(stride) {}
    IndexFrame(IndexFrame&& other) noexcept { *this = std::move(other); }
    IndexFrame& operator=(IndexFrame&& other) noexcept;
    IndexFrame(const IndexFrame&) = delete;
    IndexFrame& operator=(const IndexFrame&) = delete;
    ~IndexFrame() { platform::global_free(block_); }

    explicit operator bool() const { return block_ != nullptr; }
    std::uint8_t* indices() const { return static_cast<std::uint8_t*>(block_); }
    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    std::int32_t stride() const { return stride_; }

private:
    platform::GlobalBlock block_ = nullptr;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    std::int32_t stride_ = 0;
};

// An index block for a frame of `width` x `height`, not yet filled; empty
// when the size is not a frame's or the block cannot be had.
IndexFrame make_index_frame(std::int32_t width, std::int32_t height);

// The first half of encode_gray_frame_from_halves: fills `frame` on the
// workers from the host's pixels of a frame of its size. Nothing is done for
// missing pixels or an empty frame.
void quantise_halves(const void* pixels, std::int32_t straighten, const IndexFrame& frame,
                     platform::WorkerPool* workers);

// The same into a block of its own; empty when the pixels are missing or the
// block cannot be had.
IndexFrame quantise_halves(const void* pixels, std::int32_t straighten, std::int32_t width, std::int32_t height,
                           platform::WorkerPool* workers);

// The second half: the encoding sequence of encode_gray_frame from its
// session on, over the quantised block. Returns the stream as
// encode_gray_frame does, or nullptr (an empty frame fails at once, before
// any session is started). The block given as an rvalue is released before
// the session ends; a block lent stays the caller's, to be filled again.
std::uint8_t* encode_index_frame(const IndexFrame& frame, std::int32_t* size, const GrayPalette* palette);
std::uint8_t* encode_index_frame(IndexFrame&& frame, std::int32_t* size, const GrayPalette* palette);

// A stream from encode_gray_frame, owned until destroyed.
class GifFrameStream {
public:
    GifFrameStream() = default;
    GifFrameStream(std::uint8_t* bytes, std::int32_t size) : bytes_(bytes), size_(size) {}
    GifFrameStream(GifFrameStream&& other) noexcept : bytes_(other.bytes_), size_(other.size_) {
        other.bytes_ = nullptr;
    }
    GifFrameStream& operator=(GifFrameStream&& other) noexcept;
    GifFrameStream(const GifFrameStream&) = delete;
    GifFrameStream& operator=(const GifFrameStream&) = delete;
    ~GifFrameStream() { platform::global_free(bytes_); }

    std::uint8_t* bytes() const { return bytes_; }
    std::int32_t size() const { return bytes_ ? size_ : 0; }
    explicit operator bool() const { return bytes_ != nullptr; }

private:
    std::uint8_t* bytes_ = nullptr;
    std::int32_t size_ = 0;
};
