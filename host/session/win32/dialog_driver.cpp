// Working the plug-in's settings dialog on Windows: the dialog is a real
// modal dialog run by the system's dialog manager on this thread, so a
// thread timer (dispatched by the dialog's own message loop) finds the
// dialog window (class "#32770") once it is visible, since input sent to it
// earlier is lost, and then types into it and clicks it as a user would. A
// watchdog cancels a dialog that is still open long after that.
#include <windows.h>

#include <array>
#include <optional>
#include <string>

#include "host/session/dialog_driver.h"
#include "host/system/host_error.h"

namespace lumareel_host {

namespace {

constexpr UINT timer_period_ms = 20;
constexpr ULONGLONG watchdog_ms = 10000;

struct Drive {
    const DialogEntries* entries = nullptr;
    HWND dialog = nullptr;
    bool shown = false;
    ULONGLONG acted_at = 0;
    std::string problem;
};

Drive* current = nullptr;

BOOL CALLBACK find_visible_dialog(HWND window, LPARAM found) {
    wchar_t name[16] = {};
    GetClassNameW(window, name, 16);
    if (std::wstring(name) == L"#32770" && IsWindowVisible(window)) {
        *reinterpret_cast<HWND*>(found) = window;
        return FALSE;
    }
    return TRUE;
}

// Selects the box's text and types `text` over it, one character at a time.
void type_into(HWND box, const std::wstring& text) {
    SetFocus(box);
    SendMessageW(box, EM_SETSEL, 0, -1);
    SendMessageW(box, WM_CHAR, VK_BACK, 1);
    for (const wchar_t ch : text)
        SendMessageW(box, WM_CHAR, ch, 1);
}

void act(Drive& drive, HWND dialog) {
    std::array<HWND, setting_count> controls{};
    for (std::size_t i = 0; i < setting_count; ++i) {
        controls[i] = GetDlgItem(dialog, plugin_settings[i].control_id);
        if (controls[i] == nullptr && drive.problem.empty())
            drive.problem =
                "the plug-in's settings dialog lacks its control of " + std::string(plugin_settings[i].summary_label);
    }
    HWND ok = GetDlgItem(dialog, dialog_ok);
    if (ok == nullptr && drive.problem.empty())
        drive.problem = "the plug-in's settings dialog lacks its OK button";
    if (!drive.problem.empty()) {
        SendMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
        return;
    }
    for (std::size_t i = 0; i < setting_count; ++i) {
        const std::optional<std::int32_t>& value = (*drive.entries)[i];
        if (!value)
            continue;
        const PluginSetting& setting = plugin_settings[i];
        switch (setting.control) {
        case SettingControl::number_box:
            type_into(controls[i], std::to_wstring(*value));
            break;
        case SettingControl::check_box:
            if ((IsDlgButtonChecked(dialog, setting.control_id) == BST_CHECKED) != (*value != 0))
                SendMessageW(controls[i], BM_CLICK, 0, 0);
            break;
        }
    }
    SendMessageW(ok, BM_CLICK, 0, 0);
}

void CALLBACK on_timer(HWND, UINT, UINT_PTR, DWORD) {
    if (current == nullptr)
        return;
    Drive& drive = *current;
    if (!drive.shown) {
        HWND dialog = nullptr;
        EnumThreadWindows(GetCurrentThreadId(), find_visible_dialog, reinterpret_cast<LPARAM>(&dialog));
        if (dialog == nullptr)
            return;
        drive.shown = true;
        drive.dialog = dialog;
        drive.acted_at = GetTickCount64();
        act(drive, dialog);
        return;
    }
    if (IsWindow(drive.dialog) && GetTickCount64() - drive.acted_at > watchdog_ms) {
        if (drive.problem.empty())
            drive.problem = "the plug-in's settings dialog stayed open after OK";
        EndDialog(drive.dialog, IDCANCEL);
    }
}

} // namespace

void enter_in_settings_dialog(const DialogEntries& entries, const std::function<void()>& open_dialog) {
    Drive drive;
    drive.entries = &entries;
    current = &drive;
    const UINT_PTR timer = SetTimer(nullptr, 0, timer_period_ms, on_timer);
    open_dialog();
    KillTimer(nullptr, timer);
    current = nullptr;
    MSG message;
    while (PeekMessageW(&message, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE)) {
    }
    if (!drive.shown)
        throw HostError("the plug-in's settings dialog did not appear");
    if (!drive.problem.empty())
        throw HostError(drive.problem);
    if (IsWindow(drive.dialog))
        throw HostError("the plug-in's settings dialog stayed open after OK");
}

std::optional<std::string> interactive_dialog_unavailable() {
    // The dialog is a window on the user's desktop.
    return std::nullopt;
}

} // namespace lumareel_host
