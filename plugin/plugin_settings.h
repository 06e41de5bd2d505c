// The plug-in's two settings, process-wide and held in memory only.
#pragma once

#include <atomic>
#include <cstdint>

namespace lumareel {

// The dialog writes them while an export may be reading its copy, so they are
// atomics of the same width as the plain integers; relaxed order is enough,
// as each setting stands alone.
struct PluginSettings {
    std::atomic<std::int32_t> straighten{1}; // non-zero: undo premultiplied alpha before taking the gray
    std::atomic<std::int32_t> repeat{0};     // loop count written to the file, 0 for endless
};

static_assert(std::atomic<std::int32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<std::int32_t>) == 4);

extern PluginSettings plugin_settings;

} // namespace lumareel
