// The Linux platform's dialog manager hands each dialog, once it shows,
// to the driver set with portable::set_dialog_driver; the host and the
// plug-in share that manager through the platform library.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "host/session/dialog_driver.h"
#include "host/system/host_error.h"
#include "host/system/text.h"
#include "platform/linux/linux_platform.h"

namespace lumareel_host {

namespace {

// Sets the driver for one scope; dialogs go back to the terminal after it.
class DriverScope {
public:
    explicit DriverScope(portable::DialogDriver driver) { portable::set_dialog_driver(std::move(driver)); }
    // Clears the driver rather than restoring an earlier one, so these scopes must not be nested.
    ~DriverScope() { portable::set_dialog_driver({}); }
    DriverScope(const DriverScope&) = delete;
    DriverScope& operator=(const DriverScope&) = delete;
};

// Both id and kind must match, so a control with the right id but another kind counts as missing.
// The pointer returned points into `controls` and is good only while that vector lives unchanged.
const portable::ControlView* find_control(const std::vector<portable::ControlView>& controls, std::int32_t id,
                                          portable::ControlKind kind) {
    const auto found = std::find_if(controls.begin(), controls.end(), [&](const portable::ControlView& control) {
        return control.id == id && control.kind == kind;
    });
    return found == controls.end() ? nullptr : &*found;
}

portable::ControlKind control_kind(SettingControl control) {
    switch (control) {
    case SettingControl::number_box:
        return portable::ControlKind::edit_box;
    case SettingControl::check_box:
        break;
    }
    return portable::ControlKind::check_box;
}

// Enters the values given in the dialog and presses OK; returns what went
// wrong, or nothing.
std::optional<std::string> enter(portable::DialogUser& dialog, const DialogEntries& entries) {
    const auto controls = dialog.controls();
    std::array<const portable::ControlView*, setting_count> found{};
    // Every control is looked up before the first is touched, so a dialog that lacks one is left
    // as it was. This holds even for settings with no entry.
    for (std::size_t i = 0; i < setting_count; ++i) {
        found[i] = find_control(controls, plugin_settings[i].control_id, control_kind(plugin_settings[i].control));
        if (found[i] == nullptr)
            return "the plug-in's settings dialog lacks its control of " + std::string(plugin_settings[i].summary_label);
    }
    if (find_control(controls, dialog_ok, portable::ControlKind::push_button) == nullptr)
        return "the plug-in's settings dialog lacks its OK button";
    for (std::size_t i = 0; i < setting_count; ++i) {
        if (!entries[i])
            continue;
        const PluginSetting& setting = plugin_settings[i];
        switch (setting.control) {
        case SettingControl::number_box:
            // Decimal digits and a minus sign are always valid UTF-8, so the conversion has a
            // result to dereference.
            dialog.type_text(setting.control_id, *utf8_to_utf16(std::to_string(*entries[i])));
            break;
        case SettingControl::check_box:
            // A click flips the box, so it is clicked only when its state differs from the one
            // wanted: an entry of 5 counts as ticked and leaves a ticked box alone.
            if (found[i]->checked != (*entries[i] != 0))
                dialog.click(setting.control_id);
            break;
        }
    }
    dialog.click(dialog_ok);
    if (dialog.is_open())
        return "the plug-in's settings dialog stayed open after OK";
    return std::nullopt;
}

} // namespace

void enter_in_settings_dialog(const DialogEntries& entries, const std::function<void()>& open_dialog) {
    bool shown = false;
    std::optional<std::string> problem;
    // Declared after `shown` and `problem`, which the driver captures by reference, so it is
    // destroyed first, also when `open_dialog` throws.
    const DriverScope scope([&](portable::DialogUser& dialog) {
        shown = true;
        problem = enter(dialog, entries);
        // A dialog left open would keep the modal call in `open_dialog` from returning. The
        // problem is thrown only after that call, not through the plug-in's own frames.
        if (problem && dialog.is_open())
            dialog.close();
    });
    open_dialog();
    // Without `shown`, a dialog that never appeared would look like success, since `problem` is
    // empty in both cases.
    if (!shown)
        throw HostError("the plug-in's settings dialog did not appear");
    if (problem)
        throw HostError(*problem);
}

std::optional<std::string> interactive_dialog_unavailable() {
    if (isatty(STDIN_FILENO) != 1)
        return "the settings dialog is shown at the terminal, and standard input is not one";
    return std::nullopt;
}

} // namespace lumareel_host
