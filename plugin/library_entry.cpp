// The library-entry notification. The platform calls it on every
// loader notification (Windows: DllMain for every reason, thread attach and
// detach included; elsewhere when the module is loaded and when it is
// unloaded).
//
// The debugger text is written on every notification. The half-precision
// tables are filled only on the first: thread notifications arrive while
// exports on other threads read the tables, and writing them again, even with
// the same values, would race with those reads. std::call_once makes every
// later notification wait for the first fill to finish, then skip it.
#include <mutex>

#include "export/gray_frame_encoder.h"
#include "platform/platform.h"

namespace {

std::once_flag half_tables_filled;

} // namespace

// At global scope, where platform/platform.h declares it (as a program's main).
bool on_library_notification() {
    platform::debug_output(u"DllMain lumareel");
    std::call_once(half_tables_filled, lumareel::fill_half_scale_table);
    return true;
}
