// The Linux library loader: dlopen, dlsym, dladdr, dlclose, and /proc/self/exe
// for the host's own folder.
#include <dlfcn.h>

#include "host/session/library_loader.h"

namespace lumareel_host {

namespace library_loader {

void* open_library(const std::filesystem::path& path, std::string& error) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        error = dlerror();
    return handle;
}

void* find_symbol(void* handle, const char* name) {
    return dlsym(handle, name);
}

// The address at which the library that holds `symbol` is loaded.
void* module_base(void*, void* symbol) {
    Dl_info info{};
    return dladdr(symbol, &info) != 0 ? info.dli_fbase : nullptr;
}

bool close_library(void* handle) {
    return dlclose(handle) == 0;
}

std::filesystem::path running_program_file() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error);
}

} // namespace library_loader

} // namespace lumareel_host
