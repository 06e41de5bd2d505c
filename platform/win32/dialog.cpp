// The dialog manager: DialogBoxParamW and the dialog item functions of user32.
#include "platform/win32/windows_api.h"

// Forwards each dialog operation to its user32 counterpart, turning the platform's handles and
// UTF-16 strings into Windows types on the way in and BOOL results into bool on the way out. The
// platform constants reach Windows, and come back, untranslated, so the build stops if one differs
// from its Windows value.
static_assert(platform::wm_initdialog == WM_INITDIALOG);
static_assert(platform::wm_command == WM_COMMAND);
static_assert(platform::id_ok == IDOK);
static_assert(platform::id_cancel == IDCANCEL);
static_assert(platform::bst_unchecked == BST_UNCHECKED);
static_assert(platform::bst_checked == BST_CHECKED);

namespace platform {

std::intptr_t dialog_box_param(Instance instance, const char16_t* template_name, Window* owner, DialogProc procedure,
                               std::intptr_t init_param) {
    // On x64 a DLGPROC is the same call as DialogProc: (HWND, UINT, WPARAM,
    // LPARAM) returning INT_PTR, with one calling convention.
    return DialogBoxParamW(static_cast<HINSTANCE>(instance), win32::wide(template_name), win32::window(owner),
                           reinterpret_cast<DLGPROC>(reinterpret_cast<void*>(procedure)), init_param);
}

// Called from within the dialog procedure, this only marks the dialog as ended: it closes once the
// procedure returns, and `result` then becomes the return value of dialog_box_param.
bool end_dialog(Window* dialog, std::intptr_t result) {
    return EndDialog(win32::window(dialog), result) != FALSE;
}

bool set_dlg_item_int(Window* dialog, std::int32_t id, std::uint32_t value, bool is_signed) {
    return SetDlgItemInt(win32::window(dialog), id, value, is_signed ? TRUE : FALSE) != FALSE;
}

std::uint32_t get_dlg_item_int(Window* dialog, std::int32_t id, bool* translated, bool is_signed) {
    BOOL ok = FALSE;
    const UINT value =
        GetDlgItemInt(win32::window(dialog), id, translated != nullptr ? &ok : nullptr, is_signed ? TRUE : FALSE);
    // Without `translated` a caller cannot tell a field holding 0 from one that is empty or not a
    // number, since both return 0.
    if (translated != nullptr)
        *translated = ok != FALSE;
    return value;
}

// `capacity` counts UTF-16 units with the terminator: 4 gives at most 3 units of text, and longer
// text is cut.
std::int32_t get_dlg_item_text(Window* dialog, std::int32_t id, char16_t* buffer, std::int32_t capacity) {
    return static_cast<std::int32_t>(
        GetDlgItemTextW(win32::window(dialog), id, reinterpret_cast<wchar_t*>(buffer), capacity));
}

bool set_dlg_item_text(Window* dialog, std::int32_t id, const char16_t* text) {
    return SetDlgItemTextW(win32::window(dialog), id, win32::wide(text)) != FALSE;
}

bool check_dlg_button(Window* dialog, std::int32_t id, std::uint32_t state) {
    return CheckDlgButton(win32::window(dialog), id, state) != FALSE;
}

std::uint32_t is_dlg_button_checked(Window* dialog, std::int32_t id) {
    return IsDlgButtonChecked(win32::window(dialog), id);
}

} // namespace platform
