// The host's entry point on Windows. The command line arrives as UTF-16
// through wmain (the program is linked with -municode); the host works in
// UTF-8, so every argument is converted once, here. While the host runs, the
// console shows what it prints as UTF-8 too.
#include <windows.h>

#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "host/cli/host_main.h"
#include "host/system/text.h"

namespace {

// The console's output code page set to UTF-8 for the life of the object,
// then put back. Without a console (output to a pipe or a file) there is
// nothing to set, and the bytes go out as they are.
class Utf8ConsoleOutput {
public:
    Utf8ConsoleOutput() : previous_(GetConsoleOutputCP()) {
        if (previous_ == 0 || previous_ == CP_UTF8 || !SetConsoleOutputCP(CP_UTF8))
            previous_ = 0;
    }
    ~Utf8ConsoleOutput() {
        if (previous_ != 0)
            SetConsoleOutputCP(previous_);
    }
    Utf8ConsoleOutput(const Utf8ConsoleOutput&) = delete;
    Utf8ConsoleOutput& operator=(const Utf8ConsoleOutput&) = delete;

private:
    UINT previous_;
};

} // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        const std::wstring_view argument(argv[i], std::wcslen(argv[i]));
        arguments.push_back(lumareel_host::utf16_to_utf8(std::u16string(argument.begin(), argument.end())));
    }
    const std::vector<std::string_view> args(arguments.begin(), arguments.end());
    const Utf8ConsoleOutput console;
    return lumareel_host::host_main(args, true);
}
