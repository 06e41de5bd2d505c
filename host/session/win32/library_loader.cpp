// The Windows library loader: LoadLibraryW, GetProcAddress, FreeLibrary.
#include <windows.h>

#include "host/session/library_loader.h"
#include "host/system/win32/system_error.h"

namespace lumareel_host {

namespace library_loader {

// Returns null on failure, and only then writes `error`.
void* open_library(const std::filesystem::path& path, std::string& error) {
    HMODULE module = LoadLibraryW(path.c_str());
    if (module == nullptr)
        error = system_error_text(GetLastError());
    return module;
}

void* find_symbol(void* handle, const char* name) {
    // Null when the library exports no such name; the lookup is case-sensitive.
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

// An HMODULE is the address at which the library is loaded.
void* module_base(void* handle, void*) {
    return handle;
}

bool close_library(void* handle) {
    // Drops one reference: the library stays mapped until each LoadLibraryW of it is matched.
    return FreeLibrary(static_cast<HMODULE>(handle)) != 0;
}

std::filesystem::path running_program_file() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return {};
        // A cut-off name returns the full buffer size, a whole one its length without the
        // terminator: 259 characters fit in 260, while 260 come back as 260 and retry with 520.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

} // namespace library_loader

} // namespace lumareel_host
