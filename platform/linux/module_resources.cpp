// A module's compiled resources, linked into the module itself as the linker
// puts a .res into a Windows DLL's resource section. Compiled once per
// module with LUMAREEL_RES_FILE naming the resource compiler's output: the
// assembler includes those bytes unchanged, and a static object registers
// them under the module's instance handle (its base address) while the
// module is loaded.
#include <cstdint>
#include <span>

#include "platform/linux/linux_platform.h"

#ifndef LUMAREEL_RES_FILE
#error "LUMAREEL_RES_FILE must name the compiled resource file (.res)"
#endif

// Entries of a .res start at multiples of 4.
asm(".pushsection .rodata.lumareel_resources, \"a\"\n"
    ".balign 4\n"
    "lumareel_resources_begin:\n"
    ".incbin \"" LUMAREEL_RES_FILE "\"\n"
    "lumareel_resources_end:\n"
    ".popsection\n");

extern "C" {
__attribute__((visibility("hidden"))) extern const std::uint8_t lumareel_resources_begin[];
__attribute__((visibility("hidden"))) extern const std::uint8_t lumareel_resources_end[];
}

namespace {

class ModuleResources {
public:
    ModuleResources() : instance_(portable::module_instance(lumareel_resources_begin)) {
        portable::register_module_resources(
            instance_, std::span<const std::uint8_t>(lumareel_resources_begin, lumareel_resources_end));
    }
    ~ModuleResources() { portable::unregister_module_resources(instance_); }
    ModuleResources(const ModuleResources&) = delete;
    ModuleResources& operator=(const ModuleResources&) = delete;

private:
    platform::Instance instance_;
};

const ModuleResources module_resources;

} // namespace
