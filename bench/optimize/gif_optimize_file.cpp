// The converter's --optimize on its own, file to file, as gifsicle is run:
// reads a GIF the plug-in wrote (whole into memory, as the host maps it) and
// writes the optimised GIF, with the same library calls the host makes.
// For bench/optimize/run_optimize.py, which times it against gifsicle -O3.
//
// With --time, prints to standard output the seconds from before the plain
// GIF is opened to after the optimised one is closed: what --optimize adds
// to a conversion, where the program is already running; the program's own
// start (the loader, libstdc++) is not in it.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "gif/optimize/optimized_gif.h"
#include "gif/optimize/plain_gif.h"

namespace {

int optimize_file(const char* plain_path, const char* out_path) {
    // Read in one call, as the host maps it: a stream's iterator, byte by
    // byte, took longer than the optimisation on the small clips.
    std::ifstream in(plain_path, std::ios::binary | std::ios::ate);
    std::vector<std::uint8_t> plain(in ? static_cast<std::size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
    std::FILE* out = std::fopen(out_path, "wb");
    if (!in || out == nullptr) {
        std::perror("gif_optimize_file");
        if (out != nullptr)
            std::fclose(out);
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

} // namespace

int main(int argc, char** argv) {
    const bool timed = argc == 4 && std::strcmp(argv[1], "--time") == 0;
    if (argc != 3 && !timed) {
        std::fputs("usage: gif_optimize_file [--time] PLAIN.gif OUT.gif\n", stderr);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const int status = optimize_file(argv[argc - 2], argv[argc - 1]);
    if (timed && status == 0)
        std::printf("%.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return status;
}
