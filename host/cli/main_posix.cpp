// The host's entry point on POSIX systems, whose arguments already are the
// bytes the user typed (UTF-8 under any modern locale).
#include <string_view>
#include <vector>

#include "host/cli/host_main.h"

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    return host_main(args);
}
