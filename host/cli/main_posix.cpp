// The host's entry point on POSIX systems, whose arguments already are the
// bytes the user typed (UTF-8 under any modern locale).
#include <clocale>
#include <cstring>
#include <string_view>
#include <vector>

#include <langinfo.h>

#include "host/cli/host_main.h"

namespace {

// Whether the user's locale (LANG, LC_ALL, LC_CTYPE) shows UTF-8. The
// host's own locale stays "C" for everything else.
bool locale_shows_utf8() {
    if (std::setlocale(LC_CTYPE, "") == nullptr)
        return false;
    const bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    std::setlocale(LC_CTYPE, "C");
    return utf8;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    return host_main(args, locale_shows_utf8());
}
