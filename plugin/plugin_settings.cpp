/*
 * Defines the process-wide settings, which start as straighten 1, repeat 0.
 */
#include "plugin/plugin_settings.h"

PluginSettings plugin_settings;
