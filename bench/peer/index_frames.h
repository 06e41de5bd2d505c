// Shared by the peer encoders: the index frames file and the delays the
// export gives them (cumulative hundredths at 30000/1001, so they never drift).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

struct IndexFrames {
    int width = 0, height = 0, count = 0;
    std::FILE* file = nullptr;
    std::vector<std::uint8_t> frame;

    IndexFrames(int argc, char** argv, const char* program) {
        if (argc != 5) {
            std::fprintf(stderr, "usage: %s WIDTH HEIGHT INDEX_FRAMES.idx OUT.gif\n", program);
            std::exit(2);
        }
        width = std::atoi(argv[1]);
        height = std::atoi(argv[2]);
        file = std::fopen(argv[3], "rb");
        if (file == nullptr || width < 1 || height < 1) {
            std::fprintf(stderr, "%s: cannot read %s\n", program, argv[3]);
            std::exit(1);
        }
        frame.resize(static_cast<std::size_t>(width) * height);
    }
    ~IndexFrames() { std::fclose(file); }

    bool next() {
        if (std::fread(frame.data(), 1, frame.size(), file) != frame.size())
            return false;
        ++count;
        return true;
    }

    // Delay of frame i (from 0) in hundredths of a second.
    static int delay(int i) {
        const auto time = [](long long frame) { return frame * 1001 * 100 / 30000; };
        return static_cast<int>(time(i + 1) - time(i));
    }
};
