#include "export/gray_frame_encoder.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string_view>

#include "export/pixel_kernels.h"

namespace lumareel {

GrayPalette make_gray_palette() {
    GrayPalette palette{0, 256, {}};
    palette.entries[0] = 0x00000000; // transparent black
    for (std::uint32_t level = 1; level < 256; ++level)
        palette.entries[level] = 0xFF000000u + level * 0x010101u;
    return palette;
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
        half_value_table[half] = widen_half(static_cast<std::uint16_t>(half));
}

void widen_frame(const void* source, float* destination, std::int32_t pixel_count, std::int32_t straighten) {
    if (pixel_count <= 0)
        return;
    pixel_kernels::widen_scalar(static_cast<const std::uint8_t*>(source), destination,
                                static_cast<std::size_t>(pixel_count), straighten != 0);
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
    // The byte size alone decides: a failed call leaves it 0, and a list
    // that cannot be had fails on the next call, whose status is examined.
    static_cast<void>(platform::get_image_encoders_size(&count, &byte_size));
    if (byte_size == 0)
        return false;
    const GlobalMemory<void> list(platform::global_alloc(platform::global_fixed, byte_size));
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
    // Not examined: the bitmap was just made and the palette is a whole
    // 256-entry record, so the call has no cause to fail.
    static_cast<void>(platform::set_image_palette(bitmap.get(), palette));

    platform::CodecId gif_encoder{};
    if (!find_gif_encoder(&gif_encoder))
        return nullptr;

    GlobalMemory<void> stream_block(platform::global_alloc(platform::global_movable, 0));
    if (!stream_block)
        return nullptr;
    StreamHandle stream;
    if (platform::create_stream_on_global(stream_block.get(), true, stream.out()) < 0)
        return nullptr;
    stream_block.release(); // the stream frees it now

    if (platform::save_image_to_stream(bitmap.get(), stream.get(), &gif_encoder) != platform::imaging_ok)
        return nullptr;

    // Seeking and reading a memory stream that was just written cannot
    // fail short of a broken stream, so their results are not examined: the
    // size is the one the first seek gave (0 if even that failed, which the
    // export then refuses as too short a stream).
    std::uint64_t end_position = 0;
    static_cast<void>(platform::stream_seek(stream.get(), 0, platform::SeekOrigin::end, &end_position));
    const auto stream_size = static_cast<std::uint32_t>(end_position); // the low 32 bits
    static_cast<void>(platform::stream_seek(stream.get(), 0, platform::SeekOrigin::set, nullptr));

    GlobalMemory<std::uint8_t> bytes(
        static_cast<std::uint8_t*>(platform::global_alloc(platform::global_fixed, stream_size)));
    if (!bytes)
        return nullptr;
    static_cast<void>(platform::stream_read(stream.get(), bytes.get(), stream_size, nullptr));
    if (size != nullptr)
        *size = static_cast<std::int32_t>(stream_size);
    stream.reset();
    return bytes.release();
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
    const GlobalMemory<std::uint8_t> indices(
        static_cast<std::uint8_t*>(platform::global_alloc(platform::global_fixed, block_bytes)));
    if (!indices)
        return nullptr;
    const IndexImage image{width, height, stride, indices.get()};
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
                          platform::WorkerPool* workers, platform::SideTask meanwhile, void* meanwhile_context) {
    HalfFrameJob job{static_cast<const std::uint8_t*>(pixels), straighten != 0, image, rows_per_band(image.width),
                     active_pixel_path()};
    const std::int32_t bands = (image.height + job.band_rows - 1) / job.band_rows;
    platform::run_on_workers(workers, bands, fill_band, &job, meanwhile, meanwhile_context);
}

} // namespace

IndexFrame make_index_frame(std::int32_t width, std::int32_t height) {
    std::int32_t stride = 0;
    std::size_t block_bytes = 0;
    if (!index_block_size(width, height, &stride, &block_bytes))
        return {};
    return IndexFrame(platform::global_alloc(platform::global_fixed, block_bytes), width, height, stride);
}

void quantise_halves(const void* pixels, std::int32_t straighten, const IndexFrame& frame,
                     platform::WorkerPool* workers, platform::SideTask meanwhile, void* meanwhile_context) {
    if (pixels != nullptr && frame)
        quantise_halves_into(IndexImage{frame.width(), frame.height(), frame.stride(), frame.indices()}, pixels,
                             straighten, workers, meanwhile, meanwhile_context);
    else if (meanwhile != nullptr)
        meanwhile(meanwhile_context);
}

GifFrameStream encode_index_frame(const IndexFrame& frame, const GrayPalette* palette) {
    if (!frame || palette == nullptr)
        return {};
    const ImagingSession session;
    std::int32_t size = 0;
    std::uint8_t* bytes =
        save_indices(IndexImage{frame.width(), frame.height(), frame.stride(), frame.indices()}, &size, palette);
    return GifFrameStream(bytes, size);
}

} // namespace lumareel
