// The dialog's number reading: text typed into the loop-count box of the
// real "CONFIG" dialog, then OK, must set the loop count as the platform's
// signed conversion reads the box once full-width digits, minus signs and
// spaces are read as ASCII; and the conversion itself (signed and
// unsigned, with its success flag) on the same box.
//
// Fixed: a plain decimal number in range is read exactly and translated; a
// text without any digit reads as 0, not translated; a text that is not
// translated reads as 0. Mixed texts and numbers out of range are the
// conversion's own choice, but never crash and never disagree with the flag.
#include <climits>
#include <optional>
#include <string>

#include "config/settings_dialog.h"
#include "platform/linux/linux_platform.h"
#include "plugin/plugin_settings.h"
#include "tests/fuzz/fuzz_support.h"

using namespace lumareel;

namespace {

using fuzz::check;

void this_program() {}

platform::Instance program_instance() {
    return portable::module_instance(reinterpret_cast<const void*>(&this_program));
}

bool is_space(char16_t c) {
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

// The value of a text that is only optional white space, an optional minus
// sign (when signed) and decimal digits, when it is in range.
std::optional<std::int64_t> plain_number(const std::u16string& text, bool is_signed) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i]))
        ++i;
    bool negative = false;
    if (is_signed && i < text.size() && text[i] == u'-') {
        negative = true;
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < u'0' || text[i] > u'9')
            return std::nullopt;
        value = std::min<std::int64_t>(value * 10 + (text[i] - u'0'), std::int64_t{1} << 40);
    }
    value = negative ? -value : value;
    if (is_signed ? (value < INT32_MIN || value > INT32_MAX) : value > UINT32_MAX)
        return std::nullopt;
    return value;
}

bool has_digit(const std::u16string& text) {
    for (char16_t c : text)
        if (c >= u'0' && c <= u'9')
            return true;
    return false;
}

std::u16string text_from(fuzz::Input& in, std::size_t limit) {
    // Mostly the characters numbers are made of, sometimes any UTF-16 unit.
    static const char16_t common[] = u"0123456789-- +\t\n0x9aZ\u3000\uFF11\u0660.";
    std::u16string text;
    const bool any_unit = in.below(4) == 0;
    while (in.remaining() > 0 && text.size() < limit) {
        if (any_unit)
            text.push_back(static_cast<char16_t>(in.u16()));
        else
            text.push_back(common[in.u8() % (std::size(common) - 1)]);
    }
    return text;
}

void check_reading(const std::u16string& text, std::uint32_t value, bool translated, bool is_signed) {
    const auto exact = plain_number(text, is_signed);
    if (exact) {
        check(translated && value == static_cast<std::uint32_t>(*exact), "a plain number was not read exactly");
    }
    if (!has_digit(text))
        check(!translated && value == 0, "a text without digits read as a number");
    if (!translated)
        check(value == 0, "a text that was not translated read as non-zero");
}

// The "CONFIG" dialog with a procedure that reads the loop-count box both
// ways.
struct Reading {
    std::uint32_t signed_value = 0, unsigned_value = 0;
    bool signed_translated = false, unsigned_translated = false;
    bool read = false;
};
Reading reading;

std::intptr_t reading_proc(platform::Window* dialog, std::uint32_t message, std::uintptr_t wparam, std::intptr_t) {
    if (message == platform::wm_command && (wparam & 0xFFFF) == platform::id_ok) {
        reading.signed_value = platform::get_dlg_item_int(dialog, IDC_REPEAT, &reading.signed_translated, true);
        reading.unsigned_value = platform::get_dlg_item_int(dialog, IDC_REPEAT, &reading.unsigned_translated, false);
        // Without the flag, the same value.
        check(platform::get_dlg_item_int(dialog, IDC_REPEAT, nullptr, true) == reading.signed_value,
              "the reading differs without the success flag");
        reading.read = true;
        platform::end_dialog(dialog, 1);
    }
    return 0;
}

std::u16string box_text(portable::DialogUser& dialog, std::int32_t id) {
    for (const auto& view : dialog.controls())
        if (view.id == id)
            return view.text;
    fuzz::fail("the dialog has no edit box");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in({data, size});
    const bool through_config = in.flag();
    const std::u16string typed = text_from(in, 600);

    if (through_config) {
        // The real dialog: the box holds what fits, OK stores the loop count.
        plugin_settings.repeat.store(12345);
        std::u16string in_box;
        portable::set_dialog_driver([&](portable::DialogUser& dialog) {
            dialog.type_text(IDC_REPEAT, typed);
            in_box = box_text(dialog, IDC_REPEAT);
            dialog.click(platform::id_ok);
        });
        check(show_config(nullptr, program_instance()), "show_config returned false");
        portable::set_dialog_driver({});
        check(typed.starts_with(in_box), "the box holds other text than was typed");
        // OK reads what an input method typed for a number as ASCII.
        fold_input_method_number(in_box.data());
        const auto value = static_cast<std::uint32_t>(plugin_settings.repeat.load());
        const auto exact = plain_number(in_box, true);
        if (exact)
            check(value == static_cast<std::uint32_t>(*exact), "the loop count is not the number typed");
        if (!has_digit(in_box))
            check(value == 0, "a loop count without digits is not 0");
        plugin_settings.repeat.store(0);
        plugin_settings.straighten.store(1);
        return 0;
    }

    reading = {};
    std::u16string in_box;
    portable::set_dialog_driver([&](portable::DialogUser& dialog) {
        dialog.type_text(IDC_REPEAT, typed);
        in_box = box_text(dialog, IDC_REPEAT);
        dialog.click(platform::id_ok);
    });
    const std::intptr_t result =
        platform::dialog_box_param(program_instance(), config_template_name, nullptr, &reading_proc, 0);
    portable::set_dialog_driver({});
    check(result == 1 && reading.read, "the dialog did not run");
    check(typed.starts_with(in_box), "the box holds other text than was typed");
    check_reading(in_box, reading.signed_value, reading.signed_translated, true);
    check_reading(in_box, reading.unsigned_value, reading.unsigned_translated, false);
    return 0;
}
