// The plug-in library, loaded the way the editor loads it: by path, through
// the system's library loader, reached only through its one export
// GetOutputPluginTable and the table that returns.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "plugin/plugin_table.h"

namespace lumareel_host {

class PluginLibrary {
public:
    // Loads the library and takes its table. Throws HostError when the file
    // is missing, is no loadable library, lacks the export or gives no
    // usable table.
    // The library is unloaded with the object; its table is gone from then on.
    explicit PluginLibrary(const std::filesystem::path& path);

    const lumareel::OutputPluginTable& table() const { return *table_; }
    // The instance handle the settings dialog takes: the base address at
    // which the library is loaded.
    void* instance() const { return instance_; }
    const std::filesystem::path& path() const { return path_; }

private:
    struct Closer {
        void operator()(void* handle) const;
    };

    std::filesystem::path path_;
    std::unique_ptr<void, Closer> handle_;
    void* instance_ = nullptr;
    const lumareel::OutputPluginTable* table_ = nullptr;
};

// The file of the running program, or an empty path when the system does
// not say.
std::filesystem::path running_program();

// lumareel.dir2 in the folder of the running program (the build tree, or a
// folder the user copied both into) or, when there is none, in
// ../lib/lumareel/ from that folder, where the install rules put it.
std::filesystem::path default_plugin_path();

// The libraries the plug-in at `plugin` loads from its own folder (on
// Linux, the platform library it finds through its run path), those that
// are there: files no GIF may replace.
std::vector<std::filesystem::path> plugin_runtime_libraries(const std::filesystem::path& plugin);

} // namespace lumareel_host
