// The portable platform's dialog manager hands each dialog, once it shows,
// to the driver set with portable::set_dialog_driver; the host and the
// plug-in share that manager through the platform library.

#include <algorithm>
#include <string>

#include <unistd.h>

#include "host/session/dialog_driver.h"
#include "host/system/host_error.h"
#include "host/system/text.h"
#include "platform/portable/portable.h"

namespace {

// Sets the driver for one scope; dialogs go back to the terminal after it.
class DriverScope {
public:
    // Installed before the dialog is opened and removed on every way out, including a throw from
    // `open_dialog`, since the driver refers to locals of the function that sets it.
    explicit DriverScope(portable::DialogDriver driver) { portable::set_dialog_driver(std::move(driver)); }
    ~DriverScope() { portable::set_dialog_driver({}); }
    DriverScope(const DriverScope&) = delete;
    DriverScope& operator=(const DriverScope&) = delete;
};

// Both id and kind must match, so a control with the right number but another kind counts as
// missing. The result points into `controls` and is good only as long as that vector.
const portable::ControlView* find_control(const std::vector<portable::ControlView>& controls, std::int32_t id,
                                          portable::ControlKind kind) {
    const auto found = std::find_if(controls.begin(), controls.end(), [&](const portable::ControlView& control) {
        return control.id == id && control.kind == kind;
    });
    return found == controls.end() ? nullptr : &*found;
}

} // namespace

void enter_in_settings_dialog(const DialogEntries& entries, const std::function<void()>& open_dialog) {
    bool shown = false;
    std::string problem;
    // Declared after `shown` and `problem`, which the driver captures by reference, so it is
    // destroyed before them.
    const DriverScope scope([&](portable::DialogUser& dialog) {
        shown = true;
        const auto controls = dialog.controls();
        const auto* repeat = find_control(controls, dialog_repeat_box, portable::ControlKind::edit_box);
        const auto* straighten = find_control(controls, dialog_straighten_box, portable::ControlKind::check_box);
        if (repeat == nullptr || straighten == nullptr ||
            find_control(controls, dialog_ok, portable::ControlKind::push_button) == nullptr) {
            // Noted here and thrown only after `open_dialog` returns, so that no exception passes
            // through the plug-in's dialog call.
            problem = "the plug-in's settings dialog lacks its loop-count box, check box or OK button";
            dialog.close();
            return;
        }
        if (entries.loop)
            dialog.type_text(dialog_repeat_box, *utf8_to_utf16(std::to_string(*entries.loop)));
        // A click toggles the box, so it is sent only when the state differs: ticked and wanted
        // ticked means no click, ticked and wanted unticked means one.
        if (entries.straighten && straighten->checked != *entries.straighten)
            dialog.click(dialog_straighten_box);
        dialog.click(dialog_ok);
        if (dialog.is_open()) {
            problem = "the plug-in's settings dialog stayed open after OK";
            dialog.close();
        }
    });
    open_dialog();
    // Checked first, because without a dialog the driver never ran and `problem` is empty.
    if (!shown)
        throw HostError("the plug-in's settings dialog did not appear");
    if (!problem.empty())
        throw HostError(problem);
}

std::optional<std::string> interactive_dialog_unavailable() {
    if (isatty(STDIN_FILENO) != 1)
        return "the settings dialog is shown at the terminal, and standard input is not one";
    return std::nullopt;
}
