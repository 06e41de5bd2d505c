// The floating-point environment on x64 Windows: the SSE unit's control and
// status register (MXCSR), read and written whole. All float and double
// arithmetic of an x64 program runs there, and the register holds
// everything the export's arithmetic depends on: the exception masks and
// flags, the rounding mode, flush-to-zero and denormals-are-zero.
//
// _controlfp_s reaches the same masks, rounding mode and denormal control
// but not the flags, so a host's raised flags could not be put back as they
// were; the register is read and written directly instead. The x87 unit plays no part: on x64 it serves
// only long double, which this library does not use, so its control word is
// left as the host set it.
#include <xmmintrin.h>

#include <cstring>

#include "platform/win32/windows_api.h"

namespace {

// All six exceptions masked (bits 7 to 12), round to nearest (bits 13 and 14
// clear), flush-to-zero (bit 15) and denormals-are-zero (bit 6) clear, no
// flag raised (bits 0 to 5): the processor's state at reset.
constexpr unsigned int export_mxcsr = 0x1F80;

} // namespace

namespace platform {

void enter_export_float_environment(FloatEnvironment* saved) {
    const unsigned int mxcsr = _mm_getcsr();
    std::memcpy(saved->bytes, &mxcsr, sizeof mxcsr);
    set_export_float_environment();
}

void set_export_float_environment() {
    _mm_setcsr(export_mxcsr);
}

void restore_float_environment(const FloatEnvironment* saved) {
    unsigned int mxcsr;
    std::memcpy(&mxcsr, saved->bytes, sizeof mxcsr);
    _mm_setcsr(mxcsr);
}

} // namespace platform
