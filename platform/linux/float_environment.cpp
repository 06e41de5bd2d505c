// The floating-point environment with <cfenv>. The standard's default
// environment (FE_DFL_ENV) is the export's: every exception masked, no flag
// raised, rounding to nearest. On x86-64 the control and status register of
// the SSE unit (MXCSR), where float arithmetic runs, also holds flush-to-zero
// and denormals-are-zero, which <cfenv> does not name: it is saved and set
// on its own, so that those two are the export's too.
#include <cfenv>
#include <cstring>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "platform/platform.h"

namespace {

struct SavedEnvironment {
    std::fenv_t environment;
#if defined(__x86_64__)
    unsigned int mxcsr;
#endif
};
static_assert(sizeof(SavedEnvironment) <= sizeof(platform::FloatEnvironment::bytes), "room for the saved state");

#if defined(__x86_64__)
// All six exceptions masked (bits 7 to 12), round to nearest (bits 13 and 14
// clear), flush-to-zero (bit 15) and denormals-are-zero (bit 6) clear, no
// flag raised (bits 0 to 5): the processor's state at reset.
constexpr unsigned int export_mxcsr = 0x1F80;
#endif

} // namespace

namespace platform {

void enter_export_float_environment(FloatEnvironment* saved) {
    SavedEnvironment state;
    std::fegetenv(&state.environment);
#if defined(__x86_64__)
    state.mxcsr = _mm_getcsr();
#endif
    std::memcpy(saved->bytes, &state, sizeof state);
    set_export_float_environment();
}

void set_export_float_environment() {
    std::fesetenv(FE_DFL_ENV);
#if defined(__x86_64__)
    _mm_setcsr(export_mxcsr);
#endif
}

void restore_float_environment(const FloatEnvironment* saved) {
    SavedEnvironment state;
    std::memcpy(&state, saved->bytes, sizeof state);
    std::fesetenv(&state.environment);
#if defined(__x86_64__)
    _mm_setcsr(state.mxcsr);
#endif
}

} // namespace platform
