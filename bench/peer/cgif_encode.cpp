// The index frames through cgif: a global gray palette whose entry 0 is
// transparent, an endless loop, transparent index 0 on every frame, and no
// inter-frame optimisation (every frame coded whole, as the export does).
#include <cgif.h>

#include "index_frames.h"

int main(int argc, char** argv) {
    IndexFrames in(argc, argv, "cgif_encode");
    std::uint8_t palette[256 * 3];
    for (int i = 0; i < 256; ++i)
        palette[3 * i] = palette[3 * i + 1] = palette[3 * i + 2] = static_cast<std::uint8_t>(i);
    CGIF_Config config{};
    config.pGlobalPalette = palette;
    config.path = argv[4];
    config.attrFlags = CGIF_ATTR_IS_ANIMATED;
    config.width = static_cast<std::uint16_t>(in.width);
    config.height = static_cast<std::uint16_t>(in.height);
    config.numGlobalPaletteEntries = 256;
    config.numLoops = CGIF_INFINITE_LOOP;
    CGIF* gif = cgif_newgif(&config);
    if (gif == nullptr)
        return 1;
    bool ok = true;
    for (int i = 0; ok && in.next(); ++i) {
        CGIF_FrameConfig frame{};
        frame.pImageData = in.frame.data();
        frame.attrFlags = CGIF_FRAME_ATTR_HAS_SET_TRANS;
        frame.transIndex = 0;
        frame.delay = static_cast<std::uint16_t>(IndexFrames::delay(i));
        ok = cgif_addframe(gif, &frame) == CGIF_OK;
    }
    return cgif_close(gif) == CGIF_OK && ok ? 0 : 1;
}
