// The index frames through giflib's encoder: a global gray palette (entry 0
// transparent), the NETSCAPE2.0 loop block, and a graphic control extension
// with disposal 2 and transparent index 0 before every frame.
#include <gif_lib.h>

#include "index_frames.h"

int main(int argc, char** argv) {
    IndexFrames in(argc, argv, "giflib_encode");
    int error = 0;
    GifFileType* gif = EGifOpenFileName(argv[4], false, &error);
    if (gif == nullptr)
        return 1;
    GifColorType colours[256];
    for (int i = 0; i < 256; ++i)
        colours[i] = {static_cast<GifByteType>(i), static_cast<GifByteType>(i), static_cast<GifByteType>(i)};
    ColorMapObject* map = GifMakeMapObject(256, colours);
    // The version has to be chosen before the screen descriptor, because that call writes the file
    // header; true selects GIF89a, which the extension blocks need.
    EGifSetGifVersion(gif, true);
    // From here ok gates each later write, so the first failure skips the rest but still reaches
    // the close and the free below.
    bool ok = EGifPutScreenDesc(gif, in.width, in.height, 8, 0, map) == GIF_OK;
    const GifByteType netscape[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
    // Sub-block id 1, then the loop count as a little-endian 16-bit number; 0 means endless.
    const GifByteType loop[] = {0x01, 0x00, 0x00};
    ok = ok && EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
         EGifPutExtensionBlock(gif, sizeof netscape, netscape) == GIF_OK &&
         EGifPutExtensionBlock(gif, sizeof loop, loop) == GIF_OK && EGifPutExtensionTrailer(gif) == GIF_OK;
    // A short read ends the loop just as the end of the file does, so a partial last frame is
    // dropped without an error.
    for (int i = 0; ok && in.next(); ++i) {
        // The delays follow the cumulative time: frames 0, 1 and 2 get 3, 3 and 4 hundredths.
        GraphicsControlBlock control{DISPOSE_BACKGROUND, false, IndexFrames::delay(i), 0};
        GifByteType extension[4];
        EGifGCBToExtension(&control, extension);
        ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension) == GIF_OK &&
             EGifPutImageDesc(gif, 0, 0, in.width, in.height, false, nullptr) == GIF_OK;
        for (int y = 0; ok && y < in.height; ++y)
            ok = EGifPutLine(gif, in.frame.data() + static_cast<std::size_t>(y) * in.width, in.width) == GIF_OK;
    }
    // The close stands left of ok so that it runs even after a failed write.
    ok = EGifCloseFile(gif, &error) == GIF_OK && ok;
    GifFreeMapObject(map);
    return ok ? 0 : 1;
}
