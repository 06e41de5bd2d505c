// The host's entry point on POSIX systems, whose arguments already are the
// bytes the user typed (UTF-8 under any modern locale).
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <langinfo.h>
#include <unistd.h>

#include "host/cli/host_main.h"

namespace {

// Whether the user's locale shows UTF-8: the first of LC_ALL, LC_CTYPE and
// LANG that is set names it ("C.UTF-8", "ja_JP.utf8"), even when that
// locale is not installed, or the system says so of the locale it names.
// The host's own locale stays "C".
bool locale_shows_utf8() {
    std::string name;
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"})
        if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') {
            name = value;
            break;
        }
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name.find("utf-8") != std::string::npos || name.find("utf8") != std::string::npos)
        return true;
    if (std::setlocale(LC_CTYPE, "") == nullptr)
        return false;
    const bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    std::setlocale(LC_CTYPE, "C");
    return utf8;
}

// Standard input, output and error, when the host was started with any of
// them closed (`<&-`, `>&-`, a careless daemon), open on /dev/null, as a
// daemon's are: otherwise the next file the host opens takes the number,
// and a pipe of its own read as standard input waits for ever, or the GIF
// or its messages go where the others should. False when /dev/null cannot
// be opened.
bool open_closed_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number: `fd` itself, the ones below being open.
        const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null < 0)
            return false;
        if (null != fd) {
            const bool moved = ::dup2(null, fd) == fd;
            static_cast<void>(::close(null));
            if (!moved)
                return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (!open_closed_standard_streams()) {
        // Standard error may be one of those closed: said where it can be.
        static constexpr char message[] = "lumareel-host: cannot open /dev/null for a closed standard stream\n";
        static_cast<void>(::write(STDERR_FILENO, message, sizeof message - 1));
        return 1;
    }
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    return host_main(args, locale_shows_utf8());
}
