// The two passes' choice of version by path.
#include "export/float_pixel_kernels.h"

namespace lumareel {

#if defined(__x86_64__) || defined(_M_X64)

// The vector cases return from inside the switch; scalar breaks out to the plain loop below it, as
// would a value outside the enumerators.
void widen_pixels(PixelPath path, const std::uint8_t* source, float* destination, std::size_t count, bool straighten) {
    switch (path) {
    case PixelPath::avx2:
        return pixel_kernels::widen_avx2(source, destination, count, straighten);
    case PixelPath::sse2:
        return pixel_kernels::widen_sse2(source, destination, count, straighten);
    case PixelPath::scalar:
        break;
    }
    pixel_kernels::widen_scalar(source, destination, count, straighten);
}

// The path is taken as given: nothing here checks that the processor can run it, so the caller
// must pass one that it can.
void quantise_pixels(PixelPath path, const float* pixels, std::uint8_t* indices, std::size_t count) {
    switch (path) {
    case PixelPath::avx2:
        return pixel_kernels::quantise_avx2(pixels, indices, count);
    case PixelPath::sse2:
        return pixel_kernels::quantise_sse2(pixels, indices, count);
    case PixelPath::scalar:
        break;
    }
    pixel_kernels::quantise_scalar(pixels, indices, count);
}

#else

// Without x86-64 the path is left unnamed and unused; keeping it in the signature lets callers
// compile unchanged on either kind of target.
void widen_pixels(PixelPath, const std::uint8_t* source, float* destination, std::size_t count, bool straighten) {
    pixel_kernels::widen_scalar(source, destination, count, straighten);
}

void quantise_pixels(PixelPath, const float* pixels, std::uint8_t* indices, std::size_t count) {
    pixel_kernels::quantise_scalar(pixels, indices, count);
}

#endif

} // namespace lumareel
