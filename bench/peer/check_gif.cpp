// Decodes a GIF with giflib and checks that every frame shows the expected
// index frames: each pixel's colour (through the frame's colour table) must
// be the gray of its expected index, transparent where the index is 0 and
// the file marks a transparent colour. Prints "yes" or "no: <reason>".
//
// Usage: check_gif WIDTH HEIGHT INDEX_FRAMES.idx FILE.gif
#include <gif_lib.h>

#include <string>

#include "index_frames.h"

int main(int argc, char** argv) {
    IndexFrames expected(argc, argv, "check_gif");
    int error = 0;
    GifFileType* gif = DGifOpenFileName(argv[4], &error);
    if (gif == nullptr || DGifSlurp(gif) != GIF_OK) {
        std::printf("no: giflib cannot read it\n");
        return 1;
    }
    std::string problem;
    int frame = 0;
    for (; problem.empty() && expected.next(); ++frame) {
        if (frame >= gif->ImageCount) {
            problem = "only " + std::to_string(gif->ImageCount) + " frames";
            break;
        }
        const SavedImage& image = gif->SavedImages[frame];
        if (image.ImageDesc.Left != 0 || image.ImageDesc.Top != 0 || image.ImageDesc.Width != expected.width ||
            image.ImageDesc.Height != expected.height) {
            problem = "frame " + std::to_string(frame) + " is not a whole frame";
            break;
        }
        const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
        GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
        DGifSavedExtensionToGCB(gif, frame, &control);
        for (std::size_t i = 0; i < expected.frame.size(); ++i) {
            const int index = image.RasterBits[i];
            const int want = expected.frame[i];
            const bool transparent = index == control.TransparentColor;
            const bool same =
                want == 0
                    ? (transparent || (map->Colors[index].Red == 0 && control.TransparentColor == NO_TRANSPARENT_COLOR))
                    : (!transparent && map->Colors[index].Red == want && map->Colors[index].Green == want &&
                       map->Colors[index].Blue == want);
            if (!same) {
                problem = "frame " + std::to_string(frame) + " pixel " + std::to_string(i) + " differs";
                break;
            }
        }
    }
    if (problem.empty() && frame != gif->ImageCount)
        problem = std::to_string(gif->ImageCount) + " frames for " + std::to_string(frame);
    DGifCloseFile(gif, &error);
    std::printf("%s\n", problem.empty() ? "yes" : ("no: " + problem).c_str());
    return problem.empty() ? 0 : 1;
}
