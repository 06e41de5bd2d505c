// The plug-in library as the host takes it: found, loaded, checked for its
// one export and its table. The system's library loader is met in
// linux/library_loader.cpp and win32/library_loader.cpp.
#include "host/session/plugin_library.h"

#include <cstdio>
#include <string>

#include "host/session/library_loader.h"
#include "host/system/host_error.h"
#include "host/system/text.h"

namespace lumareel_host {

void PluginLibrary::Closer::operator()(void* handle) const {
    // Nothing depends on the unload any more; a failure is only worth a word.
    if (!library_loader::close_library(handle))
        std::fputs("lumareel-host: warning: unloading the plug-in failed\n", stderr);
}

PluginLibrary::PluginLibrary(const std::filesystem::path& path) : path_(path) {
    const std::string name = path_in_quotes(path);
    std::error_code status_error;
    if (!std::filesystem::exists(path, status_error))
        throw HostError("cannot load the plug-in " + name + ": there is no such file");

    // By its full path: a bare file name would send the loader searching
    // the system's library folders instead of the current one.
    std::string error;
    handle_.reset(library_loader::open_library(std::filesystem::absolute(path, status_error), error));
    if (!handle_)
        throw HostError("cannot load the plug-in " + name + ": " + error);

    const auto get_table = reinterpret_cast<lumareel::GetOutputPluginTableFn>(
        library_loader::find_symbol(handle_.get(), lumareel::get_output_plugin_table_symbol));
    if (get_table == nullptr)
        throw HostError(name + " is not an output plug-in: it does not export " +
                        std::string(lumareel::get_output_plugin_table_symbol));
    instance_ = library_loader::module_base(handle_.get(), reinterpret_cast<void*>(get_table));
    table_ = get_table();
    if (table_ == nullptr)
        throw HostError(name + ": " + lumareel::get_output_plugin_table_symbol + " returned no table");
    if (table_->export_animation == nullptr || table_->show_config == nullptr || table_->settings_summary == nullptr)
        throw HostError(name + ": the plug-in table lacks an entry (export, settings dialog or settings text)");
}

std::filesystem::path running_program() {
    return library_loader::running_program_file();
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

} // namespace lumareel_host
