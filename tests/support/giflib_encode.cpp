#include "tests/support/giflib_encode.h"

#include <gif_lib.h>

#include <memory>

namespace {

struct Sink {
    std::vector<std::uint8_t> bytes;
    std::size_t image_data_at = 0; // where the image data begins, once the descriptor is written
};

int write_bytes(GifFileType* gif, const GifByteType* bytes, int count) {
    auto* sink = static_cast<Sink*>(gif->UserData);
    sink->bytes.insert(sink->bytes.end(), bytes, bytes + count);
    return count;
}

struct MapFree {
    void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
};

} // namespace

std::vector<std::uint8_t> giflib_image_data(const std::uint8_t* indices, std::int32_t width, std::int32_t height,
                                            std::int32_t stride, int min_code_size) {
    Sink sink;
    int error = 0;
    GifFileType* gif = EGifOpen(&sink, write_bytes, &error);
    if (gif == nullptr)
        return {};
    GifColorType colours[256];
    for (int i = 0; i < 256; ++i)
        colours[i] = {static_cast<GifByteType>(i), static_cast<GifByteType>(i), static_cast<GifByteType>(i)};
    const std::unique_ptr<ColorMapObject, MapFree> map(GifMakeMapObject(1 << min_code_size, colours));
    bool ok = map != nullptr && EGifPutScreenDesc(gif, width, height, min_code_size, 0, map.get()) == GIF_OK &&
              EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr) == GIF_OK;
    // giflib writes the minimum code size byte with the image descriptor.
    ok = ok && !sink.bytes.empty() && sink.bytes.back() == min_code_size;
    sink.image_data_at = sink.bytes.size() - 1;
    for (std::int32_t y = 0; ok && y < height; ++y)
        ok = EGifPutLine(gif, const_cast<GifByteType*>(indices + static_cast<std::size_t>(y) * stride), width) ==
             GIF_OK;
    // Closing writes the last codes, the terminator and the trailer, and
    // frees `gif` whatever it returns.
    ok = EGifCloseFile(gif, &error) == GIF_OK && ok;
    if (!ok || sink.bytes.size() < sink.image_data_at + 1)
        return {};
    return {sink.bytes.begin() + static_cast<std::ptrdiff_t>(sink.image_data_at), sink.bytes.end() - 1};
}
