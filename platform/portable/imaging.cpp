// The portable imaging library: sessions, 8-bit indexed bitmaps over caller
// memory, one registered encoder (GIF) and saving to a memory stream.
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "gif/frame_encoder.h"
#include "platform/portable/internal.h"

namespace platform {

// Borrows its pixels: scan0 stays the caller's memory and must remain valid until the last save,
// since delete_bitmap frees only this struct. The palette is held by value.
struct Bitmap {
    std::int32_t width;
    std::int32_t height;
    std::int32_t stride;
    std::uint8_t* scan0;
    Palette256 palette;
};

namespace {

// {557CF402-1A04-11D3-9A73-0000F81EF32E}, the identifier imaging libraries
// conventionally give their GIF encoder.
constexpr CodecId gif_encoder_id = {
    {0x02, 0xF4, 0x7C, 0x55, 0x04, 0x1A, 0xD3, 0x11, 0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};

constexpr char16_t gif_mime_type[] = u"image/gif";
// What the list holds in place of the GIF entry when no GIF encoder is
// registered (an injected fault): a MIME type that only starts the same.
constexpr char16_t truncated_mime_type[] = u"image/gi";

// One entry of the encoder list; its text points into the same block.
struct EncoderEntry {
    CodecId class_id;
    const char16_t* mime_type;
};

constexpr std::uint32_t encoder_count = 1;
// The entries come first and the text follows. sizeof counts the terminating zero, so the text
// takes 10 units of 2 bytes, 20 in all, and the shorter truncated type fits as well.
constexpr std::uint32_t encoder_list_bytes = encoder_count * sizeof(EncoderEntry) + sizeof(gif_mime_type);

bool session_running() {
    return portable::live_counters().imaging_sessions.load() > 0;
}

Palette256 default_palette() {
    Palette256 palette{0, 256, {}};
    // An opaque grey ramp: multiplying by 0x010101 repeats the index in the three low bytes, so
    // entry 0x80 becomes 0xFF808080.
    for (std::uint32_t i = 0; i < 256; ++i)
        palette.entries[i] = 0xFF000000u | (i * 0x010101u);
    return palette;
}

} // namespace

// The token is the session count after the increment, so it is nonzero as long as shutdowns match
// startups. On failure *token is not written; a caller that set it to 0 beforehand can pass it to
// imaging_shutdown without effect.
ImagingStatus imaging_startup(ImagingToken* token) {
    if (token == nullptr)
        return imaging_invalid_parameter;
    if (portable::fault_due(portable::Fault::imaging_startup))
        return imaging_generic_error;
    *token = static_cast<ImagingToken>(++portable::live_counters().imaging_sessions);
    return imaging_ok;
}

// Any nonzero token lowers the count by one, without being matched to a session, so each
// successful startup needs exactly one shutdown.
void imaging_shutdown(ImagingToken token) {
    if (token != 0)
        --portable::live_counters().imaging_sessions;
}

// The portable library keeps no state between sessions that a session's end
// could tear down under another thread: nothing to hold.
ExportImaging* begin_export_imaging() {
    return nullptr;
}

void end_export_imaging(ExportImaging*) {}

ImagingStatus create_bitmap_from_scan0(std::int32_t width, std::int32_t height, std::int32_t stride,
                                       std::int32_t pixel_format, std::uint8_t* scan0, Bitmap** bitmap) {
    if (bitmap == nullptr)
        return imaging_invalid_parameter;
    *bitmap = nullptr;
    if (!session_running())
        return imaging_not_initialized;
    // Asked only once a session is known to run, so a call refused for lack of one does not use up
    // an armed fault.
    if (portable::fault_due(portable::Fault::create_bitmap))
        return imaging_out_of_memory;
    // One byte per pixel means a row needs at least width bytes. The same test refuses zero and
    // negative strides, so rows always run forward from scan0.
    if (width <= 0 || height <= 0 || scan0 == nullptr || pixel_format != pixel_format_8bpp_indexed || stride < width)
        return imaging_invalid_parameter;
    *bitmap = new (std::nothrow) Bitmap{width, height, stride, scan0, default_palette()};
    if (*bitmap == nullptr)
        return imaging_out_of_memory;
    // Counted only after the allocation succeeded, which keeps it in balance with the decrement in
    // delete_bitmap.
    ++portable::live_counters().bitmaps;
    return imaging_ok;
}

void delete_bitmap(Bitmap* bitmap) {
    if (bitmap == nullptr)
        return;
    delete bitmap;
    --portable::live_counters().bitmaps;
}

ImagingStatus set_image_palette(Bitmap* bitmap, const Palette256* palette) {
    // The count must be exactly 256 because save_image_to_stream hands the encoder the entries
    // without a count.
    if (bitmap == nullptr || palette == nullptr || palette->count != 256)
        return imaging_invalid_parameter;
    bitmap->palette = *palette;
    return imaging_ok;
}

ImagingStatus get_image_encoders_size(std::uint32_t* count, std::uint32_t* byte_size) {
    if (count == nullptr || byte_size == nullptr)
        return imaging_invalid_parameter;
    if (!session_running())
        return imaging_not_initialized;
    // Asked once and kept for both results: the query uses the fault up, so a second one could
    // give a count of 0 beside a nonzero size.
    const bool empty = portable::fault_due(portable::Fault::encoder_list_size);
    *count = empty ? 0 : encoder_count;
    *byte_size = empty ? 0 : encoder_list_bytes;
    return imaging_ok;
}

ImagingStatus get_image_encoders(std::uint32_t count, std::uint32_t byte_size, void* list) {
    if (list == nullptr)
        return imaging_invalid_parameter;
    if (!session_running())
        return imaging_not_initialized;
    if (portable::fault_due(portable::Fault::encoder_list))
        return imaging_generic_error;
    // Both values must be those get_image_encoders_size reported, and the list must really have
    // that many bytes. A mismatch is refused before anything is written.
    if (count != encoder_count || byte_size != encoder_list_bytes)
        return imaging_generic_error;
    auto* entries = static_cast<EncoderEntry*>(list);
    // The text starts right behind the last entry, and the entry stores its address, so the
    // mime_type pointer is good only while the caller's block stays in place.
    auto* text = reinterpret_cast<char16_t*>(entries + encoder_count);
    const char16_t* mime = portable::fault_due(portable::Fault::no_gif_encoder) ? truncated_mime_type : gif_mime_type;
    std::memcpy(text, mime, (std::char_traits<char16_t>::length(mime) + 1) * sizeof(char16_t));
    entries[0] = EncoderEntry{gif_encoder_id, text};
    return imaging_ok;
}

// The index is not checked: it must be below the count of a list that get_image_encoders filled
// successfully.
const char16_t* image_encoder_mime_type(const void* list, std::uint32_t index) {
    return static_cast<const EncoderEntry*>(list)[index].mime_type;
}

CodecId image_encoder_class_id(const void* list, std::uint32_t index) {
    return static_cast<const EncoderEntry*>(list)[index].class_id;
}

ImagingStatus save_image_to_stream(Bitmap* bitmap, Stream* stream, const CodecId* encoder) {
    if (bitmap == nullptr || stream == nullptr || encoder == nullptr)
        return imaging_invalid_parameter;
    if (!session_running())
        return imaging_not_initialized;
    if (std::memcmp(encoder->bytes, gif_encoder_id.bytes, sizeof gif_encoder_id.bytes) != 0)
        return imaging_invalid_parameter;
    if (portable::fault_due(portable::Fault::save_image))
        return imaging_win32_error;
    // The whole image is built here before the stream is touched, so a failed encode leaves the
    // stream as it was.
    std::vector<std::uint8_t> bytes;
    try {
        if (!gif::write_frame(bitmap->scan0, bitmap->width, bitmap->height, bitmap->stride, bitmap->palette.entries,
                              bytes))
            return imaging_invalid_parameter;
        // Runs inside the try so that a rewriter running out of memory also ends in a status;
        // other exceptions pass through to the caller.
        portable::rewrite_saved_stream(bytes);
    } catch (const std::bad_alloc&) {
        return imaging_out_of_memory;
    }
    return portable::stream_write(stream, std::move(bytes)) < 0 ? imaging_out_of_memory : imaging_ok;
}

} // namespace platform
