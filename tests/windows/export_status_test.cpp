// run_export's status codes on Windows, where the destination's exclusive
// open is the C run-time's share mode: a file another opener holds gives -7
// and is left exactly as it was, as is a file at the destination of a job
// refused before its first frame.
#include <windows.h>

#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "export/animation_export.h"
#include "export/gray_frame_encoder.h"
#include "tests/windows/check.h"
#include "tests/support/fake_host.h"
#include "tests/windows/win_test_support.h"

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// The host of every job here: two frames of 4x4 at 24 fps to `path`.
void two_frames_to(FakeHost& host, const fs::path& path) {
    host.frame_count = 2;
    host.output_path = path.u16string();
}

// Allocation failure on demand: while set, every non-throwing array new
// fails, as it would for lack of memory; otherwise it is the standard one.
static bool fail_array_allocations = false;

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (fail_array_allocations)
        return nullptr;
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

int wmain(int argc, wchar_t** argv) {
    if (argc != 2)
        return 2;
    const fs::path dir = argv[1];
    fs::remove_all(dir);
    fs::create_directories(dir);
    fill_half_scale_table();
    const std::vector<HalfPixel> frame(4 * 4, HalfPixel{half::one, half::one, half::one, half::one});

    check::run_case("no job: -1", [] { CHECK_EQ(static_cast<int>(run_export(nullptr)), -1); });

    struct HeldCase {
        const char* name;
        DWORD access;
        DWORD share;
    };
    const HeldCase held[] = {
        {"a reader sharing everything", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
        {"a writer sharing everything", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
        {"an exclusive reader", GENERIC_READ, 0},
    };
    for (const HeldCase& c : held) {
        check::run_case(std::string("destination held by ") + c.name + ": -7, untouched", [&] {
            const fs::path path = dir / "held.gif";
            write_bytes(path, {'h', 'e', 'l', 'd'});
            HANDLE holder = CreateFileW(path.wstring().c_str(), c.access, c.share, nullptr, OPEN_EXISTING, 0, nullptr);
            CHECK(holder != INVALID_HANDLE_VALUE);
            FakeHost host(4, 4);
            two_frames_to(host, path);
            host.frames = {frame};
            ExportJob job = host.job();
            CHECK_EQ(static_cast<int>(run_export(&job)), -7);
            CHECK(host.calls.empty());
            CloseHandle(holder);
            CHECK(read_bytes(path) == Bytes({'h', 'e', 'l', 'd'}));
        });
    }
    // Jobs refused before the first frame leave an existing destination
    // exactly as it was.
    struct RefusedCase {
        const char* name;
        std::function<void(ExportJob& job)> spoil;
        int status;
        bool allocation_fails;
    };
    const RefusedCase refused[] = {
        {"width 0", [](ExportJob& job) { job.width = 0; }, -8, false},
        {"height 65536", [](ExportJob& job) { job.height = 65536; }, -8, false},
        {"65535 x 8193, past 2^31 - 1 floats",
         [](ExportJob& job) {
             job.width = 65535;
             job.height = 8193;
         },
         -8, false},
        {"the frame buffer cannot be allocated", [](ExportJob&) {}, -8, true},
        {"null fetch_frame", [](ExportJob& job) { job.fetch_frame = nullptr; }, -5, false},
        {"null abort_requested", [](ExportJob& job) { job.abort_requested = nullptr; }, -5, false},
        {"null report_progress", [](ExportJob& job) { job.report_progress = nullptr; }, -5, false},
        {"rate 0", [](ExportJob& job) { job.rate = 0; }, -3, false},
    };
    for (const RefusedCase& c : refused) {
        check::run_case(std::string(c.name) + ": destination untouched", [&] {
            const fs::path path = dir / "kept.gif";
            const Bytes before = {'G', 'I', 'F', '8', '9', 'a', ' ', 'k', 'e', 'p', 't'};
            write_bytes(path, before);
            FakeHost host(4, 4);
            two_frames_to(host, path);
            host.frames = {frame};
            ExportJob job = host.job();
            c.spoil(job);
            fail_array_allocations = c.allocation_fails;
            const int status = run_export(&job);
            fail_array_allocations = false;
            CHECK_EQ(status, c.status);
            CHECK(host.calls.empty());
            CHECK(read_bytes(path) == before);
        });
    }
    check::run_case("empty path: -7", [] {
        FakeHost host(4, 4);
        two_frames_to(host, fs::path());
        ExportJob job = host.job();
        CHECK_EQ(static_cast<int>(run_export(&job)), -7);
    });
    check::run_case("the same destination once released: 0", [&] {
        const fs::path path = dir / "held.gif";
        FakeHost host(4, 4);
        two_frames_to(host, path);
        host.frames = {frame};
        ExportJob job = host.job();
        CHECK_EQ(static_cast<int>(run_export(&job)), 0);
        CHECK(read_bytes(path).size() > 800);
    });
    return check::finish();
}
