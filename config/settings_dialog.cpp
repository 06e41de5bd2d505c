#include "config/settings_dialog.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "plugin/plugin_settings.h"

namespace lumareel {

namespace {

constexpr std::int32_t command_id(std::uintptr_t wparam) {
    return static_cast<std::int32_t>(wparam & 0xFFFFu); // LOWORD; the notification code is ignored
}

// The loop-count box as the user meant it: what an input method typed for
// the characters of a number is written back in ASCII, so that the
// platform's own signed reading then sees the number. A text without such
// characters is left alone, and reads exactly as the platform reads it.
void fold_input_method_box(platform::Window* dialog, std::int32_t id) {
    // The box does not scroll, so it holds about a dozen characters; a text
    // that fills this buffer may have been cut, and is left as it is rather
    // than written back shortened.
    std::array<char16_t, 64> text{};
    const std::int32_t length =
        platform::get_dlg_item_text(dialog, id, text.data(), static_cast<std::int32_t>(text.size()));
    if (length <= 0 || length >= static_cast<std::int32_t>(text.size()) - 1)
        return;
    if (fold_input_method_number(text.data()))
        platform::set_dlg_item_text(dialog, id, text.data());
}

} // namespace

bool fold_input_method_number(char16_t* text) {
    bool changed = false;
    for (char16_t* c = text; *c != u'\0'; ++c) {
        char16_t ascii = *c;
        if (*c >= u'\uFF10' && *c <= u'\uFF19')
            ascii = static_cast<char16_t>(u'0' + (*c - u'\uFF10'));
        else if (*c == u'\uFF0D' || *c == u'\u2212')
            ascii = u'-';
        else if (*c == u'\u3000')
            ascii = u' ';
        if (ascii != *c) {
            *c = ascii;
            changed = true;
        }
    }
    return changed;
}

std::size_t format_bounded(char16_t* buffer, std::size_t capacity, const char* format, ...) {
    if (buffer == nullptr || capacity == 0)
        return 0;
    std::array<char, settings_summary_capacity> narrow;
    const std::size_t limit = capacity < narrow.size() ? capacity : narrow.size();
    std::va_list arguments;
    va_start(arguments, format);
    const int wanted = std::vsnprintf(narrow.data(), limit, format, arguments);
    va_end(arguments);
    std::size_t length = 0;
    if (wanted > 0)
        length = static_cast<std::size_t>(wanted) < limit ? static_cast<std::size_t>(wanted) : limit - 1;
    for (std::size_t i = 0; i < length; ++i)
        buffer[i] = static_cast<char16_t>(static_cast<unsigned char>(narrow[i]));
    buffer[length] = u'\0';
    return length;
}

std::intptr_t config_dialog_proc(platform::Window* dialog, std::uint32_t message, std::uintptr_t wparam,
                                 std::intptr_t /*lparam*/) {
    if (message == platform::wm_initdialog) {
        const std::int32_t repeat = plugin_settings.repeat.load(std::memory_order_relaxed);
        platform::set_dlg_item_int(dialog, IDC_REPEAT, static_cast<std::uint32_t>(repeat), true);
        const bool straighten = plugin_settings.straighten.load(std::memory_order_relaxed) != 0;
        platform::check_dlg_button(dialog, IDC_STRAIGHTEN,
                                   straighten ? platform::bst_checked : platform::bst_unchecked);
        return 1; // TRUE: the system places the focus
    }
    if (message == platform::wm_command) {
        switch (command_id(wparam)) {
        case platform::id_ok: {
            fold_input_method_box(dialog, IDC_REPEAT);
            const std::uint32_t repeat = platform::get_dlg_item_int(dialog, IDC_REPEAT, nullptr, true);
            plugin_settings.repeat.store(static_cast<std::int32_t>(repeat), std::memory_order_relaxed);
            const bool checked = platform::is_dlg_button_checked(dialog, IDC_STRAIGHTEN) == platform::bst_checked;
            plugin_settings.straighten.store(checked ? 1 : 0, std::memory_order_relaxed);
            platform::end_dialog(dialog, 1);
            return 0;
        }
        case platform::id_cancel:
            platform::end_dialog(dialog, 2);
            return 0;
        default:
            return 0;
        }
    }
    return 0;
}

bool show_config(void* owner_window, void* instance) {
    platform::dialog_box_param(static_cast<platform::Instance>(instance), config_template_name,
                               static_cast<platform::Window*>(owner_window), config_dialog_proc, 0);
    platform::debug_output(u"_config");
    return true;
}

const char16_t* settings_summary() {
    // The host keeps the returned pointer and reads the text after the call,
    // so the text cannot live on the stack, and one buffer shared by every
    // thread would be rewritten under a reader on another thread (a lock
    // cannot help once the pointer has been handed out). Each thread gets a
    // buffer of its own instead: the text stays valid until that thread asks
    // again, as it did with one buffer for a host on one thread, and nothing
    // is allocated per call or left to free.
    thread_local std::array<char16_t, settings_summary_capacity> buffer;
    format_bounded(buffer.data(), buffer.size(), "straighten,%d,repeat,%d",
                   static_cast<int>(plugin_settings.straighten.load(std::memory_order_relaxed)),
                   static_cast<int>(plugin_settings.repeat.load(std::memory_order_relaxed)));
    return buffer.data();
}

} // namespace lumareel
