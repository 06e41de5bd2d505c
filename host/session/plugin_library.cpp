// The one place where the host meets the system's library loader.
#include "host/session/plugin_library.h"

#include <cstdio>
#include <string>

#include "host/system/host_error.h"
#include "host/system/text.h"

#ifdef _WIN32
#include <windows.h>

#include "host/system/win32/system_error.h"
#else
#include <dlfcn.h>
#endif

namespace {

#ifdef _WIN32

void* open_library(const std::filesystem::path& path, std::string& error) {
    HMODULE module = LoadLibraryW(path.c_str());
    if (module == nullptr)
        error = system_error_text(GetLastError());
    return module;
}

void* find_symbol(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

// The address at which the library is loaded, from its handle or from the
// address of one of its symbols, whichever the system goes by. On Windows an
// HMODULE is that address.
void* module_base(void* handle, void*) {
    return handle;
}

bool close_library(void* handle) {
    return FreeLibrary(static_cast<HMODULE>(handle)) != 0;
}

std::filesystem::path running_program_file() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return {};
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

#else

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

#endif

} // namespace

void PluginLibrary::Closer::operator()(void* handle) const {
    // Nothing depends on the unload any more; a failure is only worth a word.
    if (!close_library(handle))
        std::fputs("lumareel-host: warning: unloading the plug-in failed\n", stderr);
}

PluginLibrary::PluginLibrary(const std::filesystem::path& path) : path_(path) {
    const std::string file = utf8_from_path(path);
    const std::string name = "'" + file + "'";
    std::error_code status_error;
    if (!std::filesystem::exists(path, status_error))
        throw HostError("cannot load the plug-in " + name + ": there is no such file");

    // By its full path: a bare file name would send the loader searching
    // the system's library folders instead of the current one.
    std::string error;
    handle_.reset(open_library(std::filesystem::absolute(path, status_error), error));
    if (!handle_)
        throw HostError("cannot load the plug-in " + name + ": " + error);

    const auto get_table =
        reinterpret_cast<GetOutputPluginTableFn>(find_symbol(handle_.get(), get_output_plugin_table_symbol));
    if (get_table == nullptr)
        throw HostError(name + " is not an output plug-in: it does not export " +
                        std::string(get_output_plugin_table_symbol));
    instance_ = module_base(handle_.get(), reinterpret_cast<void*>(get_table));
    table_ = get_table();
    if (table_ == nullptr)
        throw HostError(name + ": " + get_output_plugin_table_symbol + " returned no table");
    if (table_->export_animation == nullptr || table_->show_config == nullptr || table_->settings_summary == nullptr)
        throw HostError(name + ": the plug-in table lacks an entry (export, settings dialog or settings text)");
}

std::filesystem::path running_program() {
    return running_program_file();
}

std::vector<std::filesystem::path> plugin_runtime_libraries(const std::filesystem::path& plugin) {
    std::vector<std::filesystem::path> libraries;
    // The Windows plug-in is one file; the Linux one loads the platform
    // library beside it.
    for (const char* name : {"liblumareel-platform.so"}) {
        const auto library = plugin.parent_path() / name;
        std::error_code error;
        if (std::filesystem::exists(library, error))
            libraries.push_back(library);
    }
    return libraries;
}

std::filesystem::path default_plugin_path() {
    const std::filesystem::path folder = running_program().parent_path();
    const std::filesystem::path beside = folder / "lumareel.dir2";
    // Where the install rules put it: PREFIX/bin/lumareel-host and
    // PREFIX/lib/lumareel/lumareel.dir2 (packaging/CMakeLists.txt).
    const std::filesystem::path installed = folder.parent_path() / "lib" / "lumareel" / "lumareel.dir2";
    std::error_code error;
    if (!std::filesystem::exists(beside, error) && std::filesystem::exists(installed, error))
        return installed;
    return beside;
}
