// The host's entry point on POSIX systems, whose arguments already are the
// bytes the user typed (UTF-8 under any modern locale).
#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <langinfo.h>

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

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    return host_main(args, locale_shows_utf8());
}
