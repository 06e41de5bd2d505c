// Decodes an animated GIF with the Windows imaging library (GDI+), as
// Explorer and the editor's own preview read one, and writes every frame's
// pixels as gray-palette indices: 0 where a pixel is transparent, otherwise
// its red level (in the gray palette, a pixel's level is its index).
//
// Usage: gdiplus_decode IN.gif OUT.idx   (OUT gets width x height bytes a
// frame, frame after frame; the frame count and size go to standard output)
#include <windows.h>
#include <objidl.h>
#include <gdiplus.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace Gdiplus;

class GdiplusSession {
public:
    GdiplusSession() {
        const GdiplusStartupInput input;
        started_ = GdiplusStartup(&token_, &input, nullptr) == Ok;
    }
    ~GdiplusSession() {
        if (started_)
            GdiplusShutdown(token_);
    }
    GdiplusSession(const GdiplusSession&) = delete;
    GdiplusSession& operator=(const GdiplusSession&) = delete;
    bool started() const { return started_; }

private:
    ULONG_PTR token_ = 0;
    bool started_ = false;
};

struct ImageDisposer {
    void operator()(GpImage* image) const { DllExports::GdipDisposeImage(image); }
};
using ImageOwner = std::unique_ptr<GpImage, ImageDisposer>;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

int fail(const char* what, Status status) {
    std::fprintf(stderr, "gdiplus_decode: %s (status %d)\n", what, static_cast<int>(status));
    return 1;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: gdiplus_decode IN.gif OUT.idx\n");
        return 2;
    }
    const GdiplusSession session;
    if (!session.started())
        return fail("GDI+ does not start", GenericError);

    GpImage* loaded = nullptr;
    if (const Status status = DllExports::GdipLoadImageFromFile(argv[1], &loaded); status != Ok)
        return fail("cannot load the GIF", status);
    const ImageOwner image(loaded);

    // An animated GIF's frames are along its first (time) dimension.
    UINT width = 0, height = 0, frames = 0;
    GUID dimension{};
    DllExports::GdipGetImageWidth(image.get(), &width);
    DllExports::GdipGetImageHeight(image.get(), &height);
    if (const Status status = DllExports::GdipImageGetFrameDimensionsList(image.get(), &dimension, 1); status != Ok)
        return fail("no frame dimension", status);
    if (const Status status = DllExports::GdipImageGetFrameCount(image.get(), &dimension, &frames); status != Ok)
        return fail("no frame count", status);

    std::FILE* opened = _wfopen(argv[2], L"wb");
    if (opened == nullptr) {
        std::fprintf(stderr, "gdiplus_decode: cannot write the indices\n");
        return 1;
    }
    std::unique_ptr<std::FILE, FileCloser> out(opened);
    std::vector<std::uint8_t> indices(static_cast<std::size_t>(width) * height);
    for (UINT frame = 0; frame < frames; ++frame) {
        if (const Status status = DllExports::GdipImageSelectActiveFrame(image.get(), &dimension, frame);
            status != Ok)
            return fail("cannot select a frame", status);
        const GpRect all(0, 0, static_cast<INT>(width), static_cast<INT>(height));
        BitmapData data{};
        auto* bitmap = static_cast<GpBitmap*>(image.get());
        if (const Status status =
                DllExports::GdipBitmapLockBits(bitmap, &all, ImageLockModeRead, PixelFormat32bppARGB, &data);
            status != Ok)
            return fail("cannot read a frame's pixels", status);
        for (UINT y = 0; y < height; ++y) {
            const auto* row =
                reinterpret_cast<const std::uint32_t*>(static_cast<const std::uint8_t*>(data.Scan0) + y * data.Stride);
            for (UINT x = 0; x < width; ++x) {
                const std::uint32_t argb = row[x];
                indices[static_cast<std::size_t>(y) * width + x] =
                    (argb >> 24) == 0 ? 0 : static_cast<std::uint8_t>(argb >> 16);
            }
        }
        DllExports::GdipBitmapUnlockBits(bitmap, &data);
        if (std::fwrite(indices.data(), 1, indices.size(), out.get()) != indices.size())
            return fail("cannot write the indices", Win32Error);
    }
    if (std::fclose(out.release()) != 0)
        return fail("cannot write the indices", Win32Error);
    std::printf("%u frames of %ux%u\n", frames, width, height);
    return 0;
}
