// Working the plug-in's settings dialog as a user would. The plug-in takes
// its settings only from its modal dialog, so the host types the loop count,
// ticks or unticks the check box and presses OK in it. How a program acts on
// another's dialog belongs to the dialog manager: linux/dialog_driver.cpp
// serves the Linux platform's, win32/dialog_driver.cpp the system's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_ids.h"

namespace lumareel_host {

// The dialog manager's own buttons of the plug-in's "CONFIG" dialog.
constexpr std::int32_t dialog_ok = 1;
constexpr std::int32_t dialog_cancel = 2;

// How a setting is entered in the dialog.
enum class SettingControl {
    number_box, // an edit box the value is typed into as a decimal number
    check_box,  // a check box, ticked for a value other than 0
};

// One of the plug-in's settings, as a user finds it in the dialog and as
// the plug-in's settings text names it.
struct PluginSetting {
    std::string_view summary_label; // "repeat" in "straighten,%d,repeat,%d"
    std::int32_t control_id;        // in the "CONFIG" dialog
    SettingControl control;
};

// Every setting, in the order the settings text gives them.
inline constexpr PluginSetting plugin_settings[] = {
    {"straighten", IDC_STRAIGHTEN, SettingControl::check_box}, // undo premultiplied alpha
    {"repeat", IDC_REPEAT, SettingControl::number_box},        // the loop count
};
constexpr std::size_t setting_count = std::size(plugin_settings);

// The place of the setting named `summary_label` in plugin_settings; a name
// that is none fails to compile.
consteval std::size_t setting_index(std::string_view summary_label) {
    for (std::size_t i = 0; i < setting_count; ++i)
        if (plugin_settings[i].summary_label == summary_label)
            return i;
    throw "no setting of that name";
}

// What to enter, one value for each of plugin_settings, in its order; what
// is not given is left as the dialog shows it.
using DialogEntries = std::array<std::optional<std::int32_t>, setting_count>;

// Calls `open_dialog`, which makes the plug-in show its settings dialog, and
// meanwhile enters `entries` in that dialog and presses OK. Throws HostError
// when no dialog showed up or it lacked one of the controls.
void enter_in_settings_dialog(const DialogEntries& entries, const std::function<void()>& open_dialog);

// Why the dialog cannot be shown to the person at the terminal, or nothing
// when it can.
std::optional<std::string> interactive_dialog_unavailable();

} // namespace lumareel_host
