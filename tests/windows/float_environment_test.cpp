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

// A transparent canvas with an opaque gray panel.
HalfFrame transparent_frame() {
    HalfFrame frame;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const bool panel = x > 9 && x < 30 && y > 5 && y < 15;
            const std::uint16_t v = panel ? half::half_ : half::zero;
            frame.push_back({v, v, v, panel ? half::one : half::zero});
        }
    return frame;
}

// An 8-pixel anti-aliased edge of premultiplied colour.
HalfFrame antialiased_edge_frame() {
    HalfFrame frame;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int step = x - 20 + y % 3;
            step = step < 0 ? 0 : step > 8 ? 8 : step;
            frame.push_back({half::from_unit(96 * step), half::from_unit(64 * step), half::from_unit(32 * step),
                             half::from_unit(128 * step)});
        }
    return frame;
}

// Every value in [0, 1], alpha 0 now and then.
HalfFrame random_frame() {
    std::uint32_t seed = 7;
    const auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    HalfFrame frame;
    for (int i = 0; i < width * height; ++i) {
        const std::uint16_t alpha = next() % 5 == 0 ? half::zero : half::from_unit(static_cast<int>(next() % 1025));
        frame.push_back({half::from_unit(static_cast<int>(next() % 1025)),
                         half::from_unit(static_cast<int>(next() % 1025)),
                         half::from_unit(static_cast<int>(next() % 1025)), alpha});
    }
    return frame;
}

// NaN, infinities, subnormals and negative values in every channel.
HalfFrame special_values_frame() {
    const std::uint16_t specials[] = {0x0000, 0x8000, 0x0001, 0x8001, 0x03FF, 0x0400, 0x3C00, 0x3800, 0xBC00,
                                      0x7BFF, 0x7C00, 0xFC00, 0x7C01, 0x7E00, 0xFE00, 0xFFFF, 0x1000};
    std::uint32_t seed = 11;
    const auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    const auto value = [&] {
        return next() % 2 == 0 ? specials[next() % (sizeof specials / sizeof specials[0])]
                               : static_cast<std::uint16_t>(0x2C00 + next() % 0x1000);
    };
    HalfFrame frame;
    for (int i = 0; i < width * height; ++i)
        frame.push_back({value(), value(), value(), value()}); // in order: braced lists evaluate left to right
    return frame;
}

struct FrameKind {
    const char* name;
    HalfFrame (*make)();
};

const FrameKind frame_kinds[] = {
    {"transparent", transparent_frame},
    {"antialiased_edge", antialiased_edge_frame},
    {"random", random_frame},
    {"special_values", special_values_frame},
};

struct PathName {
    const char* name;
    PixelPath path;
};

const PathName pixel_paths[] = {{"scalar", PixelPath::scalar}, {"sse2", PixelPath::sse2}, {"avx2", PixelPath::avx2}};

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
    host.frames = {kind.make()};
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
    const fs::path dir = argv[1];
    fs::remove_all(dir);
    fs::create_directories(dir);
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
            host.frames = {kind.make()};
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
        host.frames = {kind.make()};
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
