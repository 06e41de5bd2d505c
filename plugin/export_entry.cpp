/*
 * Runs one export with the settings copied once beforehand, and takes a result of 0 or more as
 * success.
 */
#include "plugin/export_entry.h"

#include "plugin/plugin_settings.h"

ExportSettings current_export_settings() {
    return {
        .straighten = plugin_settings.straighten.load(std::memory_order_relaxed),
        .loop_count = plugin_settings.repeat.load(std::memory_order_relaxed),
    };
}

bool export_animation(const ExportJob* job) {
    return run_export(job, current_export_settings()) >= 0;
}
