// The settings dialog and the settings summary, the user's only way
// to change PluginSettings and the host's only way to read them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/config_ids.h"
#include "platform/platform.h"

namespace lumareel {

// The name of the dialog template in the library's resources.
inline constexpr char16_t config_template_name[] = u"CONFIG";

// Capacity of the summary buffer in UTF-16 units, terminator included.
inline constexpr std::size_t settings_summary_capacity = 4096;

// Table entry: runs the "CONFIG" dialog modally from `instance`'s resources,
// owned by `owner_window`, with config_dialog_proc and creation parameter 0;
// then writes "_config" to the debugger output. Returns true whatever
// happened, even when the dialog could not appear.
bool show_config(void* owner_window, void* instance);

// The dialog procedure: WM_INITDIALOG shows the settings; IDOK stores them
// and ends the dialog with 1; IDCANCEL ends it with 2 and changes nothing.
std::intptr_t config_dialog_proc(platform::Window* dialog, std::uint32_t message, std::uintptr_t wparam,
                                 std::intptr_t lparam);

// Table entry: the settings as "straighten,%d,repeat,%d". The text lives in
// a buffer of settings_summary_capacity units belonging to the calling
// thread, and stays valid until that thread's next call (or its end). Safe to
// call from any number of threads at once.
const char16_t* settings_summary();

// The bounded formatter behind settings_summary: formats like snprintf (the
// format and its output must be ASCII) into `capacity` UTF-16 units,
// truncating and always terminating when capacity is at least 1. Returns the
// number of units written before the terminator.
std::size_t format_bounded(char16_t* buffer, std::size_t capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// What a Japanese input method types in place of the ASCII characters of a
// number: full-width digits U+FF10 to U+FF19, the full-width hyphen-minus
// U+FF0D or the minus sign U+2212, and the ideographic space U+3000. Replaces
// each of them in the terminated `text` by its ASCII counterpart ('0' to '9',
// '-', ' ') and leaves every other unit as it is. Returns whether anything
// was replaced.
bool fold_input_method_number(char16_t* text);

} // namespace lumareel
