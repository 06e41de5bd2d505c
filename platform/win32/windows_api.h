// The Windows headers as the backend uses them, and the conversions between
// the platform's opaque types and the Windows ones. Included by the backend's
// sources only.
#pragma once

#include <windows.h>
#include <objidl.h>
#include <gdiplus.h>

#include "platform/platform.h"

static_assert(sizeof(void*) == 8, "the Windows backend is for x64");
static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 texts are wchar_t on Windows");

namespace win32 {

inline const wchar_t* wide(const char16_t* text) {
    return reinterpret_cast<const wchar_t*>(text);
}
inline const char16_t* utf16(const wchar_t* text) {
    return reinterpret_cast<const char16_t*>(text);
}

inline Gdiplus::GpBitmap* gdiplus_bitmap(platform::Bitmap* bitmap) {
    return reinterpret_cast<Gdiplus::GpBitmap*>(bitmap);
}
inline IStream* com_stream(platform::Stream* stream) {
    return reinterpret_cast<IStream*>(stream);
}
inline HWND window(platform::Window* window) {
    return reinterpret_cast<HWND>(window);
}

} // namespace win32
