// Writes the bash completion of lumareel-host to the file named by its one
// argument, at build time.
#include <cstdio>
#include <fstream>
#include <string>

#include "host/cli/bash_completion.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: write_bash_completion FILE\n", stderr);
        return 2;
    }
    const std::string script = lumareel_host::bash_completion_script();
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file.write(script.data(), static_cast<std::streamsize>(script.size()));
    file.close();
    if (!file) {
        std::fprintf(stderr, "write_bash_completion: could not write %s\n", argv[1]);
        std::remove(argv[1]);
        return 1;
    }
    return 0;
}
