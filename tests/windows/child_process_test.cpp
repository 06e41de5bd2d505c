// The host's child processes on Windows (host/child_process_win32.cpp),
// with child_program.exe as the child: every argument arrives exactly as
// given, through the command line's quoting; the program is found on the
// PATH; the end of a child is reported with its standard error; its output
// is read whole; a child still running when its object goes is ended.
//
// Usage: child_process_test.exe CHILD_PROGRAM.exe
#include <windows.h>

#include <cstdint>
#include <memory>
#include <span>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/system/child_process.h"
#include "host/system/text.h"
#include "tests/windows/check.h"

namespace {

using Arguments = std::vector<std::string>;

// A wchar_t is one UTF-16 unit on Windows, so copying unit by unit keeps surrogate pairs whole.
std::string utf8(const std::wstring& text) {
    return utf16_to_utf8(std::u16string(text.begin(), text.end()));
}

// The quotes keep an empty string apart from no string at all in a failure message.
std::string shown(const std::optional<std::string>& text) {
    return text ? "\"" + *text + "\"" : "nothing";
}

// No text and an empty text count as different. The line reported is the one in this helper, so
// `what` has to tell one check from another.
void check_text(const std::string& what, const std::optional<std::string>& got,
                const std::optional<std::string>& want) {
    if (got != want)
        check::fail(what + ": got " + shown(got) + ", want " + shown(want), __FILE__, __LINE__);
}

// Why ChildProcess refuses `arguments`, and whether it is because the
// program is not there; nothing when it starts them.
struct Refusal {
    std::string message;
    bool not_found;
};

// A program that does start is read to the end of its output and finished before nothing is
// returned. A HostError from any of these steps, not only from the start, counts as a refusal.
std::optional<Refusal> refusal(const Arguments& arguments) {
    try {
        ChildProcess child(arguments);
        child.read_all_output();
        static_cast<void>(child.finish());
    } catch (const ProgramNotFound& error) {
        return Refusal{error.what(), true};
    } catch (const HostError& error) {
        return Refusal{error.what(), false};
    }
    return std::nullopt;
}

// The arguments child_program's "args" mode received.
Arguments received(const std::string& output) {
    // Each argument ends in a NUL, so an empty one still yields an element: "a", NUL, NUL, "b",
    // NUL gives "a", "" and "b". Text after the last NUL would be dropped.
    Arguments arguments;
    std::size_t start = 0;
    for (std::size_t end; (end = output.find('\0', start)) != std::string::npos; start = end + 1)
        arguments.push_back(output.substr(start, end - start));
    return arguments;
}

// The brackets show where arguments begin and end: one argument "a b" gives [a b], while two give
// [a][b].
std::string joined(const Arguments& arguments) {
    std::string text;
    for (const auto& argument : arguments)
        text += "[" + argument + "]";
    return text;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    // 2 marks wrong usage, apart from the 0 and 1 that check::finish() gives.
    if (argc != 2)
        return 2;
    const std::string child = utf8(argv[1]);

    struct ArgumentsCase {
        const char* name;
        Arguments arguments;
    };
    // Backslashes are literal on a Windows command line except before a quote, which is why they
    // are tried at the end, before quotes and elsewhere. "C:\Program Files\" needs quoting for its
    // blank, and its last backslash must then not escape the closing quote.
    const ArgumentsCase argument_cases[] = {
        {"none", {}},
        {"blanks and empty ones", {"plain", "two words", "", " ", "tab\there", "new\nline", "v\vtab", ""}},
        {"quotes", {"a\"b", "\"", "\"\"", "\"quoted\"", "end\"", "\" lead"}},
        {"backslashes",
         {"trailing\\", "trailing two\\\\", "C:\\Program Files\\", "back\\\"slash", "\\\\server\\share\\", "a\\\\\"b",
          "\\", "\\\"", "no\\blank"}},
        {"what a shell would expand", {"%PATH%", "^&|<>", "*", "?", "$HOME", "; echo no", "'single'", "a && b"}},
        {"any script", {"ルマリール", "émigré", "\xF0\x9F\x98\x80 beyond the basic plane", "Ωmega \"quoted\"\\"}},
    };
    for (const ArgumentsCase& c : argument_cases) {
        check::run_case(std::string("arguments: ") + c.name, [&] {
            Arguments arguments = {child, "args"};
            arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
            ChildProcess process(arguments);
            // The output is read to its end before finish() is called, here and in the cases
            // below.
            const Arguments got = received(process.read_all_output());
            check_text("arguments", joined(got), joined(c.arguments));
            check_text("end", process.finish(), std::nullopt);
        });
    }

    check::run_case("a program on the PATH, .exe added", [&] {
        const std::filesystem::path program(argv[1]);
        // The first call returns the size with the terminating NUL, the second the length without
        // it, so the resize drops the NUL.
        std::wstring path(GetEnvironmentVariableW(L"PATH", nullptr, 0), L'\0');
        path.resize(GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size())));
        const std::wstring folder = program.parent_path().wstring();
        // The search has to get past a folder that does not exist and an empty entry, then take
        // the quotes off the right folder. The old PATH stays at the end.
        CHECK(SetEnvironmentVariableW(L"PATH", (L"C:\\no\\such\\folder;;\"" + folder + L"\";" + path).c_str()));
        // stem() drops the extension, so the program is found only if the search adds .exe itself.
        ChildProcess process({utf8(program.stem().wstring()), "args", "found"});
        check_text("arguments", joined(received(process.read_all_output())), "[found]");
        check_text("end", process.finish(), std::nullopt);
        // The environment belongs to the whole process, so PATH is put back for the cases that
        // follow.
        CHECK(SetEnvironmentVariableW(L"PATH", path.c_str()));
    });

    struct RefusedCase {
        const char* name;
        Arguments arguments;
        std::string message;
        bool not_found;
    };
    const std::string missing = child + "-missing.exe";
    // The length expected for the long command line is the program's name in two quotes, then "
    // args " with its 6 characters, then 40000 times x. The NUL case gives its length, 3, because
    // the literal would otherwise end at the NUL. In "\xC3(" the first byte announces a second one
    // that "(" cannot be.
    const RefusedCase refused_cases[] = {
        {"not on the PATH",
         {"lumareel-no-such-program"},
         "lumareel-no-such-program is not installed: it is not on the PATH",
         true},
        {"no such file", {missing, "args"}, missing + " is not installed: it is not on the PATH", true},
        {"a NUL in an argument",
         {child, "args", std::string("a\0b", 3)},
         "cannot start " + child + ": an argument holds a NUL character",
         false},
        {"a quote in the program's name",
         {"child\"program"},
         "cannot start child\"program: a program's name cannot hold a quote",
         false},
        {"an argument that is not UTF-8",
         {child, "args", "\xC3("},
         "cannot start a program with an argument that is not UTF-8: '\xC3('",
         false},
        {"a command line too long for Windows",
         {child, "args", std::string(40000, 'x')},
         "cannot start " + child + ": its command line would be " + std::to_string(child.size() + 2 + 6 + 40000) +
             " characters long; Windows takes at most 32766",
         false},
    };
    for (const RefusedCase& c : refused_cases) {
        check::run_case(std::string("refused: ") + c.name, [&] {
            const auto got = refusal(c.arguments);
            // If the program starts after all, there is no refusal and the message is compared as
            // nothing, which fails the case.
            check_text("message", got ? std::optional(got->message) : std::nullopt, c.message);
            CHECK(got && got->not_found == c.not_found);
        });
    }

    struct EndingCase {
        const char* name;
        Arguments arguments;
        std::optional<std::string> failure;
    };
    // The child's standard error is in text mode: its lines end in CR LF,
    // which are left out; the last 600 characters of its lines, joined with
    // spaces, hold 595 of the long line's.
    const std::string long_line(700, '-');
    // Status 0 is a success even though the child wrote to standard error. 0xC0000005 is the
    // status of an access violation, reported as an exception rather than as an exit status.
    const EndingCase ending_cases[] = {
        {"status 0", {"fail", "0", "ignored"}, std::nullopt},
        {"status 2 and its complaint",
         {"fail", "2", "first line", "second line"},
         child + " exited with status 2: first line second line"},
        {"no complaint", {"fail", "7"}, child + " exited with status 7"},
        {"only the last of a long complaint",
         {"fail", "1", "lost", long_line, "last"},
         child + " exited with status 1: " + long_line.substr(long_line.size() - 595) + " last"},
        {"a crash", {"crash"}, child + " was ended by exception 0xC0000005"},
    };
    for (const EndingCase& c : ending_cases) {
        check::run_case(std::string("ending: ") + c.name, [&] {
            Arguments arguments = {child};
            arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
            ChildProcess process(arguments);
            check_text("output", process.read_all_output(), "");
            check_text("how it ended", process.finish(), c.failure);
        });
    }

    // The child counts bytes until the end of its input, so "0" shows that it met the end at once
    // instead of inheriting this program's input.
    check::run_case("standard input is empty", [&] {
        ChildProcess process({child, "input"});
        check_text("bytes read", process.read_all_output(), "0");
        check_text("end", process.finish(), std::nullopt);
    });

    check::run_case("output of many pipefuls, read in pieces", [&] {
        // With pieces of 65537 bytes this makes 45 full ones and a last one of 50836, so a short
        // read that is not the last is caught.
        constexpr std::size_t total = 3'000'001;
        ChildProcess process({child, "bytes", std::to_string(total)});
        std::vector<std::uint8_t> got;
        std::vector<std::uint8_t> piece(65'537);
        for (std::size_t size; (size = process.read_output(piece)) > 0;) {
            got.insert(got.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(size));
            if (size < piece.size())
                CHECK_EQ(got.size(), total); // only the last piece falls short
        }
        CHECK_EQ(got.size(), total);
        bool exact = got.size() == total;
        // The same formula as in the child's "bytes" mode. The pattern repeats every 251 bytes,
        // which divides no power of two, so a lost or repeated block of such a size would shift it
        // and show.
        for (std::size_t i = 0; exact && i < got.size(); ++i)
            exact = got[i] == i * 7 % 251;
        CHECK(exact);
        check_text("end", process.finish(), std::nullopt);
    });

    check::run_case("a child still running is ended with its object", [&] {
        // Declared outside the inner block so that it outlives the ChildProcess: an open handle
        // keeps the process's state and exit code available after it has ended.
        std::unique_ptr<void, decltype(&CloseHandle)> watched(nullptr, CloseHandle);
        {
            ChildProcess process({child, "hang"});
            // Its process id, ten digits.
            std::uint8_t digits[10] = {};
            // The child flushes its id, padded with zeros to ten digits, before it sleeps, so this
            // read also shows that it is up and running.
            CHECK_EQ(process.read_output(digits), sizeof digits);
            const auto id = static_cast<DWORD>(std::stoul(std::string(digits, digits + sizeof digits)));
            watched.reset(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
            CHECK(watched != nullptr);
            // A wait of 0 ms only asks for the state; a timeout means that the child is still
            // running, without which the check after the block would prove nothing.
            if (watched)
                CHECK_EQ(WaitForSingleObject(watched.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
        }
        if (watched) {
            // Again no waiting: the child must already be gone when the destructor returns, not
            // merely have been told to end.
            CHECK_EQ(WaitForSingleObject(watched.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
            DWORD status = 0;
            CHECK(GetExitCodeProcess(watched.get(), &status));
            // In "hang" mode the child never gets as far as returning a status, so the 1 comes
            // from being ended.
            CHECK_EQ(status, DWORD{1});
        }
    });

    return check::finish();
}
