/*
 * Turns a Windows error code into the system's own message as UTF-8, falling back to the bare
 * number, as in "error 5", when the system gives no text.
 */
#include "host/system/win32/system_error.h"

#include "host/system/text.h"

namespace lumareel_host {

std::string system_error_text(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0)
        return "error " + std::to_string(code);
    std::u16string message(text, text + length);
    // FormatMessageW allocated this buffer itself, so it is freed here, once `message` holds a
    // copy.
    LocalFree(text);
    while (!message.empty() && (message.back() == u'\n' || message.back() == u'\r' || message.back() == u'.'))
        message.pop_back();
    return utf16_to_utf8(message);
}

} // namespace lumareel_host
