// The converter's --optimize on its own, file to file, as gifsicle is run:
// reads a GIF the plug-in wrote (whole into memory, as the host maps it) and
// writes the optimised GIF, with the same library calls the host makes.
// For bench/optimize/run_optimize.py, which times it against gifsicle -O3.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "gif/optimize/optimized_gif.h"
#include "gif/optimize/plain_gif.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: gif_optimize_file PLAIN.gif OUT.gif\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::FILE* out = std::fopen(argv[2], "wb");
    if (!in || out == nullptr) {
        std::perror("gif_optimize_file");
        return 1;
    }
    try {
        gif_optimize::PlainGif gif(plain);
        gif_optimize::optimize_gif(
            gif,
            [&](std::span<const std::uint8_t> bytes) {
                if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size())
                    throw std::runtime_error("write failed");
            },
            [](std::uint64_t) { return true; });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "gif_optimize_file: %s\n", error.what());
        std::fclose(out);
        return 1;
    }
    if (std::fclose(out) != 0) {
        std::perror("gif_optimize_file");
        return 1;
    }
    return 0;
}
