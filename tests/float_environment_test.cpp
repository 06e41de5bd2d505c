// The export under whatever floating-point environment the host runs with:
// exceptions unmasked, another rounding mode, subnormals flushed. Every
// pixel path writes the same file as in the default environment, the host's
// environment is its own again when the export returns and during every
// call back into the host, and the pixel loops raise no flag on ordinary
// frames, so that they could not trap even outside the export's own
// environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <xmmintrin.h>

#include "export/animation_export.h"
#include "export/float_pixel_kernels.h"
#include "export/gray_frame_encoder.h"
#include "export/pixel_kernels.h"
#include "export/animation_export.h"
#include "plugin/plugin_settings.h"
#include "tests/support/environment_frames.h"
#include "tests/support/fake_host.h"
#include "tests/support/gif_decode.h"

using namespace lumareel;

namespace lumareel_test {

// Names in gtest's messages (found with their types).
void PrintTo(const PathName& p, std::ostream* out) {
    *out << p.name;
}
void PrintTo(const FrameKind& k, std::ostream* out) {
    *out << k.name;
}

} // namespace lumareel_test

namespace {

// MXCSR, the SSE unit's control and status register.
constexpr unsigned int mxcsr_flags = 0x003F;              // raised exceptions, bits 0 to 5
constexpr unsigned int mxcsr_denormal_mask = 0x0100;      // not one <cfenv> names
constexpr unsigned int mxcsr_flush_to_zero = 0x8000;      // FTZ
constexpr unsigned int mxcsr_denormals_are_zero = 0x0040; // DAZ
constexpr unsigned int mxcsr_inexact_underflow = 0x0030;  // two raised flags

// One thread's floating-point state, as far as the test can tell.
struct FloatState {
    unsigned int mxcsr; // masks, flags, rounding, FTZ and DAZ of the SSE unit
    int x87_traps;      // exceptions unmasked in the x87 unit
    int x87_rounding;
    int raised; // flags of both units

    bool operator==(const FloatState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FloatState& s) {
    return out << std::hex << "{mxcsr 0x" << s.mxcsr << ", x87 traps 0x" << s.x87_traps << ", x87 rounding 0x"
               << s.x87_rounding << ", raised 0x" << s.raised << std::dec << "}";
}

// Reads the state without any arithmetic, so that it may run with every
// exception unmasked.
FloatState current_float_state() {
    return {_mm_getcsr(), fegetexcept(), std::fegetround(), std::fetestexcept(FE_ALL_EXCEPT)};
}

// An environment a host may run with.
struct HostEnvironment {
    const char* name;
    int traps;                   // unmasked in both units
    int rounding;                // FE_TONEAREST, ...
    unsigned int mxcsr_set;      // FTZ, DAZ, raised flags
    unsigned int mxcsr_unmasked; // further exceptions unmasked in the SSE unit
};

const HostEnvironment host_environments[] = {
    {"default", 0, FE_TONEAREST, 0, 0},
    {"default_with_flags_raised", 0, FE_TONEAREST, mxcsr_inexact_underflow, 0},
    {"divide_invalid_overflow_unmasked", FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW, FE_TONEAREST, 0, 0},
    {"all_unmasked", FE_ALL_EXCEPT, FE_TONEAREST, 0, mxcsr_denormal_mask},
    {"toward_zero", 0, FE_TOWARDZERO, 0, 0},
    {"upward", 0, FE_UPWARD, 0, 0},
    {"downward", 0, FE_DOWNWARD, 0, 0},
    {"flush_to_zero_denormals_are_zero", 0, FE_TONEAREST, mxcsr_flush_to_zero | mxcsr_denormals_are_zero, 0},
};

// Sets `e` on the calling thread. Between this and restore_default_environment
// the test does no arithmetic of its own.
void set_host_environment(const HostEnvironment& e) {
    std::fesetenv(FE_DFL_ENV);
    std::fesetround(e.rounding);
    feenableexcept(e.traps);
    _mm_setcsr((_mm_getcsr() & ~e.mxcsr_unmasked) | e.mxcsr_set);
}

void restore_default_environment() {
    std::fesetenv(FE_DFL_ENV);
    _mm_setcsr(0x1F80);
}

using lumareel_test::antialiased_edge_frame;
using lumareel_test::frame_kinds;
using lumareel_test::FrameKind;
using lumareel_test::PathName;
using lumareel_test::pixel_paths;
using lumareel_test::random_frame;
using lumareel_test::transparent_frame;

// Odd sizes: padded rows, and vector loops with a remainder.
constexpr int frame_width = 61;
constexpr int frame_height = 23;

// Names in gtest's messages.
void PrintTo(const HostEnvironment& e, std::ostream* out) {
    *out << e.name;
}

using Case = std::tuple<HostEnvironment, PathName, FrameKind>;

class HostFloatEnvironment : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        fill_half_scale_table();
        plugin_settings.straighten = 1;
        plugin_settings.repeat = 0;
        if (!set_active_pixel_path(std::get<1>(GetParam()).path))
            GTEST_SKIP() << std::get<1>(GetParam()).name << " is not available on this processor";
    }
    void TearDown() override {
        restore_default_environment();
        set_active_pixel_path(best_pixel_path());
    }

    // Three frames of the kind, exported with the active path; each
    // callback's floating-point state is kept in `in_callbacks`.
    std::vector<std::uint8_t> export_frames(const FrameKind& kind, const HostEnvironment* environment,
                                            FloatState* before, FloatState* after,
                                            std::vector<FloatState>* in_callbacks) {
        const TempDir dir;
        FakeHost host(frame_width, frame_height);
        host.output_path = dir.file("out.gif");
        host.frames = {kind.make(frame_width, frame_height)};
        host.frame_count = 3;
        if (in_callbacks != nullptr) {
            in_callbacks->reserve(16);
            host.on_any_call = [in_callbacks] { in_callbacks->push_back(current_float_state()); };
        }
        const ExportJob job = host.job();
        if (environment != nullptr)
            set_host_environment(*environment);
        if (before != nullptr)
            *before = current_float_state();
        const ExportStatus status = run_export(&job);
        if (after != nullptr)
            *after = current_float_state();
        restore_default_environment();
        EXPECT_EQ(status, export_ok);
        return read_file(dir.path() / "out.gif");
    }

    // The file of the plain path in the default environment, whose indices
    // giflib reads as the plain widening and quantising gives them.
    std::vector<std::uint8_t> reference_file(const FrameKind& kind) {
        static std::map<std::string, std::vector<std::uint8_t>> files;
        auto found = files.find(kind.name);
        if (found != files.end())
            return found->second;
        const PixelPath path = active_pixel_path();
        set_active_pixel_path(PixelPath::scalar);
        std::vector<std::uint8_t> file = export_frames(kind, nullptr, nullptr, nullptr, nullptr);
        set_active_pixel_path(path);

        const std::vector<HalfPixel> pixels = kind.make(frame_width, frame_height);
        std::vector<float> floats(4 * pixels.size());
        std::vector<std::uint8_t> expected(pixels.size());
        widen_pixels(PixelPath::scalar, reinterpret_cast<const std::uint8_t*>(pixels.data()), floats.data(),
                     pixels.size(), true);
        quantise_pixels(PixelPath::scalar, floats.data(), expected.data(), pixels.size());
        std::string error;
        const std::optional<DecodedGif> gif = decode_gif(file, &error);
        EXPECT_TRUE(gif) << error;
        if (gif) {
            EXPECT_EQ(gif->frames.size(), 3u);
            for (const DecodedFrame& frame : gif->frames)
                EXPECT_EQ(frame.indices, expected);
        }
        return files[kind.name] = file;
    }
};

TEST_P(HostFloatEnvironment, SameFileAndTheHostsEnvironmentKept) {
    const auto& [environment, path, kind] = GetParam();
    const std::vector<std::uint8_t> reference = reference_file(kind);

    FloatState before{}, after{};
    std::vector<FloatState> in_callbacks;
    const std::vector<std::uint8_t> file = export_frames(kind, &environment, &before, &after, &in_callbacks);
    EXPECT_TRUE(file == reference) << "another file than in the default environment";
    EXPECT_EQ(after, before) << "the host's environment was not restored";
    ASSERT_EQ(in_callbacks.size(), 9u); // progress, abort and fetch for three frames
    for (std::size_t i = 0; i < in_callbacks.size(); ++i)
        EXPECT_EQ(in_callbacks[i], before) << "callback " << i << " ran in another environment";
}

INSTANTIATE_TEST_SUITE_P(EnvironmentsPathsFrames, HostFloatEnvironment,
                         ::testing::Combine(::testing::ValuesIn(host_environments), ::testing::ValuesIn(pixel_paths),
                                            ::testing::ValuesIn(frame_kinds)),
                         [](const auto& test) {
                             return std::string(std::get<0>(test.param).name) + "_" + std::get<1>(test.param).name +
                                    "_" + std::get<2>(test.param).name;
                         });

// A change the host makes to its own environment during a callback is the
// host's, and stays when the export returns.
TEST(HostFloatEnvironmentChange, MadeInACallbackIsKept) {
    fill_half_scale_table();
    const TempDir dir;
    FakeHost host(8, 8);
    host.output_path = dir.file("out.gif");
    host.frames = {host.solid(half_pixel(0.5f, 0.5f, 0.5f, 1.0f))};
    host.frame_count = 2;
    host.on_fetch = [](int frame) {
        if (frame == 1)
            std::fesetround(FE_UPWARD);
    };
    const ExportJob job = host.job();
    const ExportStatus status = run_export(&job);
    const int rounding = std::fegetround();
    const unsigned int mxcsr_rounding = _mm_getcsr() & 0x6000;
    restore_default_environment();
    EXPECT_EQ(status, export_ok);
    EXPECT_EQ(rounding, FE_UPWARD);
    EXPECT_EQ(mxcsr_rounding, 0x4000u); // round up
}

// The pixel loops on ordinary frames (every value in [0, 1], alphas of 0
// among them), straightened or not: no path raises divide-by-zero, invalid,
// overflow or underflow, so none could trap where the host unmasks them.
struct KernelCase {
    const char* name;
    void (*run)(PixelPath path, const std::vector<HalfPixel>& pixels, bool straighten);
};

const KernelCase kernels[] = {
    {"one_pass",
     [](PixelPath path, const std::vector<HalfPixel>& pixels, bool straighten) {
         std::vector<std::uint8_t> indices(pixels.size());
         widen_quantise_pixels(path, reinterpret_cast<const std::uint8_t*>(pixels.data()), indices.data(),
                               pixels.size(), straighten);
     }},
    {"widen_then_quantise",
     [](PixelPath path, const std::vector<HalfPixel>& pixels, bool straighten) {
         std::vector<float> floats(4 * pixels.size());
         std::vector<std::uint8_t> indices(pixels.size());
         widen_pixels(path, reinterpret_cast<const std::uint8_t*>(pixels.data()), floats.data(), pixels.size(),
                      straighten);
         quantise_pixels(path, floats.data(), indices.data(), pixels.size());
     }},
};

void PrintTo(const KernelCase& k, std::ostream* out) {
    *out << k.name;
}

class PixelLoopFlags : public ::testing::TestWithParam<std::tuple<KernelCase, PathName, FrameKind>> {};

TEST_P(PixelLoopFlags, NoneRaisedOnOrdinaryFrames) {
    const auto& [kernel, path, kind] = GetParam();
    if (!pixel_path_available(path.path))
        GTEST_SKIP() << path.name << " is not available on this processor";
    fill_half_scale_table();
    const std::vector<HalfPixel> pixels = kind.make(frame_width, frame_height);
    constexpr int watched = FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW | FE_UNDERFLOW;
    for (const bool straighten : {true, false}) {
        std::feclearexcept(FE_ALL_EXCEPT);
        kernel.run(path.path, pixels, straighten);
        const int raised = std::fetestexcept(watched);
        const bool denormal = (_mm_getcsr() & 0x0002) != 0; // the SSE unit's denormal-operand flag
        restore_default_environment();
        EXPECT_EQ(raised, 0) << "straighten " << straighten;
        EXPECT_FALSE(denormal) << "straighten " << straighten;
    }
}

const FrameKind ordinary_frames[] = {
    {"transparent", transparent_frame},
    {"antialiased_edge", antialiased_edge_frame},
    {"random", random_frame},
};

INSTANTIATE_TEST_SUITE_P(KernelsPathsFrames, PixelLoopFlags,
                         ::testing::Combine(::testing::ValuesIn(kernels), ::testing::ValuesIn(pixel_paths),
                                            ::testing::ValuesIn(ordinary_frames)),
                         [](const auto& test) {
                             return std::string(std::get<0>(test.param).name) + "_" + std::get<1>(test.param).name +
                                    "_" + std::get<2>(test.param).name;
                         });

} // namespace
