// Exclusive opening of the destination: _wfsopen in mode "wb" with
// _SH_DENYRW. The share mode is checked before the file is truncated, so a
// file that another opener holds is refused and left as it was.
#include <share.h>

#include "platform/win32/windows_api.h"

namespace {

// True when `text` is non-empty and every surrogate is paired.
bool valid_utf16_path(const char16_t* text) {
    if (text[0] == 0)
        return false;
    for (const char16_t* p = text; *p != 0; ++p) {
        if (*p >= 0xD800 && *p <= 0xDBFF) {
            if (p[1] < 0xDC00 || p[1] > 0xDFFF)
                return false;
            ++p;
        } else if (*p >= 0xDC00 && *p <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

} // namespace

namespace platform {

std::FILE* open_exclusive_for_writing(const char16_t* path) {
    if (path == nullptr || !valid_utf16_path(path))
        return nullptr;
    return _wfsopen(win32::wide(path), L"wb", _SH_DENYRW);
}

} // namespace platform
