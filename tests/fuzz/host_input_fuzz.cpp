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
// And 0x10 there takes the byte after it as the choice of any option of the
// host's table: its long form, or from 0x80 its short form where it has one.
constexpr std::uint8_t table_option = 0x10;

std::string option_chosen_by(std::uint8_t choice) {
    const auto options = command_line_options();
    const CommandLineOption& option = options[choice % options.size()];
    if (choice >= 0x80 && !option.short_form.empty())
        return std::string(option.short_form);
    return "--" + std::string(option.name);
}

void check_options(fuzz::Input& in) {
    std::vector<std::string> args;
    std::string current;
    const auto bytes = in.rest();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint8_t byte = bytes[i];
        if (byte == '\n') {
            args.push_back(std::move(current));
            current.clear();
        } else if (current.empty() && byte == table_option && i + 1 < bytes.size()) {
            current = option_chosen_by(bytes[++i]);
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
    if (options.request.size)
        check(options.request.size->width >= 1 && options.request.size->width <= 65535 &&
                  options.request.size->height >= 1 && options.request.size->height <= 65535 &&
                  std::int64_t{options.request.size->width} * options.request.size->height * 4 <= INT32_MAX,
              "a frame size the export cannot take");
    if (options.rate)
        check(options.rate->rate >= 1 && options.rate->scale >= 1, "a frame rate of 0 or below");
    if (options.request.frames)
        check(*options.request.frames >= 1, "a frame count below 1");
    if (options.loop)
        check(*options.loop >= 0 && *options.loop <= 65535, "a loop count outside 16 bits");
    const FrameRequest& request = options.request;
    if (request.fps)
        check(request.fps->rate >= 1 && request.fps->scale >= 1, "a resampling rate of 0 or below");
    if (request.width || request.height)
        check(request.width.value_or(1) >= 1 && request.width.value_or(1) <= 65535 &&
                  request.height.value_or(1) >= 1 && request.height.value_or(1) <= 65535,
              "a scaled side outside 16 bits");
    // What ffmpeg does to a video needs a video read through ffmpeg.
    const bool through_ffmpeg = request.fps || request.width || request.height || request.fit || request.scale ||
                                request.start || request.duration || request.start_number;
    if (through_ffmpeg)
        check(request.input && !request.size, "a video option without a video read through ffmpeg");
    // Standard input is a video, or raw frames with --size; standard output
    // is never OUTPUT, since the plug-in writes to a path.
    check(options.output != "-", "standard output taken as OUTPUT");
    // What parsed reads back the same when written plainly.
    if (options.request.size) {
        const std::string text =
            std::to_string(options.request.size->width) + "x" + std::to_string(options.request.size->height);
        check(parse_frame_size("--size", text) == *options.request.size, "a frame size does not read back");
    }
    for (const auto& rate : {options.rate, options.request.fps})
        if (rate) {
            const std::string text = std::to_string(rate->rate) + "/" + std::to_string(rate->scale);
            check(parse_frame_rate("--rate", text) == *rate, "a frame rate does not read back");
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

// The first flag picks the target, so both share one corpus; changing the order of reads changes
// what saved inputs test.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in({data, size});
    if (in.flag())
        check_raw_frames(in);
    else
        check_options(in);
    return 0;
}
