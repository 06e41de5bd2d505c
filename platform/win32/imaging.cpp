// Imaging: the GDI+ flat interface. Saving with the GIF encoder also makes
// sure the stream has the frame layout the export splices (see
// gif_frame_layout.h).
#include <atomic>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "platform/win32/gif_frame_layout.h"
#include "platform/win32/imaging_sessions.h"
#include "platform/win32/windows_api.h"

namespace gdip = Gdiplus::DllExports;

// These types and codes cross to GDI+ by cast or pointer without translation, so a mismatch has to
// stop the build rather than change the meaning of a status or an argument.
static_assert(std::is_same_v<platform::ImagingToken, ULONG_PTR>);
static_assert(std::is_same_v<std::uint32_t, UINT>);
static_assert(platform::pixel_format_8bpp_indexed == PixelFormat8bppIndexed);
static_assert(platform::imaging_ok == Gdiplus::Ok);
static_assert(platform::imaging_generic_error == Gdiplus::GenericError);
static_assert(platform::imaging_invalid_parameter == Gdiplus::InvalidParameter);
static_assert(platform::imaging_out_of_memory == Gdiplus::OutOfMemory);
static_assert(platform::imaging_not_implemented == Gdiplus::NotImplemented);
static_assert(platform::imaging_win32_error == Gdiplus::Win32Error);
static_assert(platform::imaging_not_initialized == Gdiplus::GdiplusNotInitialized);
static_assert(sizeof(platform::CodecId) == sizeof(CLSID));
// set_image_palette passes a Palette256 to GDI+ as a ColorPalette, which works only while the
// entries start at the same offset in both.
static_assert(offsetof(Gdiplus::ColorPalette, Entries) == offsetof(platform::Palette256, entries));

namespace {

// {557CF402-1A04-11D3-9A73-0000F81EF32E}: GDI+'s GIF encoder.
constexpr CLSID gif_encoder_id = {0x557CF402, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};

Gdiplus::GpImage* image_of(platform::Bitmap* bitmap) {
    return win32::gdiplus_bitmap(bitmap);
}

// The palette attached to `image`, as 256 entries (missing ones are 0).
bool attached_palette(Gdiplus::GpImage* image, platform::Palette256& palette) {
    INT size = 0;
    // A ColorPalette begins with two 4-byte fields, Flags and Count; with fewer than 8 bytes Count
    // could not be read.
    if (gdip::GdipGetImagePaletteSize(image, &size) != Gdiplus::Ok || size < 8)
        return false;
    std::vector<std::uint8_t> block(static_cast<std::size_t>(size));
    auto* colours = reinterpret_cast<Gdiplus::ColorPalette*>(block.data());
    if (gdip::GdipGetImagePalette(image, colours, size) != Gdiplus::Ok)
        return false;
    // The count is held to what the block has room for: a size of 1032 gives (1032 - 8) / 4 = 256
    // entries, whatever Count says.
    const std::size_t available = (static_cast<std::size_t>(size) - 8) / 4;
    std::size_t count = colours->Count;
    if (count > available)
        count = available;
    // The copy below goes into a fixed array of 256 entries, so a larger count would run past its
    // end.
    if (count > 256)
        count = 256;
    palette = platform::Palette256{0, 256, {}};
    std::memcpy(palette.entries, block.data() + 8, count * 4);
    return true;
}

// Leaves `stream` (just written by the GIF encoder, positioned at its end)
// with the frame layout: unchanged when the encoder wrote it, otherwise
// rebuilt around the encoder's image data. A stream that cannot be rebuilt
// stays as the encoder wrote it.
platform::ImagingStatus guarantee_frame_layout(Gdiplus::GpImage* image, IStream* stream) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    ULARGE_INTEGER end;
    end.QuadPart = 0;
    // IStream's Read and Write take 32-bit counts, so a longer stream could not be handled in one
    // call and is left as it is.
    if (FAILED(stream->Seek(zero, STREAM_SEEK_END, &end)) || end.QuadPart > 0xFFFFFFFFu)
        return platform::imaging_ok;
    try {
        std::vector<std::uint8_t> encoded(static_cast<std::size_t>(end.QuadPart));
        ULONG read = 0;
        const bool complete = SUCCEEDED(stream->Seek(zero, STREAM_SEEK_SET, nullptr)) &&
                              SUCCEEDED(stream->Read(encoded.data(), static_cast<ULONG>(encoded.size()), &read)) &&
                              read == encoded.size();
        platform::Palette256 palette;
        std::vector<std::uint8_t> rebuilt;
        // The tests run in order and stop at the first that settles the matter: the palette is
        // fetched only for a complete stream that lacks the layout. The encoder's bytes are
        // untouched so far, and seeking to the end puts the position back where the encoder left
        // it.
        if (!complete || win32::has_frame_layout(encoded.data(), encoded.size()) || !attached_palette(image, palette) ||
            !win32::rebuild_frame_layout(encoded.data(), encoded.size(), palette, rebuilt)) {
            stream->Seek(zero, STREAM_SEEK_END, nullptr);
            return platform::imaging_ok;
        }
        ULARGE_INTEGER new_size;
        new_size.QuadPart = rebuilt.size();
        ULONG written = 0;
        // The size is set before writing because the rebuilt stream may be shorter than the
        // encoder's, whose last bytes would otherwise remain after the trailer. The stream may
        // already be changed when one of these steps fails, so failure is reported here.
        if (FAILED(stream->Seek(zero, STREAM_SEEK_SET, nullptr)) || FAILED(stream->SetSize(new_size)) ||
            FAILED(stream->Write(rebuilt.data(), static_cast<ULONG>(rebuilt.size()), &written)) ||
            written != rebuilt.size())
            return platform::imaging_win32_error;
        return platform::imaging_ok;
    } catch (const std::bad_alloc&) {
        // Everything that allocates comes before the stream is resized or written, so the
        // encoder's bytes are still whole here.
        return platform::imaging_out_of_memory;
    }
}

// Version 1, no debug callback, background thread and external codecs not
// suppressed: the session of a frame and of an export alike.
platform::ImagingStatus start_gdiplus(platform::ImagingToken* token) {
    const Gdiplus::GdiplusStartupInput input(nullptr, FALSE, FALSE);
    // The null output argument is allowed because the background thread is not suppressed;
    // suppressing it would require an output structure for the hook functions.
    return Gdiplus::GdiplusStartup(token, &input, nullptr);
}

// What the sessions started here hold now, and the frames' sessions that
// started or ended while no export's session held GDI+.
struct SessionCounts {
    std::atomic<long> export_sessions{0};
    std::atomic<long> frame_sessions{0};
    std::atomic<long> most_frame_sessions{0};
    std::atomic<long> frame_sessions_started{0};
    std::atomic<long> unheld_starts{0};
    std::atomic<long> unheld_shutdowns{0};

    void frame_session_started() {
        ++frame_sessions_started;
        if (export_sessions.load() == 0)
            ++unheld_starts;
        const long now = ++frame_sessions;
        // Raises the maximum without a lock. A failed exchange reloads `most`: with now = 3 and
        // most = 2, if another thread stores 4 first, the loop sees 4 and ends without lowering
        // it.
        long most = most_frame_sessions.load();
        while (now > most && !most_frame_sessions.compare_exchange_weak(most, now)) {
        }
    }
    void frame_session_ending() {
        if (export_sessions.load() == 0)
            ++unheld_shutdowns;
        --frame_sessions;
    }
};
SessionCounts session_counts;

} // namespace

namespace win32 {

// Each counter is loaded on its own, so while sessions start or end on other threads the values
// may belong to slightly different moments.
ImagingSessionCounts imaging_session_counts() {
    return {session_counts.export_sessions.load(),        session_counts.frame_sessions.load(),
            session_counts.most_frame_sessions.load(),    session_counts.frame_sessions_started.load(),
            session_counts.unheld_starts.load(),          session_counts.unheld_shutdowns.load()};
}

void reset_imaging_session_counts() {
    // The maximum restarts from the sessions still running, not from 0, since those already count
    // towards it. The two counts of live sessions are not reset: their later decrements would take
    // them below 0.
    session_counts.most_frame_sessions = session_counts.frame_sessions.load();
    session_counts.frame_sessions_started = 0;
    session_counts.unheld_starts = 0;
    session_counts.unheld_shutdowns = 0;
}

} // namespace win32

namespace platform {

ImagingStatus imaging_startup(ImagingToken* token) {
    const ImagingStatus status = start_gdiplus(token);
    if (status == imaging_ok)
        session_counts.frame_session_started();
    return status;
}

// Only for a token from a successful imaging_startup: a failed start was never counted, yet the
// count goes down here unconditionally.
void imaging_shutdown(ImagingToken token) {
    session_counts.frame_session_ending();
    Gdiplus::GdiplusShutdown(token);
}

struct ExportImaging {
    ImagingToken token;
};

ExportImaging* begin_export_imaging() {
    auto* imaging = new (std::nothrow) ExportImaging{0};
    if (imaging == nullptr)
        return nullptr;
    if (start_gdiplus(&imaging->token) != imaging_ok) {
        delete imaging;
        return nullptr;
    }
    // Counted after the start succeeds and uncounted before the shutdown, so a count above 0 means
    // that an export's session really holds GDI+.
    ++session_counts.export_sessions;
    return imaging;
}

void end_export_imaging(ExportImaging* imaging) {
    if (imaging == nullptr)
        return;
    --session_counts.export_sessions;
    Gdiplus::GdiplusShutdown(imaging->token);
    delete imaging;
}

// GDI+ does not copy the pixels when `scan0` is given: the buffer must outlive the bitmap. On
// failure `*bitmap` is set to null, which delete_bitmap accepts.
ImagingStatus create_bitmap_from_scan0(std::int32_t width, std::int32_t height, std::int32_t stride,
                                       std::int32_t pixel_format, std::uint8_t* scan0, Bitmap** bitmap) {
    if (bitmap == nullptr)
        return imaging_invalid_parameter;
    Gdiplus::GpBitmap* created = nullptr;
    const Gdiplus::GpStatus status =
        gdip::GdipCreateBitmapFromScan0(width, height, stride, pixel_format, scan0, &created);
    *bitmap = status == Gdiplus::Ok ? reinterpret_cast<Bitmap*>(created) : nullptr;
    return status;
}

void delete_bitmap(Bitmap* bitmap) {
    if (bitmap != nullptr)
        gdip::GdipDisposeImage(image_of(bitmap));
}

ImagingStatus set_image_palette(Bitmap* bitmap, const Palette256* palette) {
    return gdip::GdipSetImagePalette(image_of(bitmap), reinterpret_cast<const Gdiplus::ColorPalette*>(palette));
}

ImagingStatus get_image_encoders_size(std::uint32_t* count, std::uint32_t* byte_size) {
    return gdip::GdipGetImageEncodersSize(count, byte_size);
}

// `count` and `byte_size` are those get_image_encoders_size gave, and `list` must have room for
// `byte_size` bytes, which is more than `count` structures because the strings follow them.
ImagingStatus get_image_encoders(std::uint32_t count, std::uint32_t byte_size, void* list) {
    return gdip::GdipGetImageEncoders(count, byte_size, static_cast<Gdiplus::ImageCodecInfo*>(list));
}

// The string lies inside the block that `list` points to, so it lasts only as long as that block.
// `index` is not checked against the count.
const char16_t* image_encoder_mime_type(const void* list, std::uint32_t index) {
    return win32::utf16(static_cast<const Gdiplus::ImageCodecInfo*>(list)[index].MimeType);
}

CodecId image_encoder_class_id(const void* list, std::uint32_t index) {
    CodecId id;
    std::memcpy(id.bytes, &static_cast<const Gdiplus::ImageCodecInfo*>(list)[index].Clsid, sizeof id.bytes);
    return id;
}

ImagingStatus save_image_to_stream(Bitmap* bitmap, Stream* stream, const CodecId* encoder) {
    if (encoder == nullptr)
        return imaging_invalid_parameter;
    CLSID encoder_id;
    std::memcpy(&encoder_id, encoder->bytes, sizeof encoder_id);
    const Gdiplus::GpStatus status =
        gdip::GdipSaveImageToStream(image_of(bitmap), win32::com_stream(stream), &encoder_id, nullptr);
    // Other encoders' output is returned as saved; only a successful GIF save goes on to the
    // layout check, which takes the palette from the same bitmap.
    if (status != Gdiplus::Ok || !IsEqualCLSID(encoder_id, gif_encoder_id))
        return status;
    return guarantee_frame_layout(image_of(bitmap), win32::com_stream(stream));
}

} // namespace platform
