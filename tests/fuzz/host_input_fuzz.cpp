// The reference host's command line and its raw frame input. Any arguments
// either parse into options within the limits the export needs, or are
// refused with a usage message (no other exception, no crash); and any bytes
// given as raw frames of any small size are refused unless they are a whole
// number of frames, and otherwise come back frame by frame exactly.
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/cli/options.h"
#include "host/frames/frame_source.h"
#include "host/system/host_error.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using fuzz::check;

// Arguments that reach deep into the parser quickly: a byte below 0x10 at
// the start of an argument stands for one of these.
constexpr const char* known_arguments[] = {
    "--input", "--size",    "--rate", "--frames", "--loop", "--no-straighten", "--config", "--summary", "--plugin",
    "--help",  "--version", "-h",     "--",       "-",      "--size=",         "--rate="};

void check_options(fuzz::Input& in) {
    std::vector<std::string> args;
    std::string current;
    for (const std::uint8_t byte : in.rest()) {
        if (byte == '\n') {
            args.push_back(std::move(current));
            current.clear();
        } else if (current.empty() && byte < std::size(known_arguments) && byte != 0) {
            current = known_arguments[byte];
        } else {
            current.push_back(static_cast<char>(byte));
        }
        if (args.size() > 24)
            break;
    }
    args.push_back(current);
    const std::vector<std::string_view> views(args.begin(), args.end());
    Options options;
    try {
        options = parse_options(views);
    } catch (const UsageError& error) {
        check(std::string_view(error.what()).size() > 0, "a usage error without a message");
        return;
    }
    if (options.help || options.version)
        return;
    check(!options.output.empty() || options.summary, "options without an output");
    if (options.size)
        check(options.size->width >= 1 && options.size->width <= 65535 && options.size->height >= 1 &&
                  options.size->height <= 65535 &&
                  std::int64_t{options.size->width} * options.size->height * 4 <= INT32_MAX,
              "a frame size the export cannot take");
    if (options.rate)
        check(options.rate->rate >= 1 && options.rate->scale >= 1, "a frame rate of 0 or below");
    if (options.frames)
        check(*options.frames >= 1, "a frame count below 1");
    if (options.loop)
        check(*options.loop >= 0 && *options.loop <= 65535, "a loop count outside 16 bits");
    if (options.input == "-")
        check(options.size.has_value(), "standard input without a frame size");
    // What parsed reads back the same when written plainly.
    if (options.size) {
        const std::string text = std::to_string(options.size->width) + "x" + std::to_string(options.size->height);
        check(parse_frame_size("--size", text) == *options.size, "a frame size does not read back");
    }
    if (options.rate) {
        const std::string text = std::to_string(options.rate->rate) + "/" + std::to_string(options.rate->scale);
        check(parse_frame_rate("--rate", text) == *options.rate, "a frame rate does not read back");
    }
}

void check_raw_frames(fuzz::Input& in) {
    const FrameSize size{1 + static_cast<std::int32_t>(in.below(6)), 1 + static_cast<std::int32_t>(in.below(6))};
    std::optional<std::int32_t> limit;
    if (in.flag())
        limit = 1 + static_cast<std::int32_t>(in.below(5));
    const auto bytes = in.rest();

    static const fuzz::TemporaryFolder scratch("lumareel-fuzz-host-");
    const fs::path& folder = scratch.path();
    const fs::path file = folder / "frames.raw";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        check(out.good(), "cannot write the raw frames");
    }
    const std::size_t frame_bytes = static_cast<std::size_t>(size.width) * size.height * 8;
    const std::size_t whole = bytes.size() / frame_bytes;
    std::unique_ptr<FrameSource> source;
    try {
        source = open_raw_frames(file.string(), size, limit);
    } catch (const HostError&) {
        check(bytes.size() % frame_bytes != 0 || whole == 0, "whole raw frames were refused");
        return;
    }
    check(bytes.size() % frame_bytes == 0 && whole > 0, "raw input that is not whole frames was taken");
    const auto& format = source->format();
    const std::size_t expected = limit ? std::min<std::size_t>(*limit, whole) : whole;
    check(format.size == size && static_cast<std::size_t>(format.frame_count) == expected, "wrong raw frame count");
    check(format.frame_bytes() == frame_bytes, "wrong raw frame length");
    std::vector<std::uint8_t> frame(frame_bytes);
    for (std::size_t f = 0; f < expected; ++f) {
        check(source->read_frame(frame), "raw frame " + std::to_string(f) + " missing");
        check(std::equal(frame.begin(), frame.end(), bytes.begin() + static_cast<std::ptrdiff_t>(f * frame_bytes)),
              "raw frame " + std::to_string(f) + " differs from the input");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in({data, size});
    if (in.flag())
        check_raw_frames(in);
    else
        check_options(in);
    return 0;
}
