#include "export/gray_frame_encoder.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "export/pixel_kernels.h"

float HalfScaleTable[32];
float HalfValueTable[65536];

GrayPalette make_gray_palette() {
    GrayPalette palette{0, 256, {}};
    palette.entries[0] = 0x00000000; // transparent black
    for (std::uint32_t level = 1; level < 256; ++level)
        palette.entries[level] = 0xFF000000u + level * 0x010101u;
    return palette;
}

GifFrameStream& GifFrameStream::operator=(GifFrameStream&& other) noexcept {
    if (this != &other) {
        platform::global_free(bytes_);
        bytes_ = other.bytes_;
        size_ = other.size_;
        other.bytes_ = nullptr;
    }
    return *this;
}

// ---------------------------------------------------------------------------
// Widening

void fill_half_scale_table() {
    // A binary16 value with exponent e >= 1 is (1024 + m) * 2^(e - 25); a
    // subnormal (e = 0) is m * 2^-24, the same scale as e = 1.
    for (int e = 1; e < 32; ++e)
        HalfScaleTable[e] = std::ldexp(1.0f, e - 25);
    HalfScaleTable[0] = HalfScaleTable[1];
    for (std::uint32_t half = 0; half < 65536; ++half)
        HalfValueTable[half] = widen_half(static_cast<std::uint16_t>(half));
}

float widen_half(std::uint16_t half) {
    const std::uint32_t exponent = (half >> 10) & 0x1F;
    const std::uint32_t mantissa = half & 0x3FF;
    float magnitude;
    if (exponent == 31) {
        magnitude = mantissa == 0 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
    } else {
        const std::uint32_t significand = exponent == 0 ? mantissa : 1024 + mantissa;
        magnitude = static_cast<float>(significand) * HalfScaleTable[exponent];
    }
    return (half & 0x8000) ? -magnitude : magnitude;
}

void widen_frame(const void* source, float* destination, std::int32_t pixel_count, std::int32_t straighten) {
    if (pixel_count <= 0)
        return;
    widen_pixels(active_pixel_path(), static_cast<const std::uint8_t*>(source), destination,
                 static_cast<std::size_t>(pixel_count), straighten != 0);
}

// ---------------------------------------------------------------------------
// Quantisation

namespace {

// Truncation toward zero as the processor's conversion does it: a NaN or a
// value outside the 32-bit range gives the most negative integer. Written
// with the range check so that the conversion itself is always defined.
inline std::int32_t truncate_to_int32(float v) {
    constexpr float two_to_31 = 2147483648.0f;
    return (v >= -two_to_31 && v < two_to_31) ? static_cast<std::int32_t>(v) : INT32_MIN;
}

} // namespace

std::uint8_t quantise_pixel(float red, float green, float blue, float alpha) {
    // BT.601 luma, each product and sum rounded to single precision in this
    // order (the build forbids fused multiply-add).
    float v = red * 0.299f + green * 0.587f;
    v = v + blue * 0.114f;
    v = v * 255.0f;
    v = v + 0.5f;
    std::int32_t level = truncate_to_int32(v);
    level = level > 255 ? 255 : level;
    level = level < 1 ? 1 : level; // index 0 is kept for transparency
    return alpha > 0.0f ? static_cast<std::uint8_t>(level) : 0;
}

void quantise_frame(const float* frame, std::int32_t width, std::int32_t height, std::uint8_t* indices,
                    std::int32_t stride) {
    const PixelPath path = active_pixel_path();
    for (std::int32_t y = 0; y < height; ++y)
        quantise_pixels(path, frame + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4,
                        indices + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride),
                        static_cast<std::size_t>(width));
}

// ---------------------------------------------------------------------------
// Encoding through the imaging library

namespace {

// A started imaging session, shut down when it goes; a failed start holds
// nothing and is not shut down.
class ImagingSession {
public:
    ImagingSession() {
        if (platform::imaging_startup(&token_) != platform::imaging_ok)
            token_ = 0;
    }
    ~ImagingSession() {
        if (token_ != 0)
            platform::imaging_shutdown(token_);
    }
    ImagingSession(const ImagingSession&) = delete;
    ImagingSession& operator=(const ImagingSession&) = delete;

private:
    platform::ImagingToken token_ = 0;
};

// A global memory block, freed when it goes unless released to a new owner.
class GlobalMemory {
public:
    explicit GlobalMemory(platform::GlobalBlock block) : block_(block) {}
    ~GlobalMemory() { platform::global_free(block_); }
    GlobalMemory(const GlobalMemory&) = delete;
    GlobalMemory& operator=(const GlobalMemory&) = delete;

    platform::GlobalBlock get() const { return block_; }
    platform::GlobalBlock release() {
        platform::GlobalBlock block = block_;
        block_ = nullptr;
        return block;
    }
    explicit operator bool() const { return block_ != nullptr; }

private:
    platform::GlobalBlock block_;
};

class BitmapHandle {
public:
    BitmapHandle() = default;
    ~BitmapHandle() { platform::delete_bitmap(bitmap_); }
    BitmapHandle(const BitmapHandle&) = delete;
    BitmapHandle& operator=(const BitmapHandle&) = delete;

    platform::Bitmap* get() const { return bitmap_; }
    platform::Bitmap** out() { return &bitmap_; }

private:
    platform::Bitmap* bitmap_ = nullptr;
};

class StreamHandle {
public:
    StreamHandle() = default;
    ~StreamHandle() { reset(); }
    StreamHandle(const StreamHandle&) = delete;
    StreamHandle& operator=(const StreamHandle&) = delete;

    platform::Stream* get() const { return stream_; }
    platform::Stream** out() { return &stream_; }
    void reset() {
        platform::stream_release(stream_);
        stream_ = nullptr;
    }

private:
    platform::Stream* stream_ = nullptr;
};

// The class identifier of the first encoder whose MIME type is exactly
// "image/gif", or false when the list cannot be had or holds none.
bool find_gif_encoder(platform::CodecId* class_id) {
    std::uint32_t count = 0;
    std::uint32_t byte_size = 0;
    platform::get_image_encoders_size(&count, &byte_size);
    if (byte_size == 0)
        return false;
    const GlobalMemory list(platform::global_alloc(platform::global_fixed, byte_size));
    if (!list || platform::get_image_encoders(count, byte_size, list.get()) != platform::imaging_ok)
        return false;
    constexpr std::u16string_view gif_mime_type = u"image/gif";
    for (std::uint32_t i = 0; i < count; ++i) {
        const char16_t* mime_type = platform::image_encoder_mime_type(list.get(), i);
        if (mime_type != nullptr && std::u16string_view(mime_type) == gif_mime_type) {
            *class_id = platform::image_encoder_class_id(list.get(), i);
            return true;
        }
    }
    return false;
}

} // namespace

namespace {

// The frame's index block: stride x height bytes (stride is width rounded up
// to a multiple of 4). `fill` writes every row's width indices; the padding
// after them is zeroed here, so the block is not zero-filled first.
struct IndexImage {
    std::int32_t width;
    std::int32_t height;
    std::int32_t stride;
    std::uint8_t* bytes;

    std::uint8_t* row(std::int32_t y) const {
        return bytes + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    }
    void clear_padding(std::int32_t y) const {
        std::memset(row(y) + width, 0, static_cast<std::size_t>(stride - width));
    }
};

// The index block of a frame: its stride, and its size of stride x height
// bytes, all of which the rows use; false when no block can hold it.
bool index_block_size(std::int32_t width, std::int32_t height, std::int32_t* stride, std::size_t* bytes) {
    if (width < 1 || height < 1 || width > INT32_MAX - 3)
        return false;
    const auto padded = static_cast<std::size_t>((width + 3) & ~3);
    if (padded > SIZE_MAX / static_cast<std::size_t>(height))
        return false;
    *stride = static_cast<std::int32_t>(padded);
    *bytes = padded * static_cast<std::size_t>(height);
    return true;
}

// The encoding sequence after the quantisation, in a session the caller
// holds: the bitmap over the filled index image, the GIF encoder, the
// stream, and the stream's bytes copied into a fixed block for the caller.
std::uint8_t* save_indices(const IndexImage& image, std::int32_t* size, const GrayPalette* palette) {
    const auto [width, height, stride, index_bytes] = image;
    BitmapHandle bitmap;
    if (platform::create_bitmap_from_scan0(width, height, stride, platform::pixel_format_8bpp_indexed, index_bytes,
                                           bitmap.out()) != platform::imaging_ok)
        return nullptr;
    platform::set_image_palette(bitmap.get(), palette);

    platform::CodecId gif_encoder{};
    if (!find_gif_encoder(&gif_encoder))
        return nullptr;

    GlobalMemory stream_block(platform::global_alloc(platform::global_movable, 0));
    if (!stream_block)
        return nullptr;
    StreamHandle stream;
    if (platform::create_stream_on_global(stream_block.get(), true, stream.out()) < 0)
        return nullptr;
    stream_block.release(); // the stream frees it now

    if (platform::save_image_to_stream(bitmap.get(), stream.get(), &gif_encoder) != platform::imaging_ok)
        return nullptr;

    std::uint64_t end_position = 0;
    platform::stream_seek(stream.get(), 0, platform::SeekOrigin::end, &end_position);
    const auto stream_size = static_cast<std::uint32_t>(end_position); // the low 32 bits
    platform::stream_seek(stream.get(), 0, platform::SeekOrigin::set, nullptr);

    GlobalMemory bytes(platform::global_alloc(platform::global_fixed, stream_size));
    if (!bytes)
        return nullptr;
    platform::stream_read(stream.get(), bytes.get(), stream_size, nullptr);
    if (size != nullptr)
        *size = static_cast<std::int32_t>(stream_size);
    stream.reset();
    return static_cast<std::uint8_t*>(bytes.release());
}

// The whole sequence around the quantisation: a session, the index block,
// `fill`, then save_indices.
template <class Fill>
std::uint8_t* encode_indices(std::int32_t width, std::int32_t height, std::int32_t* size, const GrayPalette* palette,
                             Fill&& fill) {
    std::int32_t stride = 0;
    std::size_t block_bytes = 0;
    if (palette == nullptr || !index_block_size(width, height, &stride, &block_bytes))
        return nullptr;
    const ImagingSession session;
    const GlobalMemory indices(platform::global_alloc(platform::global_fixed, block_bytes));
    if (!indices)
        return nullptr;
    const IndexImage image{width, height, stride, static_cast<std::uint8_t*>(indices.get())};
    fill(image);
    return save_indices(image, size, palette);
}

// Rows of one band of the frame: about 64 K pixels, so that a 1080p frame
// makes some thirty bands for the workers to share.
std::int32_t rows_per_band(std::int32_t width) {
    return std::max<std::int32_t>(1, 65536 / width);
}

struct HalfFrameJob {
    const std::uint8_t* pixels;
    bool straighten;
    IndexImage image;
    std::int32_t band_rows;
    PixelPath path;
};

void fill_band(void* context, std::int32_t band, std::int32_t) {
    const HalfFrameJob& job = *static_cast<const HalfFrameJob*>(context);
    const std::int32_t first = band * job.band_rows;
    const std::int32_t last = std::min(job.image.height, first + job.band_rows);
    const auto width = static_cast<std::size_t>(job.image.width);
    for (std::int32_t y = first; y < last; ++y) {
        widen_quantise_pixels(job.path, job.pixels + static_cast<std::size_t>(y) * width * 8, job.image.row(y), width,
                              job.straighten);
        job.image.clear_padding(y);
    }
}

} // namespace

std::uint8_t* encode_gray_frame(const float* frame, std::int32_t width, std::int32_t height, std::int32_t* size,
                                const GrayPalette* palette) {
    if (frame == nullptr)
        return nullptr;
    return encode_indices(width, height, size, palette, [&](const IndexImage& image) {
        quantise_frame(frame, width, height, image.bytes, image.stride);
        for (std::int32_t y = 0; y < height; ++y)
            image.clear_padding(y);
    });
}

namespace {

// Widens and quantises the host's pixels into `image`, in bands of rows on
// the workers.
void quantise_halves_into(const IndexImage& image, const void* pixels, std::int32_t straighten,
                          platform::WorkerPool* workers) {
    HalfFrameJob job{static_cast<const std::uint8_t*>(pixels), straighten != 0, image, rows_per_band(image.width),
                     active_pixel_path()};
    const std::int32_t bands = (image.height + job.band_rows - 1) / job.band_rows;
    platform::run_on_workers(workers, bands, fill_band, &job);
}

} // namespace

IndexFrame& IndexFrame::operator=(IndexFrame&& other) noexcept {
    if (this != &other) {
        platform::global_free(block_);
        block_ = std::exchange(other.block_, nullptr);
        width_ = other.width_;
        height_ = other.height_;
        stride_ = other.stride_;
    }
    return *this;
}

IndexFrame make_index_frame(std::int32_t width, std::int32_t height) {
    std::int32_t stride = 0;
    std::size_t block_bytes = 0;
    if (!index_block_size(width, height, &stride, &block_bytes))
        return {};
    return IndexFrame(platform::global_alloc(platform::global_fixed, block_bytes), width, height, stride);
}

void quantise_halves(const void* pixels, std::int32_t straighten, const IndexFrame& frame,
                     platform::WorkerPool* workers) {
    if (pixels != nullptr && frame)
        quantise_halves_into(IndexImage{frame.width(), frame.height(), frame.stride(), frame.indices()}, pixels,
                             straighten, workers);
}

IndexFrame quantise_halves(const void* pixels, std::int32_t straighten, std::int32_t width, std::int32_t height,
                           platform::WorkerPool* workers) {
    if (pixels == nullptr)
        return {};
    IndexFrame frame = make_index_frame(width, height);
    quantise_halves(pixels, straighten, frame, workers);
    return frame;
}

std::uint8_t* encode_index_frame(const IndexFrame& frame, std::int32_t* size, const GrayPalette* palette) {
    if (!frame || palette == nullptr)
        return nullptr;
    const ImagingSession session;
    return save_indices(IndexImage{frame.width(), frame.height(), frame.stride(), frame.indices()}, size, palette);
}

std::uint8_t* encode_index_frame(IndexFrame&& frame, std::int32_t* size, const GrayPalette* palette) {
    if (!frame || palette == nullptr)
        return nullptr;
    const ImagingSession session;
    std::uint8_t* bytes =
        save_indices(IndexImage{frame.width(), frame.height(), frame.stride(), frame.indices()}, size, palette);
    frame = IndexFrame(); // the index block goes before the session ends
    return bytes;
}

std::uint8_t* encode_gray_frame_from_halves(const void* pixels, std::int32_t straighten, std::int32_t width,
                                            std::int32_t height, std::int32_t* size, const GrayPalette* palette,
                                            platform::WorkerPool* workers) {
    if (palette == nullptr)
        return nullptr;
    return encode_index_frame(quantise_halves(pixels, straighten, width, height, workers), size, palette);
}
