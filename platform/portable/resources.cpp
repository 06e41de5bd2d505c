// The resource registry: the resource scripts that modules compiled in with
// the portable resource compiler, keyed by each module's instance handle.
#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/portable/portable.h"
#include "platform/portable/text_codec.h"

namespace portable {
namespace {

// A script that failed to parse is kept too, so that find_dialog_template can report its error
// instead of claiming that nothing is registered.
struct RegisteredScript {
    platform::Instance instance;
    std::string source_name;
    bool parsed;
    std::string error; // when not parsed
    std::vector<DialogTemplate> dialogs;
};

struct Registry {
    std::mutex mutex;
    std::vector<RegisteredScript> scripts;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

} // namespace

// Yields the load base of the module containing the address, so any two addresses within one
// module give the same handle. Null means no loaded module contains it.
platform::Instance module_instance(const void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0)
        return nullptr;
    return info.dli_fbase;
}

void register_resource_script(platform::Instance instance, std::string_view source_name, std::string_view text) {
    RegisteredScript script{instance, std::string(source_name), false, {}, {}};
    // Parsed before the lock is taken, so lookups on other threads do not wait for it.
    script.parsed = parse_resource_script(text, source_name, script.dialogs, script.error);
    std::lock_guard lock(registry().mutex);
    registry().scripts.push_back(std::move(script));
}

void unregister_resource_scripts(platform::Instance instance) {
    std::lock_guard lock(registry().mutex);
    // Removes every script of the instance, as one module may have registered several.
    std::erase_if(registry().scripts, [&](const RegisteredScript& s) { return s.instance == instance; });
}

// Searches the instance's scripts in registration order and the first match wins. A script that
// failed to parse does not end the search. Each miss overwrites the reason, so the last script
// examined supplies the error; on success *error is left alone.
bool find_dialog_template(platform::Instance instance, std::u16string_view name, DialogTemplate& result,
                          std::string* error) {
    const std::u16string wanted = ascii_upper(name);
    std::string reason = "no resources are registered for this instance handle";
    std::lock_guard lock(registry().mutex);
    for (const RegisteredScript& script : registry().scripts) {
        if (script.instance != instance)
            continue;
        if (!script.parsed) {
            reason = script.error;
            continue;
        }
        for (const DialogTemplate& dialog : script.dialogs) {
            // Only the requested name is upper-cased here, so the match relies on template names
            // being stored in upper case.
            if (dialog.name == wanted) {
                // Copied while the lock is held, so the result does not depend on the registry
                // entry, which may be unregistered afterwards.
                result = dialog;
                return true;
            }
        }
        reason =
            "the resources of " + script.source_name + " hold no dialog template named " + utf16_to_utf8_lenient(name);
    }
    if (error != nullptr)
        *error = reason;
    return false;
}

} // namespace portable
