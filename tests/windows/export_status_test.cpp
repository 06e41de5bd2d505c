// run_export's status codes on Windows, where the destination's exclusive
// open is the C run-time's share mode: a file another opener holds gives -7
// and is left exactly as it was, as is a file at the destination of a job
// refused before its first frame.
#include <windows.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "export/animation_export.h"
#include "export/gray_frame_encoder.h"
#include "tests/windows/check.h"
#include "tests/windows/fake_host.h"
#include "tests/windows/win_test_support.h"

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

int wmain(int argc, wchar_t** argv) {
    if (argc != 2)
        return 2;
    const fs::path dir = argv[1];
    fs::remove_all(dir);
    fs::create_directories(dir);
    fill_half_scale_table();
    const HalfFrame frame(4 * 4 * 4, half::one);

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
            FakeHost host(4, 4, 24, 1, 2, path.wstring());
            host.frames = {frame};
            CHECK_EQ(static_cast<int>(run_export(&host.job)), -7);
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
    };
    const RefusedCase refused[] = {
        {"width 0", [](ExportJob& job) { job.width = 0; }, -8},
        {"height 65536", [](ExportJob& job) { job.height = 65536; }, -8},
        {"65535 x 8193, past 2^31 - 1 floats",
         [](ExportJob& job) {
             job.width = 65535;
             job.height = 8193;
         },
         -8},
        {"null fetch_frame", [](ExportJob& job) { job.fetch_frame = nullptr; }, -5},
        {"null abort_requested", [](ExportJob& job) { job.abort_requested = nullptr; }, -5},
        {"null report_progress", [](ExportJob& job) { job.report_progress = nullptr; }, -5},
        {"rate 0", [](ExportJob& job) { job.rate = 0; }, -3},
    };
    for (const RefusedCase& c : refused) {
        check::run_case(std::string(c.name) + ": destination untouched", [&] {
            const fs::path path = dir / "kept.gif";
            const Bytes before = {'G', 'I', 'F', '8', '9', 'a', ' ', 'k', 'e', 'p', 't'};
            write_bytes(path, before);
            FakeHost host(4, 4, 24, 1, 2, path.wstring());
            host.frames = {frame};
            c.spoil(host.job);
            const int status = run_export(&host.job);
            CHECK_EQ(status, c.status);
            CHECK(host.calls.empty());
            CHECK(read_bytes(path) == before);
        });
    }
    check::run_case("empty path: -7", [] {
        FakeHost host(4, 4, 24, 1, 2, L"");
        CHECK_EQ(static_cast<int>(run_export(&host.job)), -7);
    });
    check::run_case("the same destination once released: 0", [&] {
        const fs::path path = dir / "held.gif";
        FakeHost host(4, 4, 24, 1, 2, path.wstring());
        host.frames = {frame};
        CHECK_EQ(static_cast<int>(run_export(&host.job)), 0);
        CHECK(read_bytes(path).size() > 800);
    });
    return check::finish();
}
