// Kernel services: Sleep and OutputDebugStringW.
#include "platform/win32/windows_api.h"

namespace platform {

void sleep_ms(std::uint32_t milliseconds) {
    Sleep(milliseconds);
}

void debug_output(const char16_t* text) {
    if (text != nullptr)
        OutputDebugStringW(win32::wide(text));
}

} // namespace platform
