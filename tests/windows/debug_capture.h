// Reads this process's debugger output as a debugger would: a vectored
// exception handler sees the exception OutputDebugStringW raises (the wide
// one where the system raises it, the ANSI one otherwise, as Wine does),
// records the text and lets the program go on.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#ifndef DBG_PRINTEXCEPTION_WIDE_C
#define DBG_PRINTEXCEPTION_WIDE_C 0x4001000AL
#endif

class DebugCapture {
public:
    DebugCapture() { handler_ = AddVectoredExceptionHandler(1, &DebugCapture::on_exception); }
    ~DebugCapture() { RemoveVectoredExceptionHandler(handler_); }
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    static std::vector<std::u16string> texts() {
        std::lock_guard lock(mutex());
        return log();
    }
    static void clear() {
        std::lock_guard lock(mutex());
        log().clear();
    }

private:
    static std::mutex& mutex() {
        static std::mutex instance;
        return instance;
    }
    static std::vector<std::u16string>& log() {
        static std::vector<std::u16string> instance;
        return instance;
    }

    static LONG CALLBACK on_exception(EXCEPTION_POINTERS* info) {
        const EXCEPTION_RECORD* record = info->ExceptionRecord;
        if (record->NumberParameters < 2)
            return EXCEPTION_CONTINUE_SEARCH;
        // Parameter 0 is the length including the terminating NUL, 1 the text.
        const auto length = static_cast<std::size_t>(record->ExceptionInformation[0]);
        std::u16string text;
        if (record->ExceptionCode == static_cast<DWORD>(DBG_PRINTEXCEPTION_WIDE_C)) {
            const auto* wide = reinterpret_cast<const char16_t*>(record->ExceptionInformation[1]);
            for (std::size_t i = 0; i < length && wide[i] != 0; ++i)
                text += wide[i];
        } else if (record->ExceptionCode == static_cast<DWORD>(DBG_PRINTEXCEPTION_C)) {
            const auto* narrow = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
            std::size_t count = 0;
            while (count < length && narrow[count] != 0)
                ++count;
            const int units = MultiByteToWideChar(CP_ACP, 0, narrow, static_cast<int>(count), nullptr, 0);
            text.resize(static_cast<std::size_t>(units));
            MultiByteToWideChar(CP_ACP, 0, narrow, static_cast<int>(count), reinterpret_cast<wchar_t*>(text.data()),
                                units);
        } else {
            return EXCEPTION_CONTINUE_SEARCH;
        }
        {
            std::lock_guard lock(mutex());
            log().push_back(text);
        }
        return EXCEPTION_CONTINUE_EXECUTION;
    }

    PVOID handler_ = nullptr;
};
