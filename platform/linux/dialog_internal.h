// Shared by the Linux platform's dialog manager and its terminal presentation.
#pragma once

#include <cstdint>
#include <string>

#include "platform/linux/linux_platform.h"

namespace portable {

// winuser.h values the dialog manager looks at.
constexpr std::uint32_t ws_visible = 0x10000000u;
constexpr std::uint32_t ws_disabled = 0x08000000u;
constexpr std::uint32_t ws_sysmenu = 0x00080000u;
constexpr std::uint32_t ws_tabstop = 0x00010000u;
constexpr std::uint32_t bs_typemask = 0xFu;
constexpr std::uint32_t bs_defpushbutton = 0x1u;
constexpr std::uint32_t bs_checkbox = 0x2u;
constexpr std::uint32_t bs_autocheckbox = 0x3u;
constexpr std::uint32_t bs_3state = 0x5u;
constexpr std::uint32_t bs_auto3state = 0x6u;
constexpr std::uint32_t es_readonly = 0x0800u;
constexpr std::uint32_t es_number = 0x2000u;
constexpr std::uint16_t bn_clicked = 0x0000;
constexpr std::uint16_t en_change = 0x0300;
constexpr std::uint16_t en_update = 0x0400;
constexpr std::uint32_t bst_indeterminate = 2;

// What a user does to a showing dialog, beyond DialogUser: the dialog's
// template (for drawing it) and the Enter key.
class DialogSession : public DialogUser {
public:
    virtual const DialogTemplate& dialog_template() const = 0;
    // Enter: WM_COMMAND for the default push button, or IDOK when there is
    // none, as IsDialogMessage does.
    virtual void press_enter() = 0;
};

// Shows the dialog on the terminal and lets the person drive it until it
// ends or standard input ends (then it is closed from its caption).
void present_on_terminal(DialogSession& dialog);

} // namespace portable
