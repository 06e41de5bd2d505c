// Working the plug-in's settings dialog as a user would. The plug-in takes
// its settings only from its modal dialog, so the host types the loop count,
// ticks or unticks the check box and presses OK in it. How a program acts on
// another's dialog belongs to the dialog manager: posix/dialog_driver.cpp
// serves the portable platform's, win32/dialog_driver.cpp the system's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// Controls of the plug-in's "CONFIG" dialog, as a user finds them.
constexpr std::int32_t dialog_ok = 1;
constexpr std::int32_t dialog_cancel = 2;
constexpr std::int32_t dialog_repeat_box = 100;     // the loop count
constexpr std::int32_t dialog_straighten_box = 101; // undo premultiplied alpha

// What to enter; what is not given is left as the dialog shows it.
struct DialogEntries {
    std::optional<std::int32_t> loop;
    std::optional<bool> straighten;
};

// Calls `open_dialog`, which makes the plug-in show its settings dialog, and
// meanwhile enters `entries` in that dialog and presses OK. Throws HostError
// when no dialog showed up or it lacked one of the controls.
void enter_in_settings_dialog(const DialogEntries& entries, const std::function<void()>& open_dialog);

// Why the dialog cannot be shown to the person at the terminal, or nothing
// when it can.
std::optional<std::string> interactive_dialog_unavailable();
