// The library-entry notification. The platform calls it on every
// loader notification (Windows: DllMain for every reason; elsewhere when the
// module is loaded and when it is unloaded). It writes only constant values.
#include "export/gray_frame_encoder.h"
#include "platform/platform.h"

bool on_library_notification() {
    platform::debug_output(u"DllMain lumareel");
    fill_half_scale_table();
    return true;
}
