#include "host/cli/options.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "host/system/host_error.h"
#include "host/system/text.h"

namespace {

constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();

// A whole decimal number from `low` to `high`, nothing else around it.
std::int32_t parse_integer(std::string_view option, std::string_view text, std::int32_t low, std::int32_t high,
                           std::string_view what) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error == std::errc::invalid_argument || end != text.data() + text.size())
        throw UsageError(std::string(option) + ": " + in_quotes(text) + " is not a whole number");
    if (error == std::errc::result_out_of_range || value < low || value > high)
        throw UsageError(std::string(option) + ": " + in_quotes(text) + " is out of range; " + std::string(what) +
                         " is " + std::to_string(low) + " to " + std::to_string(high));
    return static_cast<std::int32_t>(value);
}

struct KnownOption {
    std::string_view name; // without the leading "--"
    bool takes_value;
    std::function<void(Options&, std::string_view option, std::string_view value)> apply;
};

const std::vector<KnownOption>& known_options() {
    static const std::vector<KnownOption> options = {
        {"input", true, [](Options& o, auto, auto value) { o.input = std::string(value); }},
        {"size", true, [](Options& o, auto option, auto value) { o.size = parse_frame_size(option, value); }},
        {"rate", true, [](Options& o, auto option, auto value) { o.rate = parse_frame_rate(option, value); }},
        // The job counts frames in a signed 32-bit integer.
        {"fps", true, [](Options& o, auto option, auto value) { o.fps = parse_frame_rate(option, value); }},
        // A GIF's width and height are 16-bit fields.
        {"width", true,
         [](Options& o, auto option, auto value) { o.width = parse_integer(option, value, 1, 65535, "a width"); }},
        {"height", true,
         [](Options& o, auto option, auto value) { o.height = parse_integer(option, value, 1, 65535, "a height"); }},
        {"scale", true, [](Options& o, auto option, auto value) { o.scale = parse_scale_factor(option, value); }},
        {"start", true, [](Options& o, auto option, auto value) { o.start = parse_time(option, value); }},
        {"duration", true,
         [](Options& o, auto option, auto value) {
             o.duration = parse_time(option, value);
             if (*o.duration == 0)
                 throw UsageError(std::string(option) + ": the duration must be more than 0");
         }},
        {"start-number", true,
         [](Options& o, auto option, auto value) {
             o.start_number = parse_integer(option, value, 0, int32_max, "an image number");
         }},
        {"frames", true,
         [](Options& o, auto option, auto value) {
             o.frames = parse_integer(option, value, 1, int32_max, "the number of frames");
         }},
        // The GIF's loop count is a 16-bit field.
        {"loop", true,
         [](Options& o, auto option, auto value) {
             o.loop = parse_integer(option, value, 0, 65535, "the loop count");
         }},
        {"no-straighten", false, [](Options& o, auto, auto) { o.no_straighten = true; }},
        {"config", false, [](Options& o, auto, auto) { o.config = true; }},
        {"summary", false, [](Options& o, auto, auto) { o.summary = true; }},
        {"plugin", true, [](Options& o, auto, auto value) { o.plugin = std::string(value); }},
        {"force", false, [](Options& o, auto, auto) { o.force = true; }},
        {"no-clobber", false, [](Options& o, auto, auto) { o.no_clobber = true; }},
        {"quiet", false, [](Options& o, auto, auto) { o.quiet = true; }},
        {"verbose", false, [](Options& o, auto, auto) { o.verbose = true; }},
        {"help", false, [](Options& o, auto, auto) { o.help = true; }},
        {"version", false, [](Options& o, auto, auto) { o.version = true; }},
    };
    return options;
}

// The long option a one-letter option stands for.
std::optional<std::string_view> long_option_of(std::string_view arg) {
    static constexpr std::pair<std::string_view, std::string_view> short_options[] = {
        {"-n", "--no-clobber"}, {"-q", "--quiet"}, {"-v", "--verbose"}};
    for (const auto& [one, long_form] : short_options)
        if (arg == one)
            return long_form;
    return std::nullopt;
}

} // namespace

FrameSize parse_frame_size(std::string_view option, std::string_view text) {
    const auto cross = text.find('x');
    if (cross == std::string_view::npos)
        throw UsageError(std::string(option) + ": " + in_quotes(text) + " is not a size like 320x180");
    // A GIF's width and height are 16-bit fields.
    const FrameSize size{parse_integer(option, text.substr(0, cross), 1, 65535, "a width"),
                         parse_integer(option, text.substr(cross + 1), 1, 65535, "a height")};
    // The plug-in counts a frame's floats (four per pixel) in a signed 32-bit integer.
    if (std::int64_t{size.width} * size.height * 4 > int32_max)
        throw UsageError(std::string(option) + ": " + in_quotes(text) +
                         " is too large; the plug-in takes at most 536870911 pixels a frame");
    return size;
}

FrameRate parse_frame_rate(std::string_view option, std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos)
        return {parse_integer(option, text, 1, int32_max, "a frame rate"), 1};
    return {parse_integer(option, text.substr(0, slash), 1, int32_max, "a rate numerator"),
            parse_integer(option, text.substr(slash + 1), 1, int32_max, "a rate denominator")};
}

namespace {

// The digits of a decimal number without sign: whole part, optional fraction.
// `whole_digits` and `fraction` receive the parts; false when `text` is not one.
bool split_decimal(std::string_view text, std::string_view& whole, std::string_view& fraction) {
    const auto point = text.find('.');
    whole = text.substr(0, point);
    fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    const auto all_digits = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (whole.empty() || !all_digits(whole) || !all_digits(fraction))
        return false;
    return point == std::string_view::npos || !fraction.empty();
}

} // namespace

Microseconds parse_time(std::string_view option, std::string_view text) {
    const auto bad = [&] {
        return UsageError(std::string(option) + ": " + in_quotes(text) +
                          " is not a time in seconds (12.5) or hours, minutes and seconds (1:02:03.5)");
    };
    // Up to two "N:" fields before the seconds.
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (std::size_t colon; (colon = text.find(':', start)) != std::string_view::npos; start = colon + 1)
        fields.push_back(text.substr(start, colon - start));
    const std::string_view seconds_text = text.substr(start);
    if (fields.size() > 2)
        throw bad();

    std::string_view whole, fraction;
    if (!split_decimal(seconds_text, whole, fraction))
        throw bad();
    // 100 hours is longer than any input a GIF is made from, and keeps every
    // sum below well inside 64 bits.
    constexpr std::int64_t limit_seconds = 100 * 3600;
    if (whole.size() > 9)
        throw UsageError(std::string(option) + ": " + in_quotes(text) + " is out of range; a time is below 100 hours");
    std::int64_t seconds = 0;
    std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
    if (!fields.empty() && (whole.size() > 2 || seconds > 59))
        throw bad();
    std::int64_t factor = 60;
    for (auto field = fields.rbegin(); field != fields.rend(); ++field) {
        std::string_view field_whole, field_fraction;
        if (!split_decimal(*field, field_whole, field_fraction) || !field_fraction.empty() || field_whole.size() > 2)
            throw bad();
        std::int64_t value = 0;
        std::from_chars(field_whole.data(), field_whole.data() + field_whole.size(), value);
        if (factor == 60 && fields.size() == 2 && value > 59)
            throw bad();
        seconds += value * factor;
        factor *= 60;
    }
    if (seconds >= limit_seconds)
        throw UsageError(std::string(option) + ": " + in_quotes(text) + " is out of range; a time is below 100 hours");
    // Microseconds: digits past the sixth are below what ffmpeg keeps.
    std::int64_t micro = 0;
    for (std::size_t i = 0; i < 6; ++i)
        micro = micro * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    return seconds * 1000000 + micro;
}

double parse_scale_factor(std::string_view option, std::string_view text) {
    std::string_view whole, fraction;
    if (!split_decimal(text, whole, fraction) || whole.size() > 3)
        throw UsageError(std::string(option) + ": " + in_quotes(text) + " is not a factor like 0.5");
    const double factor = std::stod(std::string(text));
    if (factor < 0.001 || factor > 100)
        throw UsageError(std::string(option) + ": " + in_quotes(text) + " is out of range; a factor is 0.001 to 100");
    return factor;
}

Options parse_options(std::span<const std::string_view> args) {
    Options options;
    std::vector<std::string_view> operands;
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (options_ended || arg == "-" || !arg.starts_with('-')) {
            operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        if (arg == "-h") {
            options.help = true;
            continue;
        }
        std::string long_form;
        if (const auto short_form = long_option_of(arg))
            long_form = *short_form;
        else if (!arg.starts_with("--"))
            throw UsageError("unknown option " + in_quotes(arg));
        else
            long_form = std::string(arg);

        const auto equals = long_form.find('=');
        const std::string_view name =
            std::string_view(long_form).substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const std::string option = "--" + std::string(name);
        const KnownOption* known = nullptr;
        for (const auto& candidate : known_options())
            if (candidate.name == name)
                known = &candidate;
        if (known == nullptr)
            throw UsageError("unknown option " + in_quotes(option));

        std::string_view value;
        if (known->takes_value) {
            if (equals != std::string::npos)
                value = arg.substr(equals + 1);
            else if (i + 1 < args.size())
                value = args[++i];
            else
                throw UsageError(option + " needs a value");
        } else if (equals != std::string::npos) {
            throw UsageError(option + " takes no value");
        }
        known->apply(options, option, value);
    }

    if (options.help || options.version)
        return options;
    if (operands.size() > 1)
        throw UsageError("one OUTPUT.gif expected, got " + std::to_string(operands.size()) + " operands");
    if (operands.empty() && !options.summary)
        throw UsageError("missing OUTPUT.gif");
    if (!operands.empty()) {
        if (operands.front() == "-" || operands.front().empty())
            throw UsageError("OUTPUT must name a file: the plug-in writes to a path, not to standard output");
        options.output = std::string(operands.front());
    }
    if (options.force && options.no_clobber)
        throw UsageError("--force and --no-clobber contradict each other");
    if (options.quiet && options.verbose)
        throw UsageError("--quiet and --verbose contradict each other");
    if (options.scale && (options.width || options.height))
        throw UsageError("--scale goes alone: give either --scale or --width and --height");
    // ffmpeg resamples, scales and trims; raw frames and the built-in
    // animation pass to the plug-in as they are.
    const std::pair<bool, const char*> ffmpeg_only[] = {
        {options.fps.has_value(), "--fps"},
        {options.width.has_value(), "--width"},
        {options.height.has_value(), "--height"},
        {options.scale.has_value(), "--scale"},
        {options.start.has_value(), "--start"},
        {options.duration.has_value(), "--duration"},
        {options.start_number.has_value(), "--start-number"},
    };
    for (const auto& [given, name] : ffmpeg_only)
        if (given && (!options.input || options.size))
            throw UsageError(std::string(name) + " works on a video read through ffmpeg (--input FILE without --size)");
    return options;
}

std::string usage_text() {
    return R"(Usage: lumareel-host [OPTION]... OUTPUT.gif
Export an animation through the lumareel output plug-in, as the video editor
does, into OUTPUT.gif: a looping animated GIF in which every pixel is either
transparent or one of 255 grays.

Without --input the built-in animation is exported: 3 seconds of soft shapes
and a colour ribbon over a transparent background, 320x180 at 30000/1001 fps.

Input:
      --input FILE      read a video or image sequence through ffmpeg, with its
                          frame rate and its alpha channel;
                          with --size, read raw frames instead: rgbaf16le
                          (half-precision RGBA, premultiplied by alpha);
                          '-' reads standard input: a video, or raw frames
                          with --size; a video from a pipe or FIFO is
                          first kept whole in a temporary file
      --size WxH        the size of raw frames, or of the built-in animation
      --frames N        export only the first N frames
      --rate N[/D]      play every frame at N/D frames per second, instead of
                          the input's own rate: this changes the speed
                          (--rate 15 plays a 30 fps clip at half speed;
                          --fps keeps the speed); raw frames have no rate
                          of their own and default to 30000/1001

Video through ffmpeg (--input FILE without --size):
      --fps N[/D]       resample to N/D frames per second at the same speed,
                          dropping or repeating frames, as ffmpeg's fps filter;
                          at most 50 plays right in browsers
      --width W         scale to W pixels wide; the height keeps the aspect
                          ratio (rounded to an even number) unless given
      --height H        scale to H pixels high; likewise for the width
      --scale F         scale both sides by F (0.5 halves them)
      --start T         start at time T: seconds (12.5) or [hh:]mm:ss[.ms]
      --duration T      take T of the input, in the same form
      --start-number N  an image sequence's first number (ffmpeg looks for
                          0 to 4 by itself)

Settings, entered in the plug-in's settings dialog:
      --loop N          loop count written to the GIF, 0 to 65535;
                          0 (the default) loops forever
      --no-straighten   take the gray of premultiplied colours as they are,
                          instead of undoing the premultiplication first
      --config          open the settings dialog at the terminal
      --summary         print the plug-in's settings text; OUTPUT.gif may then
                          be left out

Output:
      --force           replace OUTPUT.gif even when it exists and is no GIF
  -n, --no-clobber      replace no existing OUTPUT.gif
  -q, --quiet           print errors only
  -v, --verbose         also print the helper programs' command lines and the
                          fields of the export job

Other:
      --plugin FILE     the plug-in library to load
                          (default: lumareel.dir2 beside this program or,
                          installed, in ../lib/lumareel/)
  -h, --help            show this help and exit
      --version         show the version and exit

The GIF is written under a hidden name beside OUTPUT.gif and takes its place
only once it is complete. An export that fails or is stopped never replaces
an existing OUTPUT.gif; when there was none, a stopped export leaves a GIF of
the frames exported so far. An existing file that is no GIF is only replaced
with --force; a name not ending in .gif gets a warning.

While the export runs, a progress bar is shown on a terminal. Ctrl-C (or
SIGTERM, SIGHUP) stops the export after the current frame; a third Ctrl-C
stops at once, keeping nothing. A signal ignored when the host starts (as
under nohup) stays ignored.

Exit status:
  0    the GIF was written
  1    the plug-in, the input or the export failed
  2    the command line is wrong, or OUTPUT.gif is not to be replaced
  130  stopped with Ctrl-C (129: SIGHUP, 141: SIGPIPE, 143: SIGTERM,
         153: SIGXFSZ, the file size limit); an existing
         OUTPUT.gif is as it was, a new one holds the frames exported so far

Examples:
  lumareel-host lumareel.gif
  lumareel-host --input clip.mov --loop 3 --frames 60 clip.gif
  lumareel-host --input clip.mp4 --fps 15 --width 320 --start 5 --duration 3 clip.gif
  lumareel-host --input frames.raw --size 64x64 --rate 25 raw.gif
)";
}
