/*
 * Defines the one process-wide settings object, constant-initialised to its defaults.
 */
#include "plugin/plugin_settings.h"

namespace lumareel {

PluginSettings plugin_settings;

} // namespace lumareel
