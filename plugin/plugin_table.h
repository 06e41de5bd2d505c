// The table through which the host finds the plug-in: its texts and its three
// entries. The library's one export, GetOutputPluginTable, returns it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugin/host_contract.h"

namespace lumareel {

struct OutputPluginTable {
    std::uint32_t flags; // 1; the host gives the bit its meaning
    std::uint32_t reserved;
    const char16_t* display_name;
    const char16_t* file_filter; // (description, pattern) pairs, each NUL-terminated, then one more NUL
    const char16_t* about_text;
    bool (*export_animation)(const ExportJob* job);
    bool (*show_config)(void* owner_window, void* instance);
    const char16_t* (*settings_summary)();
};

static_assert(offsetof(OutputPluginTable, flags) == 0);
static_assert(offsetof(OutputPluginTable, display_name) == 8);
static_assert(offsetof(OutputPluginTable, file_filter) == 16);
static_assert(offsetof(OutputPluginTable, about_text) == 24);
static_assert(offsetof(OutputPluginTable, export_animation) == 32);
static_assert(offsetof(OutputPluginTable, show_config) == 40);
static_assert(offsetof(OutputPluginTable, settings_summary) == 48);
static_assert(sizeof(OutputPluginTable) == 56);

// The library's only exported symbol.
using GetOutputPluginTableFn = OutputPluginTable* (*)();
constexpr const char* get_output_plugin_table_symbol = "GetOutputPluginTable";

} // namespace lumareel
