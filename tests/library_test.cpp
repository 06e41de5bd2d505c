// The whole library as a host uses it: lumareel.dir2 loaded with
// dlopen into this process (which links only the shared platform library,
// as a Windows host shares the system's), its one export, the 56-byte table
// byte by byte, the loader notification's debugger text on load and unload,
// and every entry of the table: the summary, the settings dialog driven as a
// user, and exports whose files show the settings the dialog set.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_ids.h"
#include "platform/linux/linux_platform.h"
#include "plugin/plugin_table.h"
#include "tests/support/fake_host.h"
#include "tests/support/gif_decode.h"
#include "tests/support/no_terminal.h"

using namespace lumareel;

namespace {

using portable::DialogUser;

// The build supplies this path as a macro. The loads and the symbol reader share it, so both look
// at the same file.
const char* const plugin_path = LUMAREEL_PLUGIN_PATH;
const std::u16string dll_main = u"DllMain lumareel";

// Texts in order of arrival, kept at file scope because the listener captures nothing and stays
// installed across an unload and a reload. load() and unload() clear it first, so a comparison
// covers just what came after.
std::vector<std::u16string> debug_texts;

// Encodes one UTF-16 unit at a time, so the text must have no surrogate pairs. For example ル,
// 0x30EB, takes the three-byte branch and becomes E3 83 AB.
std::string utf8(std::u16string_view text) {
    std::string out;
    for (const char16_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The NUL-terminated UTF-16 text at `text`, terminator included.
std::u16string with_terminator(const char16_t* text) {
    std::u16string s;
    // The unit is stored before it is tested, so the terminator is kept and an empty text gives a
    // string of length 1.
    do
        s.push_back(*text);
    while (*text++ != u'\0');
    return s;
}

// The defined symbols of a shared object's dynamic symbol table, read from
// the file itself (what `nm -D --defined-only` lists).
std::set<std::string> defined_dynamic_symbols(const char* path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. A file that cannot be opened gives an empty vector, and so an empty set below.
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    if (file.size() < sizeof(Elf64_Ehdr))
        return names;
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        return names;
    // Section headers are copied out with memcpy because an offset read from the file need not be
    // aligned for the struct.
    const auto section = [&](std::size_t index) {
        Elf64_Shdr s;
        std::memcpy(&s, file.data() + header.e_shoff + index * header.e_shentsize, sizeof s);
        return s;
    };
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr symbols = section(i);
        if (symbols.sh_type != SHT_DYNSYM)
            continue;
        // For a dynamic symbol table, sh_link is the index of the section holding its names.
        const Elf64_Shdr strings = section(symbols.sh_link);
        for (std::size_t k = 0; k < symbols.sh_size / sizeof(Elf64_Sym); ++k) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, file.data() + symbols.sh_offset + k * sizeof symbol, sizeof symbol);
            // Undefined entries are imports the library takes from others, and a zero name offset
            // means the symbol has no name. Neither is an export.
            if (symbol.st_shndx == SHN_UNDEF || symbol.st_name == 0)
                continue;
            names.insert(file.data() + strings.sh_offset + symbol.st_name);
        }
    }
    return names;
}

// Loads the library anew for each test and unloads it afterwards, so settings changed through one
// test's dialog cannot reach the next. load() and unload() both check that nothing stays resident,
// which is what this isolation rests on.
class PluginLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        debug_texts.clear();
        // Installed before load(), because the first text arrives while dlopen is still running.
        portable::set_debug_listener([](std::u16string_view text) { debug_texts.emplace_back(text); });
        portable::set_dialog_driver({});
        load();
    }

    void TearDown() override {
        portable::set_dialog_driver({});
        // The handle is null when dlopen failed or was not reached. If a later check in load()
        // failed, the handle is already set and the library is still unloaded here.
        if (handle_ != nullptr)
            unload();
        // Removed after unload(), which still needs the listener to catch the text written during
        // dlclose.
        portable::set_debug_listener({});
    }

    void load() {
        // RTLD_NOLOAD loads nothing and gives a handle just for a library already in the process.
        // A null result therefore shows that the dlopen below is a real first load, with a
        // notification to observe.
        ASSERT_EQ(::dlopen(plugin_path, RTLD_NOW | RTLD_NOLOAD), nullptr) << "already loaded";
        debug_texts.clear();
        // RTLD_NOW makes an unresolved function fail here and not midway through a test.
        // RTLD_LOCAL keeps the library's symbols out of the lookup for others, so the export is
        // reached through this handle.
        handle_ = ::dlopen(plugin_path, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << ::dlerror();
        // The loader notification ran once, before dlopen returned.
        EXPECT_EQ(debug_texts, std::vector<std::u16string>{dll_main});
        // Tests start from an empty list, and several compare it whole against the texts of their
        // own calls.
        debug_texts.clear();
        const auto get = reinterpret_cast<GetOutputPluginTableFn>(::dlsym(handle_, get_output_plugin_table_symbol));
        ASSERT_NE(get, nullptr) << ::dlerror();
        table_ = get();
        ASSERT_NE(table_, nullptr);
        // What a Windows host would get from LoadLibraryW: the module's base.
        instance_ = portable::module_instance(reinterpret_cast<const void*>(get));
        ASSERT_NE(instance_, nullptr);
        get_ = get;
    }

    void unload() {
        debug_texts.clear();
        EXPECT_EQ(::dlclose(handle_), 0) << ::dlerror();
        // Cleared at once so that TearDown does not close the handle a second time. The table lies
        // in the library's memory and goes with it; get_ and instance_ keep their old values and
        // must not be used until load() sets them again.
        handle_ = nullptr;
        table_ = nullptr;
        // The notification ran again, and the module is gone for good.
        EXPECT_EQ(debug_texts, std::vector<std::u16string>{dll_main});
        EXPECT_EQ(::dlopen(plugin_path, RTLD_NOW | RTLD_NOLOAD), nullptr);
    }

    // The host opens the settings; `user` acts on the dialog.
    bool open_settings(std::function<void(DialogUser&)> user) {
        // The driver is removed again before returning, so `user` may capture the caller's locals
        // by reference.
        portable::set_dialog_driver(std::move(user));
        const bool result = table_->show_config(nullptr, instance_);
        portable::set_dialog_driver({});
        return result;
    }

    // Types the repeat count, optionally clicks the check box, and presses OK. The click unticks
    // because the tests that ask for it do so in their first dialog, where the box is still ticked
    // by default.
    bool set_through_dialog(const std::u16string& repeat, bool untick = false) {
        return open_settings([&](DialogUser& dialog) {
            dialog.type_text(IDC_REPEAT, repeat);
            if (untick)
                dialog.click(IDC_STRAIGHTEN);
            dialog.click(platform::id_ok);
        });
    }

    std::u16string summary() const { return table_->settings_summary(); }

    // Exports one frame of one pixel through the table; returns the file.
    std::vector<std::uint8_t> export_pixel(float red, float green, float blue, float alpha) {
        // The directory object must outlive the read on the last line, whose result is built
        // before the locals are destroyed.
        const TempDir dir;
        FakeHost host(1, 1);
        host.frames = {host.solid(half_pixel(red, green, blue, alpha))};
        host.output_path = dir.file("out.gif");
        const ExportJob job = host.job();
        EXPECT_TRUE(table_->export_animation(&job));
        return read_file((dir.path() / "out.gif").string());
    }

    // The loop count bytes of the NETSCAPE2.0 block: 0x03 0x01 lo hi 0x00.
    static std::vector<std::uint8_t> loop_block(const std::vector<std::uint8_t>& file) {
        // Fourteen bytes: two introducer bytes, the length 0x0B, and the eleven characters that
        // length counts.
        const std::vector<std::uint8_t> marker = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S',
                                                  'C',  'A',  'P',  'E', '2', '.', '0'};
        const auto at = std::search(file.begin(), file.end(), marker.begin(), marker.end());
        // At least 14 + 5 = 19 bytes must remain from the match. A missing or cut-off block gives
        // an empty vector, which fails the caller's comparison without reading past the end.
        if (at == file.end() || file.end() - at < static_cast<long>(marker.size() + 5))
            return {};
        return std::vector<std::uint8_t>(at + static_cast<long>(marker.size()),
                                         at + static_cast<long>(marker.size()) + 5);
    }

    // The exported image has one pixel, so its first index is the whole picture. Failures use
    // ADD_FAILURE because the ASSERT macros need a function returning void, and -1 is a value no
    // palette index can have.
    static int first_index(const std::vector<std::uint8_t>& file) {
        std::string error;
        const auto gif = decode_gif(file, &error);
        if (!gif || gif->frames.empty() || gif->frames[0].indices.empty()) {
            ADD_FAILURE() << "undecodable GIF: " << error;
            return -1;
        }
        return gif->frames[0].indices[0];
    }

    // Null while the library is not loaded; TearDown decides by this.
    void* handle_ = nullptr;
    GetOutputPluginTableFn get_ = nullptr;
    OutputPluginTable* table_ = nullptr;
    platform::Instance instance_ = nullptr;
};

TEST_F(PluginLibrary, ExportsOnlyGetOutputPluginTable) {
    // Comparing whole sets makes an extra exported symbol fail the test as surely as a missing
    // one.
    EXPECT_EQ(defined_dynamic_symbols(plugin_path), std::set<std::string>{"GetOutputPluginTable"});
    EXPECT_EQ(get_(), table_);        // always the same static table
    EXPECT_TRUE(debug_texts.empty()); // and no other work
}

TEST_F(PluginLibrary, TableMatchesTheLayoutByteByByte) {
    // 56 bytes are 8 for the flags and padding, three text pointers at 8, 16 and 24, and three
    // function pointers at 32, 40 and 48.
    std::uint8_t bytes[56];
    std::memcpy(bytes, table_, sizeof bytes);
    const std::uint8_t flags_and_padding[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    // The padding is compared with the flags, so it must be zero too.
    EXPECT_EQ(std::memcmp(bytes, flags_and_padding, 8), 0);
    const auto pointer_at = [&](std::size_t offset) {
        std::uintptr_t value;
        std::memcpy(&value, bytes + offset, sizeof value);
        return value;
    };

    const auto* display_name = reinterpret_cast<const char16_t*>(pointer_at(8));
    ASSERT_NE(display_name, nullptr);
    // The explicit length 6 takes in the five characters and the literal's terminator, to match
    // with_terminator().
    EXPECT_EQ(with_terminator(display_name), std::u16string(u"ルマリール", 6));

    const auto* filter = reinterpret_cast<const char16_t*>(pointer_at(16));
    ASSERT_NE(filter, nullptr);
    const char16_t expected_filter[] = u"GIF File (*.gif)\0*.gif\0AllFile (*.*)\0*.*\0";
    static_assert(std::size(expected_filter) == 42); // two pairs, each text with its NUL, and one more NUL
    // Both lengths are given because a string built from the pointer alone would stop at the first
    // NUL, after the 16 characters of the first label.
    EXPECT_EQ(std::u16string(filter, std::size(expected_filter)),
              std::u16string(expected_filter, std::size(expected_filter)));

    const auto* about = reinterpret_cast<const char16_t*>(pointer_at(24));
    ASSERT_NE(about, nullptr);
    const std::u16string about_text = with_terminator(about);
    EXPECT_GT(about_text.size(), 20u);
    EXPECT_EQ(about_text.find_first_of(u"\r\n"), std::u16string::npos) << "one line";
    for (const std::u16string_view part :
         {std::u16string_view(u"ルマリール"), std::u16string_view(LUMAREEL_VERSION_U16), std::u16string_view(u"GIF")})
        EXPECT_NE(about_text.find(part), std::u16string::npos) << utf8(about_text);

    // The three entries, in the library's own code.
    EXPECT_EQ(pointer_at(32), reinterpret_cast<std::uintptr_t>(table_->export_animation));
    EXPECT_EQ(pointer_at(40), reinterpret_cast<std::uintptr_t>(table_->show_config));
    EXPECT_EQ(pointer_at(48), reinterpret_cast<std::uintptr_t>(table_->settings_summary));
    for (const std::size_t offset : {32u, 40u, 48u}) {
        ASSERT_NE(pointer_at(offset), 0u);
        // Equal instances show that the entry points into this library and not into the test
        // program or the shared platform library.
        EXPECT_EQ(portable::module_instance(reinterpret_cast<const void*>(pointer_at(offset))), instance_);
    }
    // The texts too are the library's own.
    EXPECT_EQ(portable::module_instance(display_name), instance_);
}

TEST_F(PluginLibrary, SummaryStartsFromTheDefaults) {
    EXPECT_EQ(utf8(summary()), "straighten,1,repeat,0");
}

TEST_F(PluginLibrary, DialogShowsTheTemplateAndWritesConfigAfterItCloses) {
    std::u16string caption;
    std::vector<portable::ControlView> views;
    std::vector<std::u16string> texts_while_open;
    EXPECT_TRUE(open_settings([&](DialogUser& dialog) {
        caption = dialog.caption();
        views = dialog.controls();
        // Copied while the dialog is open. Empty here but holding one text after the call, it
        // shows that the text is written once the dialog has closed.
        texts_while_open = debug_texts;
        dialog.click(platform::id_ok);
    }));
    EXPECT_EQ(utf8(caption), "ルマリールの設定");
    // Must be fatal: the lines below index views up to 5, and labels has six entries.
    ASSERT_EQ(views.size(), 6u);
    const char* labels[] = {"OK", "ｷｬﾝｾﾙ", "繰り返し回数", "(0 を指定すると無限ループ)", "0", "事前乗算を元に戻す"};
    for (std::size_t i = 0; i < views.size(); ++i)
        EXPECT_EQ(utf8(views[i].text), labels[i]);
    EXPECT_EQ(views[4].id, IDC_REPEAT);
    EXPECT_EQ(views[5].id, IDC_STRAIGHTEN);
    EXPECT_TRUE(views[5].checked);
    EXPECT_TRUE(texts_while_open.empty());
    EXPECT_EQ(debug_texts, std::vector<std::u16string>{u"_config"});
    EXPECT_EQ(utf8(summary()), "straighten,1,repeat,0"); // OK with the values shown keeps them
}

TEST_F(PluginLibrary, ShowConfigReturnsTrueWhenTheDialogCannotAppear) {
    // Stays in scope for the whole test, so the dialog has no terminal when show_config runs. The
    // result is still true, so it does not tell the host whether a dialog was shown.
    const NoTerminal no_terminal;
    EXPECT_TRUE(table_->show_config(nullptr, instance_));
    EXPECT_EQ(debug_texts, std::vector<std::u16string>{u"_config"});
    EXPECT_EQ(utf8(summary()), "straighten,1,repeat,0");
}

TEST_F(PluginLibrary, DefaultSettingsExportAnEndlessLoopWithAlphaUndone) {
    const std::vector<std::uint8_t> file = export_pixel(0.25f, 0.25f, 0.25f, 0.5f);
    EXPECT_EQ(loop_block(file), (std::vector<std::uint8_t>{0x03, 0x01, 0x00, 0x00, 0x00}));
    // Undoing the alpha gives 0.25 / 0.5 = 0.5, and 0.5 * 255 = 127.5 is written as 128.
    EXPECT_EQ(first_index(file), 128);
}

TEST_F(PluginLibrary, MinusFiveMakesTheNextExportWriteFBFF) {
    ASSERT_TRUE(set_through_dialog(u"-5"));
    EXPECT_EQ(utf8(summary()), "straighten,1,repeat,-5");
    const std::vector<std::uint8_t> file = export_pixel(0.25f, 0.25f, 0.25f, 0.5f);
    // -5 in 16 bits is 0xFFFB, stored low byte first as FB FF.
    EXPECT_EQ(loop_block(file), (std::vector<std::uint8_t>{0x03, 0x01, 0xFB, 0xFF, 0x00}));
}

TEST_F(PluginLibrary, SeventyThousandStaysWholeAndTheFileGetsItsLow16Bits) {
    ASSERT_TRUE(set_through_dialog(u"70000"));
    EXPECT_EQ(utf8(summary()), "straighten,1,repeat,70000");
    const std::vector<std::uint8_t> file = export_pixel(1.0f, 1.0f, 1.0f, 1.0f);
    // 70000 = 0x11170: the file holds 0x1170.
    EXPECT_EQ(loop_block(file), (std::vector<std::uint8_t>{0x03, 0x01, 0x70, 0x11, 0x00}));
    EXPECT_EQ(utf8(summary()), "straighten,1,repeat,70000"); // the export leaves the setting whole
}

TEST_F(PluginLibrary, LettersMakeAnEndlessLoop) {
    // Moves the count off its default first. Otherwise the 0 checked below could not tell letters
    // stored as 0 from letters that were ignored.
    ASSERT_TRUE(set_through_dialog(u"3"));
    ASSERT_TRUE(set_through_dialog(u"abc"));
    EXPECT_EQ(utf8(summary()), "straighten,1,repeat,0");
    EXPECT_EQ(loop_block(export_pixel(0.5f, 0.5f, 0.5f, 1.0f)),
              (std::vector<std::uint8_t>{0x03, 0x01, 0x00, 0x00, 0x00}));
}

TEST_F(PluginLibrary, UntickingMakesTheNextExportKeepPremultipliedColours) {
    ASSERT_TRUE(set_through_dialog(u"0", /*untick=*/true));
    EXPECT_TRUE(summary().starts_with(u"straighten,0"));
    // With the alpha left in, 0.25 * 255 = 63.75 is written as 64, against 128 when it is undone.
    EXPECT_EQ(first_index(export_pixel(0.25f, 0.25f, 0.25f, 0.5f)), 64);
}

TEST_F(PluginLibrary, CancelAndCloseChangeNothing) {
    // -5 differs from the default 0 and from the 9 typed below, so the summary can tell a kept
    // setting from a reset one and from one wrongly saved.
    ASSERT_TRUE(set_through_dialog(u"-5"));
    EXPECT_TRUE(open_settings([](DialogUser& dialog) {
        dialog.type_text(IDC_REPEAT, u"9");
        dialog.click(IDC_STRAIGHTEN);
        dialog.click(platform::id_cancel);
    }));
    EXPECT_TRUE(open_settings([](DialogUser& dialog) {
        dialog.type_text(IDC_REPEAT, u"9");
        dialog.click(IDC_STRAIGHTEN);
        dialog.close();
    }));
    // One text for each of the three dialogs, so it is written whether the dialog ends by OK,
    // Cancel or closing.
    EXPECT_EQ(debug_texts, (std::vector<std::u16string>{u"_config", u"_config", u"_config"}));
    EXPECT_EQ(utf8(summary()), "straighten,1,repeat,-5");
    const std::vector<std::uint8_t> file = export_pixel(0.25f, 0.25f, 0.25f, 0.5f);
    EXPECT_EQ(loop_block(file), (std::vector<std::uint8_t>{0x03, 0x01, 0xFB, 0xFF, 0x00}));
    // 128 and not 64 shows that the clicks on the check box were dropped as well.
    EXPECT_EQ(first_index(file), 128);
}

TEST_F(PluginLibrary, SettingsStartAgainFromTheDefaultsWhenReloaded) {
    // Both settings are moved off their defaults, so the last check shows each of them coming
    // back.
    ASSERT_TRUE(set_through_dialog(u"-5", /*untick=*/true));
    EXPECT_EQ(utf8(summary()), "straighten,0,repeat,-5");
    // The settings live in the library's memory, so dropping the module discards them. TearDown
    // then unloads the second copy.
    unload();
    load();
    EXPECT_EQ(utf8(summary()), "straighten,1,repeat,0");
}

} // namespace
