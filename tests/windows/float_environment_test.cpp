// The export on Windows under whatever floating-point environment the host
// runs with (exceptions unmasked, another rounding mode, subnormals flushed),
// set in the SSE unit's register where x64 float arithmetic runs: every pixel
// path writes the same file as in the default environment, on the calling
// thread and the workers alike, the host's environment is its own again when
// the export returns and during every call back into the host. The files of
// the default environment are recorded for check_exports.py, which decodes
// them and demands the indices it works out from the frames.
#include <windows.h>

#include <float.h>
#include <xmmintrin.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "export/animation_export.h"
#include "export/gray_frame_encoder.h"
#include "export/pixel_kernels.h"
#include "export/animation_export.h"
#include "plugin/plugin_settings.h"
#include "tests/windows/check.h"
#include "tests/support/environment_frames.h"
#include "tests/support/fake_host.h"
#include "tests/windows/export_record.h"
#include "tests/windows/win_test_support.h"

using namespace lumareel;

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

namespace {

constexpr unsigned int default_mxcsr = 0x1F80;

// An environment a host may run with, as MXCSR: the masks of the six
// exceptions are bits 7 to 12 (invalid, denormal, divide-by-zero, overflow,
// underflow, inexact), rounding bits 13 and 14, flush-to-zero bit 15,
// denormals-are-zero bit 6, raised flags bits 0 to 5.
struct HostEnvironment {
    const char* name;
    unsigned int clear; // bits cleared from the default
    unsigned int set;   // bits set
};

const HostEnvironment host_environments[] = {
    {"default", 0, 0},
    {"default with inexact and underflow raised", 0, 0x0030},
    {"divide-by-zero, invalid and overflow unmasked", 0x0200 | 0x0080 | 0x0400, 0},
    {"every exception unmasked", 0x1F80, 0},
    {"round toward zero", 0, 0x6000},
    {"round up", 0, 0x4000},
    {"round down", 0, 0x2000},
    {"flush-to-zero and denormals-are-zero", 0, 0x8040},
};

constexpr int width = 61; // odd: padded rows, and vector loops with a remainder
constexpr int height = 23;

using lumareel_test::frame_kinds;
using lumareel_test::FrameKind;
using lumareel_test::PathName;
using lumareel_test::pixel_paths;

struct Outcome {
    bool returned = false;
    Bytes file;
    unsigned int before = 0, after = 0; // MXCSR
    std::vector<unsigned int> in_callbacks;
};

// Three frames of `kind` exported in `environment`.
Outcome export_frames(const fs::path& path, const FrameKind& kind, const HostEnvironment& environment) {
    Outcome outcome;
    FakeHost host(width, height);
    host.frame_count = 3;
    host.output_path = path.u16string();
    host.frames = {kind.make(width, height)};
    outcome.in_callbacks.reserve(16);
    host.on_any_call = [&outcome] { outcome.in_callbacks.push_back(_mm_getcsr()); };
    ExportJob job = host.job();
    // From here to the export's return the test does no arithmetic of its own.
    _mm_setcsr((default_mxcsr & ~environment.clear) | environment.set);
    outcome.before = _mm_getcsr();
    outcome.returned = export_animation(&job);
    outcome.after = _mm_getcsr();
    _mm_setcsr(default_mxcsr);
    outcome.file = read_bytes(path);
    return outcome;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2)
        return 2;
    const fs::path dir = fresh_output_folder(argv[1]);
    fill_half_scale_table();
    plugin_settings.straighten = 1;
    plugin_settings.repeat = 0;

    for (const FrameKind& kind : frame_kinds) {
        // The plain path in the default environment, recorded for decoding.
        set_active_pixel_path(PixelPath::scalar);
        const std::wstring reference_name = std::wstring(kind.name, kind.name + std::strlen(kind.name)) + L".gif";
        const Outcome reference = export_frames(dir / reference_name, kind, host_environments[0]);
        check::run_case(std::string(kind.name) + ": the default environment's file", [&] {
            CHECK(reference.returned);
            CHECK(!reference.file.empty());
        });
        {
            FakeHost host(width, height);
            host.frame_count = 3;
            host.frames = {kind.make(width, height)};
            ExportRecord record;
            record.name = kind.name;
            record.gif = reference_name;
            write_record(dir, record, host);
        }

        for (const PathName& path : pixel_paths) {
            if (!set_active_pixel_path(path.path)) {
                std::printf("skip %s: not on this processor\n", path.name);
                continue;
            }
            for (const HostEnvironment& environment : host_environments) {
                const std::string name = std::string(kind.name) + ", " + path.name + ", " + environment.name;
                check::run_case(name + ": the same file, the host's environment kept", [&] {
                    const Outcome outcome = export_frames(dir / "out.gif", kind, environment);
                    CHECK(outcome.returned);
                    CHECK(outcome.file == reference.file);
                    CHECK_EQ(outcome.after, outcome.before);
                    CHECK_EQ(outcome.in_callbacks.size(), static_cast<std::size_t>(9));
                    for (const unsigned int in_callback : outcome.in_callbacks)
                        CHECK_EQ(in_callback, outcome.before);
                });
            }
        }
        set_active_pixel_path(best_pixel_path());
    }

    // A host that unmasks exceptions with the run-time's own call, as an
    // editor would.
    check::run_case("exceptions unmasked with _controlfp_s: the same file, the host's environment kept", [&] {
        const FrameKind& kind = frame_kinds[1];
        set_active_pixel_path(best_pixel_path());
        const Outcome reference = export_frames(dir / "out.gif", kind, host_environments[0]);
        unsigned int control = 0;
        CHECK_EQ(_controlfp_s(&control, _EM_INEXACT | _EM_UNDERFLOW | _EM_DENORMAL, _MCW_EM), 0);
        const unsigned int before = _mm_getcsr();
        FakeHost host(width, height);
        host.frame_count = 3;
        host.output_path = (dir / "out.gif").u16string();
        host.frames = {kind.make(width, height)};
        ExportJob job = host.job();
        const bool returned = export_animation(&job);
        const unsigned int after = _mm_getcsr();
        _controlfp_s(&control, _MCW_EM, _MCW_EM);
        _mm_setcsr(default_mxcsr);
        CHECK(returned);
        CHECK((before & 0x0280) == 0); // divide-by-zero and invalid unmasked
        CHECK_EQ(after, before);
        CHECK(read_bytes(dir / "out.gif") == reference.file);
    });
    return check::finish();
}
