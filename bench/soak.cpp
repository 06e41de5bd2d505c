// Long and huge exports, outside the test suite (they take minutes and
// gigabytes): the plug-in loaded as a host loads it, driven through its
// table, with this process's memory, descriptors and threads watched.
//
//   soak frames [N]   one export of N small frames (default 10000): memory
//                     stays flat, every delay is exact (decoded with giflib)
//   soak huge [N]     one 7680x4320 export of N frames (default 2): peak
//                     memory against the export's own buffers
//   soak repeat [N]   N small exports in one process (default 1000): no
//                     growth in memory, descriptors or threads
//
// Prints what it measured; exits non-zero when a check fails.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plugin/plugin_table.h"
#include "tests/support/gif_decode.h"

using namespace lumareel;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A line of /proc/self/status, in kB (or a count).
long status_value(const char* key) {
    // Reopened on each call, because the kernel generates the text as it is read and a stream kept
    // open would hold old numbers.
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t key_length = std::strlen(key);
    // The colon must follow the key directly, so a key that is only the start of a longer name
    // does not match. For "VmRSS:   5120 kB" strtol starts after the colon, skips the blanks and
    // stops at " kB", giving 5120.
    while (std::getline(in, line))
        if (line.compare(0, key_length, key) == 0 && line.size() > key_length && line[key_length] == ':')
            return std::strtol(line.c_str() + key_length + 1, nullptr, 10);
    // No such line, or the file could not be opened.
    return -1;
}
long rss_kb() {
    return status_value("VmRSS");
}
// The kernel's high-water mark for the whole process: it does not fall when memory is freed, so it
// has to be read before a later step, such as decoding the result, can raise it.
long peak_rss_kb() {
    return status_value("VmHWM");
}
long threads() {
    return status_value("Threads");
}
// The iterator's own descriptor on the directory is counted too. It adds the same one to every
// call, so differences between two counts are unaffected.
long open_descriptors() {
    long count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

bool failed = false;
// Records the failure and carries on, so one run reports all its failed checks and still prints
// its measurements; main turns the flag into the exit status.
void expect(bool condition, const std::string& what) {
    if (!condition) {
        std::printf("FAILED: %s\n", what.c_str());
        failed = true;
    }
}

// The frames this host serves: a moving gradient over a transparent border,
// half-precision RGBA (premultiplied), regenerated into one buffer.
struct Frames {
    std::int32_t width = 0, height = 0;
    std::vector<std::uint16_t> pixels;
    void fill(std::int32_t index) {
        // Allocates only when the size changes. From the second frame on the buffer is reused, so
        // the host's side adds no growth to the memory being watched.
        pixels.resize(static_cast<std::size_t>(width) * height * 4);
        for (std::int32_t y = 0; y < height; ++y)
            for (std::int32_t x = 0; x < width; ++x) {
                std::uint16_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
                const bool border = x < 2 || y < 2 || x >= width - 2 || y >= height - 2;
                // 0x3800 + k: values in [0.5, 1); 0x3C00: 1.0
                const auto level = static_cast<std::uint16_t>(0x3800 + ((x + y + index) & 0x3FF));
                p[0] = level;
                p[1] = static_cast<std::uint16_t>(0x3800 + ((x * 3 + index) & 0x3FF));
                p[2] = static_cast<std::uint16_t>(0x3800 + ((y * 5 + index) & 0x3FF));
                p[3] = border ? 0 : 0x3C00;
            }
    }
};

Frames frames;
std::int32_t last_fetched = -1;
// Both in kB, filled in by progress(); an rss_first of 0 means that no sample has been taken yet.
long rss_first = 0, rss_max_after_first = 0;
// Frames between two memory samples; 0 turns sampling off, as it is for the huge and repeat runs.
long sample_every = 0;

// Returns the one shared buffer, so a frame's pixels last only until the next fetch overwrites
// them. The size comes from the global `frames`, which run_export sets before the export starts.
const void* fetch(std::int32_t index, std::int32_t) {
    frames.fill(index);
    last_fetched = index;
    return frames.pixels.data();
}
bool no_abort() {
    return false;
}
bool progress(std::int32_t index, std::int32_t) {
    if (sample_every > 0 && index > 0 && index % sample_every == 0) {
        const long rss = rss_kb();
        if (rss_first == 0)
            rss_first = rss;
        // The first sample counts here as well, so the growth, highest minus first, cannot be
        // negative.
        rss_max_after_first = std::max(rss_max_after_first, rss);
    }
    return true;
}

// Owns the library handle. The table comes from the library and must not be used after the
// destructor unloads it. Pass it by reference: a copy would close the handle a second time.
struct Plugin {
    void* handle = nullptr;
    OutputPluginTable* table = nullptr;
    explicit Plugin(const char* path) {
        // RTLD_NOW resolves every function at load, so a missing symbol fails here with a message
        // and not halfway through an export.
        handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::fprintf(stderr, "cannot load %s: %s\n", path, ::dlerror());
            std::exit(2);
        }
        const auto get = reinterpret_cast<GetOutputPluginTableFn>(::dlsym(handle, get_output_plugin_table_symbol));
        table = get();
    }
    ~Plugin() { ::dlclose(handle); }
};

bool run_export(const Plugin& plugin, std::int32_t width, std::int32_t height, std::int32_t count, std::int32_t rate,
                std::int32_t scale, const fs::path& output) {
    frames.width = width;
    frames.height = height;
    const std::string narrow = output.string();
    // Widens byte by byte, which is correct for ASCII paths. The job keeps only a pointer to this
    // string, so it has to outlive the export call.
    const std::u16string path(narrow.begin(), narrow.end());
    ExportJob job{};
    job.width = width;
    job.height = height;
    job.rate = rate;
    job.scale = scale;
    job.frame_count = count;
    job.output_path = path.c_str();
    job.fetch_frame = &fetch;
    job.abort_requested = &no_abort;
    job.report_progress = &progress;
    return plugin.table->export_animation(&job);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void soak_frames(const Plugin& plugin, const fs::path& folder, std::int32_t count) {
    const fs::path output = folder / "frames.gif";
    // The first sample comes at frame 500, when start-up allocations are over, and serves as the
    // baseline for the growth.
    sample_every = 500;
    const auto start = Clock::now();
    const bool ok = run_export(plugin, 64, 36, count, 30000, 1001, output);
    const double took = seconds_since(start);
    sample_every = 0;
    expect(ok, "the export failed");
    std::printf("frames: %d frames of 64x36 in %.1f s (%.0f frames/s); RSS at frame 500 %ld kB, highest later %ld "
                "kB (growth %ld kB); peak RSS %ld kB\n",
                count, took, count / took, rss_first, rss_max_after_first, rss_max_after_first - rss_first,
                peak_rss_kb());
    expect(rss_max_after_first - rss_first < 4096, "memory grew by more than 4 MiB over the export");

    std::string error;
    const auto gif = decode_gif(read_file(output.string()), &error);
    expect(gif.has_value(), "giflib rejects the file: " + error);
    if (!gif)
        return;
    expect(gif->frames.size() == static_cast<std::size_t>(count), "the file does not hold every frame");
    // 30000/1001 frames a second: frame i ends at (i + 1) * 1001 * 100 / 30000 hundredths.
    std::int64_t previous = 0, total = 0;
    bool exact = true;
    for (std::size_t i = 0; i < gif->frames.size(); ++i) {
        const std::int64_t time = (static_cast<std::int64_t>(i) + 1) * 1001 * 100 / 30000;
        exact &= gif->frames[i].delay == time - previous;
        total += gif->frames[i].delay;
        previous = time;
    }
    expect(exact, "a delay differs from the frame rate's");
    std::printf("frames: delays sum to %lld hundredths for %d frames at 30000/1001 (exactly %lld expected)\n",
                static_cast<long long>(total), count, static_cast<long long>(previous));
    fs::remove(output);
}

void soak_huge(const Plugin& plugin, const fs::path& folder, std::int32_t count) {
    const std::int32_t width = 7680, height = 4320;
    const fs::path output = folder / "huge.gif";
    const long before = rss_kb();
    frames.width = width;
    frames.height = height;
    // Filling it now puts its pages, about 253 MiB, into the resident size before the export. The
    // export's fetches then reuse the same buffer, so it can be subtracted from the peak.
    frames.fill(0); // the host's own frame, counted apart from the export
    const long host_frame = rss_kb() - before;
    const auto start = Clock::now();
    const bool ok = run_export(plugin, width, height, count, 24, 1, output);
    const double took = seconds_since(start);
    expect(ok, "the export failed");
    const double pixels = double(width) * height;
    // What the export holds by design, per frame: the float frame (16 bytes a
    // pixel), the index buffer (4 bytes a pixel), the encoded stream and the
    // file's buffer (at most about 1.5 bytes a pixel for this content).
    const double design_mb = pixels * (16 + 4) / 1048576.0;
    std::printf("huge: %d frames of %dx%d in %.1f s (%.2f s a frame); host frame %.0f MiB; peak RSS %.0f MiB, of "
                "which the export %.0f MiB; float frame + index buffer %.0f MiB; output %.1f MiB\n",
                count, width, height, took, took / count, host_frame / 1024.0, peak_rss_kb() / 1024.0,
                (peak_rss_kb() - before - host_frame) / 1024.0, design_mb,
                static_cast<double>(fs::file_size(output)) / 1048576.0);
    std::string error;
    const auto gif = decode_gif(read_file(output.string()), &error);
    // The test of `gif` comes first, so a failed decode is reported and not dereferenced.
    expect(gif && gif->frames.size() == static_cast<std::size_t>(count) && gif->width == width,
           "giflib does not read the huge export back: " + error);
    fs::remove(output);
}

void soak_repeat(const Plugin& plugin, const fs::path& folder, std::int32_t count) {
    const fs::path output = folder / "repeat.gif";
    long rss_at_10 = 0, fds_at_10 = 0, threads_at_10 = 0;
    long rss_max = 0, fds_max = 0, threads_max = 0;
    const auto start = Clock::now();
    int failures = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        failures += !run_export(plugin, 48, 32, 3, 25, 1, output);
        // Ten exports have run by now, so whatever is set up once and kept is already in the
        // baseline.
        if (i == 9) {
            rss_at_10 = rss_kb();
            fds_at_10 = open_descriptors();
            threads_at_10 = threads();
        } else if (i > 9) {
            rss_max = std::max(rss_max, rss_kb());
            fds_max = std::max(fds_max, open_descriptors());
            threads_max = std::max(threads_max, threads());
        }
    }
    const double took = seconds_since(start);
    std::printf("repeat: %d exports of 3 frames of 48x32 in %.1f s (%.1f ms each); after 10: RSS %ld kB, %ld "
                "descriptors, %ld threads; highest after that: RSS %ld kB, %ld descriptors, %ld threads\n",
                count, took, took * 1000 / count, rss_at_10, fds_at_10, threads_at_10, rss_max, fds_max, threads_max);
    expect(failures == 0, std::to_string(failures) + " exports failed");
    // Descriptors and threads are exact counts and get no allowance, whereas resident memory may
    // vary a little with the allocator, hence the 2048 kB below.
    expect(fds_max <= fds_at_10, "descriptors grew");
    expect(threads_max <= threads_at_10, "threads grew");
    expect(rss_max - rss_at_10 < 2048, "memory grew by more than 2 MiB");
    fs::remove(output);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s frames|huge|repeat [N]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    // The process id keeps simultaneous runs out of each other's folders.
    const fs::path folder = fs::temp_directory_path() / ("lumareel-soak-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    // The plug-in is looked for beside this executable, so the working directory does not matter.
    const fs::path self = fs::canonical("/proc/self/exe").parent_path();
    const Plugin plugin((self / "lumareel.dir2").c_str());
    const auto count = [&](std::int32_t fallback) { return argc > 2 ? std::atoi(argv[2]) : fallback; };
    if (mode == "frames")
        soak_frames(plugin, folder, count(10000));
    else if (mode == "huge")
        soak_huge(plugin, folder, count(2));
    else if (mode == "repeat")
        soak_repeat(plugin, folder, count(1000));
    else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    fs::remove_all(folder);
    std::printf("%s: %s\n", mode.c_str(), failed ? "FAILED" : "passed");
    return failed ? 1 : 0;
}
