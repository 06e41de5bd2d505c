// In-process: the "CONFIG" template as the resource compiler
// leaves it and the dialog manager reads it, the dialog driven as a user through the platform's automation
// interface, the dialog procedure's messages, the summary, the Linux
// platform's dialog manager's item calls, and the dialog on a terminal.
//
// The test program links the dialog code, the settings and the compiled
// resources itself, so its own instance handle holds "CONFIG".
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <latch>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings_dialog.h"
#include "lumareel_version.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/text_codec.h"
#include "plugin/plugin_settings.h"
#include "tests/support/no_terminal.h"

using namespace lumareel;

namespace {

using portable::ControlKind;
using portable::ControlView;
using portable::DialogUser;

// winuser.h values the template is checked against.
constexpr std::uint32_t WS_POPUP = 0x80000000u, WS_CHILD = 0x40000000u, WS_VISIBLE = 0x10000000u,
                        WS_CAPTION = 0x00C00000u, WS_BORDER = 0x00800000u, WS_SYSMENU = 0x00080000u,
                        WS_TABSTOP = 0x00010000u, DS_MODALFRAME = 0x80u, DS_3DLOOK = 0x04u, DS_SETFONT = 0x40u,
                        BS_PUSHBUTTON = 0x0u, BS_AUTOCHECKBOX = 0x3u, BS_CENTER = 0x300u, SS_LEFT = 0x0u,
                        ES_LEFT = 0x0u;

// Empty because only its address is used: it lies within the test program's own image, so the
// address identifies the module that carries the resources.
void this_program() {}

platform::Instance program_instance() {
    return portable::module_instance(reinterpret_cast<const void*>(&this_program));
}

// Feeds traces and failure messages only; the expectations themselves compare UTF-16, so this
// conversion cannot hide a difference between two texts.
std::string utf8(std::u16string_view text) {
    return portable::utf16_to_utf8_lenient(text);
}

// Makes gtest print UTF-16 texts readably.
struct Text {
    // An owned copy, so a Text stays valid after the buffer it was made from is overwritten or its
    // dialog has gone.
    std::u16string value;
    bool operator==(const Text&) const = default;
};
// gtest finds this by argument-dependent lookup, so it must stay in the same namespace as Text.
void PrintTo(const Text& text, std::ostream* os) {
    *os << '"' << utf8(text.value) << '"';
}
// Given a bare pointer, the view ends at the first NUL, so a buffer passed here must be
// terminated. Characters after the terminator take no part in the comparison.
Text T(std::u16string_view s) {
    return Text{std::u16string(s)};
}

// Copies the text at once, because the buffer behind settings_summary is written again when the
// same thread next asks.
std::u16string summary() {
    return settings_summary();
}

// Returns the first match in template order, or null. Both labels carry the id -1, so an id finds
// only the controls that have one of their own. The result points into `views`, which must outlive
// it.
const ControlView* find_view(const std::vector<ControlView>& views, std::int32_t id) {
    for (const ControlView& v : views)
        if (v.id == id)
            return &v;
    return nullptr;
}

// Takes a fresh snapshot on each call, so it shows the box as it is at that moment of the session.
// The snapshot is a named local because `v` points into it. A missing box gives a text that no
// case expects, so the comparison fails instead of passing on an empty string.
std::u16string edit_text(const DialogUser& dialog) {
    const auto views = dialog.controls();
    const ControlView* v = find_view(views, IDC_REPEAT);
    return v != nullptr ? v->text : u"<no edit box>";
}

// A missing check box reads as unticked, the same answer as an unticked one.
bool box_checked(const DialogUser& dialog) {
    const auto views = dialog.controls();
    const ControlView* v = find_view(views, IDC_STRAIGHTEN);
    return v != nullptr && v->checked;
}

// The settings, the dialog driver and the debug listener are process-wide, so this fixture puts
// them into a known state around each test. Derived fixtures rely on the same start: straighten 1,
// repeat 0 and no driver.
class ConfigDialog : public ::testing::Test {
protected:
    // Earlier tests leave their own values behind, so the defaults are stored again here. The
    // listener captures `this`, which is why TearDown has to take it away.
    void SetUp() override {
        plugin_settings.straighten.store(1);
        plugin_settings.repeat.store(0);
        portable::set_debug_listener([this](std::u16string_view text) { debug_texts.emplace_back(text); });
        portable::set_dialog_driver({});
    }
    // Runs while the fixture still exists. A listener left in place would keep a pointer to a
    // destroyed object and write into its vector at the next debug text.
    void TearDown() override {
        portable::set_dialog_driver({});
        portable::set_debug_listener({});
    }

    // Opens the settings as the host does, with `user` acting on the dialog.
    bool open_settings(std::function<void(DialogUser&)> user) {
        // Counts this call alone, since one test may open the dialog several times. The debug
        // texts, by contrast, add up over the whole test.
        dialogs_shown = 0;
        portable::set_dialog_driver([this, user](DialogUser& dialog) {
            ++dialogs_shown;
            // Copied on entry, before the user acts, so it holds what had been written by the time
            // the dialog was up.
            texts_while_open = debug_texts;
            user(dialog);
        });
        const bool result = show_config(nullptr, program_instance());
        // The driver is removed once the call returns, so a later dialog in the same test does not
        // meet this user again.
        portable::set_dialog_driver({});
        return result;
    }

    std::vector<std::u16string> debug_texts;
    std::vector<std::u16string> texts_while_open;
    // Lets a test tell a dialog that was shown once from one that never ran its driver.
    int dialogs_shown = 0;
};

// ---------------------------------------------------------------------------
// The template, as the resource compiler wrote it and this program embeds it.

// Little-endian fields of a resource, read independently of the dialog
// manager's reader.
struct ResReader {
    // A view, not a copy. The readers below index it without a bounds check, so the caller makes
    // sure that the fields it asks for are there.
    std::span<const std::uint8_t> b;
    // An offset from the start of `b`. It may begin above 0, as in the walk over the resource
    // file, where each entry gets a reader set to its own start.
    std::size_t p = 0;
    // Low byte first: the bytes 00 01 read as 0x0100.
    std::uint16_t u16() {
        const std::uint16_t v = static_cast<std::uint16_t>(b[p] | (b[p + 1] << 8));
        p += 2;
        return v;
    }
    std::int16_t i16() { return static_cast<std::int16_t>(u16()); }
    // The low half is read in a statement of its own because the operands of `|` have no fixed
    // order of evaluation; two reads in one expression could come out swapped.
    std::uint32_t u32() {
        const std::uint32_t lo = u16();
        return lo | (static_cast<std::uint32_t>(u16()) << 16);
    }
    // Consumes the terminator but does not return it, so `p` ends on the field after the string.
    // An empty string still takes two bytes.
    std::u16string sz() {
        std::u16string s;
        for (char16_t c; (c = u16()) != 0;)
            s.push_back(c);
        return s;
    }
    // A name, or an ordinal (0xFFFF, then the number) given as "#number".
    std::u16string sz_or_ord() {
        // The marker takes two bytes and the number two more: FF FF 05 00 becomes "#5", the form
        // in which find_resource is asked for a dialog. Anything else is read as a string, so 00
        // 00 gives an empty name.
        if (b[p] == 0xFF && b[p + 1] == 0xFF) {
            p += 2;
            const std::string number = std::to_string(u16());
            std::u16string name(1, u'#');
            name.append(number.begin(), number.end());
            return name;
        }
        return sz();
    }
    // Padding is counted from `base`, the start of the structure. With base 0, an offset of 26
    // moves to 28, and one of 28 stays.
    void align(std::size_t base) {
        while ((p - base) % 4 != 0)
            ++p;
    }
};

// Comes to 0x90C800C4: the window bits give 0x90C80000 and the three DS_ bits 0xC4. DS_SETFONT
// also decides the layout, since the font fields follow the caption only when it is set.
constexpr std::uint32_t dialog_style =
    DS_MODALFRAME | DS_3DLOOK | DS_SETFONT | WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU;

// One table serves both readings of the template, the raw bytes and the dialog manager's result,
// so the two are held to the same values.
struct ExpectedControl {
    std::int32_t id;
    std::u16string class_name;
    ControlKind kind;
    std::u16string text;
    // In dialog units, which scale with the dialog's font, and signed 16-bit as the template
    // stores them.
    std::int16_t x, y, cx, cy;
    std::uint32_t style;
};
// The order matters: both tests match rows to controls by position, and the two labels share the
// id -1, so they could not be told apart by it.
const ExpectedControl expected_controls[] = {
    {1, u"BUTTON", ControlKind::push_button, u"OK", 8, 80, 52, 16,
     WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | BS_CENTER},
    {2, u"BUTTON", ControlKind::push_button, u"ｷｬﾝｾﾙ", 68, 80, 52, 16,
     WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | BS_CENTER},
    {-1, u"STATIC", ControlKind::static_text, u"繰り返し回数", 8, 8, 76, 8, WS_CHILD | WS_VISIBLE | SS_LEFT},
    {-1, u"STATIC", ControlKind::static_text, u"(0 を指定すると無限ループ)", 8, 20, 112, 8,
     WS_CHILD | WS_VISIBLE | SS_LEFT},
    {100, u"EDIT", ControlKind::edit_box, u"", 68, 32, 52, 16,
     WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_LEFT},
    {101, u"BUTTON", ControlKind::check_box, u"事前乗算を元に戻す", 8, 56, 112, 16,
     WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX},
};

// Looks up type 5 (RT_DIALOG). A function that returns a value cannot use ASSERT_TRUE, so a failed
// lookup is recorded and an empty span comes back; callers check the size before they read.
std::span<const std::uint8_t> config_bytes() {
    portable::FoundResource found;
    std::string error;
    EXPECT_TRUE(portable::find_resource(program_instance(), u"#5", u"CONFIG", found, &error)) << error;
    return found.data;
}

TEST(ConfigTemplate, BinaryTemplateFieldByField) {
    const std::span<const std::uint8_t> bytes = config_bytes();
    // The fixed part is 26 bytes: version 2, signature 2, help id 4, extended style 4, style 4,
    // item count 2 and four coordinates of 2 each. Stopping here keeps the unchecked reader inside
    // the data.
    ASSERT_GT(bytes.size(), 26u);
    ResReader d{bytes};
    EXPECT_EQ(d.u16(), 1);      // dlgVer
    EXPECT_EQ(d.u16(), 0xFFFF); // signature: DLGTEMPLATEEX
    EXPECT_EQ(d.u32(), 0u);     // helpID
    EXPECT_EQ(d.u32(), 0u);     // exStyle
    EXPECT_EQ(d.u32(), dialog_style);
    // Fatal, because the loop below reads one item per expected row; with another count it would
    // run off the items or leave some unread.
    ASSERT_EQ(d.u16(), std::size(expected_controls));
    EXPECT_EQ(d.i16(), 0); // x, y: the owner's corner, not centred
    EXPECT_EQ(d.i16(), 0);
    EXPECT_EQ(d.i16(), 128);
    EXPECT_EQ(d.i16(), 128);
    EXPECT_EQ(T(d.sz_or_ord()), T(u"")); // no menu
    EXPECT_EQ(T(d.sz_or_ord()), T(u"")); // the standard dialog class
    EXPECT_EQ(T(d.sz()), T(u"ルマリールの設定"));
    EXPECT_EQ(d.u16(), 9);     // pointsize
    EXPECT_EQ(d.u16(), 0u);    // weight
    EXPECT_EQ(d.u16(), 0x100); // italic 0, charset 1 (DEFAULT_CHARSET)
    EXPECT_EQ(T(d.sz()), T(u"ＭＳ Ｐゴシック"));
    for (const ExpectedControl& e : expected_controls) {
        SCOPED_TRACE(utf8(e.text));
        // Each item starts on a 4-byte boundary counted from the template's start. The strings
        // before it have varying lengths, so without this step the fields would be read from the
        // padding.
        d.align(0);
        EXPECT_EQ(d.u32(), 0u); // helpID
        EXPECT_EQ(d.u32(), 0u); // exStyle
        EXPECT_EQ(d.u32(), e.style) << std::hex << e.style;
        EXPECT_EQ(d.i16(), e.x);
        EXPECT_EQ(d.i16(), e.y);
        EXPECT_EQ(d.i16(), e.cx);
        EXPECT_EQ(d.i16(), e.cy);
        // The id is a full 32-bit field here: a label's -1 is stored as 0xFFFFFFFF, and the cast
        // turns it back.
        EXPECT_EQ(static_cast<std::int32_t>(d.u32()), e.id);
        // The class is expected as a spelled-out name. Had it been stored as a predefined atom,
        // this would read as "#" and a number and fail.
        EXPECT_EQ(T(d.sz_or_ord()), T(e.class_name));
        EXPECT_EQ(T(d.sz_or_ord()), T(e.text));
        EXPECT_EQ(d.u16(), 0); // no creation data
    }
    // No padding follows the last item, so the reader must stop exactly at the end. This catches
    // extra bytes that the field checks would pass over.
    EXPECT_EQ(d.p, bytes.size());
}

// The same template as above, now through the dialog manager's own lookup and reader, and checked
// against the same table.
TEST(ConfigTemplate, DialogManagerReadsEveryField) {
    portable::DialogTemplate t;
    std::string error;
    ASSERT_TRUE(portable::find_dialog_template(program_instance(), u"CONFIG", t, &error)) << error;

    EXPECT_EQ(T(t.name), T(u"CONFIG"));
    EXPECT_EQ(t.language, 0); // LANG_NEUTRAL, SUBLANG_NEUTRAL
    EXPECT_EQ(t.style, dialog_style);
    EXPECT_EQ(t.ex_style, 0u);
    EXPECT_EQ(t.help_id, 0u);
    EXPECT_EQ(t.x, 0);
    EXPECT_EQ(t.y, 0);
    EXPECT_EQ(t.cx, 128);
    EXPECT_EQ(t.cy, 128);
    EXPECT_EQ(T(t.caption), T(u"ルマリールの設定"));
    EXPECT_TRUE(t.has_font);
    EXPECT_EQ(t.font_size, 9);
    EXPECT_EQ(t.font_weight, 0);
    EXPECT_FALSE(t.font_italic);
    EXPECT_EQ(t.font_charset, 1);
    EXPECT_EQ(T(t.font_face), T(u"ＭＳ Ｐゴシック"));

    // Fatal, as the loop indexes `t.controls` by the table's length.
    ASSERT_EQ(t.controls.size(), std::size(expected_controls));
    for (std::size_t i = 0; i < std::size(expected_controls); ++i) {
        SCOPED_TRACE("control " + std::to_string(i));
        const portable::DialogControlTemplate& c = t.controls[i];
        const ExpectedControl& e = expected_controls[i];
        EXPECT_EQ(c.id, e.id);
        EXPECT_EQ(T(c.class_name), T(e.class_name));
        EXPECT_EQ(c.kind, e.kind);
        EXPECT_EQ(T(c.text), T(e.text));
        EXPECT_EQ(c.x, e.x);
        EXPECT_EQ(c.y, e.y);
        EXPECT_EQ(c.cx, e.cx);
        EXPECT_EQ(c.cy, e.cy);
        EXPECT_EQ(c.style, e.style) << std::hex << c.style;
        EXPECT_EQ(c.ex_style, 0u);
        EXPECT_EQ(c.help_id, 0u);
    }
    // The identifiers come from the header the script includes.
    EXPECT_EQ(IDC_REPEAT, 100);
    EXPECT_EQ(IDC_STRAIGHTEN, 101);
}

// Case is ignored in the name, but the module is not: a null instance finds nothing even for the
// right name. The first and last calls also show that the error argument may be left out.
TEST(ConfigTemplate, IsFoundWithoutRegardToCaseOnlyUnderItsModule) {
    portable::DialogTemplate t;
    EXPECT_TRUE(portable::find_dialog_template(program_instance(), u"config", t));
    std::string error;
    EXPECT_FALSE(portable::find_dialog_template(program_instance(), u"SETTINGS", t, &error));
    EXPECT_NE(error.find("SETTINGS"), std::string::npos) << error;
    EXPECT_FALSE(portable::find_dialog_template(nullptr, u"CONFIG", t));
}

// The program carries the resource compiler's output byte for byte: each
// entry of lumareel.res, walked here on its own, is found with the same bytes.
TEST(CompiledResources, AreTheBytesOfTheResourceFile) {
    std::ifstream in(LUMAREEL_RES_FILE, std::ios::binary);
    ASSERT_TRUE(in) << LUMAREEL_RES_FILE;
    // The extra parentheses around the first argument make this an object; without them the line
    // would declare a function named `res`.
    const std::vector<std::uint8_t> res((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::u16string> found;
    std::size_t pos = 0;
    // Both size fields, 8 bytes together, must be there before an entry is read.
    while (pos + 8 <= res.size()) {
        ResReader r{res, pos};
        // Declarators are initialised from left to right, each one complete before the next, so
        // the data size is read first, as the file has it.
        const std::uint32_t data_size = r.u32(), header_size = r.u32();
        const std::u16string type = r.sz_or_ord(), name = r.sz_or_ord();
        // The type and name vary in length, and the fixed fields after them start on the next
        // 4-byte boundary.
        r.align(pos);
        r.u32(); // data version
        r.u16(); // memory flags
        const std::uint16_t language = r.u16();
        // Taken from the entry's own header size rather than from the reader's position, as the
        // header still has fields after the language that are not read here.
        const std::size_t data = pos + header_size;
        // A 32-bit resource file opens with an empty entry that only marks its format. It holds no
        // resource, so there is nothing to look up.
        if (data_size != 0) {
            found.push_back(type + u"/" + name);
            portable::FoundResource resource;
            ASSERT_TRUE(portable::find_resource(program_instance(), type, name, resource)) << utf8(type + u"/" + name);
            EXPECT_EQ(resource.language, language);
            EXPECT_TRUE(std::equal(resource.data.begin(), resource.data.end(), res.begin() + data,
                                   res.begin() + data + data_size) &&
                        resource.data.size() == data_size)
                << utf8(type + u"/" + name);
        }
        // Entries start on 4-byte boundaries: data at 96 with 5 bytes ends at 101, and 104 & ~3
        // puts the next entry at 104. The empty first entry, data at 32 with size 0, leads to 32.
        pos = (data + data_size + 3) & ~std::size_t{3};
    }
    // The dialog, the version information and the manifest (RT_MANIFEST 24,
    // ISOLATIONAWARE_MANIFEST_RESOURCE_ID 2).
    const std::vector<std::u16string> expected = {u"#5/CONFIG", u"#16/#1", u"#24/#2"};
    // Equal counts, with each expected name found, mean that the two lists hold the same entries
    // in whatever order, so an additional resource in the file fails too.
    EXPECT_EQ(found.size(), expected.size());
    for (const std::u16string& entry : expected)
        EXPECT_NE(std::find(found.begin(), found.end(), entry), found.end()) << utf8(entry);
}

// VS_VERSIONINFO: the fixed part carries the project's version (the Windows
// tests read the texts back through the system's version API).
TEST(CompiledResources, VersionInformationCarriesTheProjectVersion) {
    portable::FoundResource version;
    ASSERT_TRUE(portable::find_resource(program_instance(), u"#16", u"#1", version));
    ResReader r{version.data};
    r.u16();                // wLength
    // The fixed part is 13 fields of 4 bytes.
    EXPECT_EQ(r.u16(), 52); // wValueLength: sizeof(VS_FIXEDFILEINFO)
    EXPECT_EQ(r.u16(), 0);  // wType: binary
    EXPECT_EQ(T(r.sz()), T(u"VS_VERSION_INFO"));
    r.align(0);
    EXPECT_EQ(r.u32(), 0xFEEF04BDu); // dwSignature
    r.u32();                         // dwStrucVersion
    // File and product version, each as its high half and then its low half; the declarators read
    // them in that order.
    const std::uint32_t file_ms = r.u32(), file_ls = r.u32(), product_ms = r.u32(), product_ls = r.u32();
    // Two parts are packed into each 32-bit value. A version 1.2.3 would give 0x00010002 here and
    // 0x00030000 below, the fourth part being expected as 0.
    const std::uint32_t ms = (LUMAREEL_VERSION_MAJOR << 16) | LUMAREEL_VERSION_MINOR;
    const std::uint32_t ls = (LUMAREEL_VERSION_PATCH << 16);
    EXPECT_EQ(file_ms, ms);
    EXPECT_EQ(file_ls, ls);
    EXPECT_EQ(product_ms, ms);
    EXPECT_EQ(product_ls, ls);
}

// ---------------------------------------------------------------------------
// The template reader on templates built here, whole and broken.

// A DLGTEMPLATEEX written field by field.
struct TemplateWriter {
    std::vector<std::uint8_t> bytes;
    TemplateWriter& u16(std::uint16_t v) {
        bytes.push_back(static_cast<std::uint8_t>(v));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        return *this;
    }
    // Low half first: 0x200 is written as 00 02 00 00.
    TemplateWriter& u32(std::uint32_t v) {
        return u16(static_cast<std::uint16_t>(v)).u16(static_cast<std::uint16_t>(v >> 16));
    }
    // An empty text writes the NUL alone, which in the header's menu and class fields means none.
    TemplateWriter& sz(std::u16string_view s) {
        for (const char16_t c : s)
            u16(c);
        return u16(0);
    }
    // Adds nothing when the length is already a multiple of 4.
    TemplateWriter& align() {
        while (bytes.size() % 4 != 0)
            bytes.push_back(0);
        return *this;
    }
    // Writes the 26 fixed bytes. The values differ from one another (help id 7, extended style
    // 0x200, position 1, 2 and size 30, 40), so fields read in the wrong order show up. The caller
    // must go on with menu, class and caption, then with the font if the style has DS_SETFONT.
    TemplateWriter& header(std::uint32_t style, std::uint16_t items) {
        return u16(1).u16(0xFFFF).u32(7).u32(0x200).u32(style).u16(items).u16(1).u16(2).u16(30).u16(40);
    }
    // helpID, exStyle, style, x, y, cx, cy, id, then class and text written
    // by the caller.
    TemplateWriter& item(std::uint32_t style, std::uint32_t id) {
        return align().u32(9).u32(0x20).u32(style).u16(static_cast<std::uint16_t>(-1)).u16(2).u16(3).u16(4).u32(id);
    }
};

// One template covers the variants of each field: classes as atoms and as names, a text given by
// number, a font with its flags, and an item followed by creation data.
TEST(DialogTemplateReader, ReadsFontsOrdinalsNamesAndCreationData) {
    TemplateWriter w;
    w.header(WS_POPUP | WS_CAPTION | DS_SETFONT, 4).sz(u"").sz(u"").sz(u"say \"hi\"");
    // The last word before the face name holds two bytes: 0x8001 is italic 1 in the low byte and
    // character set 0x80, that is 128, in the high one.
    w.u16(8).u16(700).u16(0x8001).sz(u"f");
    w.item(WS_CHILD | 0x1, 3).u16(0xFFFF).u16(0x0082).sz(u"x").u16(0);            // the STATIC atom, centred
    w.item(WS_CHILD | 0x3, 4).u16(0xFFFF).u16(0x0080).u16(0xFFFF).u16(55).u16(0); // a checkbox, ordinal text
    // The length is odd on purpose. The data are AA AA 00, and the BB after them belongs to no
    // field. Counted from the item's start the data end at 41, and the next item begins at 44, so
    // it reads correctly only if the reader skips three bytes and then aligns.
    w.item(WS_CHILD, 5).sz(u"edit").sz(u"").u16(3).u16(0xAAAA).u16(0xBB00);       // 3 bytes of creation data
    // Class names are expected in capitals whatever their spelling, so "Button" comes back as
    // "BUTTON". The style's 1, a default push button, still counts as a push button.
    w.item(WS_CHILD | 0x1, static_cast<std::uint32_t>(-1)).sz(u"Button").sz(u"go").u16(0);

    portable::DialogTemplate t;
    std::string error;
    ASSERT_TRUE(portable::read_dialog_template(w.bytes, t, error)) << error;
    EXPECT_EQ(t.help_id, 7u);
    EXPECT_EQ(t.ex_style, 0x200u);
    EXPECT_EQ(t.style, WS_POPUP | WS_CAPTION | DS_SETFONT);
    EXPECT_EQ(t.x, 1);
    EXPECT_EQ(t.cy, 40);
    EXPECT_EQ(T(t.caption), T(u"say \"hi\""));
    EXPECT_TRUE(t.has_font);
    EXPECT_EQ(t.font_size, 8);
    EXPECT_EQ(t.font_weight, 700);
    EXPECT_TRUE(t.font_italic);
    EXPECT_EQ(t.font_charset, 128);
    EXPECT_EQ(T(t.font_face), T(u"f"));
    ASSERT_EQ(t.controls.size(), 4u);
    const struct {
        std::int32_t id;
        std::u16string class_name, text;
        ControlKind kind;
    } expected[] = {
        {3, u"STATIC", u"x", ControlKind::static_text},
        {4, u"BUTTON", u"#55", ControlKind::check_box},
        {5, u"EDIT", u"", ControlKind::edit_box},
        {-1, u"BUTTON", u"go", ControlKind::push_button},
    };
    // Help id, extended style and x are the same for each item, as TemplateWriter::item writes
    // them.
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(t.controls[i].id, expected[i].id);
        EXPECT_EQ(T(t.controls[i].class_name), T(expected[i].class_name));
        EXPECT_EQ(T(t.controls[i].text), T(expected[i].text));
        EXPECT_EQ(t.controls[i].kind, expected[i].kind);
        EXPECT_EQ(t.controls[i].help_id, 9u);
        EXPECT_EQ(t.controls[i].ex_style, 0x20u);
        EXPECT_EQ(t.controls[i].x, -1);
    }

    // Without DS_SETFONT there is no font.
    TemplateWriter plain;
    plain.header(WS_POPUP, 0).sz(u"").sz(u"").sz(u"");
    // `t` still holds four controls and a font from the read above, so this also shows that a read
    // replaces the old contents.
    ASSERT_TRUE(portable::read_dialog_template(plain.bytes, t, error)) << error;
    EXPECT_FALSE(t.has_font);
    EXPECT_TRUE(t.controls.empty());
}

TEST(DialogTemplateReader, RefusesWhatTheDialogManagerCannotShow) {
    // Builds a template that is whole except for its one control, so a refusal can only come from
    // that control's class or style.
    const auto one_control = [](std::uint32_t style, std::u16string_view class_name) {
        TemplateWriter w;
        w.header(WS_POPUP, 1).sz(u"").sz(u"").sz(u"");
        w.item(WS_CHILD | style, 1).sz(class_name).sz(u"").u16(0);
        return w.bytes;
    };
    TemplateWriter old_form;
    // The older form starts with the style. WS_POPUP puts the words 0x0000 and 0x8000 where the
    // newer form has version 1 and the signature 0xFFFF, which is how the two are told apart.
    old_form.u32(WS_POPUP).u32(0).u16(0).u16(0).u16(0).u16(10).u16(10).u16(0).u16(0).u16(0); // DLGTEMPLATE
    TemplateWriter with_menu;
    // 0xFFFF and 7 stand where an empty menu name would, so the template refers to menu number 7.
    with_menu.header(WS_POPUP, 0).u16(0xFFFF).u16(7).sz(u"").sz(u"");
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* error;
    } cases[] = {
        {"a DLGTEMPLATE", old_form.bytes, "not a DLGTEMPLATEEX"},
        {"a menu", with_menu.bytes, "dialog menus and window classes are not supported"},
        {"a combo box", one_control(0, u"ComboBox"), "control 0: the control class \"COMBOBOX\" is not supported"},
        {"a radio button", one_control(0x9, u"Button"), "control 0: a button of type 9 is not supported"},
        {"a multi-line edit box", one_control(0x4, u"Edit"), "control 0: a multi-line edit box is not supported"},
        {"an icon", one_control(0x3, u"Static"), "control 0: a static control of type 3 is not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        portable::DialogTemplate t;
        std::string error;
        EXPECT_FALSE(portable::read_dialog_template(c.bytes, t, error));
        // The message is searched for the expected part, so it may carry more text around it.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// Cut anywhere, the real template is refused without a read past its end.
TEST(DialogTemplateReader, RefusesEveryTemplateCutShort) {
    const std::span<const std::uint8_t> bytes = config_bytes();
    ASSERT_FALSE(bytes.empty());
    // Runs from nothing at all to one byte short. The full size is left out because it is valid,
    // and as no padding follows the last field, even the longest cut loses part of it.
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        // A copy of exactly `size` bytes, so that a read beyond it is caught.
        const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
        portable::DialogTemplate t;
        std::string error;
        EXPECT_FALSE(portable::read_dialog_template(cut, t, error)) << size;
        // The reason matters as well as the refusal: each length must be reported as an early end,
        // not as some other defect that the cut bytes happen to resemble.
        EXPECT_NE(error.find("ends inside"), std::string::npos) << size << ": " << error;
    }
}

TEST(CompiledResources, BytesThatAreNotAResourceFileAreReported) {
    // Static, so that its address belongs to this test alone and differs from the program's own
    // handle, under which the real resources are found.
    static const std::uint8_t marker = 0; // any address serves as an instance handle here
    const platform::Instance instance = const_cast<std::uint8_t*>(&marker);
    // An entry whose sizes run past the end, and one cut inside its header.
    const std::vector<std::uint8_t> too_long = {0xFF, 0, 0, 0, 0x20, 0, 0, 0, 0xFF, 0xFF, 5, 0, 0xFF, 0xFF, 1, 0,
                                                0,    0, 0, 0, 0,    0, 0, 0, 0,    0,    0, 0, 0,    0,    0, 0};
    // The entry above claims 255 bytes of data after a 32-byte header, but its 32 bytes are the
    // header alone. This one has both sizes and the ordinal marker, then ends before the ordinal's
    // number.
    const std::vector<std::uint8_t> cut = {0x10, 0, 0, 0, 0x20, 0, 0, 0, 0xFF, 0xFF};
    for (const auto& [bytes, reason] : {std::pair{too_long, "sizes beyond the end"}, std::pair{cut, "cut short"}}) {
        // The outcome of registering is seen through the lookup, which reports why the bytes could
        // not be walked.
        portable::register_module_resources(instance, bytes);
        portable::DialogTemplate t;
        std::string error;
        EXPECT_FALSE(portable::find_dialog_template(instance, u"CONFIG", t, &error));
        EXPECT_NE(error.find(reason), std::string::npos) << error;
        // Frees the handle for the next round while `bytes` still exists. The lookup after it must
        // give a different reason, which shows that the first error came from the registered
        // bytes.
        portable::unregister_module_resources(instance);
        EXPECT_FALSE(portable::find_dialog_template(instance, u"CONFIG", t, &error));
        EXPECT_NE(error.find("no resources are registered"), std::string::npos) << error;
    }
}

// ---------------------------------------------------------------------------
// The dialog driven as a user, through show_config as the host calls it.

TEST_F(ConfigDialog, SummaryBeforeAnyDialogGivesTheDefaults) {
    EXPECT_EQ(T(summary()), T(u"straighten,1,repeat,0"));
}

// What the dialog shows is copied out of the callback and checked after the dialog has ended,
// since the dialog exists only while the driver runs.
TEST_F(ConfigDialog, ShowsTheTemplatesTextsAndTheCurrentValues) {
    std::u16string caption;
    std::vector<ControlView> views;
    ASSERT_TRUE(open_settings([&](DialogUser& dialog) {
        caption = dialog.caption();
        views = dialog.controls();
        dialog.click(platform::id_cancel);
    }));
    EXPECT_EQ(dialogs_shown, 1);
    EXPECT_EQ(T(caption), T(u"ルマリールの設定"));
    // Fatal, because the loop indexes the two six-entry arrays below by the number of views.
    ASSERT_EQ(views.size(), 6u);
    const std::pair<std::int32_t, std::u16string> labels[] = {{1, u"OK"},
                                                              {2, u"ｷｬﾝｾﾙ"},
                                                              {-1, u"繰り返し回数"},
                                                              {-1, u"(0 を指定すると無限ループ)"},
                                                              {100, u"0"},
                                                              {101, u"事前乗算を元に戻す"}};
    const ControlKind kinds[] = {ControlKind::push_button, ControlKind::push_button, ControlKind::static_text,
                                 ControlKind::static_text, ControlKind::edit_box,    ControlKind::check_box};
    for (std::size_t i = 0; i < views.size(); ++i) {
        EXPECT_EQ(views[i].id, labels[i].first);
        EXPECT_EQ(views[i].kind, kinds[i]);
        EXPECT_EQ(T(views[i].text), T(labels[i].second));
    }
    EXPECT_TRUE(views[5].checked);

    // Other values are shown as they are when the dialog opens.
    plugin_settings.repeat.store(-5);
    plugin_settings.straighten.store(0);
    std::u16string shown;
    bool checked = true;
    open_settings([&](DialogUser& dialog) {
        shown = edit_text(dialog);
        checked = box_checked(dialog);
        dialog.close();
    });
    EXPECT_EQ(T(shown), T(u"-5"));
    EXPECT_FALSE(checked);

    // The longest value the setting can have: eleven characters, which still fit the box.
    plugin_settings.repeat.store(INT_MIN);
    plugin_settings.straighten.store(7); // any non-zero value ticks the box
    open_settings([&](DialogUser& dialog) {
        shown = edit_text(dialog);
        checked = box_checked(dialog);
        dialog.close();
    });
    EXPECT_EQ(T(shown), T(u"-2147483648"));
    EXPECT_TRUE(checked);
}

// What a user does in the dialog, and the settings it leaves.
TEST_F(ConfigDialog, WhatTheUserDoesDecidesTheSettings) {
    const struct {
        const char* name;
        std::int32_t repeat_before, straighten_before;
        std::function<void(DialogUser&)> act;
        bool open_after; // the dialog still open when the user is done
        std::int32_t repeat, straighten;
        std::u16string summary;
    } cases[] = {
        {"letters, then OK: endless", 9, 1,
         [](DialogUser& dialog) {
             dialog.type_text(IDC_REPEAT, u"abc");
             dialog.click(platform::id_ok);
         },
         false, 0, 1, u"straighten,1,repeat,0"},
        {"-5, then OK", 0, 1,
         [](DialogUser& dialog) {
             dialog.type_text(IDC_REPEAT, u"-5");
             dialog.click(platform::id_ok);
         },
         false, -5, 1, u"straighten,1,repeat,-5"},
        {"70000, then OK: kept whole", 0, 1,
         [](DialogUser& dialog) {
             // More than 16 bits hold: cut to 16 bits it would become 4464.
             dialog.type_text(IDC_REPEAT, u"70000");
             dialog.click(platform::id_ok);
         },
         false, 70000, 1, u"straighten,1,repeat,70000"},
        {"12 and untick, then Cancel: nothing changes", 3, 1,
         [](DialogUser& dialog) {
             dialog.type_text(IDC_REPEAT, u"12");
             dialog.click(IDC_STRAIGHTEN);
             // The edits are visible in the dialog itself, which proves that there was something
             // for Cancel to discard.
             EXPECT_EQ(T(edit_text(dialog)), T(u"12"));
             EXPECT_FALSE(box_checked(dialog));
             EXPECT_TRUE(dialog.is_open()); // the check box's click does not end the dialog
             dialog.click(platform::id_cancel);
         },
         false, 3, 1, u"straighten,1,repeat,3"},
        {"12 and untick, then closed from the caption: nothing changes", 3, 1,
         [](DialogUser& dialog) {
             dialog.type_text(IDC_REPEAT, u"12");
             dialog.click(IDC_STRAIGHTEN);
             dialog.close();
         },
         false, 3, 1, u"straighten,1,repeat,3"},
        {"12, then left open: closed for the user, nothing changes", 3, 1,
         [](DialogUser& dialog) { dialog.type_text(IDC_REPEAT, u"12"); }, true, 3, 1, u"straighten,1,repeat,3"},
        {"untick, then OK: straighten off", 0, 1,
         [](DialogUser& dialog) {
             dialog.click(IDC_STRAIGHTEN);
             dialog.click(platform::id_ok);
         },
         false, 0, 0, u"straighten,0,repeat,0"},
        {"tick again, then OK: straighten on", 0, 0,
         [](DialogUser& dialog) {
             EXPECT_FALSE(box_checked(dialog));
             dialog.click(IDC_STRAIGHTEN);
             dialog.click(platform::id_ok);
         },
         false, 0, 1, u"straighten,1,repeat,0"},
        {"OK over a former straighten of 7: stored as 1", 0, 7,
         [](DialogUser& dialog) { dialog.click(platform::id_ok); }, false, 0, 1, u"straighten,1,repeat,0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plugin_settings.repeat.store(c.repeat_before);
        plugin_settings.straighten.store(c.straighten_before);
        // Starts as the opposite of what is expected, so the check fails if the callback never
        // runs.
        bool open_after = !c.open_after;
        EXPECT_TRUE(open_settings([&](DialogUser& dialog) {
            c.act(dialog);
            open_after = dialog.is_open();
        }));
        EXPECT_EQ(dialogs_shown, 1);
        EXPECT_EQ(open_after, c.open_after);
        EXPECT_EQ(plugin_settings.repeat.load(), c.repeat);
        EXPECT_EQ(plugin_settings.straighten.load(), c.straighten);
        EXPECT_EQ(T(summary()), T(c.summary));
    }
}

// What a Japanese input method types for a number reads as the ASCII number;
// every ASCII text reads as the platform's conversion reads it, and is left
// in the box as typed.
TEST_F(ConfigDialog, OkReadsInputMethodDigitsAsTheirAsciiNumber) {
    struct Case {
        std::u16string typed;
        std::int32_t repeat;
    };
    // A text with no number at its start, or with one out of range, gives 0, which means endless.
    // 2147483648 is one above the largest value and gives 0, while -2147483648 just fits.
    const Case cases[] = {
        // ASCII, as before.
        {u"3", 3},
        {u"abc", 0},
        {u"-5", -5},
        {u"70000", 70000},
        {u"  42", 42},
        {u"12abc", 12},
        {u"", 0},
        {u"+5", 0},
        {u"- 5", 0},
        {u"2147483648", 0},
        {u"-2147483648", INT_MIN},
        // Full-width digits, minus signs and ideographic spaces.
        {u"３", 3},
        {u"１２", 12},
        {u"０", 0},
        {u"７００００", 70000},
        {u"－５", -5}, // full-width hyphen-minus
        {u"−５", -5},  // minus sign
        {u"　３", 3},
        {u"３　", 3},
        {u"　－１２　", -12},
        {u"１2３", 123}, // full-width and ASCII mixed
        {u"５回", 5},    // reading stops at the first other character, as in ASCII
        {u"回５", 0},
        {u"－　５", 0}, // a space after the sign, as in ASCII
        {u"ー５", 0},   // the prolonged sound mark is not a minus sign
        {u"٣", 0},      // digits of other scripts stay what they are
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.typed));
        // Not the result of any case, so a match proves that OK stored something.
        plugin_settings.repeat.store(12345);
        std::u16string typed;
        std::u16string after_ok;
        open_settings([&](DialogUser& dialog) {
            dialog.type_text(IDC_REPEAT, c.typed);
            typed = edit_text(dialog);
            dialog.click(platform::id_ok);
            after_ok = edit_text(dialog);
        });
        EXPECT_EQ(T(typed), T(c.typed)); // the box held all of it
        EXPECT_EQ(plugin_settings.repeat.load(), c.repeat);
        // True for the empty text too, which must also be left as it was.
        const bool ascii = std::all_of(c.typed.begin(), c.typed.end(), [](char16_t u) { return u < 0x80; });
        if (ascii) {
            EXPECT_EQ(T(after_ok), T(c.typed)); // nothing written back
        }
    }
}

TEST(FoldInputMethodNumber, ReplacesOnlyTheCharactersOfANumber) {
    struct Case {
        std::u16string text;
        std::u16string folded;
        bool changed;
    };
    // Each replacement is one character for one, so the length stays the same. The fifth row holds
    // near misses that must stay: U+FF0F and U+FF1A lie directly before and after the full-width
    // digits, and the rest are signs and marks that resemble those of a number.
    const Case cases[] = {
        {u"", u"", false},
        {u"-12 abc", u"-12 abc", false},
        {u"０１２３４５６７８９", u"0123456789", true},
        {u"－−　", u"-- ", true},
        {u"\uFF0F\uFF1A\uFF0B\u2010\u2013\u30FC\u3001", u"\uFF0F\uFF1A\uFF0B\u2010\u2013\u30FC\u3001", false},
        {u"あ３い", u"あ3い", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.text));
        // A copy, because the function changes its argument in place. It is given no length, and
        // data() of a string ends with a NUL.
        std::u16string text = c.text;
        EXPECT_EQ(fold_input_method_number(text.data()), c.changed);
        EXPECT_EQ(T(text), T(c.folded));
    }
}

TEST_F(ConfigDialog, WritesConfigToTheDebuggerAfterTheDialogHasClosed) {
    EXPECT_TRUE(open_settings([&](DialogUser& dialog) { dialog.click(platform::id_ok); }));
    // Together these two lines fix the order: nothing had been written when the dialog came up,
    // and exactly one text was there after it had closed.
    EXPECT_TRUE(texts_while_open.empty());
    EXPECT_EQ(debug_texts, std::vector<std::u16string>{u"_config"});
}

TEST_F(ConfigDialog, ReturnsTrueAndWritesConfigWhenTheDialogCannotAppear) {
    // Stays in force to the end of the test, so the second half has no terminal either.
    const NoTerminal no_terminal; // no driver and no terminal: the dialog fails
    plugin_settings.repeat.store(4);
    EXPECT_TRUE(show_config(nullptr, program_instance()));
    EXPECT_EQ(debug_texts, std::vector<std::u16string>{u"_config"});
    EXPECT_EQ(T(summary()), T(u"straighten,1,repeat,4"));

    // Nor does it appear from an instance without the template.
    debug_texts.clear();
    // With a driver set the dialog could appear, so here the null instance is what prevents it.
    // The text is still written, and the result is still true.
    portable::set_dialog_driver([](DialogUser&) { ADD_FAILURE() << "no dialog should appear"; });
    EXPECT_TRUE(show_config(nullptr, nullptr));
    EXPECT_EQ(debug_texts, std::vector<std::u16string>{u"_config"});
}

// Calls the platform directly, because show_config returns a plain bool and does not pass on which
// way the dialog ended.
TEST_F(ConfigDialog, DialogResultIsOneForOkAndTwoForCancelOrClose) {
    const auto run = [&](std::function<void(DialogUser&)> user) {
        portable::set_dialog_driver(user);
        return platform::dialog_box_param(program_instance(), u"CONFIG", nullptr, config_dialog_proc, 0);
    };
    EXPECT_EQ(run([](DialogUser& d) { d.click(platform::id_ok); }), 1);
    EXPECT_EQ(run([](DialogUser& d) { d.click(platform::id_cancel); }), 2);
    EXPECT_EQ(run([](DialogUser& d) { d.close(); }), 2);
    // A user who leaves the dialog open has it closed for them, with the same result as Cancel.
    EXPECT_EQ(run([](DialogUser&) {}), 2);
    // With neither a driver nor a terminal left, the call returns -1, a value distinct from the
    // results of a dialog that did run.
    portable::set_dialog_driver({});
    const NoTerminal no_terminal;
    EXPECT_EQ(platform::dialog_box_param(program_instance(), u"CONFIG", nullptr, config_dialog_proc, 0), -1);
}

// ---------------------------------------------------------------------------
// config_dialog_proc's messages, seen from inside a running dialog.

class ProcedureProbe : public ConfigDialog {
protected:
    // Messages are recorded before the procedure is called and results after it returns. A call
    // that triggers further messages therefore appears first in `messages` but after its nested
    // ones in `results`, and the two lists do not pair up by index.
    static std::intptr_t probe(platform::Window* dialog, std::uint32_t message, std::uintptr_t wparam,
                               std::intptr_t lparam) {
        // The first message of interest brings the handle, which the tests then use for their own
        // calls.
        if (message == platform::wm_initdialog)
            window = dialog;
        messages.push_back({message, wparam});
        const std::intptr_t result = config_dialog_proc(dialog, message, wparam, lparam);
        results.push_back(result);
        return result;
    }

    // Clears the records of an earlier run. It does not clear `window` afterwards, so a test can
    // try the handle once the dialog has ended. The driver stays set until the next run or
    // TearDown.
    std::intptr_t run(std::function<void(DialogUser&)> user) {
        window = nullptr;
        messages.clear();
        results.clear();
        portable::set_dialog_driver(user);
        return platform::dialog_box_param(program_instance(), u"CONFIG", nullptr, probe, 0);
    }

    // The message's lparam is passed on but not kept, so expectations cover the message and wparam
    // alone.
    struct Message {
        std::uint32_t message;
        std::uintptr_t wparam;
        bool operator==(const Message&) const = default;
    };
    static inline platform::Window* window = nullptr;
    static inline std::vector<Message> messages;
    static inline std::vector<std::intptr_t> results;
};

TEST_F(ProcedureProbe, InitDialogReturnsTrueAndTheOtherMessagesFalse) {
    run([](DialogUser& d) {
        d.type_text(IDC_REPEAT, u"8");
        d.click(IDC_STRAIGHTEN);
        d.click(platform::id_ok);
    });
    constexpr std::uint32_t init = platform::wm_initdialog, command = platform::wm_command;
    // Fatal, as both front() and the range from begin() + 1 need at least one message.
    ASSERT_GE(messages.size(), 1u);
    EXPECT_EQ(messages.front().message, init);
    // Results in the order the calls returned: WM_INITDIALOG (TRUE) returns
    // after the two notifications its SetDlgItemInt caused; all others FALSE.
    EXPECT_EQ(results, (std::vector<std::intptr_t>{0, 0, 1, 0, 0, 0, 0}));
    // What reached the procedure, in order of arrival.
    const std::vector<Message> arrived(messages.begin() + 1, messages.end());
    // For a command the low 16 bits are the control's id and the high 16 the notification:
    // 0x04000000 | 100 is EN_UPDATE from the edit box and 0x03000000 | 100 is EN_CHANGE. These six
    // and WM_INITDIALOG make up the seven results above.
    const std::vector<Message> expected_after_init = {
        {command, 0x04000000u | 100},
        {command, 0x03000000u | 100}, // SetDlgItemInt
        {command, 0x04000000u | 100},
        {command, 0x03000000u | 100}, // typing "8"
        {command, 101},               // the check box's BN_CLICKED
        {command, 1},                 // OK
    };
    EXPECT_EQ(arrived, expected_after_init);
    EXPECT_EQ(plugin_settings.repeat.load(), 8);
    EXPECT_EQ(plugin_settings.straighten.load(), 0);
}

TEST_F(ProcedureProbe, OkIsRecognisedByTheLow16BitsAlone) {
    plugin_settings.repeat.store(1);
    // Neither TRUE nor FALSE, so the check proves that the procedure was called.
    std::intptr_t handled = -1;
    bool open = true;
    const std::intptr_t result = run([&](DialogUser& d) {
        d.type_text(IDC_REPEAT, u"33");
        // Some other notification code in the high 16 bits, and more bits above.
        handled = config_dialog_proc(window, platform::wm_command, 0xABCD0000u | platform::id_ok, 0);
        // Read inside the callback, right after the direct call, to show that this call ended the
        // dialog and not the clean-up that follows the driver.
        open = d.is_open();
    });
    EXPECT_EQ(handled, 0);
    EXPECT_FALSE(open);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(plugin_settings.repeat.load(), 33);
}

// The box holds 6 while the stored value is 5, so a message wrongly taken for OK would show in the
// setting.
TEST_F(ProcedureProbe, OtherControlsAndMessagesChangeNothing) {
    plugin_settings.repeat.store(5);
    bool open = false;
    run([&](DialogUser& d) {
        d.type_text(IDC_REPEAT, u"6");
        EXPECT_EQ(config_dialog_proc(window, platform::wm_command, IDC_REPEAT, 0), 0);
        // The low 16 bits are 3, which is neither OK nor Cancel.
        EXPECT_EQ(config_dialog_proc(window, platform::wm_command, 0x10000u | 3, 0), 0);
        EXPECT_EQ(config_dialog_proc(window, 0x0010 /* WM_CLOSE */, 0, 0), 0);
        // The wparam is OK's id, but the message is not a command, so it must not count.
        EXPECT_EQ(config_dialog_proc(window, 0x0000, platform::id_ok, 0), 0);
        // Sampled before Cancel, which would end the dialog in any case.
        open = d.is_open();
        d.click(platform::id_cancel);
    });
    EXPECT_TRUE(open);
    EXPECT_EQ(plugin_settings.repeat.load(), 5);
    EXPECT_EQ(plugin_settings.straighten.load(), 1);
}

// ---------------------------------------------------------------------------
// The item calls of the Linux platform's dialog manager.

class ItemCalls : public ProcedureProbe {
protected:
    // Runs a dialog whose box holds `text` and reads it back.
    std::pair<std::uint32_t, bool> read_box(std::u16string_view text, bool is_signed) {
        // Both values are ones that a failed read must replace, so a call that never happened is
        // not mistaken for a zero.
        std::pair<std::uint32_t, bool> read{12345, true};
        run([&](DialogUser& d) {
            d.type_text(IDC_REPEAT, text);
            // Starts true, so a text that cannot be read passes only if the call itself sets the
            // flag to false.
            bool translated = true;
            read.first = platform::get_dlg_item_int(window, IDC_REPEAT, &translated, is_signed);
            read.second = translated;
            // Cancel, not OK, so that reading the box leaves the settings as they were.
            d.click(platform::id_cancel);
        });
        return read;
    }
};

// A failed read returns 0 as well, so only the flag separates "abc" from a real "0". Negative
// numbers come back as their 32-bit pattern: -5 is 2^32 - 5, or 0xFFFFFFFB.
TEST_F(ItemCalls, GetDlgItemIntReadsSignedDecimalNumbers) {
    struct Case {
        std::u16string text;
        std::uint32_t value;
        bool translated;
    };
    const Case cases[] = {
        {u"0", 0, true},
        {u"-5", 0xFFFFFFFBu, true},
        {u"70000", 70000, true},
        {u"  \t42", 42, true}, // leading white space is skipped
        {u"-0", 0, true},
        {u"2147483647", 2147483647u, true},
        {u"-2147483648", 0x80000000u, true},
        {u"00000000012", 12, true},
        {u"12abc", 12, true},      // reading stops at the first other character
        {u"2147483648", 0, false}, // beyond the signed range
        {u"-2147483649", 0, false},
        {u"99999999999", 0, false},
        {u"abc", 0, false},
        {u"", 0, false},
        {u"-", 0, false},
        {u"+5", 0, false},
        {u"- 5", 0, false},
        {u"５", 0, false}, // full-width digits are not decimal digits here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.text));
        const auto [value, translated] = read_box(c.text, true);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(translated, c.translated);
    }
}

// 4294967295 is the largest 32-bit value, and one more fails. A minus sign is refused here,
// although the same text is read in the signed form.
TEST_F(ItemCalls, GetDlgItemIntReadsUnsignedWhenAsked) {
    EXPECT_EQ(read_box(u"4294967295", false), std::make_pair(4294967295u, true));
    EXPECT_EQ(read_box(u"4294967296", false), std::make_pair(0u, false));
    EXPECT_EQ(read_box(u"-5", false), std::make_pair(0u, false));
    EXPECT_EQ(read_box(u"3000000000", false), std::make_pair(3000000000u, true));
}

TEST_F(ItemCalls, TranslatedMayBeNull) {
    // Starts at 1, so the 0 must come from the call.
    std::uint32_t value = 1;
    run([&](DialogUser& d) {
        d.type_text(IDC_REPEAT, u"x");
        value = platform::get_dlg_item_int(window, IDC_REPEAT, nullptr, true);
        d.close();
    });
    EXPECT_EQ(value, 0u);
}

TEST_F(ItemCalls, GetAndSetDlgItemText) {
    struct Case {
        std::int32_t capacity;
        std::u16string read; // of the box holding "-1234"
        std::int32_t length;
    };
    // The capacity includes the terminator. "-1234" has five characters, so 6 holds all of it, 5
    // keeps four of them, and 1 leaves room for the terminator alone. The length returned is what
    // was stored, not what the box holds.
    const Case cases[] = {
        {64, u"-1234", 5}, {6, u"-1234", 5}, {5, u"-123", 4}, {2, u"-", 1}, {1, u"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        std::array<char16_t, 65> buffer; // one more than the largest capacity
        // The marks show where writing stopped: the position right after the capacity must still
        // hold one.
        buffer.fill(u'#');
        std::int32_t length = -1;
        run([&](DialogUser& d) {
            d.type_text(IDC_REPEAT, u"-1234");
            length = platform::get_dlg_item_text(window, IDC_REPEAT, buffer.data(), c.capacity);
            d.close();
        });
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(T(buffer.data()), T(c.read));                        // always terminated
        EXPECT_EQ(buffer[static_cast<std::size_t>(c.capacity)], u'#'); // nothing written past the capacity
    }

    std::u16string shown;
    std::int32_t from_missing = -1;
    std::array<char16_t, 8> buffer;
    buffer.fill(u'#');
    run([&](DialogUser& d) {
        // The full-width digit must come back unchanged, so the call itself does no folding.
        EXPECT_TRUE(platform::set_dlg_item_text(window, IDC_REPEAT, u"\uFF13x"));
        shown = edit_text(d);
        EXPECT_FALSE(platform::set_dlg_item_text(window, 555, u"1")); // no such control
        // For a control that does not exist the length is 0 and the buffer is still terminated, so
        // a caller that ignores the length reads an empty text.
        from_missing = platform::get_dlg_item_text(window, 555, buffer.data(), 8);
        d.close();
    });
    EXPECT_EQ(T(shown), T(u"\uFF13x"));
    EXPECT_EQ(from_missing, 0);
    EXPECT_EQ(buffer[0], u'\0');
}

// The same 32 bits are formatted both ways: 0xFFFFFFFB is -5 when signed and 4294967291 when not.
TEST_F(ItemCalls, SetDlgItemIntFormatsSignedOrUnsigned) {
    std::u16string as_signed, as_unsigned;
    run([&](DialogUser& d) {
        EXPECT_TRUE(platform::set_dlg_item_int(window, IDC_REPEAT, 0xFFFFFFFBu, true));
        as_signed = edit_text(d);
        EXPECT_TRUE(platform::set_dlg_item_int(window, IDC_REPEAT, 0xFFFFFFFBu, false));
        as_unsigned = edit_text(d);
        EXPECT_FALSE(platform::set_dlg_item_int(window, 555, 1, true)); // no such control
        d.close();
    });
    EXPECT_EQ(T(as_signed), T(u"-5"));
    EXPECT_EQ(T(as_unsigned), T(u"4294967291"));
}

TEST_F(ItemCalls, CheckBoxStates) {
    run([&](DialogUser& d) {
        EXPECT_TRUE(platform::check_dlg_button(window, IDC_STRAIGHTEN, platform::bst_unchecked));
        EXPECT_EQ(platform::is_dlg_button_checked(window, IDC_STRAIGHTEN), platform::bst_unchecked);
        EXPECT_FALSE(box_checked(d));
        // A two-state box takes "indeterminate" as checked, as BM_SETCHECK does.
        EXPECT_TRUE(platform::check_dlg_button(window, IDC_STRAIGHTEN, 2));
        EXPECT_EQ(platform::is_dlg_button_checked(window, IDC_STRAIGHTEN), platform::bst_checked);
        d.click(IDC_STRAIGHTEN);
        EXPECT_EQ(platform::is_dlg_button_checked(window, IDC_STRAIGHTEN), platform::bst_unchecked);
        // Push buttons and missing controls are never checked.
        EXPECT_TRUE(platform::check_dlg_button(window, platform::id_ok, platform::bst_checked));
        EXPECT_EQ(platform::is_dlg_button_checked(window, platform::id_ok), platform::bst_unchecked);
        EXPECT_FALSE(platform::check_dlg_button(window, 555, platform::bst_checked));
        EXPECT_EQ(platform::is_dlg_button_checked(window, 555), platform::bst_unchecked);
        d.close();
    });
}

// A box 52 dialog units wide holds 12 cells. Of twenty digits the first twelve stay, and of ten
// wide characters the first six, at two cells each. The last text takes exactly 12, so the longest
// stored value, at eleven, fits with a cell to spare.
TEST_F(ItemCalls, TheBoxTakesOnlyWhatFitsItsWidth) {
    EXPECT_EQ(portable::edit_box_cell_limit(52), 12);
    std::u16string digits, wide, mixed;
    run([&](DialogUser& d) {
        d.type_text(IDC_REPEAT, u"12345678901234567890");
        digits = edit_text(d);
        // Typing replaces the text already in the box instead of adding to it; otherwise the full
        // box would take nothing more.
        d.type_text(IDC_REPEAT, u"あいうえおかきくけこ"); // wide characters take two cells
        wide = edit_text(d);
        d.type_text(IDC_REPEAT, u"-2147483648x");
        mixed = edit_text(d);
        d.close();
    });
    EXPECT_EQ(T(digits), T(u"123456789012"));
    EXPECT_EQ(T(wide), T(u"あいうえおか"));
    EXPECT_EQ(T(mixed), T(u"-2147483648x"));
}

TEST_F(ItemCalls, UserActionsOnWrongControlsDoNothing) {
    run([&](DialogUser& d) {
        // A snapshot by value, so it can be compared with the state after the actions.
        const auto before = d.controls();
        d.type_text(platform::id_ok, u"typed into a button");
        d.type_text(555, u"1");
        d.click(-1); // a static text
        d.click(555);
        EXPECT_TRUE(d.is_open());
        const auto after = d.controls();
        ASSERT_EQ(after.size(), before.size());
        for (std::size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(T(after[i].text), T(before[i].text));
            EXPECT_EQ(after[i].checked, before[i].checked);
        }
        d.close();
        d.click(platform::id_ok); // after the end: ignored
    });
    EXPECT_EQ(results.back(), 0);
}

// The probe still holds the handle of a dialog that has ended. Each call must notice this and
// report failure or a zero, as it does for a null handle.
TEST_F(ItemCalls, HandlesAreValidOnlyWhileTheDialogRuns) {
    run([&](DialogUser& d) { d.click(platform::id_ok); });
    ASSERT_NE(window, nullptr);
    bool translated = true;
    EXPECT_EQ(platform::get_dlg_item_int(window, IDC_REPEAT, &translated, true), 0u);
    EXPECT_FALSE(translated);
    EXPECT_FALSE(platform::set_dlg_item_int(window, IDC_REPEAT, 1, true));
    EXPECT_FALSE(platform::check_dlg_button(window, IDC_STRAIGHTEN, 1));
    EXPECT_EQ(platform::is_dlg_button_checked(window, IDC_STRAIGHTEN), 0u);
    EXPECT_FALSE(platform::end_dialog(window, 1));
    EXPECT_FALSE(platform::end_dialog(nullptr, 1));
}

TEST_F(ItemCalls, EndingTheDialogDuringInitDialogNeverShowsIt) {
    portable::set_dialog_driver([](DialogUser&) { ADD_FAILURE() << "the dialog should not be shown"; });
    // Captures nothing, so it can stand in for a plain function. It passes on the lparam it gets:
    // the 42 given to dialog_box_param arrives with WM_INITDIALOG, goes to end_dialog and comes
    // back as the dialog's result.
    const auto proc = [](platform::Window* dialog, std::uint32_t message, std::uintptr_t, std::intptr_t lparam) {
        if (message == platform::wm_initdialog)
            platform::end_dialog(dialog, lparam);
        return std::intptr_t{0};
    };
    EXPECT_EQ(platform::dialog_box_param(program_instance(), u"CONFIG", nullptr, proc, 42), 42);
}

// Closing only asks the procedure, and this one never ends the dialog, so it is still open
// afterwards. It goes away when the driver returns, with 0 instead of the 2 that Cancel gives.
TEST_F(ItemCalls, AProcedureThatIgnoresCloseIsDestroyedWithResultZero) {
    const auto proc = [](platform::Window*, std::uint32_t, std::uintptr_t, std::intptr_t) { return std::intptr_t{0}; };
    portable::set_dialog_driver([](DialogUser& d) {
        d.close();
        EXPECT_TRUE(d.is_open());
    });
    EXPECT_EQ(platform::dialog_box_param(program_instance(), u"CONFIG", nullptr, proc, 0), 0);
}

// ---------------------------------------------------------------------------
// The summary and its bounded formatter.

TEST(SettingsSummary, StaysInOneBufferUntilTheNextCall) {
    plugin_settings.straighten.store(0);
    plugin_settings.repeat.store(INT_MIN);
    const char16_t* first = settings_summary();
    EXPECT_EQ(T(first), T(u"straighten,0,repeat,-2147483648"));
    plugin_settings.straighten.store(1);
    plugin_settings.repeat.store(0);
    const char16_t* second = settings_summary();
    // Compares addresses: the same thread gets the same buffer, so `first` now shows the new text
    // as well.
    EXPECT_EQ(second, first);
    EXPECT_EQ(T(second), T(u"straighten,1,repeat,0"));
}

// A host may ask from several threads. Each thread's text stays as it was
// made until that thread asks again, whoever else asks in between.
TEST(SettingsSummary, EachThreadKeepsItsTextWhileOthersAsk) {
    plugin_settings.straighten.store(1);
    plugin_settings.repeat.store(111);
    // Two latches fix the order. The first thread gets its text, the others then ask with the
    // setting changed to 222, and only after that does the first thread look at its text again.
    std::latch asked(1), others_done(1);
    Text seen_after_others;
    std::thread first([&] {
        // Keeps the bare pointer on purpose; a copy made here would pass whatever the other
        // threads did to the buffer.
        const char16_t* text = settings_summary();
        asked.count_down();
        others_done.wait();
        // Copied before the thread ends, while its text is still there. The main thread reads the
        // copy only after join, so it needs no lock.
        seen_after_others = T(text);
    });
    asked.wait();
    plugin_settings.repeat.store(222);
    EXPECT_EQ(T(settings_summary()), T(u"straighten,1,repeat,222"));
    // A third thread that asks and ends before the first one looks, so a thread's end is covered
    // as well as its call.
    std::thread([] { settings_summary(); }).join();
    others_done.count_down();
    first.join();
    EXPECT_EQ(seen_after_others, T(u"straighten,1,repeat,111"));
    plugin_settings.repeat.store(0);
}

// Many threads asking at once while the settings change: every text is whole.
TEST(SettingsSummary, ConcurrentCallsEachGetAWholeText) {
    plugin_settings.straighten.store(1);
    plugin_settings.repeat.store(0);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int n = 0; n < 2000; ++n) {
                const std::u16string text = settings_summary();
                // Only these two texts can be made from the values the writer stores. As the
                // numbers differ in length and digits, a text mixed from two calls would equal
                // neither.
                if (text != u"straighten,1,repeat,0" && text != u"straighten,1,repeat,-1234567890")
                    ++torn;
            }
        });
    }
    std::thread writer([&] {
        // Alternates between the two values for as long as the callers run.
        for (int n = 0; !done.load(); ++n)
            plugin_settings.repeat.store(n % 2 ? -1234567890 : 0);
    });
    for (std::thread& t : callers)
        t.join();
    // Set only after the callers have been joined, so the settings keep changing through all 8000
    // calls.
    done = true;
    writer.join();
    EXPECT_EQ(torn.load(), 0);
    plugin_settings.repeat.store(0);
}

// The capacity counts the terminator, and the return value is the number of characters stored, not
// the number the whole text would need. With 5, "1234567" becomes "1234" and returns 4.
TEST(SettingsSummary, FormatterTruncatesAndAlwaysTerminates) {
    char16_t buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), u'?');
    EXPECT_EQ(format_bounded(buffer, 5, "%d", 1234567), 4u);
    EXPECT_EQ(T(buffer), T(u"1234"));
    EXPECT_EQ(buffer[5], u'?');
    EXPECT_EQ(format_bounded(buffer, 1, "abc"), 0u);
    EXPECT_EQ(buffer[0], u'\0');
    // With no room even for a terminator, nothing is stored and 0 is returned.
    EXPECT_EQ(format_bounded(buffer, 0, "abc"), 0u);
    EXPECT_EQ(format_bounded(buffer, 8, "s,%d", -5), 4u);
    EXPECT_EQ(T(buffer), T(u"s,-5"));
    // Ten places beyond the capacity, filled with marks, so that a write past the limit lands in
    // the vector and is seen.
    std::vector<char16_t> big(settings_summary_capacity + 10, u'?');
    const std::string long_text(5000, 'x');
    EXPECT_EQ(format_bounded(big.data(), settings_summary_capacity, "%s", long_text.c_str()),
              settings_summary_capacity - 1);
    EXPECT_EQ(big[settings_summary_capacity - 1], u'\0');
    EXPECT_EQ(big[settings_summary_capacity], u'?');
}

// ---------------------------------------------------------------------------
// The dialog on a terminal: a child process whose standard input and
// controlling terminal are a pseudo-terminal that this test types into.

struct TerminalRun {
    std::string screen; // everything the child wrote to the terminal
    // Stays -1 unless the child exits normally; a child ended by a signal gives -1 as well.
    int exit_code = -1;
    bool no_terminal = false; // this machine gave no pseudo-terminal
};

// A macro because GTEST_SKIP returns from the function it stands in. That function must return
// void, and within expect_sessions it leaves the remaining sessions out.
#define SKIP_WITHOUT_TERMINAL(run)                                                                                     \
    if ((run).no_terminal)                                                                                             \
    GTEST_SKIP() << "no pseudo-terminal available"

// Forks a child that shows the dialog on a new pseudo-terminal, types the keys from the parent's
// side, and collects the output until the child is gone. The child changes its own copy of the
// settings, so it prints the summary for the parent to find.
TerminalRun run_on_terminal(const std::string& keys) {
    TerminalRun run;
    int master = -1;
    struct winsize size {};
    // A fixed size, so that the result does not depend on the terminal the tests are started from.
    size.ws_row = 50;
    size.ws_col = 120;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
    if (child < 0) {
        run.no_terminal = true;
        return run;
    }
    if (child == 0) {
        // No driver: the dialog appears on the terminal. The exit code
        // reports show_config's result and the settings afterwards.
        portable::set_dialog_driver({});
        // From here the child must not return, or it would carry on with the rest of the test
        // program; hence the _exit below, which also skips the parent's exit handlers and
        // destructors.
        const bool shown = show_config(nullptr, program_instance());
        const std::u16string s = settings_summary();
        const std::string line(s.begin(), s.end());
        std::fprintf(stdout, "\nSUMMARY %s\n", line.c_str());
        // _exit does not flush stdio, so without this the summary could be lost.
        std::fflush(stdout);
        ::_exit(shown ? 0 : 3);
    }
    // Type everything at once; the terminal holds it until the child reads.
    if (!keys.empty() && ::write(master, keys.data(), keys.size()) < 0)
        ADD_FAILURE() << "cannot type into the terminal";
    char buffer[4096];
    // Reads to the end before waiting for the child. The other way round, a child with more output
    // than the terminal can hold would block on writing while the parent waited for it.
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            break; // EIO once the child has gone
        run.screen.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(master);
    // 0 when show_config returned true, 3 when it returned false.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Sessions at the terminal, one after another: what is typed, the settings
// the dialog then leaves (as the summary the program prints), and what
// else the screen must have shown.
struct TerminalSession {
    const char* keys;
    const char* summary;
    // Empty by default, so a session that only checks the summary can leave it out.
    std::vector<std::string> shown = {};
};

// Each session runs in a new child that starts from the test process's settings, so nothing one
// session stores reaches the next.
void expect_sessions(std::initializer_list<TerminalSession> sessions) {
    for (const TerminalSession& session : sessions) {
        // The screen keeps everything written during the session, so a check can find a state that
        // was later redrawn.
        const TerminalRun run = run_on_terminal(session.keys);
        SKIP_WITHOUT_TERMINAL(run);
        SCOPED_TRACE(session.keys);
        EXPECT_EQ(run.exit_code, 0) << run.screen;
        for (const std::string& expected : session.shown)
            EXPECT_NE(run.screen.find(expected), std::string::npos) << expected << "\n" << run.screen;
        EXPECT_NE(run.screen.find(std::string("SUMMARY ") + session.summary), std::string::npos) << run.screen;
    }
}

// The box is drawn 12 cells wide, matching its limit. Both its first content, 0, and the typed -5
// are looked for, as the screen holds the dialog from before and after the change.
TEST(TerminalDialog, ShowsTheDialogAndTakesTypedValues) {
    // 3 is the box: "-5" typed into it; Enter presses OK.
    expect_sessions({{"3 -5\n\n",
                      "straighten,1,repeat,-5",
                      {"ルマリールの設定", "繰り返し回数", "(0 を指定すると無限ループ)", "[x] 事前乗算を元に戻す",
                       "[    OK     ]", "[   ｷｬﾝｾﾙ   ]", "[0           ]", "[-5          ]", "[X]"}}});
}

// The second session makes the same kinds of change as the first but ends with Cancel, so the
// summary must show the starting values again.
TEST(TerminalDialog, TickingAndPressingButtonsByNumber) {
    expect_sessions({
        // 4 is the check box, 3 alone asks for the text, 1 is OK.
        {"4\n3\n70000\n1\n", "straighten,0,repeat,70000", {"[ ] 事前乗算を元に戻す"}},
        {"3 9\n4\n2\n", "straighten,1,repeat,0"}, // 2 is Cancel
    });
}

// The bytes are spelled out: EF BC 93 is U+FF13, E3 80 80 is U+3000, EF BC 8D is U+FF0D, and EF BC
// 91 and EF BC 92 are the digits 1 and 2.
TEST(TerminalDialog, DigitsTypedWithAnInputMethodSetTheLoopCount) {
    expect_sessions({
        // UTF-8 from the terminal: full-width 3, then OK with Enter.
        {"3 \xEF\xBC\x93\n\n", "straighten,1,repeat,3"},
        // Ideographic spaces and a full-width minus around full-width 12, then OK.
        {"3\n\xE3\x80\x80\xEF\xBC\x8D\xEF\xBC\x91\xEF\xBC\x92\xE3\x80\x80\n1\n", "straighten,1,repeat,-12"},
    });
}

// Both sessions that leave without OK type an 8 first, so there is a change to throw away. The
// terminal turns Ctrl-D at the start of a line into an end of input, which is why it comes after a
// newline.
TEST(TerminalDialog, QuitOrEndOfInputClosesWithoutChanges) {
    expect_sessions({
        {"3 8\nq\n", "straighten,1,repeat,0"},
        {"3 8\n\x04", "straighten,1,repeat,0"}, // Ctrl-D: end of input
        // Unknown choices are refused, then OK.
        {"9\nhello\n1\n", "straighten,1,repeat,0", {"Choose a number from the list"}},
    });
}

} // namespace
