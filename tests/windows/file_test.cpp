// The host's files on Windows (host/file_win32.cpp and the file names of
// host/text.cpp): files named in UTF-8 open through their UTF-16 names,
// whatever the ANSI code page; UTF-8 names make the same paths as the
// UTF-16 ones; a temporary file is made in the folder TMP names, holds what
// is written to it and is gone once closed.
//
// Usage: file_test.exe SCRATCH_FOLDER
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host/system/file.h"
#include "host/system/host_error.h"
#include "host/system/text.h"
#include "tests/windows/check.h"

using namespace lumareel_host;

namespace {

namespace fs = std::filesystem;

// On Windows a wchar_t is one UTF-16 unit, so copying the units one by one changes no value and
// surrogate pairs stay paired.
std::string utf8(const std::wstring& text) {
    return utf16_to_utf8(std::u16string(text.begin(), text.end()));
}

// Creates the file with the wide Win32 call, not through the functions under test: if writing and
// reading shared one naming mistake, the two would agree and hide it.
bool write_file(const fs::path& path, const std::vector<unsigned char>& bytes) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool wrote =
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
    // CloseHandle stands first so that it runs even after a failed write. With the operands
    // swapped, a failure would leave the handle open and, with share mode 0, the file locked.
    return CloseHandle(file) && wrote;
}

// The names of the files in `folder`.
std::vector<std::wstring> files_in(const fs::path& folder) {
    std::vector<std::wstring> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.push_back(entry.path().filename().wstring());
    return names;
}

// TMP set to a folder for the life of the object, then put back.
class TemporaryFolderSetting {
public:
    explicit TemporaryFolderSetting(const std::wstring& folder) {
        // The first call returns the length with its terminator, the second without it: for a TMP
        // of 4 characters they give 5 and then 4, so the resize drops the terminator. An unset TMP
        // gives 0 both times.
        std::wstring value(GetEnvironmentVariableW(L"TMP", nullptr, 0), L'\0');
        // Has to be decided before the resize: a TMP that is set but empty still needs 1 character
        // here, while afterwards it would look the same as an unset one.
        had_value_ = !value.empty();
        value.resize(GetEnvironmentVariableW(L"TMP", value.data(), static_cast<DWORD>(value.size())));
        previous_ = value;
        CHECK(SetEnvironmentVariableW(L"TMP", folder.c_str()));
    }
    // A null value removes the variable, so a TMP that was unset becomes unset again, not empty.
    ~TemporaryFolderSetting() { SetEnvironmentVariableW(L"TMP", had_value_ ? previous_.c_str() : nullptr); }
    TemporaryFolderSetting(const TemporaryFolderSetting&) = delete;
    TemporaryFolderSetting& operator=(const TemporaryFolderSetting&) = delete;

private:
    std::wstring previous_;
    bool had_value_ = false;
};

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2)
        return 2;
    const fs::path scratch = fs::absolute(argv[1]);
    std::error_code error;
    fs::remove_all(scratch, error);
    // CREATE_ALWAYS makes files but no folders, so the "in a folder" case needs this one
    // beforehand. The call makes the scratch folder too.
    fs::create_directories(scratch / L"フォルダ");

    struct NameCase {
        const char* name;
        std::wstring utf16;
        std::string utf8;
    };
    // Both spellings are written out, so a conversion is compared with known text and not with its
    // own inverse. U+1F39E, for instance, is the pair D83C DF9E in UTF-16 and four bytes in UTF-8.
    const NameCase name_cases[] = {
        {"plain", L"plain.raw", "plain.raw"},
        {"Japanese", L"ルマリール.raw", "\xE3\x83\xAB\xE3\x83\x9E\xE3\x83\xAA\xE3\x83\xBC\xE3\x83\xAB.raw"},
        {"accents", L"émigré.raw", "\xC3\xA9migr\xC3\xA9.raw"},
        {"beyond the basic plane", L"\U0001F39E frames.raw", "\xF0\x9F\x8E\x9E frames.raw"},
        {"in a folder", L"フォルダ\\フレーム.raw", "フォルダ\\フレーム.raw"},
    };
    for (const NameCase& c : name_cases) {
        check::run_case(std::string("a UTF-8 name is the UTF-16 one: ") + c.name, [&] {
            CHECK(path_from_utf8(c.utf8).wstring() == c.utf16);
            CHECK(utf8_from_path(fs::path(c.utf16)) == c.utf8);
        });
        check::run_case(std::string("opens for reading: ") + c.name, [&] {
            const std::vector<unsigned char> bytes = {'r', 'a', 'w', 0, 0xFF, '\r', '\n', 0x1A, 'x'};
            const fs::path path = scratch / c.utf16;
            CHECK(write_file(path, bytes));
            UniqueFile file = open_for_reading(utf8(path.wstring()));
            CHECK(file);
            if (!file)
                return;
            // Binary: CR LF and Ctrl-Z come through as they are.
            std::vector<unsigned char> read(64);
            // Asks for 64 bytes where the file holds 9, so surplus bytes would show up in the
            // comparison as well as missing ones.
            read.resize(std::fread(read.data(), 1, read.size(), file.get()));
            CHECK_BYTES(read, bytes);
            file.close(c.name);
        });
    }

    check::run_case("a missing file does not open", [&] {
        for (const wchar_t* name : {L"missing.raw", L"無い.raw"}) {
            // Cleared first, or an ENOENT left by an earlier call could pass for this one's.
            errno = 0;
            const UniqueFile file = open_for_reading(utf8((scratch / name).wstring()));
            CHECK(!file);
            CHECK_EQ(errno, ENOENT);
        }
    });

    for (const wchar_t* folder_name : {L"temp", L"一時 フォルダ"}) {
        check::run_case("a temporary file in the folder TMP names: " + utf8(folder_name), [&] {
            const fs::path folder = scratch / folder_name;
            fs::create_directories(folder);
            // Declared before the file, so TMP is put back only after the file object is gone.
            const TemporaryFolderSetting setting(folder.wstring());
            UniqueFile file = open_temporary_file();
            CHECK(file);
            if (!file)
                return;
            CHECK_EQ(files_in(folder).size(), std::size_t{1});
            std::vector<unsigned char> bytes(3'000'017);
            // Offsets 0, 251, 502 and so on hold a line feed, which text mode would expand; the
            // others hold i % 253, Ctrl-Z (26) among them. The pattern repeats only after 251 *
            // 253 = 63503 bytes, so a displaced block does not match.
            for (std::size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = static_cast<unsigned char>(i % 251 == 0 ? '\n' : i % 253);
            CHECK_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file.get()), bytes.size());
            CHECK_EQ(std::fflush(file.get()), 0);
            // C requires a flush or a seek between writing and reading on one stream; the seek
            // also goes back to the first byte.
            CHECK_EQ(std::fseek(file.get(), 0, SEEK_SET), 0);
            std::vector<unsigned char> read(bytes.size() + 1);
            read.resize(std::fread(read.data(), 1, read.size(), file.get()));
            CHECK_BYTES(read, bytes);
            file.close("the temporary file");
            CHECK(files_in(folder).empty());
        });
    }

    check::run_case("no temporary file where TMP names no folder", [&] {
        const std::wstring missing = (scratch / L"無い").wstring() + L"\\";
        const TemporaryFolderSetting setting(missing);
        std::string message;
        try {
            open_temporary_file();
        } catch (const HostError& failure) {
            message = failure.what();
        }
        const std::string expected = "no temporary file in '" + utf8(missing) + "': ";
        // Only the start is compared, as the reason after the colon is left open. If nothing was
        // thrown, the message is still empty and fails here too.
        if (message.rfind(expected, 0) != 0)
            check::fail("message \"" + message + "\" does not start with \"" + expected + "\"", __FILE__, __LINE__);
    });

    return check::finish();
}
