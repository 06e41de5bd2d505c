// The export's side lanes on Windows: a lane for each processor the process
// may use, the same file and the same host calls at every count, and the
// GDI+ session the export holds around its frames' own sessions, counted by
// the imaging backend.
//
// Wine's GDI+ counts its sessions but, unlike what Microsoft documents for
// Windows, tolerates sessions started and shut down on several threads at
// once; what these cases show is the order of the sessions, not what real
// GDI+ would do without it.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "export/animation_export.h"
#include "export/gray_frame_encoder.h"
#include "platform/platform.h"
#include "platform/win32/imaging_sessions.h"
#include "tests/support/fake_host.h"
#include "tests/windows/check.h"
#include "tests/windows/win_test_support.h"

using namespace lumareel;

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
constexpr ExportSettings initial_settings{.straighten = 1, .repeat = 0};

// Frames that differ from one another, so that a frame written in another's
// place shows: a gray ramp that moves with the frame, over a transparent
// stripe that moves the other way.
std::vector<std::vector<HalfPixel>> moving_frames(std::int32_t width, std::int32_t height, int count) {
    std::vector<std::vector<HalfPixel>> frames;
    for (int f = 0; f < count; ++f) {
        std::vector<HalfPixel> frame;
        for (std::int32_t y = 0; y < height; ++y)
            for (std::int32_t x = 0; x < width; ++x) {
                const bool hole = (x + width - 3 * f) % width < 6;
                const float gray = static_cast<float>((x + y + 7 * f) % 64) / 64.0f; // exact in binary16
                frame.push_back(hole ? HalfPixel{} : half_pixel(gray, gray, gray, 1.0f));
            }
        frames.push_back(std::move(frame));
    }
    return frames;
}

struct Outcome {
    int status = 0;
    Bytes file;
    std::vector<std::string> calls;
    // What the backend's counts were at each fetch, and once it returned.
    std::vector<long> export_sessions_at_fetch;
    win32::ImagingSessionCounts after{};
};

Outcome export_once(const fs::path& path, int frame_count) {
    FakeHost host(96, 40);
    host.frame_count = frame_count;
    host.frames = moving_frames(host.width, host.height, 7);
    host.output_path = path.u16string();
    Outcome outcome;
    host.on_fetch = [&](int) {
        outcome.export_sessions_at_fetch.push_back(win32::imaging_session_counts().export_sessions);
    };
    win32::reset_imaging_session_counts();
    const ExportJob job = host.job();
    outcome.status = run_export(&job, initial_settings);
    outcome.after = win32::imaging_session_counts();
    outcome.file = read_bytes(path);
    outcome.calls = host.calls;
    return outcome;
}

// The lowest n processors of `mask`.
DWORD_PTR lowest_processors(DWORD_PTR mask, int n) {
    DWORD_PTR chosen = 0;
    for (DWORD_PTR bit = 1; bit != 0 && n > 0; bit <<= 1)
        if ((mask & bit) != 0) {
            chosen |= bit;
            --n;
        }
    return chosen;
}

int wmain(int argc, wchar_t** argv) {
    if (argc != 2)
        return 2;
    const fs::path dir = fresh_output_folder(argv[1]);
    fill_half_scale_table();

    DWORD_PTR process_mask = 0, system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) == FALSE || process_mask == 0) {
        check::run_case("the process affinity can be read", [] { CHECK(false); });
        return check::finish();
    }
    const int processors = __builtin_popcountll(process_mask);
    std::printf("     the process may use %d processor(s)\n", processors);

    // One processor (lanes on the calling thread), two, four and all of them.
    std::vector<int> counts = {1, 2, 4, processors};
    counts.erase(std::remove_if(counts.begin(), counts.end(), [&](int n) { return n > processors; }), counts.end());
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());

    constexpr int frame_count = 23; // more frames than lanes, and not a multiple of any count
    Outcome on_one;
    for (const int n : counts) {
        const DWORD_PTR allowed = lowest_processors(process_mask, n);
        check::run_case("export on " + std::to_string(n) + " processor(s): as many lanes, the same file and calls",
                        [&] {
                            CHECK(SetProcessAffinityMask(GetCurrentProcess(), allowed) != FALSE);
                            platform::WorkerPool* pool = platform::create_worker_pool();
                            const int lanes = n < 16 ? n : 16;
                            CHECK_EQ(platform::side_lane_count(pool), lanes);
                            platform::destroy_worker_pool(pool);
                            const Outcome outcome = export_once(dir / ("lanes-" + std::to_string(n) + ".gif"),
                                                                frame_count);
                            CHECK_EQ(outcome.status, 0);
                            CHECK(!outcome.file.empty());
                            if (n == 1) {
                                on_one = outcome;
                                return;
                            }
                            CHECK(outcome.file == on_one.file);
                            CHECK(outcome.calls == on_one.calls);
                        });
        check::run_case("export on " + std::to_string(n) +
                            " processor(s): every frame's GDI+ session inside the export's",
                        [&] {
                            const Outcome outcome =
                                export_once(dir / ("sessions-" + std::to_string(n) + ".gif"), frame_count);
                            CHECK_EQ(outcome.status, 0);
                            // Held from before the first frame...
                            CHECK_EQ(static_cast<int>(outcome.export_sessions_at_fetch.size()), frame_count);
                            for (const long held : outcome.export_sessions_at_fetch)
                                CHECK_EQ(held, 1L);
                            // ... to after the last frame's session ended.
                            CHECK_EQ(outcome.after.frame_sessions_started, static_cast<long>(frame_count));
                            CHECK_EQ(outcome.after.unheld_starts, 0L);
                            CHECK_EQ(outcome.after.unheld_shutdowns, 0L);
                            CHECK_EQ(outcome.after.export_sessions, 0L);
                            CHECK_EQ(outcome.after.frame_sessions, 0L);
                            // Frames were coded at once where there are lanes
                            // for it (a lane's frame can end before the next
                            // starts, so only "more than one" is certain
                            // somewhere in 23 frames, not "as many as lanes").
                            std::printf("     most frame sessions at once: %ld\n", outcome.after.most_frame_sessions);
                            CHECK(outcome.after.most_frame_sessions >= 1);
                            CHECK(outcome.after.most_frame_sessions <= n);
                        });
    }
    SetProcessAffinityMask(GetCurrentProcess(), process_mask);

    check::run_case("an export refused before its first frame holds no session after it", [&] {
        FakeHost host(96, 40);
        host.frame_count = 2;
        host.output_path = (dir / "missing-folder" / "out.gif").u16string();
        win32::reset_imaging_session_counts();
        const ExportJob job = host.job();
        CHECK_EQ(static_cast<int>(run_export(&job, initial_settings)), static_cast<int>(export_cannot_open));
        const win32::ImagingSessionCounts after = win32::imaging_session_counts();
        CHECK_EQ(after.export_sessions, 0L);
        CHECK_EQ(after.frame_sessions, 0L);
        CHECK_EQ(after.frame_sessions_started, 0L);
    });
    return check::finish();
}
