// The plug-in library as the host editor meets it on Windows: loaded with
// LoadLibraryW, found through its one export, its loader notifications read
// from the debugger output, its settings dialog worked as a user works it,
// and exports run through the real GDI+ and file system. Exported files are
// described for check_exports.py, which decodes them.
//
// Usage: plugin_test.exe LIBRARY OUTPUT_DIR GROUP
//   GROUP: table | notifications | dialog | export | share | version
//        plugin_test.exe --try-open PATH   (another process trying to open PATH)
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lumareel_version.h"
#include "plugin/host_contract.h"
#include "plugin/plugin_table.h"
#include "tests/windows/check.h"
#include "tests/windows/debug_capture.h"
#include "tests/windows/dialog_user.h"
#include "tests/windows/export_record.h"
#include "tests/windows/win_test_support.h"

using namespace lumareel;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Both globals are set once by wmain before any group runs and only read afterwards. Library loads
// the module from library_path, while version_group also reads the file's resources through it
// without loading the library.
std::wstring library_path;
fs::path output_dir;

// The cases compare the complete list of captured texts with a list of these, so one text too many
// fails a case just as a missing one does.
const std::u16string debug_text = u"DllMain lumareel";
const std::u16string config_text = u"_config";

// The library, loaded for one scope.
class Library {
public:
    // A failed load is not reported here: it leaves module() null, and the groups check for that,
    // or for a null table(), before they go on.
    Library() : module_(LoadLibraryW(library_path.c_str())) {}
    ~Library() {
        if (module_ != nullptr)
            FreeLibrary(module_);
    }
    // Two copies would each call FreeLibrary for a single LoadLibraryW and drop the loader's
    // reference count once too often, so the handle has one owner.
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    HMODULE module() const { return module_; }
    // Looks the export up afresh on each call and gives null both when the library did not load
    // and when it lacks the export, so one null check covers both.
    OutputPluginTable* table() const {
        if (module_ == nullptr)
            return nullptr;
        // Going through void* keeps GCC from warning about a cast between unlike function pointer
        // types; the real type comes from the host contract.
        auto get = reinterpret_cast<GetOutputPluginTableFn>(
            reinterpret_cast<void*>(GetProcAddress(module_, get_output_plugin_table_symbol)));
        return get == nullptr ? nullptr : get();
    }
    void unload() {
        FreeLibrary(module_);
        module_ = nullptr;
    }

private:
    HMODULE module_;
};

// A count of 0 gives an empty list, which is what the export case expects on a machine where the
// plug-in starts no threads.
std::vector<std::u16string> repeated(const std::u16string& text, std::size_t count) {
    return std::vector<std::u16string>(count, text);
}

// Building a string from a null pointer is undefined behaviour, so null becomes a visible "(null)"
// that matches none of the expected texts and fails the comparison instead.
std::u16string text_of(const char16_t* text) {
    return text == nullptr ? u"(null)" : std::u16string(text);
}

// ---------------------------------------------------------------------------
// table: the export, the table byte by byte, the resources

template <typename T>
T read_at(const unsigned char* base, std::size_t offset) {
    // Copying the bytes keeps the read well defined whatever type the memory was written as and
    // however the offset is aligned, which a cast pointer would not. T has to be trivially
    // copyable.
    T value;
    std::memcpy(&value, base + offset, sizeof value);
    return value;
}

// The loaded module's data directory `which` (IMAGE_DIRECTORY_ENTRY_...).
const IMAGE_DATA_DIRECTORY& data_directory(HMODULE module, int which) {
    // A module handle is the address at which the image is mapped, so relative virtual addresses
    // from the headers can simply be added to it with no translation through the section table.
    // The 64-bit header type ties this to 64-bit images.
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    return nt->OptionalHeader.DataDirectory[which];
}

std::vector<std::string> export_names(HMODULE module) {
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    const IMAGE_DATA_DIRECTORY& entry = data_directory(module, IMAGE_DIRECTORY_ENTRY_EXPORT);
    std::vector<std::string> names;
    // Address 0 means the image has no export directory. The result is then empty, without even
    // the "functions:" entry.
    if (entry.VirtualAddress == 0)
        return names;
    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
    const auto* name_rvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
        names.emplace_back(reinterpret_cast<const char*>(base + name_rvas[i]));
    // The number of exported functions goes in as a last entry because a function exported by
    // ordinal alone has no name to list. A library with one name and one hidden ordinal would give
    // "functions: 2" and fail the comparison.
    names.push_back("functions: " + std::to_string(exports->NumberOfFunctions));
    return names;
}

std::vector<std::string> imported_libraries(HMODULE module) {
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    const IMAGE_DATA_DIRECTORY& entry = data_directory(module, IMAGE_DIRECTORY_ENTRY_IMPORT);
    std::vector<std::string> names;
    // The import table carries no count; it ends with a descriptor of zeros, so a zero Name stops
    // the loop.
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + entry.VirtualAddress); d->Name != 0; ++d) {
        std::string name(reinterpret_cast<const char*>(base + d->Name));
        // Import tables keep whatever spelling the linker wrote, such as KERNEL32.dll, while the
        // list they are compared with is lower case. The cast to unsigned char is needed because
        // tolower is undefined for negative values other than EOF.
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        names.push_back(name);
    }
    return names;
}

// One control of a DLGTEMPLATEEX template.
struct TemplateControl {
    DWORD help_id = 0, style = 0, ex_style = 0;
    // Position and size are in dialog units, as the template stores them, and signed. Windows
    // turns them into pixels from the dialog's font only when the dialog is created.
    short x = 0, y = 0, cx = 0, cy = 0;
    DWORD id = 0;
    std::u16string class_name; // "#128" style for ordinals
    std::u16string text;
    WORD creation_data = 0;
};

// The fields stay at these defaults when parse_dialog meets a template that is not of the extended
// kind, so the field checks then fail on plain values and the control list is empty.
struct DialogTemplate {
    WORD version = 0, signature = 0;
    DWORD help_id = 0, style = 0, ex_style = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    std::u16string menu, window_class, caption, font;
    WORD point_size = 0, weight = 0, italic_charset = 0;
    std::vector<TemplateControl> controls;
};

// Reads a DLGTEMPLATEEX resource: its header, font and item templates.
DialogTemplate parse_dialog(const unsigned char* p) {
    DialogTemplate d;
    // The read position, counted in bytes from the start of the resource and shared by the three
    // readers below. Each reader moves it past what it read, so the order of the calls further
    // down is the layout of the format and cannot be changed.
    std::size_t at = 0;
    auto word = [&] {
        const WORD v = read_at<WORD>(p, at);
        at += 2;
        return v;
    };
    auto dword = [&] {
        const DWORD v = read_at<DWORD>(p, at);
        at += 4;
        return v;
    };
    // Reads a field that may be empty, an ordinal or a text. The words FFFF 0080 give "#128"; a
    // first word of 0 skips the loop and gives an empty string; anything else is the first
    // character of a text that runs up to its terminating zero, which is consumed as well.
    auto sz_or_ord = [&] {
        std::u16string s;
        const WORD first = word();
        if (first == 0xFFFF) {
            const std::string ordinal = std::to_string(word());
            s = u"#";
            s.append(ordinal.begin(), ordinal.end());
            return s;
        }
        for (WORD c = first; c != 0; c = word())
            s += static_cast<char16_t>(c);
        return s;
    };
    d.version = word();
    d.signature = word();
    // The older DLGTEMPLATE has a different layout from its first word on, so reading further
    // would turn its bytes into nonsense. The caller sees the wrong version or signature in its
    // first two checks.
    if (d.version != 1 || d.signature != 0xFFFF)
        return d;
    // The extended template stores the extended style before the style, the reverse of the older
    // one.
    d.help_id = dword();
    d.ex_style = dword();
    d.style = dword();
    const WORD items = word();
    d.x = static_cast<short>(word());
    d.y = static_cast<short>(word());
    d.cx = static_cast<short>(word());
    d.cy = static_cast<short>(word());
    d.menu = sz_or_ord();
    d.window_class = sz_or_ord();
    d.caption = sz_or_ord();
    // The font fields are present only when the style asks for them. Reading them regardless would
    // take the bytes of the first control for a font and shift everything after it.
    if (d.style & (DS_SETFONT | DS_SHELLFONT)) {
        d.point_size = word();
        d.weight = word();
        // Two one-byte fields read as one little-endian word: the italic flag is the low byte and
        // the character set the high byte, so italic 0 with character set 1 reads as 0x0100.
        d.italic_charset = word();
        d.font = sz_or_ord();
    }
    for (WORD i = 0; i < items; ++i) {
        // Each item starts on a four-byte boundary, while the texts before it can end on any even
        // offset. An offset of 70 becomes 73 and is cut to 72; an offset of 72 becomes 75 and is
        // cut back to 72.
        at = (at + 3) & ~std::size_t{3};
        TemplateControl c;
        c.help_id = dword();
        c.ex_style = dword();
        c.style = dword();
        c.x = static_cast<short>(word());
        c.y = static_cast<short>(word());
        c.cx = static_cast<short>(word());
        c.cy = static_cast<short>(word());
        c.id = dword();
        c.class_name = sz_or_ord();
        c.text = sz_or_ord();
        c.creation_data = word();
        // The count is in bytes, and the creation data follows it directly. It is skipped without
        // being kept, since the check only asks whether there is any.
        at += c.creation_data;
        d.controls.push_back(c);
    }
    return d;
}

void table_group() {
    const Library library;
    check::run_case("the library loads and has one export, GetOutputPluginTable", [&] {
        CHECK(library.module() != nullptr);
        if (library.module() == nullptr)
            return;
        CHECK(export_names(library.module()) == std::vector<std::string>({"GetOutputPluginTable", "functions: 1"}));
    });
    // The return inside the case above leaves only that lambda, so the load has to be tested again
    // here before the other cases use the module.
    if (library.module() == nullptr)
        return;
    check::run_case("the library imports system libraries only", [&] {
        // A compiler runtime shipped as a separate DLL, such as libstdc++, would fail here,
        // because a host's machine need not have it. Names starting with api-ms-win- are the
        // system's API sets; rfind with position 0 tests for that prefix.
        const std::vector<std::string> system = {"kernel32.dll", "user32.dll", "gdiplus.dll", "ole32.dll",
                                                 "msvcrt.dll"};
        for (const std::string& name : imported_libraries(library.module())) {
            const bool known =
                std::find(system.begin(), system.end(), name) != system.end() || name.rfind("api-ms-win-", 0) == 0;
            if (!known)
                check::fail("imports " + name, __FILE__, __LINE__);
        }
    });

    OutputPluginTable* table = library.table();
    check::run_case("the table, byte by byte", [&] {
        CHECK(table != nullptr);
        if (table == nullptr)
            return;
        const auto* bytes = reinterpret_cast<const unsigned char*>(table);
        // The offsets are plain numbers and not members of OutputPluginTable. The library and this
        // test share that header, so a reordered struct would still agree with itself, but not
        // with these positions: two 32-bit values at 0 and 4, then 8-byte pointers from 8 up to
        // 48.
        CHECK_EQ(read_at<std::uint32_t>(bytes, 0), 1u);
        CHECK_EQ(read_at<std::uint32_t>(bytes, 4), 0u);
        CHECK(text_of(read_at<const char16_t*>(bytes, 8)) == u"\u30EB\u30DE\u30EA\u30FC\u30EB");
        const char16_t* filter = read_at<const char16_t*>(bytes, 16);
        // The length has to be given because the text holds nulls, and without it the string would
        // end after the first name. It counts 16 + 1 + 5 + 1 + 13 + 1 + 3 = 40 units of text and
        // separators, the two nulls written at the end, and the literal's own closing null: 43.
        const std::u16string expected_filter(u"GIF File (*.gif)\0*.gif\0AllFile (*.*)\0*.*\0\0", 43);
        CHECK(filter != nullptr && std::u16string(filter, expected_filter.size()) == expected_filter);
        CHECK(read_at<const char16_t*>(bytes, 24) != nullptr); // the about text
        const auto address = [&](std::size_t offset) { return read_at<std::uintptr_t>(bytes, offset); };
        const auto base = reinterpret_cast<std::uintptr_t>(library.module());
        for (const std::size_t entry : {std::size_t{32}, std::size_t{40}, std::size_t{48}}) {
            // Each entry is code inside the library's image.
            MEMORY_BASIC_INFORMATION info{};
            // For a mapped image the allocation base is the address it was loaded at, the same
            // value as the module handle. A query that fails leaves the zeroed structure, and then
            // both checks fail.
            VirtualQuery(reinterpret_cast<void*>(address(entry)), &info, sizeof info);
            CHECK(reinterpret_cast<std::uintptr_t>(info.AllocationBase) == base);
            CHECK((info.Protect & (PAGE_EXECUTE_READ | PAGE_EXECUTE | PAGE_EXECUTE_READWRITE)) != 0);
        }
        // Every call returns the same table, which is never written.
        CHECK(library.table() == table);
    });
    check::run_case("the settings text before any dialog", [&] {
        // These are the settings of a freshly loaded library: straightening on and an endless
        // loop. No case before this one opens the dialog, which could change them.
        CHECK(text_of(table->settings_summary()) == u"straighten,1,repeat,0");
        // The same buffer, still valid after the call.
        const char16_t* first = table->settings_summary();
        CHECK(first == table->settings_summary());
    });
    check::run_case("the manifest resource declares no dependencies", [&] {
        // Type 24 is RT_MANIFEST, and id 2 is the one Windows reserves for the manifest of a
        // library, as opposed to 1 for a program.
        HRSRC found = FindResourceW(library.module(), MAKEINTRESOURCEW(2), MAKEINTRESOURCEW(24));
        CHECK(found != nullptr);
        if (found == nullptr)
            return;
        const auto* data = static_cast<const char*>(LockResource(LoadResource(library.module(), found)));
        // Resource data carries no terminating null, so the length has to come from
        // SizeofResource.
        const std::string manifest(data, SizeofResource(library.module(), found));
        CHECK(manifest.find("<assembly") != std::string::npos);
        CHECK(manifest.find("dependency") == std::string::npos);
    });
    check::run_case("the CONFIG dialog template, field by field", [&] {
        // Type 5 is RT_DIALOG. The template is found by its name, CONFIG, and not by a number.
        HRSRC found = FindResourceW(library.module(), L"CONFIG", MAKEINTRESOURCEW(5));
        CHECK(found != nullptr);
        if (found == nullptr)
            return;
        const DialogTemplate d =
            parse_dialog(static_cast<const unsigned char*>(LockResource(LoadResource(library.module(), found))));
        // The header of a DLGTEMPLATEEX.
        CHECK_EQ(d.version, 1);
        CHECK_EQ(d.signature, 0xFFFF);
        CHECK_EQ(d.help_id, 0ul);
        CHECK_EQ(d.ex_style, 0ul);
        // Modal frame, pop-up, visible, caption with system menu, 3-D look,
        // and the font; neither centred nor a child.
        CHECK_EQ(d.style, static_cast<DWORD>(DS_MODALFRAME | DS_3DLOOK | DS_SETFONT | WS_POPUP | WS_VISIBLE |
                                             WS_CAPTION | WS_SYSMENU));
        CHECK_EQ(d.x, 0);
        CHECK_EQ(d.y, 0);
        CHECK_EQ(d.cx, 128);
        CHECK_EQ(d.cy, 128);
        CHECK(d.menu.empty());
        CHECK(d.window_class.empty());
        CHECK(d.caption == u"\u30EB\u30DE\u30EA\u30FC\u30EB\u306E\u8A2D\u5B9A");
        CHECK_EQ(d.point_size, 9);
        CHECK_EQ(d.weight, 0);
        CHECK_EQ(d.italic_charset, 0x0100); // not italic, DEFAULT_CHARSET
        CHECK(d.font == u"\uFF2D\uFF33 \uFF30\u30B4\u30B7\u30C3\u30AF");
        struct Expected {
            DWORD id;
            std::u16string class_name, text;
            short x, y, cx, cy;
            DWORD style;
        };
        const DWORD button = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | BS_CENTER;
        // Compared by position, so the order of the controls is checked too, and with it the tab
        // order. Classes are compared as the texts stored in the template: a button given by its
        // predefined ordinal would read as "#128" and fail. 0xFFFFFFFF is -1, the usual id of a
        // label that no code looks up.
        const Expected expected[] = {
            {IDOK, u"BUTTON", u"OK", 8, 80, 52, 16, button},
            {IDCANCEL, u"BUTTON", u"\uFF77\uFF6C\uFF9D\uFF7E\uFF99", 68, 80, 52, 16, button},
            {0xFFFFFFFF, u"STATIC", u"\u7E70\u308A\u8FD4\u3057\u56DE\u6570", 8, 8, 76, 8,
             WS_CHILD | WS_VISIBLE | SS_LEFT},
            {0xFFFFFFFF, u"STATIC", u"(0 \u3092\u6307\u5B9A\u3059\u308B\u3068\u7121\u9650\u30EB\u30FC\u30D7)", 8, 20,
             112, 8, WS_CHILD | WS_VISIBLE | SS_LEFT},
            // Any characters may be typed (no ES_NUMBER), no ES_AUTOHSCROLL.
            {100, u"EDIT", u"", 68, 32, 52, 16, WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_LEFT},
            // Not a tab stop.
            {101, u"BUTTON", u"\u4E8B\u524D\u4E57\u7B97\u3092\u5143\u306B\u623B\u3059", 8, 56, 112, 16,
             WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX},
        };
        CHECK_EQ(d.controls.size(), std::size(expected));
        // Bounded by both sizes: a template with too few or too many controls is reported by the
        // size check above, and the loop then compares what both sides have without running past
        // either.
        for (std::size_t i = 0; i < d.controls.size() && i < std::size(expected); ++i) {
            const TemplateControl& c = d.controls[i];
            const Expected& e = expected[i];
            // The case name is changed for each control so that a failure says which control it
            // concerns, and it is put back after the loop.
            check::state().current_case = "the CONFIG dialog template, control " + std::to_string(i);
            CHECK_EQ(c.help_id, 0ul);
            CHECK_EQ(c.ex_style, 0ul);
            CHECK_EQ(c.style, e.style);
            CHECK_EQ(c.id, e.id);
            CHECK(c.class_name == e.class_name);
            CHECK(c.text == e.text);
            CHECK_EQ(c.x, e.x);
            CHECK_EQ(c.y, e.y);
            CHECK_EQ(c.cx, e.cx);
            CHECK_EQ(c.cy, e.cy);
            CHECK_EQ(c.creation_data, 0);
        }
        check::state().current_case = "the CONFIG dialog template, field by field";
    });
}

// ---------------------------------------------------------------------------
// notifications: one debug text per loader notification

DWORD WINAPI quiet_thread(void*) {
    // Does nothing of its own, so the loader's attach and detach notifications are the only trace
    // the thread leaves in the captured texts.
    return 0;
}

// Two events between a test and its thread: the thread sets started, the test sets release. The
// structure sits on the test's stack, so the test has to join the thread before it returns.
struct WaitingThread {
    HANDLE started, release;
};

DWORD WINAPI waiting_thread(void* events) {
    auto* e = static_cast<WaitingThread*>(events);
    // The loader calls the entry points of the loaded libraries before the thread function begins,
    // so once this event is set no attach notification of this thread is still to come.
    SetEvent(e->started);
    WaitForSingleObject(e->release, INFINITE);
    return 0;
}

void run_threads(int count) {
    std::vector<HANDLE> threads;
    for (int i = 0; i < count; ++i)
        threads.push_back(CreateThread(nullptr, 0, quiet_thread, nullptr, 0, nullptr));
    // One wait takes at most 64 handles and at least one, which bounds count; the callers pass 1
    // and 3. A thread's handle is signalled only after its detach notifications have run, so the
    // captured texts are complete when this returns.
    WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
    for (HANDLE t : threads)
        CloseHandle(t);
}

// A thread that asks for the settings text many times, keeps the text of its
// first call, and holds on to it until released.
struct SummaryThread {
    // The test fills in the table and the two events before it starts the thread, and the thread
    // writes the rest. The test reads text only after asked is set, and the two flags only after
    // the thread has ended, so no field is read while it may be written.
    OutputPluginTable* table;
    HANDLE asked, release;
    const char16_t* text = nullptr;
    bool same_pointer = true, whole = true;
};

DWORD WINAPI summary_thread(void* argument) {
    auto* t = static_cast<SummaryThread*>(argument);
    t->text = t->table->settings_summary();
    // Many rounds, so that the calls of the threads overlap. A buffer shared between threads would
    // show up as a text caught half written, and a new buffer for each call as a changed pointer.
    for (int i = 0; i < 2000; ++i) {
        const char16_t* again = t->table->settings_summary();
        t->same_pointer = t->same_pointer && again == t->text;
        t->whole = t->whole && text_of(again) == u"straighten,1,repeat,0";
    }
    SetEvent(t->asked);
    WaitForSingleObject(t->release, INFINITE);
    // Reads the old pointer again without asking for the text anew. By now the other threads have
    // asked too, so this shows that their calls left this thread's text alone.
    t->whole = t->whole && text_of(t->text) == u"straighten,1,repeat,0";
    return 0;
}

void notifications_group() {
    // Lives for the whole group; the cases work with the captured texts through the static
    // functions of DebugCapture and each clears what came before.
    const DebugCapture capture;
    check::run_case("loading: one text for the process attach", [] {
        DebugCapture::clear();
        const Library library;
        CHECK(library.module() != nullptr);
        // Read while the library is still loaded. Its destructor runs at the end of the lambda, so
        // the detach text is not yet among these.
        CHECK(DebugCapture::texts() == repeated(debug_text, 1));
    });
    check::run_case("unloading: one text for the process detach", [] {
        // Held by pointer so that the unloading happens at reset(), between clear() and the check.
        // The attach text is wiped first, which leaves the detach text alone to be counted.
        std::unique_ptr<Library> library = std::make_unique<Library>();
        DebugCapture::clear();
        library.reset();
        CHECK(DebugCapture::texts() == repeated(debug_text, 1));
    });
    struct ThreadCase {
        const char* name;
        int threads;
    };
    const ThreadCase thread_cases[] = {
        {"a thread that starts and ends: attach and detach", 1},
        {"three threads at once: three attaches and three detaches", 3},
    };
    for (const ThreadCase& c : thread_cases) {
        check::run_case(c.name, [&] {
            const Library library;
            DebugCapture::clear();
            run_threads(c.threads);
            // Two texts for each thread, so 2 for the first case and 6 for the second. Loading the
            // library came before clear() and does not count.
            CHECK(DebugCapture::texts() == repeated(debug_text, 2 * static_cast<std::size_t>(c.threads)));
        });
    }
    check::run_case("a thread older than the library: its detach only", [] {
        // Both are manual-reset events that start unset, so a signal stays up even when the other
        // side begins to wait only later.
        WaitingThread events{CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
        HANDLE thread = CreateThread(nullptr, 0, waiting_thread, &events, 0, nullptr);
        WaitForSingleObject(events.started, INFINITE); // its attach notifications are over
        // The loader sends no attach notification for threads that already run when a library is
        // loaded, yet it does send a detach for them when they end. The thread must therefore
        // start before this line and end after clear().
        const Library library;
        DebugCapture::clear();
        SetEvent(events.release);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        CloseHandle(events.started);
        CloseHandle(events.release);
        CHECK(DebugCapture::texts() == repeated(debug_text, 1));
    });
    check::run_case("an export: each worker thread's start and end, all joined before it returns", [] {
        // The export adds a worker thread for every further core up to the
        // four workers its quantisation uses at most, and with more than one
        // core a side lane for every core (at most 16; a frame this small is
        // far within the bound on frames in flight) that encodes frames
        // while the next ones are fetched.
        // The cores are those the process may use, as the plug-in counts
        // them: its affinity mask (taskset's, under Wine), else every one.
        DWORD_PTR process_mask = 0;
        DWORD_PTR system_mask = 0;
        DWORD cores = 0;
        if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) != FALSE)
            cores = static_cast<DWORD>(__builtin_popcountll(process_mask));
        // The mask is 0 when the call failed, and Windows also reports 0 for a process whose
        // threads span several processor groups. Every active processor is counted then.
        if (cores == 0)
            cores = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
        const std::size_t lanes = cores < 16 ? cores : 16;
        const std::size_t workers = cores < 4 ? cores : 4;
        // The exporting thread is one of the workers itself, hence the minus one. With 2 cores
        // this is 1 + 2 = 3 threads, with 8 cores 3 + 8 = 11, with 32 cores 3 + 16 = 19, and with
        // a single core none.
        const std::size_t threads = cores <= 1 ? 0 : (workers - 1) + lanes;
        const Library library;
        OutputPluginTable* table = library.table();
        CHECK(table != nullptr);
        if (table == nullptr)
            return;
        const fs::path path = fs::temp_directory_path() / L"lumareel_worker_threads.gif";
        const HalfFrame frame(64 * 48, HalfPixel{half::one, half::one, half::one, half::one}); // opaque white
        FakeHost host(64, 48);
        host.frame_count = 3;
        host.output_path = path.u16string();
        host.frames = {frame};
        DebugCapture::clear();
        ExportJob job = host.job();
        CHECK(table->export_animation(&job));
        // With 8 cores this expects 22 texts. It is read straight after the export returns, so a
        // worker left running would leave its detach text out and the count would fall short.
        CHECK(DebugCapture::texts() == repeated(debug_text, 2 * threads));
        fs::remove(path);
    });
    check::run_case("the whole life: load, a thread, the table, the settings text, unload", [] {
        DebugCapture::clear();
        {
            const Library library;
            run_threads(1);
            OutputPluginTable* table = library.table();
            CHECK(table != nullptr);
            if (table != nullptr)
                CHECK(text_of(table->settings_summary()) == u"straighten,1,repeat,0");
        }
        // Counted after the scope has closed, so that the unloading is included: one text for the
        // load, two for the thread, one for the unload. Asking for the table and the settings text
        // adds none.
        CHECK(DebugCapture::texts() == repeated(debug_text, 4));
    });
    check::run_case("threads asking for the settings text at once: each has its own, kept until it asks again", [] {
        const Library library;
        DebugCapture::clear();
        constexpr int count = 4;
        const HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Sized in full before any thread starts, because the threads keep pointers to the
        // elements and a growing vector would move them.
        std::vector<SummaryThread> callers(count);
        std::vector<HANDLE> threads;
        for (SummaryThread& caller : callers) {
            caller.table = library.table();
            caller.asked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            caller.release = release;
            threads.push_back(CreateThread(nullptr, 0, summary_thread, &caller, 0, nullptr));
        }
        for (SummaryThread& caller : callers)
            WaitForSingleObject(caller.asked, INFINITE);
        // Gathered while all four threads are still held at release. Once a thread has ended its
        // memory may be handed out again, so only now do different addresses prove that each
        // caller has a buffer of its own.
        std::set<const char16_t*> buffers;
        for (const SummaryThread& caller : callers)
            buffers.insert(caller.text);
        CHECK(buffers.size() == static_cast<std::size_t>(count));
        SetEvent(release);
        WaitForMultipleObjects(count, threads.data(), TRUE, INFINITE);
        for (std::size_t i = 0; i < callers.size(); ++i) {
            CHECK(callers[i].same_pointer);
            CHECK(callers[i].whole);
            CloseHandle(threads[i]);
            CloseHandle(callers[i].asked);
        }
        CloseHandle(release);
        CHECK(DebugCapture::texts() == repeated(debug_text, 2 * static_cast<std::size_t>(count)));
    });
    check::run_case("loaded again: the settings start over", [] {
        DebugCapture::clear();
        const Library library;
        // A single attach text shows that the loader mapped the library anew. Had a copy still
        // been loaded, only its reference count would have gone up, and no text would have come.
        CHECK(DebugCapture::texts() == repeated(debug_text, 1));
        CHECK(text_of(library.table()->settings_summary()) == u"straighten,1,repeat,0");
    });
}

// ---------------------------------------------------------------------------
// Exports through the library (shared by the dialog, export and share groups)

// A frame of every pixel kind worth a look, 5 x 4 (stride 8), with the
// indices worked out by hand for straighten on and off.
struct EdgePixel {
    std::uint16_t r, g, b, a;
    // The expected palette index with straightening on and with it off. Index 0 stands for
    // transparent, so the darkest opaque pixel is 1.
    int straightened, plain;
};
// Straightening divides the colour by alpha: 0.25 at alpha 0.5 becomes 0.5, so 127.5 rounds to
// 128, while plain 0.25 gives 64. Pure red, green and blue give 76, 150 and 29, which is 255 times
// 0.299, 0.587 and 0.114. Red at 1.5 gives 114, so it is not cut to 1 before the weighting; only
// the result is limited to 255.
const EdgePixel edge_pixels[20] = {
    {half::zero, half::zero, half::zero, half::zero, 0, 0},
    {half::one, half::one, half::one, half::zero, 0, 0},                 // alpha 0, any colour
    {half::one, half::one, half::one, half::minus_one, 0, 0},            // negative alpha
    {half::one, half::one, half::one, half::nan, 0, 0},                  // NaN alpha
    {half::quarter, half::quarter, half::quarter, half::half_, 128, 64}, // premultiplied
    {half::one_and_half, half::zero, half::zero, half::one, 114, 114},
    {half::one, half::zero, half::zero, half::one, 76, 76},
    {half::zero, half::one, half::zero, half::one, 150, 150},
    {half::zero, half::zero, half::one, half::one, 29, 29},
    {half::zero, half::zero, half::zero, half::one, 1, 1}, // opaque black
    {half::two, half::two, half::two, half::one, 255, 255},
    {half::minus_one, half::minus_one, half::minus_one, half::one, 1, 1},
    {half::nan, half::zero, half::zero, half::one, 1, 1},                    // NaN red
    {half::infinity, half::infinity, half::infinity, half::one, 1, 1},       // infinite gray
    {half::one, half::one, half::one, half::smallest_subnormal, 1, 255},     // v beyond 2^31 when straightened
    {half::one, half::one, half::one, half::minus_smallest_subnormal, 0, 0}, // negative subnormal alpha
    {half::half_, half::half_, half::half_, half::one, 128, 128},
    {half::largest, half::zero, half::zero, half::one, 255, 255},
    {half::one, half::one, half::one, half::one, 255, 255},
    {half::half_, half::half_, half::half_, half::half_, 255, 128},
};

HalfFrame edge_frame() {
    HalfFrame frame;
    for (const EdgePixel& p : edge_pixels)
        frame.push_back({p.r, p.g, p.b, p.a});
    return frame;
}

// In the same order as edge_frame(), so the two lists match pixel by pixel; a new row in the table
// reaches both.
std::vector<int> edge_indices(bool straighten) {
    std::vector<int> out;
    for (const EdgePixel& p : edge_pixels)
        out.push_back(straighten ? p.straightened : p.plain);
    return out;
}

// Premultiplied colours over a ramp of alphas, transparent holes included.
HalfFrame gradient_frame(int width, int height, int phase) {
    // Sized at once and filled in place: appending as it goes makes GCC 12
    // warn of an overflow (-Wstringop-overflow) that cannot happen.
    HalfFrame frame(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    auto pixel = frame.begin();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Alpha runs from 0 to 1024 across the width and wraps at 1025, so 1024 itself can
            // occur. At width 5 the last pixel has 1024 in phase 0, and (1024 + 97) % 1025 = 96 in
            // phase 1. The max keeps a frame one pixel wide from dividing by zero.
            const int alpha = (x * 1024 / std::max(1, width - 1) + phase * 97) % 1025;
            // The factors reach 6/6, 4/4 and 2/2 at most, so no colour exceeds its alpha and the
            // pixel is properly premultiplied. Multiplying before dividing keeps the steps that
            // integer division would otherwise lose.
            const int red = alpha * ((x + phase) % 7) / 6;
            const int green = alpha * (y % 5) / 4;
            // Where x + y + phase is divisible by 11, the pixel below gets alpha 0 but keeps its
            // colours, so the holes run diagonally and are not simply black.
            const int blue = alpha * ((x + y) % 3) / 2;
            *pixel++ = {half::from_unit(red), half::from_unit(green), half::from_unit(blue),
                        (x + y + phase) % 11 == 0 ? half::zero : half::from_unit(alpha)};
        }
    }
    return frame;
}

// Every binary16 bit pattern is possible: NaNs, infinities, subnormals.
HalfFrame random_frame(int width, int height, unsigned seed) {
    // The C++ standard fixes the sequence of mt19937 for a given seed, so every run exports the
    // same frames. Each value takes the low 16 bits of one draw.
    std::mt19937 random(seed);
    HalfFrame frame(static_cast<std::size_t>(width) * height);
    for (HalfPixel& pixel : frame)
        for (std::uint16_t* value : {&pixel.red, &pixel.green, &pixel.blue, &pixel.alpha})
            *value = static_cast<std::uint16_t>(random());
    return frame;
}

// The members after frames have defaults, so the list in export_cases() may leave them out. The
// frame rate is the fraction rate / scale, and frames may hold fewer pictures than frame_count.
struct ExportCase {
    std::string name;
    std::wstring file_name; // empty: NAME.gif
    std::int32_t width, height, rate, scale, frame_count;
    std::vector<HalfFrame> frames;
    // The frame at which the host asks to stop; -1 means it lets the export finish.
    int abort_at = -1;
    bool hand_checked = false; // the first frame is edge_frame()
};

// Runs one export through the table and records it for the decoders.
void run_export_case(OutputPluginTable* table, const ExportCase& c, std::int32_t straighten, std::int32_t repeat) {
    // The name is widened character by character, which is right for ASCII only; a name in another
    // script goes into file_name. Names have to differ within a run, as they become file names in
    // one directory.
    const std::wstring file = c.file_name.empty() ? std::wstring(c.name.begin(), c.name.end()) + L".gif" : c.file_name;
    const fs::path path = output_dir / file;
    // A file left by an earlier export would make the existence check below pass or fail for the
    // wrong reason. Removing a file that is not there is no error.
    fs::remove(path);
    FakeHost host(c.width, c.height);
    host.rate = c.rate;
    host.scale = c.scale;
    host.frame_count = c.frame_count;
    host.output_path = path.u16string();
    host.frames = c.frames;
    host.abort_at_frame = c.abort_at;
    ExportJob job = host.job();
    const bool returned = table->export_animation(&job);
    // A cancelled export has to return true as well: every case run through here is expected to
    // succeed, including those stopped by the host.
    CHECK(returned);
    CHECK(host.calls == host.expected_calls());
    // An export that ends before its first frame writes no file.
    const int written = c.abort_at < 0 ? c.frame_count : std::min(c.abort_at, c.frame_count);
    CHECK(fs::exists(path) == (written > 0));
    ExportRecord record;
    record.name = c.name;
    record.gif = file;
    // The two settings are only recorded, not applied: the library exports with what it currently
    // remembers. The caller must therefore pass the settings the library is expected to hold, and
    // a difference shows when the file is decoded.
    record.straighten = straighten;
    record.repeat = repeat;
    record.returned = returned;
    if (c.hand_checked)
        record.hand_indices = edge_indices(straighten != 0);
    write_record(output_dir, record, host);
}

std::vector<ExportCase> export_cases() {
    return {
        {"edge_pixels_24fps", L"", 5, 4, 24, 1, 30, {edge_frame(), gradient_frame(5, 4, 1)}, -1, true},
        {"random_bits_ntsc",
         L"",
         16,
         9,
         30000,
         1001,
         7,
         {random_frame(16, 9, 1), random_frame(16, 9, 2), random_frame(16, 9, 3)}},
        {"gradient_320x180",
         L"",
         320,
         180,
         25,
         1,
         3,
         {gradient_frame(320, 180, 0), gradient_frame(320, 180, 1), gradient_frame(320, 180, 2)}},
        {"rate_240000_10000", L"", 4, 4, 240000, 10000, 25, {gradient_frame(4, 4, 0)}},
        // 119.88 fps: 600 frames last 500 hundredths; 10^6 fps: one hundredth
        // is reached at frame 9999 only.
        {"rate_120000_1001", L"", 3, 2, 120000, 1001, 600, {gradient_frame(3, 2, 3)}},
        {"rate_1000000_1", L"", 1, 1, 1000000, 1, 10000, {gradient_frame(1, 1, 0)}},
        {"rate_30000_1001", L"", 1, 1, 30000, 1001, 300, {gradient_frame(1, 1, 2)}},
        {"rate_60", L"", 2, 2, 60, 1, 7, {gradient_frame(2, 2, 0), gradient_frame(2, 2, 5)}},
        {"scale_0", L"", 2, 2, 30, 0, 3, {gradient_frame(2, 2, 0)}},
        {"one_pixel", L"", 1, 1, 10, 1, 2, {HalfFrame{{half::one, half::zero, half::zero, half::one}}}},
        {"cancel_after_2", L"", 6, 3, 24, 1, 5, {gradient_frame(6, 3, 0), random_frame(6, 3, 9)}, 2},
        {"cancel_before_first", L"", 6, 3, 24, 1, 5, {gradient_frame(6, 3, 0)}, 0},
        {"no_frames", L"", 6, 3, 24, 1, 0, {gradient_frame(6, 3, 0)}},
        {"japanese_name",
         L"\u30EB\u30DE\u30EA\u30FC\u30EB \u30C6\u30B9\u30C8.gif",
         7,
         5,
         12,
         1,
         3,
         {random_frame(7, 5, 4), gradient_frame(7, 5, 2)}},
    };
}

void export_group() {
    const Library library;
    OutputPluginTable* table = library.table();
    CHECK(table != nullptr);
    if (table == nullptr)
        return;
    // The settings passed, 1 and 0, are the ones a fresh library starts with; this group never
    // opens the dialog.
    for (const ExportCase& c : export_cases())
        check::run_case("export " + c.name, [&] { run_export_case(table, c, 1, 0); });
}

// ---------------------------------------------------------------------------
// dialog: the settings dialog worked as a user, and the next export

struct Shown {
    std::wstring caption, repeat_text;
    UINT straighten_state = 0;
    bool focus_in_dialog = false;
    POINT client_origin{};
};

HWND make_owner_window() {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"LumareelTestOwner";
    RegisterClassW(&window_class);
    // Placed away from the screen's corner so that the dialog's position tells something: at (0,
    // 0) of the screen it would differ from (0, 0) of this window's client area.
    return CreateWindowExW(0, L"LumareelTestOwner", L"host editor", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 120, 70, 640, 480,
                           nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

// What a user sees when the dialog opens.
Shown look_at(HWND dialog) {
    Shown shown;
    shown.caption = window_text(dialog);
    // 100 is the loop count box and 101 the check box, the ids that the template check in
    // table_group pins down.
    shown.repeat_text = window_text(GetDlgItem(dialog, 100));
    shown.straighten_state = IsDlgButtonChecked(dialog, 101);
    // GetFocus answers for the calling thread's message queue, so the result is meaningful only on
    // a thread that shares the queue of the dialog.
    shown.focus_in_dialog = GetFocus() != nullptr && IsChild(dialog, GetFocus());
    ClientToScreen(dialog, &shown.client_origin);
    return shown;
}

// One thing the user does in the dialog.
using DialogStep = std::function<void(HWND)>;
// The step keeps the pointer and not a copy of the text, so the text has to outlive the step; the
// cases pass string literals.
DialogStep type_loops(const wchar_t* text) {
    return [text](HWND d) { type_text(d, 100, text); };
}
DialogStep click_on(int control) {
    return [control](HWND d) { click(d, control); };
}
DialogStep press(WPARAM key) {
    return [key](HWND d) { press_key(d, key); };
}
// A click toggles the box, so whether this ticks or unticks depends on what the earlier cases
// left.
const DialogStep untick_or_tick = click_on(101);
const DialogStep ok = click_on(IDOK);

struct DialogCase {
    const char* name;
    std::vector<DialogStep> steps;   // in order
    std::wstring shown_repeat;       // the loop count the dialog shows when it opens
    UINT shown_straighten;           // the check box when it opens
    std::int32_t straighten, repeat; // the settings afterwards
    std::u16string summary;
};

void dialog_group() {
    const DebugCapture capture;
    const Library library;
    OutputPluginTable* table = library.table();
    CHECK(table != nullptr);
    if (table == nullptr)
        return;
    HWND owner = make_owner_window();

    // Each case opens the dialog on what the one before left.
    const DialogCase cases[] = {
        {"OK without changes", {ok}, L"0", BST_CHECKED, 1, 0, u"straighten,1,repeat,0"},
        {"letters, then OK: endless", {type_loops(L"abc"), ok}, L"0", BST_CHECKED, 1, 0, u"straighten,1,repeat,0"},
        {"-5, then OK", {type_loops(L"-5"), ok}, L"0", BST_CHECKED, 1, -5, u"straighten,1,repeat,-5"},
        {"70000, then OK: kept whole", {type_loops(L"70000"), ok}, L"-5", BST_CHECKED, 1, 70000,
         u"straighten,1,repeat,70000"},
        {"12 and untick, then Cancel: nothing changes", {type_loops(L"12"), untick_or_tick, click_on(IDCANCEL)},
         L"70000", BST_CHECKED, 1, 70000, u"straighten,1,repeat,70000"},
        {"12, then closed from the system menu: nothing changes", {type_loops(L"12"), close_from_system_menu},
         L"70000", BST_CHECKED, 1, 70000, u"straighten,1,repeat,70000"},
        {"12, then Escape: nothing changes", {type_loops(L"12"), press(VK_ESCAPE)}, L"70000", BST_CHECKED, 1, 70000,
         u"straighten,1,repeat,70000"},
        {"untick, then OK", {untick_or_tick, ok}, L"70000", BST_CHECKED, 0, 70000, u"straighten,0,repeat,70000"},
        {"3, then OK: the box stays unticked", {type_loops(L"3"), ok}, L"70000", BST_UNCHECKED, 0, 3,
         u"straighten,0,repeat,3"},
        {"65536, then OK", {type_loops(L"65536"), ok}, L"3", BST_UNCHECKED, 0, 65536, u"straighten,0,repeat,65536"},
        {"tick and -1, then OK", {untick_or_tick, type_loops(L"-1"), ok}, L"65536", BST_UNCHECKED, 1, -1,
         u"straighten,1,repeat,-1"},
    };
    int number = 0;
    // The cases form a chain: the loop count and box state that one case saves are what the next
    // expects to see on opening. Moving, adding or removing one means adjusting the expected
    // opening state of its follower.
    for (const DialogCase& c : cases) {
        ++number;
        check::run_case(std::string("dialog: ") + c.name, [&] {
            DebugCapture::clear();
            Shown shown;
            bool result = false;
            const DialogRun run = drive_dialog([&] { result = table->show_config(owner, library.module()); },
                                               [&](HWND dialog) {
                                                   shown = look_at(dialog);
                                                   // The look comes before the steps, so shown holds
                                                   // what the dialog opened with and not what the steps
                                                   // made of it.
                                                   for (const DialogStep& step : c.steps)
                                                       step(dialog);
                                               });
            CHECK(run.appeared);
            CHECK(!run.left_open);
            // True for the cancelled and closed dialogs as well; whether the settings changed can
            // be told only from the summary.
            CHECK(result);
            CHECK(shown.caption == L"\u30EB\u30DE\u30EA\u30FC\u30EB\u306E\u8A2D\u5B9A");
            CHECK(shown.repeat_text == c.shown_repeat);
            CHECK_EQ(shown.straighten_state, c.shown_straighten);
            CHECK(shown.focus_in_dialog);
            // Its (0, 0) is the owner's client origin: not centred.
            POINT origin{0, 0};
            ClientToScreen(owner, &origin);
            CHECK_EQ(shown.client_origin.x, origin.x);
            CHECK_EQ(shown.client_origin.y, origin.y);
            // Read before the export below, whose worker threads add their own attach and detach
            // texts.
            CHECK(DebugCapture::texts() == std::vector<std::u16string>{config_text});
            CHECK(text_of(table->settings_summary()) == c.summary);
            // The next export runs with these settings.
            ExportCase next{"after_dialog_" + std::to_string(number),     L"", 5,   4, 24, 1, 2,
                            {edge_frame(), gradient_frame(5, 4, number)}, -1,  true};
            // The first frame is the hand-checked one, so the record carries its expected indices
            // for the setting just saved: with the box unticked the fifth edge pixel must decode
            // as 64 and not 128.
            run_export_case(table, next, c.straighten, c.repeat);
        });
    }

    check::run_case("dialog: the live controls as a user finds them", [&] {
        // The units are left, top, right and bottom, unlike the template's position and size: the
        // OK button at 8, 80 with size 52 by 16 becomes 8, 80, 60, 96.
        struct Live {
            int id;
            const wchar_t* class_name;
            std::wstring text;
            RECT units;
            bool tab_stop;
        };
        // The "-1" in the box is what the last case of the chain above saved, so this case has to
        // run after it.
        const Live live[] = {
            {IDOK, L"Button", L"OK", {8, 80, 60, 96}, true},
            {IDCANCEL, L"Button", L"\uFF77\uFF6C\uFF9D\uFF7E\uFF99", {68, 80, 120, 96}, true},
            {100, L"Edit", L"-1", {68, 32, 120, 48}, true},
            {101, L"Button", L"\u4E8B\u524D\u4E57\u7B97\u3092\u5143\u306B\u623B\u3059", {8, 56, 120, 72}, false},
        };
        drive_dialog([&] { table->show_config(owner, library.module()); },
                     [&](HWND dialog) {
                         for (const Live& l : live) {
                             HWND control = GetDlgItem(dialog, l.id);
                             CHECK(control != nullptr);
                             if (control == nullptr)
                                 continue;
                             CHECK(class_name(control) == l.class_name);
                             CHECK(window_text(control) == l.text);
                             CHECK(IsWindowVisible(control));
                             CHECK_EQ((GetWindowLongW(control, GWL_STYLE) & WS_TABSTOP) != 0, l.tab_stop);
                             RECT expected = l.units;
                             // Turns dialog units into pixels with the font of this very dialog,
                             // so the expected rectangle follows the font and resolution of the
                             // machine.
                             MapDialogRect(dialog, &expected);
                             RECT actual;
                             GetWindowRect(control, &actual);
                             // Brings the control's screen rectangle into the dialog's client
                             // area, where the expected one lies. The count of 2 treats the
                             // rectangle as two points.
                             MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&actual), 2);
                             CHECK_EQ(actual.left, expected.left);
                             CHECK_EQ(actual.top, expected.top);
                             CHECK_EQ(actual.right, expected.right);
                             CHECK_EQ(actual.bottom, expected.bottom);
                         }
                         // Cancel leaves the settings as they were, and the next case counts on
                         // that.
                         click(dialog, IDCANCEL);
                     });
    });

    check::run_case("dialog: a template that cannot be found still says _config and returns true", [&] {
        DebugCapture::clear();
        bool result = false;
        // This program has no CONFIG template: the dialog fails to appear.
        const DialogRun run = drive_dialog([&] { result = table->show_config(owner, GetModuleHandleW(nullptr)); },
                                           [](HWND d) { click(d, IDCANCEL); });
        // The second function above clicks Cancel only if a dialog does come up, so that a wrong
        // outcome ends in a failed check and not in a dialog waiting for a user.
        CHECK(!run.appeared);
        CHECK(result);
        CHECK(DebugCapture::texts() == std::vector<std::u16string>{config_text});
        CHECK(text_of(table->settings_summary()) == u"straighten,1,repeat,-1");
    });
    DestroyWindow(owner);
}

// ---------------------------------------------------------------------------
// share: the destination is the export's alone

void share_group() {
    const Library library;
    OutputPluginTable* table = library.table();
    CHECK(table != nullptr);
    if (table == nullptr)
        return;
    struct HeldCase {
        const char* name;
        DWORD access;
    };
    const HeldCase held[] = {
        {"a reader", GENERIC_READ},
        {"a writer", GENERIC_WRITE},
        {"a reader and writer", GENERIC_READ | GENERIC_WRITE},
    };
    for (const HeldCase& c : held) {
        check::run_case(std::string("held by ") + c.name + ": the export fails and leaves the file as it was", [&] {
            const fs::path path = output_dir / "held.gif";
            write_bytes(path, {'h', 'e', 'l', 'd'});
            // The holder allows every kind of sharing, so a refusal can come only from the
            // export's side: it asks for the file exclusively, and that fails while any other
            // handle is open.
            HANDLE holder =
                CreateFileW(path.wstring().c_str(), c.access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
            CHECK(holder != INVALID_HANDLE_VALUE);
            FakeHost host(4, 4);
            host.frame_count = 3;
            host.output_path = path.u16string();
            host.frames = {gradient_frame(4, 4, 0)};
            ExportJob job = host.job();
            CHECK(!table->export_animation(&job));
            CHECK(host.calls.empty()); // nothing was fetched
            CloseHandle(holder);
            // Still the same four bytes, so the failed export neither emptied nor replaced the
            // file.
            CHECK(read_bytes(path) == Bytes({'h', 'e', 'l', 'd'}));
            fs::remove(path);
        });
    }
    check::run_case("during an export nobody else can open the file, in this process or another", [&] {
        const fs::path path = output_dir / "exclusive.gif";
        FakeHost host(4, 4);
        host.frame_count = 3;
        host.output_path = path.u16string();
        host.frames = {gradient_frame(4, 4, 0), gradient_frame(4, 4, 1)};
        std::vector<std::string> seen;
        // Runs inside the export each time it fetches a frame, while the destination is already
        // open. Findings are collected here and reported once the export has returned.
        host.on_fetch = [&](int index) {
            for (const DWORD access : {DWORD{GENERIC_READ}, DWORD{GENERIC_WRITE}}) {
                HANDLE other =
                    CreateFileW(path.wstring().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
                // Read at once, before another system call can replace it. A sharing violation is
                // the one acceptable answer; an error such as a missing file would mean that the
                // destination had not been created by then.
                const DWORD error = GetLastError();
                if (other != INVALID_HANDLE_VALUE) {
                    CloseHandle(other);
                    seen.push_back("opened at frame " + std::to_string(index));
                } else if (error != ERROR_SHARING_VIOLATION) {
                    seen.push_back("error " + std::to_string(error) + " at frame " + std::to_string(index));
                }
            }
            // Starts this program again with --try-open, which exits with 1 when the file could
            // not be opened and with 0 when it could.
            if (run_self({L"--try-open", path.wstring()}) != 1)
                seen.push_back("another process opened it at frame " + std::to_string(index));
        };
        ExportJob job = host.job();
        CHECK(table->export_animation(&job));
        CHECK(seen.empty());
        for (const std::string& s : seen)
            check::fail(s, __FILE__, __LINE__);
        // The same attempt succeeds after the export, which shows that the library has closed its
        // handle by the time it returns.
        CHECK_EQ(run_self({L"--try-open", path.wstring()}), 0u);
        ExportRecord record;
        record.name = "exclusive";
        record.gif = L"exclusive.gif";
        write_record(output_dir, record, host);
    });
}

// ---------------------------------------------------------------------------
// version: the version resource as Explorer's Properties > Details reads it,
// through the system's version API. What it reads is printed.

std::string utf8_of(const std::wstring& text) {
    // The first call only measures and the second converts into a buffer of that size. The length
    // is passed explicitly, so no terminating null is counted; for an empty text both calls yield
    // 0 and the result stays empty.
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

// A text of the StringFileInfo block (language and code page, "041104b0"),
// or nothing when the block has no such value.
std::optional<std::wstring> version_text(const std::vector<unsigned char>& info, const std::wstring& block,
                                         const std::wstring& name) {
    void* value = nullptr;
    UINT length = 0;
    // For example \StringFileInfo\041104b0\FileVersion. The returned pointer leads into info
    // itself, which is why the text is copied out.
    const std::wstring path = L"\\StringFileInfo\\" + block + L"\\" + name;
    if (!VerQueryValueW(info.data(), path.c_str(), &value, &length) || value == nullptr)
        return std::nullopt;
    return std::wstring(static_cast<const wchar_t*>(value));
}

void version_group() {
    DWORD ignored = 0;
    // Works on the file and does not run the library's code; only the manifest case at the end
    // loads it.
    const DWORD size = GetFileVersionInfoSizeW(library_path.c_str(), &ignored);
    std::vector<unsigned char> info(size);
    check::run_case("the library has a version resource", [&] {
        CHECK(size != 0);
        CHECK(size != 0 && GetFileVersionInfoW(library_path.c_str(), 0, size, info.data()));
    });
    // With no resource the buffer is empty, and every query below would read from nothing.
    if (size == 0)
        return;

    check::run_case("the fixed part: the project's version, a DLL for 32-bit Windows NT and later", [&] {
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        CHECK(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
        CHECK_EQ(length, sizeof(VS_FIXEDFILEINFO));
        if (fixed == nullptr)
            return;
        const DWORD ms = MAKELONG(LUMAREEL_VERSION_MINOR, LUMAREEL_VERSION_MAJOR);
        const DWORD ls = MAKELONG(LUMAREEL_VERSION_TWEAK, LUMAREEL_VERSION_PATCH);
        CHECK_EQ(fixed->dwSignature, 0xFEEF04BDul);
        CHECK_EQ(fixed->dwFileVersionMS, ms);
        CHECK_EQ(fixed->dwFileVersionLS, ls);
        CHECK_EQ(fixed->dwProductVersionMS, ms);
        CHECK_EQ(fixed->dwProductVersionLS, ls);
        CHECK_EQ(fixed->dwFileFlags, 0ul);
        CHECK_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
        CHECK_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
        std::printf("  file version %d.%d.%d.%d, product version %d.%d.%d.%d\n", HIWORD(fixed->dwFileVersionMS),
                    LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS),
                    HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
                    HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS));
    });

    check::run_case("two translations: Japanese and English (United States), both UTF-16", [&] {
        WORD* pairs = nullptr;
        UINT length = 0;
        CHECK(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&pairs), &length));
        // The length is in bytes: two pairs of a 16-bit language and a 16-bit code page. Any other
        // length returns before the pairs are read, so none is read past the end.
        CHECK_EQ(length, 8u);
        if (pairs == nullptr || length != 8)
            return;
        // Code page 1200 is 0x04B0, so the pairs spell the names of the text blocks: 0411 with
        // 04b0 and 0409 with 04b0. The two must agree for a reader to find the texts of a
        // language.
        CHECK_EQ(pairs[0], 0x0411);
        CHECK_EQ(pairs[1], 1200);
        CHECK_EQ(pairs[2], 0x0409);
        CHECK_EQ(pairs[3], 1200);
    });

    const std::wstring version = LUMAREEL_VERSION_WTEXT;
    const std::wstring copyright = L"Copyright (c) 2026 the lumareel authors. MIT License.";
    struct Text {
        const wchar_t* block;
        const wchar_t* name;
        std::wstring value;
    };
    const Text texts[] = {
        {L"041104b0", L"FileDescription",
         L"\u30EB\u30DE\u30EA\u30FC\u30EB GIF \u51FA\u529B\u30D7\u30E9\u30B0\u30A4\u30F3"},
        {L"041104b0", L"FileVersion", version},
        {L"041104b0", L"InternalName", L"lumareel"},
        {L"041104b0", L"LegalCopyright", copyright},
        {L"041104b0", L"OriginalFilename", L"lumareel.dir2"},
        {L"041104b0", L"ProductName", L"\u30EB\u30DE\u30EA\u30FC\u30EB"},
        {L"041104b0", L"ProductVersion", version},
        {L"040904b0", L"FileDescription", L"lumareel GIF output plug-in"},
        {L"040904b0", L"FileVersion", version},
        {L"040904b0", L"InternalName", L"lumareel"},
        {L"040904b0", L"LegalCopyright", copyright},
        {L"040904b0", L"OriginalFilename", L"lumareel.dir2"},
        {L"040904b0", L"ProductName", L"lumareel"},
        {L"040904b0", L"ProductVersion", version},
    };
    check::run_case("the texts of both languages", [&] {
        for (const Text& text : texts) {
            const std::optional<std::wstring> value = version_text(info, text.block, text.name);
            std::printf("  %s %s: %s\n", utf8_of(text.block).c_str(), utf8_of(text.name).c_str(),
                        value ? utf8_of(*value).c_str() : "(none)");
            // A missing text compares unequal to any expected one, so it is reported here just
            // like a wrong one.
            if (value != text.value)
                check::fail(utf8_of(text.block) + " " + utf8_of(text.name) + " differs", __FILE__, __LINE__);
        }
    });
    check::run_case("no company name in either language", [&] {
        CHECK(!version_text(info, L"041104b0", L"CompanyName"));
        CHECK(!version_text(info, L"040904b0", L"CompanyName"));
    });

    check::run_case("the manifest names the same version", [&] {
        const Library library;
        HRSRC found = library.module() == nullptr
                          ? nullptr
                          : FindResourceW(library.module(), MAKEINTRESOURCEW(2), MAKEINTRESOURCEW(24));
        CHECK(found != nullptr);
        if (found == nullptr)
            return;
        const auto* data = static_cast<const char*>(LockResource(LoadResource(library.module(), found)));
        const std::string manifest(data, SizeofResource(library.module(), found));
        const std::string quad = std::to_string(LUMAREEL_VERSION_MAJOR) + "." + std::to_string(LUMAREEL_VERSION_MINOR) +
                                 "." + std::to_string(LUMAREEL_VERSION_PATCH) + "." +
                                 std::to_string(LUMAREEL_VERSION_TWEAK);
        CHECK(manifest.find("version=\"" + quad + "\"") != std::string::npos);
    });
}

// ---------------------------------------------------------------------------
// input_method: the loop count typed with the Japanese input method on, run
// as on Japanese Windows (ANSI code page 932). There GetDlgItemInt, which
// reads the box in the ANSI code page, finds no number in full-width digits
// (elsewhere the conversion to the code page happens to turn them into ASCII
// ones). OK reads them, a full-width or mathematical minus and ideographic
// spaces as their ASCII counterparts, and every ASCII text as GetDlgItemInt
// does.

void input_method_group() {
    check::run_case("the process runs in the Japanese ANSI code page", [] { CHECK_EQ(GetACP(), 932u); });
    const Library library;
    OutputPluginTable* table = library.table();
    CHECK(table != nullptr);
    if (table == nullptr)
        return;
    HWND owner = make_owner_window();
    check::run_case("ASCII and input-method texts read by OK", [&] {
        struct Typed {
            std::wstring text;
            std::int32_t repeat;
        };
        // Each row is typed into a dialog of its own and saved with OK, so the library goes
        // through all of them in turn. The check box is never touched, which is why the expected
        // summary always begins with straighten,1.
        const Typed typed[] = {
            {L"3", 3},
            {L"abc", 0},
            {L"-5", -5},
            {L"70000", 70000},
            {L"\uFF13", 3},                             // ３
            {L"\uFF11\uFF12", 12},                      // １２
            {L"\uFF0D\uFF15", -5},                      // －５
            {L"\u2212\uFF15", -5},                      // −５
            {L"\u3000\uFF13\u3000", 3},                 // ideographic spaces around ３
            {L"\uFF17\uFF10\uFF10\uFF10\uFF10", 70000}, // ７００００, kept whole
            {L"\uFF15\u56DE", 5},                       // ５回: reading stops at 回
            {L"\u30FC\uFF15", 0},                       // ー５: a prolonged sound mark is no minus
        };
        for (const Typed& t : typed) {
            std::wstring in_box;
            const DialogRun run = drive_dialog([&] { table->show_config(owner, library.module()); },
                                               [&](HWND dialog) {
                                                   type_text(dialog, 100, t.text);
                                                   // Taken before OK, because the box is gone once the
                                                   // dialog has closed.
                                                   in_box = window_text(GetDlgItem(dialog, 100));
                                                   click(dialog, IDOK);
                                               });
            CHECK(run.appeared && !run.left_open);
            // An edit box without automatic scrolling takes no more text than fits its width.
            // Without this check a long text cut short by the box would look like a mistake in
            // reading the number.
            CHECK(in_box == t.text); // the box held all of it
            const std::string digits = std::to_string(t.repeat);
            const std::u16string expected = u"straighten,1,repeat," + std::u16string(digits.begin(), digits.end());
            const std::u16string summary = text_of(table->settings_summary());
            if (summary != expected)
                check::fail("typed \"" + utf8(t.text) +
                                "\", then OK: " + utf8(std::wstring(summary.begin(), summary.end())),
                            __FILE__, __LINE__);
        }
    });

    DestroyWindow(owner);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    // Handled before the argument count check, since this form has one argument fewer than a test
    // run. Exit code 0 means the file could be opened and 1 that it could not, the answers
    // share_group waits for.
    if (argc == 3 && std::wstring(argv[1]) == L"--try-open") {
        HANDLE other = CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
        if (other == INVALID_HANDLE_VALUE)
            return 1;
        CloseHandle(other);
        return 0;
    }
    if (argc != 4) {
        std::fprintf(
            stderr,
            "usage: plugin_test.exe LIBRARY OUTPUT_DIR table|notifications|dialog|input_method|export|share|version\n");
        return 2;
    }
    library_path = argv[1];
    output_dir = argv[2];
    // Everything in OUTPUT_DIR is deleted on each run, so the groups need separate directories if
    // the results of several are to be kept.
    fs::remove_all(output_dir); // what the decoders read is this run's only
    fs::create_directories(output_dir);
    const std::wstring group = argv[3];
    if (group == L"table")
        table_group();
    else if (group == L"notifications")
        notifications_group();
    else if (group == L"dialog")
        dialog_group();
    else if (group == L"input_method")
        input_method_group();
    else if (group == L"export")
        export_group();
    else if (group == L"share")
        share_group();
    else if (group == L"version")
        version_group();
    else
        return 2;
    // Reached only by a known group. An unknown one exits with 2, the same code as a wrong number
    // of arguments.
    return check::finish();
}
