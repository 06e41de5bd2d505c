// The table's export entry: one export with the settings as they are when
// the host asks for it.
#pragma once

#include "export/animation_export.h"
#include "plugin/host_contract.h"

// The process-wide settings as one export uses them, read once.
ExportSettings current_export_settings();

// Runs the export with the current settings; true when it finished (or was
// cancelled part-way), false when it failed.
bool export_animation(const ExportJob* job);
