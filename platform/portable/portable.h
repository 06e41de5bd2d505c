// What the portable platform offers beyond platform.h: the controls that
// tests and the reference host use, as a Windows test would use window hooks,
// a debugger and a fault-injecting allocator. Plug-in code never includes it.
#pragma once

#include <cstdint>
#include <functional>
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
    global_alloc,        // global_alloc returns nullptr
    imaging_startup,     // imaging_startup returns a failing status
    create_bitmap,       // create_bitmap_from_scan0 returns a failing status
    encoder_list_size,   // get_image_encoders_size reports a byte size of 0
    encoder_list,        // get_image_encoders returns a failing status
    no_gif_encoder,      // the encoder list holds no "image/gif" entry
    create_stream,       // create_stream_on_global fails
    save_image,          // save_image_to_stream returns a failing status
    open_file,           // open_exclusive_for_writing returns nullptr
};
// The call to `fault` after `skip` successful ones fails, once.
LUMAREEL_PLATFORM_API void inject_fault(Fault fault, int skip = 0);
LUMAREEL_PLATFORM_API void clear_faults();

// Rewrites the bytes each save_image_to_stream puts into its stream, to feed
// callers streams of unusual shape. An empty function restores the encoder.
using StreamRewriter = std::function<void(std::vector<std::uint8_t>& bytes)>;
LUMAREEL_PLATFORM_API void set_stream_rewriter(StreamRewriter rewriter);

// Resources currently held, for leak checks on every exit path.
struct LiveResources {
    int global_blocks = 0;
    int imaging_sessions = 0;
    int bitmaps = 0;
    int streams = 0;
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
