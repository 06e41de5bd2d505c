// The export as a hostile host drives it. Every field of the job is chosen
// by the fuzzer, at random or at its extremes: sizes, rates, frame counts,
// the destination (new, holding an earlier file, a folder, in a missing
// folder, empty, null), the number of the export's workers, the settings (changed again while the export runs),
// frames of any half-precision bits at any alignment, cancels, null frames,
// injected platform failures, a second export started from inside a
// callback, and the floating-point environment the host runs with
// (exceptions unmasked, rounding mode, flush-to-zero, raised flags).
//
// What must hold, whatever the job:
//   - the callbacks come in order, on the calling thread: progress (i, n),
//     abort?, fetch (i, HF64), for i = 0, 1, ...; never progress (n, n); and
//     a frame's pixels are read before the next callback (this host scrambles
//     them as soon as the plug-in calls back);
//   - true: the destination is a GIF that giflib decodes, holding exactly the
//     frames fetched, each pixel the gray of its host pixel, with the delays
//     of the frame rate, the loop count and the gray palette; with no frame
//     fetched at all, it is as it was (absent where there was none);
//   - false: the destination is byte for byte as it was (absent where there
//     was none);
//   - no staged file is left in the destination's folder;
//   - every platform resource is released;
//   - every callback comes in the host's floating-point environment, and the
//     export returns to the host in it.
#include <unistd.h>

#include <algorithm>
#include <cfenv>
#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <xmmintrin.h>

#include "export/animation_export.h"
#include "export/gray_frame_encoder.h"
#include "platform/linux/linux_platform.h"
#include "export/animation_export.h"
#include "plugin/plugin_settings.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/gif_decode.h"

using namespace lumareel;

namespace {

namespace fs = std::filesystem;
using fuzz::check;

// Half-precision values that find edges: zeros, the smallest subnormals,
// one, the largest finite value, infinities and NaNs, of both signs.
constexpr std::uint16_t special_halves[] = {0x0000, 0x8000, 0x0001, 0x8001, 0x03FF, 0x0400, 0x3800, 0x3C00,
                                            0xBC00, 0x3BFF, 0x4000, 0x7BFF, 0xFBFF, 0x7C00, 0xFC00, 0x7E00,
                                            0xFE00, 0x7C01, 0x1400, 0x2E66, 0x3555, 0x5BF8, 0x5C00, 0x0200};

// Known faults of the plug-in, allowed here until they are mended so that
// the fuzzer looks past them; each is a report to the export's owners.
// - A job refused for its size opens (and so empties) the destination first.
constexpr bool allow_truncated_on_early_failure = false;

fs::path work_folder() {
    static const fuzz::TemporaryFolder folder("lumareel-fuzz-export-");
    return folder.path();
}

std::optional<std::vector<std::uint8_t>> read_if_file(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error))
        return std::nullopt;
    return read_file(path.string());
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    check(out.good(), "cannot write " + path.string());
}

// A small well-formed GIF, standing in for a file the user made earlier.
std::vector<std::uint8_t> earlier_gif() {
    return {'G',  'I',  'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0,    0,    0, 0xFF, 0xFF,
            0xFF, 0x2C, 0,   0,   0,   0,   1, 0, 1, 0, 0,    2, 2, 0x4C, 0x01, 0, 0x3B};
}

enum class Event { progress, abort, fetch };

// A floating-point environment a host runs with.
struct HostFloatEnvironment {
    int traps = 0;                   // unmasked in both units
    int rounding = FE_TONEAREST;     // FE_TONEAREST, ...
    unsigned int mxcsr_set = 0;      // raised flags, flush-to-zero, denormals-are-zero
    unsigned int mxcsr_unmasked = 0; // further exceptions unmasked in the SSE unit
};

// A thread's environment as read back.
struct FloatEnvironmentState {
    unsigned int mxcsr = 0;
    int x87_traps = 0;
    int x87_rounding = 0;
    int raised = 0;
    bool operator==(const FloatEnvironmentState&) const = default;
};

// One export case: the job, the host's answers and what it saw.
struct Host {
    std::int32_t width = 0, height = 0, frame_total = 0;
    int abort_at = -1, null_at = -1, nested_at = -1;
    std::size_t misalign = 0; // bytes past an aligned address where frames start
    bool special = false;     // pixels from special_halves
    std::vector<std::uint8_t> pattern;
    std::vector<std::uint8_t> settings_changes; // straighten written at each progress call
    std::int32_t straighten = 1;
    HostFloatEnvironment float_environment;
    FloatEnvironmentState float_state; // as the export found it

    std::thread::id thread = std::this_thread::get_id();
    std::int32_t expect_index = 0;
    Event expect = Event::progress;
    bool finished = false;                                  // abort answered true: no more callbacks
    std::vector<std::vector<std::uint8_t>> fetched_indices; // expected palette index per pixel, per frame
    std::unique_ptr<std::uint8_t[]> buffers[2];
    std::size_t buffer_bytes = 0;
    std::uint8_t* returned = nullptr; // the frame last given to the plug-in
    Host* parent = nullptr;
    std::function<void()> nested;
};

Host* current = nullptr;

// The floating-point environment the host runs the export in, read without
// arithmetic: the SSE unit's register (masks, flags, rounding, flush-to-zero,
// denormals-are-zero) and the x87 unit's traps, rounding and flags.
FloatEnvironmentState current_float_environment() {
    return {_mm_getcsr(), fegetexcept(), std::fegetround(), std::fetestexcept(FE_ALL_EXCEPT)};
}

// An environment a host may run with: any exceptions unmasked (inexact and
// the SSE unit's denormal operand included), any rounding mode, flush-to-zero
// and denormals-are-zero either way, and flags already raised.
HostFloatEnvironment draw_host_float_environment(fuzz::Input& in) {
    constexpr int roundings[] = {FE_TONEAREST, FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD};
    const bool host_default = in.below(4) == 0;
    HostFloatEnvironment e;
    e.traps = host_default ? 0 : static_cast<int>(in.u8()) & FE_ALL_EXCEPT;
    e.rounding = host_default ? FE_TONEAREST : roundings[in.below(4)];
    e.mxcsr_unmasked = !host_default && in.flag() ? 0x0100u : 0u; // the denormal-operand exception
    e.mxcsr_set = host_default ? 0u : (in.u8() & 0x3Fu) | (in.flag() ? 0x8000u : 0u) | (in.flag() ? 0x0040u : 0u);
    return e;
}

// Sets `e` on the calling thread and returns it as read back; from here to
// the export's return the host does no arithmetic of its own.
FloatEnvironmentState set_host_float_environment(const HostFloatEnvironment& e) {
    std::fesetenv(FE_DFL_ENV);
    std::fesetround(e.rounding);
    feenableexcept(e.traps);
    _mm_setcsr((_mm_getcsr() & ~e.mxcsr_unmasked) | e.mxcsr_set);
    return current_float_environment();
}

// The host's side of every callback: the callback comes in the environment
// the host set; the host's own checks and reference arithmetic then run in
// the default one, and the host's is back when the callback returns.
class HostSide {
public:
    explicit HostSide(const Host& host) {
        const FloatEnvironmentState state = current_float_environment();
        std::fegetenv(&saved_);
        saved_mxcsr_ = _mm_getcsr();
        std::fesetenv(FE_DFL_ENV);
        _mm_setcsr(0x1F80);
        check(state == host.float_state, "a callback came in another floating-point environment than the host's");
    }
    ~HostSide() {
        std::fesetenv(&saved_);
        _mm_setcsr(saved_mxcsr_);
    }
    HostSide(const HostSide&) = delete;
    HostSide& operator=(const HostSide&) = delete;

private:
    std::fenv_t saved_;
    unsigned int saved_mxcsr_;
};

// Called first in every callback: order and thread, and the previous frame
// scrambled, as a host that reuses its frame memory would.
void on_callback(Host& host, Event event) {
    check(std::this_thread::get_id() == host.thread, "a callback came on another thread");
    check(!host.finished, "a callback after abort_requested answered true");
    check(event == host.expect, "callback out of order");
    if (host.returned != nullptr) {
        std::memset(host.returned, 0x3C, host.buffer_bytes);
        host.returned = nullptr;
    }
}

bool report_progress(std::int32_t index, std::int32_t total) {
    Host& host = *current;
    const HostSide side(host);
    on_callback(host, Event::progress);
    check(index == host.expect_index && total == host.frame_total, "progress reported wrong frame or total");
    check(index < total, "progress reported as (n, n)");
    host.expect = Event::abort;
    if (!host.settings_changes.empty())
        plugin_settings.straighten.store(
            host.settings_changes[static_cast<std::size_t>(index) % host.settings_changes.size()] & 1);
    if (index == host.nested_at && host.nested)
        host.nested();
    return true;
}

bool abort_requested() {
    Host& host = *current;
    const HostSide side(host);
    on_callback(host, Event::abort);
    const bool stop = host.abort_at >= 0 && host.expect_index >= host.abort_at;
    host.expect = Event::fetch;
    host.finished = stop;
    return stop;
}

const void* fetch_frame(std::int32_t index, std::int32_t format) {
    Host& host = *current;
    const HostSide side(host);
    on_callback(host, Event::fetch);
    check(index == host.expect_index && format == format_hf64, "fetch asked for the wrong frame or format");
    host.expect = Event::progress;
    ++host.expect_index;
    check(host.buffers[0] != nullptr, "a frame was fetched for a size no GIF can hold");
    if (index == host.null_at) {
        host.fetched_indices.emplace_back(); // fetched, and must not be written
        return nullptr;
    }
    const std::size_t pixels = static_cast<std::size_t>(host.width) * static_cast<std::size_t>(host.height);
    std::uint8_t* base = host.buffers[index & 1].get() + host.misalign;
    std::vector<std::uint8_t> expected(pixels);
    for (std::size_t p = 0; p < pixels; ++p) {
        std::uint16_t pixel[4];
        for (std::size_t c = 0; c < 4; ++c) {
            const std::size_t k = static_cast<std::size_t>(index) * 5 + p * 4 + c;
            std::uint16_t half = 0x3C00;
            if (!host.pattern.empty()) {
                const std::uint8_t a = host.pattern[(2 * k) % host.pattern.size()];
                const std::uint8_t b = host.pattern[(2 * k + 1) % host.pattern.size()];
                half = host.special ? special_halves[a % std::size(special_halves)]
                                    : static_cast<std::uint16_t>(a | (b << 8));
            }
            pixel[c] = half;
            base[8 * p + 2 * c] = static_cast<std::uint8_t>(half & 0xFF); // little-endian, any alignment
            base[8 * p + 2 * c + 1] = static_cast<std::uint8_t>(half >> 8);
        }
        expected[p] = fuzz::reference_index(pixel, host.straighten != 0);
    }
    host.fetched_indices.push_back(std::move(expected));
    host.returned = base;
    return base;
}

std::int32_t pick_dimension(fuzz::Input& in) {
    if (in.below(8) != 0)
        return 1 + static_cast<std::int32_t>(in.below(24));
    // The edges of the 16-bit range and beyond; 65535 only with a side of 1.
    return in.pick_or_any({0, -1, INT_MIN, 65535, 65536, 70000, INT_MAX, 40000});
}

void run_case(fuzz::Input& in, int depth);

void check_success(const Host& host, const std::vector<std::uint8_t>& bytes, std::int32_t rate, std::int32_t scale,
                   std::int32_t repeat) {
    const std::size_t written = host.fetched_indices.size();
    std::string error;
    const auto gif = decode_gif(bytes, &error);
    check(gif.has_value(), "export reported success, but giflib rejects the file: " + error);
    check(gif->frames.size() == written, "the file holds " + std::to_string(gif->frames.size()) + " frames, " +
                                             std::to_string(written) + " were fetched");
    if (written == 0)
        return;
    check(gif->width == host.width && gif->height == host.height, "wrong screen size");
    check(gif->global_colours.size() == 256, "the colour table is not 256 entries");
    for (std::uint32_t i = 0; i < 256; ++i)
        check(gif->global_colours[i] == i * 0x010101u, "the colour table is not the gray palette");
    check(gif->loop_count.has_value() && *gif->loop_count == (repeat & 0xFFFF), "wrong loop count");
    for (std::size_t f = 0; f < written; ++f) {
        const DecodedFrame& frame = gif->frames[f];
        check(frame.left == 0 && frame.top == 0 && frame.width == host.width && frame.height == host.height,
              "frame " + std::to_string(f) + " does not cover the screen");
        check(frame.indices == host.fetched_indices[f],
              "frame " + std::to_string(f) + " pixels differ from the host's");
        const std::int32_t delay = fuzz::reference_delay(static_cast<std::int64_t>(f), rate, scale);
        check(frame.has_control && frame.delay == delay && frame.disposal == 2 && frame.transparent_index == 0,
              "frame " + std::to_string(f) + " delay " + std::to_string(frame.delay) + ", expected " +
                  std::to_string(delay) + ", or wrong disposal or transparency");
    }
}

void run_case(fuzz::Input& in, int depth) {
    Host host;
    host.width = pick_dimension(in);
    host.height = pick_dimension(in);
    const bool valid_size = host.width >= 1 && host.height >= 1 && host.width <= 65535 && host.height <= 65535;
    if (valid_size && std::int64_t{host.width} * host.height > 65535)
        host.height = 1; // a valid frame this host can serve quickly
    const std::int32_t rate = in.pick_or_any({24, 25, 30000, 60, 1, 240000, 1000000, 120000, 0, -1, INT_MAX, INT_MIN});
    const std::int32_t scale = in.pick_or_any({1, 1001, 10000, 100, 0, -1, 65535, INT_MAX, INT_MIN});
    host.abort_at = static_cast<int>(in.below(8)) - 2; // -2, -1: never
    host.null_at = in.below(4) == 0 ? static_cast<int>(in.below(4)) : -1;
    std::int32_t count = static_cast<std::int32_t>(in.below(5));
    if (in.below(8) == 0)
        count = in.pick_or_any({-1, INT_MIN, INT_MAX, 0});
    if (count > 8 && (host.abort_at < 0 || host.abort_at > 4))
        host.abort_at = static_cast<int>(in.below(4)); // a long job the user cancels
    host.frame_total = count;
    host.misalign = in.below(4) == 0 ? 1 + in.below(7) : 0;
    host.special = in.flag();
    const std::int32_t repeat = in.pick_or_any({0, 3, 65535, 65536, -1, -5, INT_MIN, INT_MAX});
    host.straighten = in.flag() ? 1 : 0;
    if (in.below(4) == 0)
        for (std::uint32_t i = 0, n = 1 + in.below(4); i < n; ++i)
            host.settings_changes.push_back(in.u8());
    const std::uint32_t fault = in.below(16);
    const int fault_skip = static_cast<int>(in.below(6));
    const std::uint32_t destination_kind = in.below(8);
    const std::int32_t workers = static_cast<std::int32_t>(in.below(5)); // 0: one per core
    host.float_environment = draw_host_float_environment(in);
    const bool nest = depth == 0 && in.below(8) == 0;
    if (nest)
        host.nested_at = static_cast<int>(in.below(3));
    // The rest are the pixels; a nested export takes its own share first.
    std::vector<std::uint8_t> nested_input;
    if (nest) {
        const std::size_t share = std::min<std::size_t>(in.remaining() / 2, 64);
        for (std::size_t i = 0; i < share; ++i)
            nested_input.push_back(in.u8());
    }
    const auto rest = in.rest();
    host.pattern.assign(rest.begin(),
                        rest.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(rest.size(), 512)));

    // Destination.
    const fs::path folder = work_folder() / ("depth" + std::to_string(depth));
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder);
    fs::path destination = folder / "out.gif";
    std::u16string path_text;
    bool null_path = false;
    switch (destination_kind) {
    case 0: // a file from before, not a GIF
        write_bytes(destination, {'e', 'a', 'r', 'l', 'i', 'e', 'r'});
        break;
    case 1: // a GIF from before
        write_bytes(destination, earlier_gif());
        break;
    case 2: // a folder
        fs::create_directories(destination);
        break;
    case 3: // in a folder that does not exist
        destination = folder / "missing" / "out.gif";
        break;
    case 4:
        destination.clear(); // the empty path
        break;
    case 5:
        destination.clear();
        null_path = true;
        break;
    default: // a new file
        break;
    }
    const std::string narrow = destination.string();
    path_text.assign(narrow.begin(), narrow.end());
    const auto before = destination.empty() ? std::nullopt : read_if_file(destination);

    // Frames are only served for sizes a GIF can hold; other jobs must fail
    // before they fetch.
    if (valid_size) {
        const std::size_t pixels = static_cast<std::size_t>(host.width) * static_cast<std::size_t>(host.height);
        host.buffer_bytes = pixels * 8;
        for (auto& buffer : host.buffers)
            buffer.reset(new std::uint8_t[host.buffer_bytes + 8]);
    }

    if (nest) {
        host.nested = [&nested_input] {
            Host* outer = current;
            fuzz::Input inner(nested_input);
            run_case(inner, 1);
            current = outer;
        };
    }

    ExportJob job{};
    std::memset(&job, 0xA5, sizeof job);
    job.width = host.width;
    job.height = host.height;
    job.rate = rate;
    job.scale = scale;
    job.frame_count = host.frame_total;
    job.output_path = null_path ? nullptr : path_text.c_str();
    job.fetch_frame = &fetch_frame;
    job.abort_requested = &abort_requested;
    job.report_progress = &report_progress;

    if (std::getenv("LUMAREEL_FUZZ_VERBOSE") != nullptr)
        std::fprintf(stderr,
                     "case depth %d: %dx%d rate %d/%d frames %d abort at %d null at %d misalign %zu straighten %d "
                     "repeat %d fault %u (skip %d) destination kind %u nested at %d\n",
                     depth, host.width, host.height, rate, scale, count, host.abort_at, host.null_at, host.misalign,
                     host.straighten, repeat, fault, fault_skip, destination_kind, host.nested_at);
    const auto resources_before = portable::live_resources();
    plugin_settings.straighten.store(host.straighten);
    plugin_settings.repeat.store(repeat);
    if (fault < portable::fault_kinds && depth == 0)
        portable::inject_fault(static_cast<portable::Fault>(fault), fault_skip);

    portable::set_worker_count(workers);
    Host* outer = current;
    current = &host;
    host.float_state = set_host_float_environment(host.float_environment);
    const bool result = export_animation(&job);
    const FloatEnvironmentState float_after = current_float_environment();
    std::fesetenv(FE_DFL_ENV);
    _mm_setcsr(0x1F80);
    current = outer;
    check(float_after == host.float_state, "the export left the host another floating-point environment");
    portable::set_worker_count(0);
    if (depth == 0)
        portable::clear_faults();

    // A nested export runs while the outer one may be encoding its previous
    // frame on its side thread, with platform resources of its own held: the
    // count is checked when the outermost export has returned.
    if (depth == 0)
        check(portable::live_resources() == resources_before, "platform resources left held after the export");
    if (!valid_size)
        check(!result, "an export of a size no GIF can hold succeeded");

    const auto after = destination.empty() ? std::nullopt : read_if_file(destination);
    if (result && !host.fetched_indices.empty()) {
        check(after.has_value(), "export reported success without a file");
        check_success(host, *after, rate, scale, repeat);
    } else if (result) {
        check(after == before, "an export of no frames changed the destination");
    } else {
        const bool known = allow_truncated_on_early_failure && host.fetched_indices.empty() && after && after->empty();
        check(after == before || known, "a failed export changed the destination");
    }
    for (const auto& entry : fs::directory_iterator(folder, ignored))
        check(entry.path().filename().string().find(".lumareel-") == std::string::npos,
              "a staged file was left: " + entry.path().filename().string());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fill_half_scale_table();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in({data, size});
    run_case(in, 0);
    plugin_settings.straighten.store(1);
    plugin_settings.repeat.store(0);
    return 0;
}
