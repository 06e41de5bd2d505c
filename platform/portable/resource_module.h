// Included only by the sources the portable resource compiler generates: the
// object that makes a module's compiled-in resource script known to the
// platform, under the module's instance handle, for as long as the module
// is loaded (as the loader maps a Windows module's resource section).
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/portable/portable.h"

namespace portable {

class ModuleResources {
public:
    // `script` lies in the module's own read-only data, so its address names
    // the module.
    ModuleResources(const unsigned char* script, std::size_t size, std::string_view source_name)
        : instance_(module_instance(script)) {
        register_resource_script(instance_, source_name, std::string_view(reinterpret_cast<const char*>(script), size));
    }
    ~ModuleResources() { unregister_resource_scripts(instance_); }
    ModuleResources(const ModuleResources&) = delete;
    ModuleResources& operator=(const ModuleResources&) = delete;

private:
    platform::Instance instance_;
};

} // namespace portable
