// The Linux platform's dialog manager: a headless model of a Windows modal dialog.
//
// dialog_box_param finds the template in the instance's registered resource
// script, creates the dialog's controls from it (edit boxes with the
// template's text, check boxes unchecked), sends the procedure WM_INITDIALOG
// and then lets a user drive the dialog: the driver set by set_dialog_driver
// or, without one, a person at the terminal. What the user does reaches the
// procedure as the Windows dialog manager delivers it: a push button click is
// WM_COMMAND (id, BN_CLICKED); an automatic check box toggles, then sends
// WM_COMMAND (id, BN_CLICKED); typing into an edit box sends EN_UPDATE and
// EN_CHANGE; closing from the caption sends WM_COMMAND (IDCANCEL,
// BN_CLICKED); Enter sends WM_COMMAND for the default push button or IDOK.
// The first message parameter's high 16 bits carry the notification code,
// the second the control's handle. The modal loop ends when the procedure
// calls end_dialog.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/dialog_internal.h"
#include "platform/linux/text_codec.h"

namespace portable {
namespace {

struct ControlState {
    DialogControlTemplate templ;
    std::u16string text;
    std::uint32_t check = platform::bst_unchecked;
};

} // namespace
} // namespace portable

namespace platform {

struct Window {
    portable::DialogTemplate templ;
    std::vector<portable::ControlState> controls; // never resized once created: handles point into it
    DialogProc procedure = nullptr;
    Window* owner = nullptr;
    bool ended = false;
    std::intptr_t result = 0;
};

} // namespace platform

namespace portable {
namespace {

using platform::Window;

struct DialogManager {
    std::mutex mutex;
    DialogDriver driver;
    std::vector<Window*> live; // dialogs between creation and the end of their modal loop
};

DialogManager& manager() {
    static DialogManager instance;
    return instance;
}

Window* live_dialog(Window* dialog) {
    std::lock_guard lock(manager().mutex);
    const auto& live = manager().live;
    return std::find(live.begin(), live.end(), dialog) != live.end() ? dialog : nullptr;
}

// GetDlgItem: the first control with the identifier.
ControlState* item(Window* dialog, std::int32_t id) {
    if (live_dialog(dialog) == nullptr)
        return nullptr;
    for (ControlState& control : dialog->controls)
        if (control.templ.id == id)
            return &control;
    return nullptr;
}

std::intptr_t handle_of(const ControlState* control) {
    return reinterpret_cast<std::intptr_t>(control);
}

std::intptr_t send(Window& dialog, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    return dialog.procedure != nullptr ? dialog.procedure(&dialog, message, wparam, lparam) : 0;
}

void send_command(Window& dialog, std::int32_t id, std::uint16_t code, const ControlState* control) {
    const std::uintptr_t wparam =
        (static_cast<std::uintptr_t>(code) << 16) | (static_cast<std::uint32_t>(id) & 0xFFFFu);
    send(dialog, platform::wm_command, wparam, handle_of(control));
}

// WM_SETTEXT: an edit box tells its parent that its text changed.
void set_text(Window& dialog, ControlState& control, std::u16string text) {
    control.text = std::move(text);
    if (control.templ.kind == ControlKind::edit_box) {
        send_command(dialog, control.templ.id, en_update, &control);
        send_command(dialog, control.templ.id, en_change, &control);
    }
}

bool usable(const ControlState& control) {
    return (control.templ.style & ws_visible) != 0 && (control.templ.style & ws_disabled) == 0;
}

std::uint32_t max_check_state(const ControlState& control) {
    if (control.templ.kind != ControlKind::check_box)
        return platform::bst_unchecked;
    const std::uint32_t type = control.templ.style & bs_typemask;
    return type == bs_3state || type == bs_auto3state ? bst_indeterminate : platform::bst_checked;
}

// What typing leaves in an edit box: with ES_NUMBER only digits are taken,
// and the text stops where the box is full (no ES_AUTOHSCROLL is modelled:
// the box never scrolls).
std::u16string typed_text(const ControlState& control, std::u16string_view typed) {
    const int limit = edit_box_cell_limit(control.templ.cx);
    std::u16string text;
    int cells = 0;
    for (std::size_t i = 0; i < typed.size(); ++i) {
        std::size_t units = 1;
        if (typed[i] >= 0xD800 && typed[i] <= 0xDBFF && i + 1 < typed.size() && typed[i + 1] >= 0xDC00 &&
            typed[i + 1] <= 0xDFFF)
            units = 2;
        const std::u16string_view one = typed.substr(i, units);
        i += units - 1;
        if ((control.templ.style & es_number) != 0 && !(one[0] >= u'0' && one[0] <= u'9'))
            continue;
        const int width = text_cells(one);
        if (cells + width > limit)
            break;
        cells += width;
        text.append(one);
    }
    return text;
}

class Session final : public DialogSession {
public:
    explicit Session(Window& dialog) : dialog_(dialog) {}

    std::u16string caption() const override { return dialog_.templ.caption; }

    std::vector<ControlView> controls() const override {
        std::vector<ControlView> views;
        for (const ControlState& control : dialog_.controls)
            views.push_back(
                {control.templ.id, control.templ.kind, control.text, control.check == platform::bst_checked});
        return views;
    }

    void type_text(std::int32_t id, std::u16string_view text) override {
        ControlState* control = item(&dialog_, id);
        if (!is_open() || control == nullptr || control->templ.kind != ControlKind::edit_box || !usable(*control) ||
            (control->templ.style & es_readonly) != 0)
            return;
        set_text(dialog_, *control, typed_text(*control, text));
    }

    void click(std::int32_t id) override {
        ControlState* control = item(&dialog_, id);
        if (!is_open() || control == nullptr || !usable(*control))
            return;
        if (control->templ.kind == ControlKind::check_box) {
            const std::uint32_t type = control->templ.style & bs_typemask;
            if (type == bs_autocheckbox)
                control->check =
                    control->check == platform::bst_checked ? platform::bst_unchecked : platform::bst_checked;
            else if (type == bs_auto3state)
                control->check = (control->check + 1) % 3;
        } else if (control->templ.kind != ControlKind::push_button) {
            return; // static texts and edit boxes send no command when clicked
        }
        send_command(dialog_, id, bn_clicked, control);
    }

    void close() override {
        if (!is_open() || (dialog_.templ.style & ws_sysmenu) == 0)
            return; // no close button on the caption
        const ControlState* cancel = item(&dialog_, platform::id_cancel);
        if (cancel != nullptr && (cancel->templ.style & ws_disabled) != 0)
            return; // DefDlgProc refuses (and beeps)
        send_command(dialog_, platform::id_cancel, bn_clicked, cancel);
    }

    bool is_open() const override { return !dialog_.ended; }

    const DialogTemplate& dialog_template() const override { return dialog_.templ; }

    void press_enter() override {
        if (!is_open())
            return;
        std::int32_t id = platform::id_ok;
        for (const ControlState& control : dialog_.controls)
            if (control.templ.kind == ControlKind::push_button &&
                (control.templ.style & bs_typemask) == bs_defpushbutton) {
                id = control.templ.id;
                break;
            }
        const ControlState* control = item(&dialog_, id);
        if (control != nullptr && !usable(*control))
            return;
        send_command(dialog_, id, bn_clicked, control);
    }

private:
    Window& dialog_;
};

// Keeps a dialog in the live list for the duration of its modal loop.
class LiveDialog {
public:
    explicit LiveDialog(Window& dialog) : dialog_(dialog) {
        std::lock_guard lock(manager().mutex);
        manager().live.push_back(&dialog_);
    }
    ~LiveDialog() {
        std::lock_guard lock(manager().mutex);
        std::erase(manager().live, &dialog_);
    }
    LiveDialog(const LiveDialog&) = delete;
    LiveDialog& operator=(const LiveDialog&) = delete;

private:
    Window& dialog_;
};

std::u16string resource_name(const char16_t* name) {
    const auto value = reinterpret_cast<std::uintptr_t>(name);
    if (value < 0x10000) // MAKEINTRESOURCE
    {
        std::u16string number = u"#";
        number += utf8_to_utf16_lenient(std::to_string(value));
        return number;
    }
    return name;
}

} // namespace

void set_dialog_driver(DialogDriver driver) {
    std::lock_guard lock(manager().mutex);
    manager().driver = std::move(driver);
}

int edit_box_cell_limit(std::int16_t cx) {
    return cx > 4 ? (cx - 4) / 4 : 0;
}

} // namespace portable

namespace platform {

std::intptr_t dialog_box_param(Instance instance, const char16_t* template_name, Window* owner, DialogProc procedure,
                               std::intptr_t init_param) {
    if (template_name == nullptr)
        return -1;
    portable::DialogTemplate templ;
    if (!portable::find_dialog_template(instance, portable::resource_name(template_name), templ))
        return -1;

    portable::DialogDriver driver;
    {
        std::lock_guard lock(portable::manager().mutex);
        driver = portable::manager().driver;
    }
    if (!driver && isatty(STDIN_FILENO) == 0)
        return -1; // nowhere to show it: the dialog cannot be created

    Window dialog;
    dialog.templ = std::move(templ);
    dialog.procedure = procedure;
    dialog.owner = owner;
    dialog.controls.reserve(dialog.templ.controls.size());
    for (const portable::DialogControlTemplate& control : dialog.templ.controls)
        dialog.controls.push_back({control, control.text, bst_unchecked});
    const portable::LiveDialog live(dialog);

    // WM_INITDIALOG: wParam is the control that gets the focus by default,
    // the first visible, enabled tab stop.
    const portable::ControlState* focus = nullptr;
    for (const portable::ControlState& control : dialog.controls)
        if (portable::usable(control) && (control.templ.style & portable::ws_tabstop) != 0) {
            focus = &control;
            break;
        }
    portable::send(dialog, wm_initdialog, static_cast<std::uintptr_t>(portable::handle_of(focus)), init_param);

    if (!dialog.ended) { // ended during WM_INITDIALOG: never shown
        portable::Session session(dialog);
        if (driver)
            driver(session);
        else
            portable::present_on_terminal(session);
        session.close(); // left open: closed as with the caption's button
    }
    // A procedure that ignores even the close button would keep a Windows
    // dialog open for ever; here nobody is left to end it, so it is
    // destroyed, and the result is 0 as for a destroyed dialog.
    return dialog.ended ? dialog.result : 0;
}

bool end_dialog(Window* dialog, std::intptr_t result) {
    if (portable::live_dialog(dialog) == nullptr)
        return false;
    dialog->ended = true;
    dialog->result = result;
    return true;
}

bool set_dlg_item_int(Window* dialog, std::int32_t id, std::uint32_t value, bool is_signed) {
    portable::ControlState* control = portable::item(dialog, id);
    if (control == nullptr)
        return false;
    const std::string text = is_signed ? std::to_string(static_cast<std::int32_t>(value)) : std::to_string(value);
    portable::set_text(*dialog, *control, std::u16string(text.begin(), text.end()));
    return true;
}

std::uint32_t get_dlg_item_int(Window* dialog, std::int32_t id, bool* translated, bool is_signed) {
    if (translated != nullptr)
        *translated = false;
    const portable::ControlState* control = portable::item(dialog, id);
    if (control == nullptr)
        return 0;
    // Leading white space, then '-' when signed, then decimal digits up to
    // the first other character. No digits, or a value outside the 32-bit
    // range (signed or unsigned as asked), reads as 0, not translated.
    const std::u16string& text = control->text;
    std::size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r')))
        ++i;
    bool negative = false;
    if (is_signed && i < text.size() && text[i] == u'-') {
        negative = true;
        ++i;
    }
    if (i >= text.size() || text[i] < u'0' || text[i] > u'9')
        return 0;
    constexpr std::uint64_t too_large = std::uint64_t{1} << 33;
    std::uint64_t magnitude = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
        magnitude = std::min(magnitude * 10 + static_cast<std::uint64_t>(text[i] - u'0'), too_large);
    const std::uint64_t limit = !is_signed ? std::numeric_limits<std::uint32_t>::max()
                                : negative ? std::uint64_t{1} << 31
                                           : std::numeric_limits<std::int32_t>::max();
    if (magnitude > limit)
        return 0;
    if (translated != nullptr)
        *translated = true;
    const auto value = static_cast<std::uint32_t>(magnitude);
    return negative ? 0u - value : value;
}

std::int32_t get_dlg_item_text(Window* dialog, std::int32_t id, char16_t* buffer, std::int32_t capacity) {
    if (buffer == nullptr || capacity <= 0)
        return 0;
    buffer[0] = u'\0';
    const portable::ControlState* control = portable::item(dialog, id);
    if (control == nullptr)
        return 0;
    const std::size_t length = std::min(control->text.size(), static_cast<std::size_t>(capacity - 1));
    std::copy_n(control->text.data(), length, buffer);
    buffer[length] = u'\0';
    return static_cast<std::int32_t>(length);
}

bool set_dlg_item_text(Window* dialog, std::int32_t id, const char16_t* text) {
    portable::ControlState* control = portable::item(dialog, id);
    if (control == nullptr)
        return false;
    portable::set_text(*dialog, *control, text != nullptr ? std::u16string(text) : std::u16string());
    return true;
}

bool check_dlg_button(Window* dialog, std::int32_t id, std::uint32_t state) {
    portable::ControlState* control = portable::item(dialog, id);
    if (control == nullptr)
        return false;
    control->check = std::min(state, portable::max_check_state(*control)); // BM_SETCHECK clamps to the button's states
    return true;
}

std::uint32_t is_dlg_button_checked(Window* dialog, std::int32_t id) {
    const portable::ControlState* control = portable::item(dialog, id);
    return control != nullptr ? control->check : bst_unchecked;
}

} // namespace platform
