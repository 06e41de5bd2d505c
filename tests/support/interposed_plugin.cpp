// A plug-in for the end-to-end tests that passes everything on to the real
// lumareel.dir2 and, at one chosen frame, does to the host what the world
// outside might do at that moment: cuts a file short, renames a folder,
// sends a signal. It acts inside the plug-in's fetch_frame call, after the
// host has handed the frame over and before the plug-in reads it, so that
// races the tests would otherwise meet by chance happen on every run.
//
// Set in the environment:
//   LUMAREEL_INTERPOSED_PLUGIN  the real plug-in's path (required)
//   LUMAREEL_INTERPOSE_AT       the frame index at which to act (required to act)
//   LUMAREEL_INTERPOSE_CUT      PATH, cut to LUMAREEL_INTERPOSE_CUT_TO bytes
//   LUMAREEL_INTERPOSE_RENAME   FROM, renamed to LUMAREEL_INTERPOSE_RENAME_TO
//   LUMAREEL_INTERPOSE_SIGNAL   a signal's number, raised on the calling thread
//                               (LUMAREEL_INTERPOSE_SIGNAL_TIMES times, once by default)
// in that order. A step that fails ends the process with status 99, so that
// a test can never pass on a step that did not happen.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

#include "plugin/host_contract.h"
#include "plugin/plugin_table.h"

using namespace lumareel;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "interposed plug-in: %s\n", what);
    std::_Exit(99);
}

const char* variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

const OutputPluginTable& real_table() {
    static const OutputPluginTable* table = [] {
        const char* path = variable("LUMAREEL_INTERPOSED_PLUGIN");
        if (path == nullptr)
            fail("LUMAREEL_INTERPOSED_PLUGIN is not set");
        void* library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL); // held for the life of the process
        if (library == nullptr)
            fail(::dlerror());
        const auto get_table =
            reinterpret_cast<GetOutputPluginTableFn>(::dlsym(library, get_output_plugin_table_symbol));
        if (get_table == nullptr || get_table() == nullptr)
            fail("the real plug-in has no table");
        return get_table();
    }();
    return *table;
}

FetchFrameFn host_fetch_frame = nullptr;

void act() {
    if (const char* path = variable("LUMAREEL_INTERPOSE_CUT")) {
        const char* size = variable("LUMAREEL_INTERPOSE_CUT_TO");
        if (size == nullptr || ::truncate(path, std::strtoll(size, nullptr, 10)) != 0)
            fail("cannot cut the file short");
    }
    if (const char* from = variable("LUMAREEL_INTERPOSE_RENAME")) {
        const char* to = variable("LUMAREEL_INTERPOSE_RENAME_TO");
        if (to == nullptr || std::rename(from, to) != 0)
            fail("cannot rename");
    }
    if (const char* number = variable("LUMAREEL_INTERPOSE_SIGNAL")) {
        const char* times = variable("LUMAREEL_INTERPOSE_SIGNAL_TIMES");
        for (int i = 0; i < (times != nullptr ? std::atoi(times) : 1); ++i)
            if (std::raise(std::atoi(number)) != 0)
                fail("cannot raise the signal");
    }
}

const void* fetch_frame(std::int32_t frame_index, std::int32_t format_code) {
    const void* frame = host_fetch_frame(frame_index, format_code);
    const char* at = variable("LUMAREEL_INTERPOSE_AT");
    if (at != nullptr && frame_index == std::atoi(at))
        act();
    return frame;
}

bool export_animation(const ExportJob* job) {
    if (job == nullptr)
        return real_table().export_animation(job);
    ExportJob interposed = *job;
    host_fetch_frame = job->fetch_frame;
    interposed.fetch_frame = fetch_frame;
    return real_table().export_animation(&interposed);
}

bool show_config(void* owner_window, void* instance) {
    return real_table().show_config(owner_window, instance);
}

const char16_t* settings_summary() {
    return real_table().settings_summary();
}

} // namespace

extern "C" __attribute__((visibility("default"))) OutputPluginTable* GetOutputPluginTable() {
    static OutputPluginTable table = [] {
        OutputPluginTable copy = real_table();
        copy.export_animation = export_animation;
        copy.show_config = show_config;
        copy.settings_summary = settings_summary;
        return copy;
    }();
    return &table;
}
