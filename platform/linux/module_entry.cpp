// The loader notification of the Linux build, compiled into the plug-in
// module itself (not into the platform library), as DllMain is part of a
// Windows DLL. Linux has no per-thread loader notification: the module
// object below calls on_library_notification() once when the module is
// loaded (its static initialisation, before dlopen returns) and once when it
// is unloaded (dlclose, or the end of the process).
//
// A static object rather than constructor/destructor attributes: its
// destructor is registered with __cxa_atexit after the platform's own
// statics that its first call created (the debugger output), so at process
// exit it runs before them, while the debugger output still exists.
#include "platform/platform.h"

namespace {

struct LoaderNotification {
    LoaderNotification() { on_library_notification(); }
    ~LoaderNotification() { on_library_notification(); }
    LoaderNotification(const LoaderNotification&) = delete;
    LoaderNotification& operator=(const LoaderNotification&) = delete;
};

const LoaderNotification loader_notification;

} // namespace
