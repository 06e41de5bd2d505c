// What the Linux platform offers beyond platform.h: the controls that
// tests and the reference host use, as a Windows test would use window hooks,
// a debugger and a fault-injecting allocator. Plug-in code never includes it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace portable {

// ---------------------------------------------------------------------------
// Debugger output: every text given to platform::debug_output reaches the
// listener exactly as written (no line break added). Without a listener the
// output goes nowhere, as on a machine with no debugger attached.
using DebugListener = std::function<void(std::u16string_view text)>;
LUMAREEL_PLATFORM_API void set_debug_listener(DebugListener listener);

// ---------------------------------------------------------------------------
// Injected failures: make a chosen platform step fail, to exercise the
// failure paths of its callers.
enum class Fault {
    global_alloc,      // global_alloc returns nullptr
    imaging_startup,   // imaging_startup returns a failing status
    create_bitmap,     // create_bitmap_from_scan0 returns a failing status
    encoder_list_size, // get_image_encoders_size reports a byte size of 0
    encoder_list,      // get_image_encoders returns a failing status
    no_gif_encoder,    // the encoder list holds no "image/gif" entry
    create_stream,     // create_stream_on_global fails
    save_image,        // save_image_to_stream returns a failing status
    open_file,         // open_staged_output returns nullptr
    write_file,        // write_staged_output fails, as on a full disk
    replace_file,      // commit_staged_output cannot move the staged file into place
};
constexpr int fault_kinds = static_cast<int>(Fault::replace_file) + 1;
// The call to `fault` after `skip` successful ones fails, once.
LUMAREEL_PLATFORM_API void inject_fault(Fault fault, int skip = 0);
LUMAREEL_PLATFORM_API void clear_faults();

// A file system with less than Linux's own offer, emulated for the staged
// output on whatever file system the test folder is on: FAT and exFAT (also
// through FUSE) have neither unnamed files nor hard links, and some keep no
// file modes. Each limit holds, for every call, until it is lifted; all are
// lifted by default.
struct FileSystemLimits {
    bool no_unnamed_files = false; // open with O_TMPFILE fails with EOPNOTSUPP
    bool no_hard_links = false;    // linkat fails with EPERM
    bool no_file_modes = false;    // fchmod fails with ENOSYS (fusefat's answer)
    bool no_folder_sync = false;   // fsync of a folder fails with EINVAL
};
LUMAREEL_PLATFORM_API void emulate_file_system_limits(FileSystemLimits limits);

// Rewrites the bytes each save_image_to_stream puts into its stream, to feed
// callers streams of unusual shape. An empty function restores the encoder.
using StreamRewriter = std::function<void(std::vector<std::uint8_t>& bytes)>;
LUMAREEL_PLATFORM_API void set_stream_rewriter(StreamRewriter rewriter);

// The number of cores the next create_worker_pool takes the process to
// have, which its workers (the calling thread included, up to what it is
// asked for) and its side lanes follow; 0, the default, is the number the
// process may run on.
LUMAREEL_PLATFORM_API void set_worker_count(std::int32_t workers);

// Resources currently held, for leak checks on every exit path.
struct LiveResources {
    int global_blocks = 0;
    int imaging_sessions = 0;
    int bitmaps = 0;
    int streams = 0;
    int worker_pools = 0;
    bool operator==(const LiveResources&) const = default;
};
LUMAREEL_PLATFORM_API LiveResources live_resources();

// ---------------------------------------------------------------------------
// Dialog automation: a modal dialog as a user sees and drives it. When a
// driver is set, dialog_box_param hands it each dialog once the dialog is
// showing (after WM_INITDIALOG); the driver reads it, types, clicks, and
// normally ends it with OK, Cancel or close. A dialog the driver leaves open
// is closed as with the caption's close button.
enum class ControlKind { push_button, static_text, edit_box, check_box };

struct ControlView {
    std::int32_t id; // -1 for controls without an identifier
    ControlKind kind;
    std::u16string text; // label, or an edit box's current text
    bool checked;        // check boxes only
};

class DialogUser {
public:
    virtual ~DialogUser() = default;
    virtual std::u16string caption() const = 0;
    virtual std::vector<ControlView> controls() const = 0;
    // Replaces an edit box's text, as selecting all of it and typing.
    virtual void type_text(std::int32_t id, std::u16string_view text) = 0;
    // Clicks a push button (the dialog hears WM_COMMAND) or toggles a check box.
    virtual void click(std::int32_t id) = 0;
    // Closes the dialog from its caption (the dialog hears WM_COMMAND IDCANCEL).
    virtual void close() = 0;
    virtual bool is_open() const = 0;
};

using DialogDriver = std::function<void(DialogUser& dialog)>;
// An empty driver: dialogs are shown on the terminal when standard input is
// one, and otherwise fail to appear (dialog_box_param returns -1).
LUMAREEL_PLATFORM_API void set_dialog_driver(DialogDriver driver);

} // namespace portable

// ---------------------------------------------------------------------------
// Resources. A module of the Linux build carries the bytes of its
// compiled resource file (.res: the resource compiler's output, the same
// bytes the Windows build links into its DLL) and registers them under its
// instance handle while it is loaded (module_resources.cpp). find_resource then
// finds a resource by (instance, type, name) as FindResourceW finds it in a
// module's resource section, and dialog_box_param reads a dialog template
// from it in its binary DLGTEMPLATEEX form, as DialogBoxParamW does.

namespace portable {

// The instance handle of the loaded module (program or shared library) that
// contains `address`: the module's base address, as GetModuleHandleExW with
// GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS gives on Windows. nullptr when no
// loaded module contains it. A host that dlopen()s a plug-in passes
// module_instance(dlsym(handle, ...)) where Windows passes the HMODULE.
LUMAREEL_PLATFORM_API platform::Instance module_instance(const void* address);

// Registers the bytes of a compiled resource file for `instance`; they must
// stay valid until unregister_module_resources. Bytes that are not a
// resource file are kept with the reason, which find_resource reports.
LUMAREEL_PLATFORM_API void register_module_resources(platform::Instance instance, std::span<const std::uint8_t> res);
// Forgets the resources registered for `instance`.
LUMAREEL_PLATFORM_API void unregister_module_resources(platform::Instance instance);

struct FoundResource {
    std::uint16_t language = 0;
    std::span<const std::uint8_t> data;
};

// The resource of `type` named `name` among `instance`'s registered
// resources. Types and names are texts, compared without regard to case, or
// "#n" for the number n (RT_DIALOG is "#5", RT_VERSION "#16"). Returns false,
// with the reason in `error` when it is not null, when there is none.
LUMAREEL_PLATFORM_API bool find_resource(platform::Instance instance, std::u16string_view type,
                                         std::u16string_view name, FoundResource& result, std::string* error = nullptr);

// A dialog template as read from its DLGTEMPLATEEX form: styles as the
// resource compiler wrote them (with the bits it adds, such as WS_CHILD |
// WS_VISIBLE on controls and DS_SETFONT with FONT); coordinates in dialog
// units.
struct DialogControlTemplate {
    std::int32_t id = 0;       // -1 for controls without an identifier
    std::u16string class_name; // upper case: BUTTON, EDIT, STATIC
    ControlKind kind = ControlKind::static_text;
    std::u16string text;
    std::uint32_t style = 0;
    std::uint32_t ex_style = 0;
    std::uint32_t help_id = 0;
    std::int16_t x = 0, y = 0, cx = 0, cy = 0;
};

struct DialogTemplate {
    std::u16string name; // upper case, as FindResource compares; "#n" for a numeric name
    std::uint16_t language = 0;
    std::uint32_t style = 0;
    std::uint32_t ex_style = 0;
    std::uint32_t help_id = 0;
    std::int16_t x = 0, y = 0, cx = 0, cy = 0;
    std::u16string caption;
    bool has_font = false;
    std::uint16_t font_size = 0; // points
    std::u16string font_face;
    std::uint16_t font_weight = 0;
    bool font_italic = false;
    std::uint8_t font_charset = 1; // DEFAULT_CHARSET
    std::vector<DialogControlTemplate> controls;
};

// Reads a dialog template in its binary DLGTEMPLATEEX form (the header,
// the font when DS_SETFONT is set, and the controls, each at a multiple of 4
// bytes) as DialogBoxParamW takes it, for the controls the Linux platform's dialog
// manager has: push buttons, check boxes, single-line edit boxes and static
// texts. Returns false with the reason in `error` for bytes cut short, other
// template forms and other controls; never reads outside `bytes`.
// `name` and `language` are left empty: they belong to the resource.
LUMAREEL_PLATFORM_API bool read_dialog_template(std::span<const std::uint8_t> bytes, DialogTemplate& result,
                                                std::string& error);

// The dialog template `name` (compared without regard to case) among
// `instance`'s registered resources, read with read_dialog_template. Returns false, with the reason in `error`
// when it is not null, when there is none.
LUMAREEL_PLATFORM_API bool find_dialog_template(platform::Instance instance, std::u16string_view name,
                                                DialogTemplate& result, std::string* error = nullptr);

// The number of characters an edit box without ES_AUTOHSCROLL accepts from
// typing, as a number of average-width character cells (a full-width
// character takes two): a horizontal dialog unit is a quarter of the dialog
// font's average character width, and the border and the margins take about
// one average character, so a box `cx` units wide holds (cx - 4) / 4 cells
// (12 for the 52-unit loop-count box, enough for any 32-bit signed number).
LUMAREEL_PLATFORM_API int edit_box_cell_limit(std::int16_t cx);

// The number of terminal cells a text takes: two for East Asian wide and
// full-width characters, one for the others (half-width katakana included).
LUMAREEL_PLATFORM_API int text_cells(std::u16string_view text);

} // namespace portable
