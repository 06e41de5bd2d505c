// Acts on a modal dialog as a user would, from the thread that shows it: a
// thread timer (dispatched by the dialog's own message loop) waits until the
// dialog window (class "#32770") is visible, since input sent earlier is
// lost, then runs the script, which types and clicks. A watchdog cancels a
// dialog that the script left open, so a broken dialog cannot hang the test.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

struct DialogRun {
    bool appeared = false;  // the dialog became visible and the script ran
    bool left_open = false; // the watchdog had to cancel it
};

namespace dialog_user_detail {

struct State {
    std::function<void(HWND)> script;
    HWND dialog = nullptr;
    bool scripted = false;
    bool left_open = false;
    ULONGLONG scripted_at = 0;
};

inline State*& state() {
    static State* current = nullptr;
    return current;
}

inline BOOL CALLBACK find_dialog(HWND window, LPARAM found) {
    wchar_t name[16] = {};
    GetClassNameW(window, name, 16);
    if (std::wstring(name) == L"#32770" && IsWindowVisible(window)) {
        *reinterpret_cast<HWND*>(found) = window;
        return FALSE;
    }
    return TRUE;
}

inline void CALLBACK on_timer(HWND, UINT, UINT_PTR, DWORD) {
    State* s = state();
    if (s == nullptr)
        return;
    if (!s->scripted) {
        HWND dialog = nullptr;
        EnumThreadWindows(GetCurrentThreadId(), find_dialog, reinterpret_cast<LPARAM>(&dialog));
        if (dialog == nullptr)
            return;
        s->dialog = dialog;
        s->scripted = true;
        s->scripted_at = GetTickCount64();
        s->script(dialog);
        return;
    }
    // Watchdog: a dialog still open well after its script is cancelled.
    if (IsWindow(s->dialog) && GetTickCount64() - s->scripted_at > 10000) {
        s->left_open = true;
        EndDialog(s->dialog, IDCANCEL);
    }
}

} // namespace dialog_user_detail

// Runs `open`, which shows a modal dialog on this thread, and `script` on
// that dialog once it is visible.
inline DialogRun drive_dialog(const std::function<void()>& open, std::function<void(HWND)> script) {
    dialog_user_detail::State s;
    s.script = std::move(script);
    dialog_user_detail::state() = &s;
    const UINT_PTR timer = SetTimer(nullptr, 0, 20, dialog_user_detail::on_timer);
    open();
    KillTimer(nullptr, timer);
    dialog_user_detail::state() = nullptr;
    MSG message;
    while (PeekMessageW(&message, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE)) {
    }
    return DialogRun{s.scripted, s.left_open};
}

// --- What a user does -------------------------------------------------------

// Selects the whole text of an edit box and types `text` over it, character
// by character (the box refuses what does not fit, as it would a user's).
inline void type_text(HWND dialog, int id, const std::wstring& text) {
    HWND box = GetDlgItem(dialog, id);
    SetFocus(box);
    SendMessageW(box, EM_SETSEL, 0, -1);
    SendMessageW(box, WM_CHAR, VK_BACK, 1); // deletes the selection
    for (const wchar_t ch : text)
        SendMessageW(box, WM_CHAR, ch, 1);
}

// Clicks a button or check box with the mouse.
inline void click(HWND dialog, int id) {
    SendMessageW(GetDlgItem(dialog, id), BM_CLICK, 0, 0);
}

// Closes the dialog from its system menu (the caption's close button).
inline void close_from_system_menu(HWND dialog) {
    SendMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
}

// Presses a key in the control that has the focus; the dialog's message loop
// translates it as it would a real key press.
inline void press_key(HWND dialog, WPARAM key) {
    HWND target = GetFocus();
    if (target == nullptr)
        target = dialog;
    PostMessageW(target, WM_KEYDOWN, key, 1);
    PostMessageW(target, WM_KEYUP, key, 0xC0000001);
}

inline std::wstring window_text(HWND window) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

inline std::wstring class_name(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}
