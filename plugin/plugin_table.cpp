// The static OutputPluginTable and the library's one export.
#include "plugin/plugin_table.h"

#include "config/settings_dialog.h"
#include "platform/platform.h"
#include "export/animation_export.h"

#ifndef LUMAREEL_VERSION
#error "LUMAREEL_VERSION (the project version as a string literal) must be defined by the build"
#endif

namespace lumareel {

namespace {

constexpr char16_t display_name[] = u"ルマリール";

// (description, pattern) pairs, each closed by its NUL; the literal's own
// terminator is the extra NUL that closes the list.
constexpr char16_t file_filter[] = u"GIF File (*.gif)\0*.gif\0AllFile (*.*)\0*.*\0";
static_assert(sizeof file_filter / sizeof file_filter[0] == 16 + 1 + 5 + 1 + 13 + 1 + 3 + 1 + 1);

constexpr char16_t about_text[] =
    u"ルマリール (lumareel) " LUMAREEL_VERSION u": exports gray transparent looping GIF animations";

constinit OutputPluginTable plugin_table{
    1, // flags
    0, // reserved
    display_name,
    file_filter,
    about_text,
    export_animation,
    show_config,
    settings_summary,
};

} // namespace

} // namespace lumareel

// The export itself stays outside the namespace, as C linkage names it.
extern "C" LUMAREEL_MODULE_EXPORT lumareel::OutputPluginTable* GetOutputPluginTable() {
    return &lumareel::plugin_table;
}
