// The splice on arbitrary frame streams: the imaging library's output for
// each frame is replaced (through the Linux platform's stream rewriter)
// by bytes of the fuzzer's choosing, from the real encoder's stream with a
// few bytes changed, cut or extended, to anything at all. The export must
// then write exactly what the splice rules make of the streams it accepts
// (header and loop block from the first, each frame from byte 781 up to its
// trailer with its graphic control extension patched, the comment block and
// the trailer), accept every stream those rules can take, refuse every one
// they cannot, never read outside a stream, and release every resource.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <vector>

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
using Bytes = std::vector<std::uint8_t>;
using fuzz::check;

constexpr std::size_t header_size = 781;

// Too short to splice: no room for the header and the two bytes that tell
// what follows it, or a graphic control extension cut before its delay.
bool cannot_splice(const Bytes& s) {
    if (s.size() < 783)
        return true;
    return s[781] == 0x21 && s[782] == 0xF9 && s.size() < 787;
}

// Plainly a GIF89a with a 256-entry global colour table: must be spliced.
bool must_splice(const Bytes& s) {
    static const std::array<std::uint8_t, 6> signature = {'G', 'I', 'F', '8', '9', 'a'};
    return !cannot_splice(s) && std::equal(signature.begin(), signature.end(), s.begin()) && (s[10] & 0x87) == 0x87;
}

Bytes reference_splice(const std::vector<Bytes>& streams, std::size_t count, std::int32_t repeat) {
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) {
        Bytes s = streams[i];
        std::size_t end = s.size();
        if (s[end - 2] == 0x00 && s[end - 1] == 0x3B)
            --end;
        if (s[781] == 0x21 && s[782] == 0xF9) {
            const std::int32_t delay = fuzz::reference_delay(static_cast<std::int64_t>(i), 24, 1);
            s[784] = 0x09;
            s[785] = static_cast<std::uint8_t>(delay & 0xFF);
            s[786] = static_cast<std::uint8_t>(delay >> 8);
        }
        if (i == 0) {
            out.insert(out.end(), s.begin(), s.begin() + header_size);
            const std::uint8_t loop[] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S',  'C',
                                         'A',  'P',  'E',  '2', '.', '0', 0x03, 0x01};
            out.insert(out.end(), std::begin(loop), std::end(loop));
            out.push_back(static_cast<std::uint8_t>(repeat & 0xFF));
            out.push_back(static_cast<std::uint8_t>((repeat >> 8) & 0xFF));
            out.push_back(0x00);
        }
        out.insert(out.end(), s.begin() + header_size, s.begin() + static_cast<std::ptrdiff_t>(end));
    }
    const std::uint8_t tail[] = {0x21, 0xFE, 0x03, 'Z', 'P', 'H', 0x00, 0x3B};
    out.insert(out.end(), std::begin(tail), std::end(tail));
    return out;
}

// How one frame's stream is changed.
struct Change {
    int kind = 0;
    Bytes bytes;                                               // replacement or insertion
    std::vector<std::pair<std::uint16_t, std::uint8_t>> pokes; // (position, value)
    std::uint16_t cut = 0;                                     // new size, for kind 2
};

const void* frame_pixels = nullptr;
const void* fetch(std::int32_t, std::int32_t) {
    return frame_pixels;
}
bool no_abort() {
    return false;
}
bool progress(std::int32_t, std::int32_t) {
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fill_half_scale_table();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in({data, size});
    const std::int32_t width = 1 + static_cast<std::int32_t>(in.below(8));
    const std::int32_t height = 1 + static_cast<std::int32_t>(in.below(8));
    const std::int32_t frames = 1 + static_cast<std::int32_t>(in.below(4));
    const std::int32_t repeat = in.i32();
    std::vector<Change> changes(static_cast<std::size_t>(frames));
    for (Change& c : changes) {
        c.kind = static_cast<int>(in.below(5));
        switch (c.kind) {
        case 0: // the encoder's stream as it is
            break;
        case 1: // a few bytes changed
            for (std::uint32_t i = 0, n = 1 + in.below(4); i < n; ++i)
                c.pokes.emplace_back(static_cast<std::uint16_t>(in.u16() % 1024), in.u8());
            break;
        case 2: // cut short
            c.cut = static_cast<std::uint16_t>(in.u16() % 1024);
            break;
        case 3: // the bytes after the header replaced by anything
        case 4: // anything at all
            for (std::uint32_t i = 0, n = in.u16() % 1100; i < n && in.remaining() > 0; ++i)
                c.bytes.push_back(in.u8());
            break;
        }
    }

    std::vector<Bytes> given;
    portable::set_stream_rewriter([&](Bytes& bytes) {
        const Change& c = changes[given.size() % changes.size()];
        switch (c.kind) {
        case 1:
            for (const auto& [position, value] : c.pokes)
                if (position < bytes.size())
                    bytes[position] = value;
            break;
        case 2:
            if (c.cut < bytes.size())
                bytes.resize(c.cut);
            break;
        case 3:
            bytes.resize(std::min(bytes.size(), header_size));
            bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
            break;
        case 4:
            bytes = c.bytes;
            break;
        }
        given.push_back(bytes);
    });

    const std::vector<std::uint16_t> pixels(static_cast<std::size_t>(width) * height * 4, 0x3800); // 0.5
    frame_pixels = pixels.data();
    static const fuzz::TemporaryFolder scratch("lumareel-fuzz-splice-");
    const fs::path& folder = scratch.path();
    const fs::path destination = folder / "out.gif";
    std::error_code ignored;
    fs::remove(destination, ignored);
    const std::string narrow = destination.string();
    const std::u16string path(narrow.begin(), narrow.end());

    ExportJob job{};
    job.width = width;
    job.height = height;
    job.rate = 24;
    job.scale = 1;
    job.frame_count = frames;
    job.output_path = path.c_str();
    job.fetch_frame = &fetch;
    job.abort_requested = &no_abort;
    job.report_progress = &progress;
    plugin_settings.repeat.store(repeat);
    // One worker: frames are then encoded on this thread, in frame order,
    // so the rewriter's count of its calls is the frame's number.
    portable::set_worker_count(1);
    const bool result = export_animation(&job);
    portable::set_worker_count(0);
    plugin_settings.repeat.store(0);
    portable::set_stream_rewriter({});

    check(portable::live_resources() == portable::LiveResources{}, "platform resources left held after the export");
    check(given.size() <= static_cast<std::size_t>(frames), "more streams encoded than frames");
    // The frames the export took: every stream before the one it stopped at.
    // A frame is written once the two after it are encoded (or the frames
    // end), so the one it stopped at is one of the last two encoded: the
    // first of them it could refuse.
    std::size_t accepted = given.size();
    if (!result) {
        check(!given.empty(), "the export failed before encoding a frame");
        accepted = given.size() >= 2 && !must_splice(given[given.size() - 2]) ? given.size() - 2 : given.size() - 1;
        check(!must_splice(given[accepted]), "a stream the splice can take was refused");
    } else {
        check(given.size() == static_cast<std::size_t>(frames), "success without every frame encoded");
    }
    for (std::size_t i = 0; i < accepted; ++i)
        check(!cannot_splice(given[i]), "a stream too short to splice was spliced");
    const auto written = read_file(destination.string());
    std::error_code error;
    if (!result && !fs::exists(destination, error))
        return 0; // the export left no file: nothing spliced, nothing to compare
    check(written == reference_splice(given, accepted, repeat), "the file is not the splice of the streams");
    return 0;
}
