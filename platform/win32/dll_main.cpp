// The library's entry point: the loader's notifications, every reason alike
// (process and thread attach and detach), go to on_library_notification.
#include <windows.h>

#include "platform/platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return on_library_notification() ? TRUE : FALSE;
}
