/*
 * Turns the command line into an Options value and builds the --help text, both from one table of
 * options. parse_options walks the arguments in order, finds each option's row and calls the row's
 * apply function, which sets a switch or stores the value, often through a parser such as
 * parse_time or parse_frame_rate. Once the walk is done it checks how the options go together, and
 * a command line it refuses ends in a UsageError that quotes the offending words. usage_text
 * prints the same rows under their section headings, so a new row reaches parsing and help alike.
 */
#include "host/cli/options.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iterator>
#include <limits>
#include <numeric>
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
    // Read into 64 bits, so that a number somewhat beyond 32 bits still arrives as itself and
    // fails the range test rather than wrapping.
    std::int64_t value = 0;
    // from_chars takes a leading minus but no plus sign and no spaces: "-5" is parsed and then
    // found out of range, while "+5" and " 5" are not whole numbers.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end must be the end of the text, or "12abc" would pass as 12. A number too large even
    // for 64 bits still has its digits consumed, so it goes on to the range message below.
    if (text.empty() || error == std::errc::invalid_argument || end != text.data() + text.size())
        throw UsageError(std::string(option) + ": " + in_quotes(text) + " is not a whole number");
    // The error code has to be tested beside the value: on overflow from_chars leaves `value` at
    // 0, which would pass where `low` is 0, as for --loop.
    if (error == std::errc::result_out_of_range || value < low || value > high)
        throw UsageError(std::string(option) + ": " + in_quotes(text) + " is out of range; " + std::string(what) +
                         " is " + std::to_string(low) + " to " + std::to_string(high));
    return static_cast<std::int32_t>(value);
}

// A rate as --rate and --fps take it; what a decimal was taken as is a note
// for --verbose.
FrameRate parse_rate_noting(Options& options, std::string_view option, std::string_view value) {
    // parse_frame_rate fills the note for a decimal alone; for "25" or "30000/1001" it stays empty
    // and nothing is added.
    std::string note;
    const FrameRate rate = parse_frame_rate(option, value, &note);
    if (!note.empty())
        options.notes.push_back(note);
    return rate;
}

// The options, in the order --help lists them; each help line is cut to fit
// 80 columns beside the option column.
constexpr CommandLineOption options_table[] = {
    {"input", "-i", "FILE", true, HelpSection::input,
     "read a video or image sequence through ffmpeg, with its\n"
     "frame rate and its alpha channel;\n"
     "with --size, read raw frames instead: rgbaf16le\n"
     "(half-precision RGBA, premultiplied by alpha);\n"
     "'-' reads standard input: a video, or raw frames\n"
     "with --size; a video from a pipe or FIFO is\n"
     "first kept whole in a temporary file",
     [](Options& o, auto, auto value) { o.request.input = std::string(value); }},
    {"size", "", "WxH", false, HelpSection::input, "the size of raw frames, or of the built-in animation",
     [](Options& o, auto option, auto value) { o.request.size = parse_frame_size(option, value); }},
    // The job counts frames in a signed 32-bit integer.
    {"frames", "", "N", false, HelpSection::input, "export only the first N frames",
     [](Options& o, auto option, auto value) {
         o.request.frames = parse_integer(option, value, 1, int32_max, "the number of frames");
     }},
    {"rate", "", "R", false, HelpSection::input,
     "play every frame at R frames per second (25, 12.5,\n"
     "30000/1001; 29.97 is taken as 30000/1001), instead of\n"
     "the input's own rate: this changes the speed\n"
     "(--rate 15 plays a 30 fps clip at half speed;\n"
     "--fps keeps the speed); raw frames have no rate\n"
     "of their own and default to 30000/1001",
     [](Options& o, auto option, auto value) { o.rate = parse_rate_noting(o, option, value); }},

    {"fps", "", "R", false, HelpSection::video,
     "resample to R frames per second at the same speed,\n"
     "dropping or repeating frames, as ffmpeg's fps filter;\n"
     "at most 50 plays right in browsers",
     [](Options& o, auto option, auto value) { o.request.fps = parse_rate_noting(o, option, value); }},
    // A GIF's width and height are 16-bit fields.
    {"width", "", "W", false, HelpSection::video,
     "scale to W pixels wide; the height keeps the aspect\n"
     "ratio (rounded to an even number) unless given",
     [](Options& o, auto option, auto value) { o.request.width = parse_integer(option, value, 1, 65535, "a width"); }},
    {"height", "", "H", false, HelpSection::video, "scale to H pixels high; likewise for the width",
     [](Options& o, auto option, auto value) {
         o.request.height = parse_integer(option, value, 1, 65535, "a height");
     }},
    {"fit", "", "WxH", false, HelpSection::video,
     "scale to fit inside W by H pixels, keeping the aspect\n"
     "ratio",
     [](Options& o, auto option, auto value) { o.request.fit = parse_frame_size(option, value); }},
    {"scale", "", "F", false, HelpSection::video, "scale both sides by F (0.5 halves them)",
     [](Options& o, auto option, auto value) { o.request.scale = parse_scale_factor(option, value); }},
    {"start", "", "T", false, HelpSection::video,
     "start at time T: seconds (12.5, 5s, 500ms, 250us) or\n"
     "[hh:]mm:ss[.ms]",
     [](Options& o, auto option, auto value) { o.request.start = parse_time(option, value); }},
    {"duration", "", "T", false, HelpSection::video, "take T of the input, in the same form",
     [](Options& o, auto option, auto value) {
         o.request.duration = parse_time(option, value);
         // parse_time accepts 0 because --start 0 makes sense, so the test is made here. It also
         // catches a duration cut down to nothing: 0.0000001 is less than a microsecond and comes
         // back as 0.
         if (*o.request.duration == 0)
             throw UsageError(std::string(option) + ": the duration must be more than 0");
     }},
    {"start-number", "", "N", false, HelpSection::video,
     "an image sequence's first number (ffmpeg looks for\n"
     "0 to 4 by itself)",
     [](Options& o, auto option, auto value) {
         o.request.start_number = parse_integer(option, value, 0, int32_max, "an image number");
     }},

    // The GIF's loop count is a 16-bit field.
    {"loop", "", "N", false, HelpSection::settings,
     "loop count written to the GIF, 0 to 65535;\n"
     "0 (the default) loops forever",
     [](Options& o, auto option, auto value) { o.loop = parse_integer(option, value, 0, 65535, "the loop count"); }},
    {"no-straighten", "", "", false, HelpSection::settings,
     "take the gray of premultiplied colours as they are,\n"
     "instead of undoing the premultiplication first",
     [](Options& o, auto, auto) { o.no_straighten = true; }},
    {"config", "", "", false, HelpSection::settings, "open the settings dialog at the terminal",
     [](Options& o, auto, auto) { o.config = true; }},
    {"summary", "", "", false, HelpSection::settings,
     "print the plug-in's settings text; OUTPUT.gif may then\n"
     "be left out",
     [](Options& o, auto, auto) { o.summary = true; }},

    {"force", "", "", false, HelpSection::output, "replace OUTPUT.gif even when it exists and is no GIF",
     [](Options& o, auto, auto) { o.force = true; }},
    {"no-clobber", "-n", "", false, HelpSection::output, "replace no existing OUTPUT.gif",
     [](Options& o, auto, auto) { o.no_clobber = true; }},
    {"quiet", "-q", "", false, HelpSection::output, "print errors only",
     [](Options& o, auto, auto) { o.quiet = true; }},
    {"verbose", "-v", "", false, HelpSection::output,
     "also print how the command line was read, the helper\n"
     "programs' command lines and the fields of the\n"
     "export job",
     [](Options& o, auto, auto) { o.verbose = o.request.verbose = true; }},

    {"plugin", "", "FILE", true, HelpSection::other,
     "the plug-in library to load\n"
     "(default: lumareel.dir2 beside this program or,\n"
     "installed, in ../lib/lumareel/)",
     [](Options& o, auto, auto value) { o.plugin = std::string(value); }},
    {"help", "-h", "", false, HelpSection::other, "show this help and exit",
     [](Options& o, auto, auto) { o.help = true; }},
    {"version", "", "", false, HelpSection::other, "show the version and exit",
     [](Options& o, auto, auto) { o.version = true; }},
};

// Each spelling means one option, and only an option with a value names a file.
constexpr bool table_is_sound() {
    // Compares each row with the rows after it, which covers every pair once. Being constexpr, it
    // runs in the static_assert below, so a clash stops the build instead of making the later row
    // unreachable.
    for (auto one = std::begin(options_table); one != std::end(options_table); ++one) {
        if (one->names_file && !one->takes_value())
            return false;
        // Empty short forms are left out of the comparison, since many rows share "" to say that
        // they have none.
        for (auto other = one + 1; other != std::end(options_table); ++other)
            if (one->name == other->name || (!one->short_form.empty() && one->short_form == other->short_form))
                return false;
    }
    return true;
}
static_assert(table_is_sound(), "an option spelt twice, or a switch that names a file");

// `name` comes without its dashes and must match exactly. The pointer leads into the static table,
// so it stays valid and two lookups of one option give the same address, which parse_options
// relies on to recognise repeats.
const CommandLineOption* option_named(std::string_view name) {
    for (const auto& option : options_table)
        if (option.name == name)
            return &option;
    return nullptr;
}

// The long option a one-letter option stands for; -i is ffmpeg's spelling.
std::optional<std::string> long_option_of(std::string_view arg) {
    // The whole argument is compared, so short options can be neither bundled nor joined to a
    // value: "-qv" and "-i=clip.mov" match nothing here and end as unknown options.
    for (const auto& option : options_table)
        if (!option.short_form.empty() && arg == option.short_form)
            return "--" + std::string(option.name);
    return std::nullopt;
}

// The number of single-letter edits (insertions, deletions, substitutions,
// swaps of neighbours) that turn `a` into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // d[i][j] is the distance between the first i letters of `a` and the first j of `b`. The extra
    // row and column stand for the empty beginning, which is i deletions or j insertions away.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The cheapest of dropping a letter of `a`, inserting one of `b`, or going on from
            // both shorter beginnings, which is free when the two letters agree.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1] ? 1 : 0)});
            // Two neighbours swapped count as one edit. For "inptu" and "input" the last two
            // letters are crossed, so the result is d[3][3] + 1 = 1, where two substitutions would
            // have made 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The option the user probably meant by the unknown `arg`: the same name
// with one dash or with other letter case ("-input"), the beginning of
// exactly one name ("--dur"), ffmpeg's spelling of the same thing ("-ss"),
// or the one name a slip of one or two letters away ("--inptu").
std::optional<std::string> nearest_option(std::string_view arg) {
    // The second strings are text for the message, not names to look up: "s" gives two options at
    // once.
    static constexpr std::pair<std::string_view, std::string_view> ffmpeg_spellings[] = {
        {"ss", "--start"},        {"t", "--duration"},           {"r", "--fps"},   {"vframes", "--frames"},
        {"frames:v", "--frames"}, {"s", "--width and --height"}, {"y", "--force"},
    };
    // Any number of leading dashes is dropped and a "=value" cut off, so "-input=a.mov" is looked
    // up as "input". Where nothing is left there is nothing to suggest.
    const auto first_letter = arg.find_first_not_of('-');
    std::string name(first_letter == std::string_view::npos ? std::string_view() : arg.substr(first_letter));
    name = name.substr(0, name.find('='));
    if (name.empty())
        return std::nullopt;
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    // Underscores count as dashes, so "--no_clobber" finds no-clobber.
    std::replace(lower.begin(), lower.end(), '_', '-');
    if (option_named(lower) != nullptr)
        return "--" + lower;
    // Compared with the name as typed, not the lower-case one, because letter case is part of
    // ffmpeg's spellings. This comes before the search for slips, where one-letter names would be
    // close to nothing useful.
    for (const auto& [spelling, meant] : ffmpeg_spellings)
        if (spelling == name)
            return std::string(meant);
    std::optional<std::string> found;
    // A beginning must fit exactly one name. "dur" fits duration alone, while "he" fits both
    // height and help and goes on to the search for slips.
    int beginnings = 0;
    for (const auto& option : options_table)
        if (lower.size() >= 2 && option.name.starts_with(lower)) {
            found = "--" + std::string(option.name);
            ++beginnings;
        }
    if (beginnings == 1)
        return found;
    // Two slips in a long name, one in a short one; a tie suggests nothing.
    const std::size_t allowed = lower.size() >= 6 ? 2 : 1;
    // Starting one above the allowed distance lets the loop accept just the names within it, with
    // no separate test.
    std::size_t best = allowed + 1;
    // The search above leaves its last match in `found` even when several names fitted; without
    // this reset it would be returned although no name is near enough.
    found.reset();
    for (const auto& option : options_table) {
        const std::size_t distance = edit_distance(lower, option.name);
        if (distance < best) {
            best = distance;
            found = "--" + std::string(option.name);
        } else if (distance == best) {
            // Another name at the same distance makes the guess ambiguous. "fis" is one letter
            // from both fps and fit, so it suggests nothing; a later name that is strictly nearer
            // would still be taken.
            found.reset();
        }
    }
    return found;
}

// Whether `name` ends as a video or image file does, not raw frames.
bool is_video_name(std::string_view name) {
    static constexpr std::string_view endings[] = {".mov",  ".mp4", ".m4v",  ".mkv", ".webm", ".avi",  ".mpg",
                                                   ".mpeg", ".ts",  ".mts",  ".flv", ".wmv",  ".gif",  ".png",
                                                   ".apng", ".jpg", ".jpeg", ".tif", ".tiff", ".webp", ".y4m"};
    // The part from the last slash or backslash on, in lower case, so that CLIP.MOV counts as
    // .mov. parse_options asks this only when --size is given, to catch a video about to be read
    // as raw frames.
    std::string lower(name.substr(name.find_last_of("/\\") == std::string_view::npos ? 0 : name.find_last_of("/\\")));
    // Changes the ASCII letters alone, whatever the locale, and leaves the bytes of UTF-8 names as
    // they are.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return std::any_of(std::begin(endings), std::end(endings),
                       [&](std::string_view ending) { return lower.ends_with(ending); });
}

// For an input named with a shell's wildcards ("seq/*.png", "img???.png")
// that is no file, the printf-style pattern of numbered files that ffmpeg
// reads instead ("seq/%04d.png", "img%03d.png"); nothing for other names.
std::optional<std::string> numbered_pattern_for(const std::string& input) {
    // Wildcards are looked for in the file name only; one in a directory's name is no reason for a
    // pattern.
    const auto name_start = input.find_last_of("/\\") == std::string::npos ? 0 : input.find_last_of("/\\") + 1;
    const auto wild = input.find_first_of("*?", name_start);
    if (wild == std::string::npos)
        return std::nullopt;
    std::error_code error;
    // A file may really have '*' or '?' in its name, and then it is taken as it stands. The
    // overload with an error code keeps a failing lookup from throwing; such a name is treated as
    // not existing.
    if (std::filesystem::exists(path_from_utf8(input), error))
        return std::nullopt;
    // Takes the first unbroken run of wildcards, which becomes the number in the pattern.
    std::size_t end = wild;
    while (end < input.size() && (input[end] == '*' || input[end] == '?'))
        ++end;
    const auto marks = static_cast<std::size_t>(std::count(input.begin() + static_cast<std::ptrdiff_t>(wild),
                                                           input.begin() + static_cast<std::ptrdiff_t>(end), '?'));
    const bool only_marks = marks == end - wild;
    std::string pattern = input.substr(0, wild) + "%0" + std::to_string(only_marks ? marks : 4) + "d";
    // The pattern holds one number, so wildcards after the first run are dropped: "a*b*.png"
    // becomes "a%04db.png".
    for (const char c : input.substr(end))
        if (c != '*' && c != '?')
            pattern += c;
    return pattern;
}

// The suggestion is added only when nearest_option is sure enough of one; otherwise the message
// stops at the unknown word.
std::string unknown_option(std::string_view arg) {
    std::string message = "unknown option " + in_quotes(arg);
    if (const auto meant = nearest_option(arg))
        message += "; did you mean " + *meant + "?";
    return message;
}

} // namespace

// Splits at the first 'x', so in "320x180x2" the height is "180x2" and is refused as no whole
// number. Both sides may be in range and the frame still too large: 23170x23170 comes to
// 2147395600 floats and passes, 23171x23171 to 2147580964 and does not. --fit is read here too and
// has the same limits.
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

namespace {

// The digits of a decimal number without sign: whole part, optional fraction.
// `whole_digits` and `fraction` receive the parts; false when `text` is not one.
bool split_decimal(std::string_view text, std::string_view& whole, std::string_view& fraction) {
    // Cuts at the first point; a second one stays in the fraction, where it is no digit, so
    // "1.2.3" fails. Both results are views into `text` and are set even when the answer is false.
    const auto point = text.find('.');
    whole = text.substr(0, point);
    fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    // Accepting digits alone shuts out signs, spaces and exponents such as "1e3". An empty part
    // passes this test, which is why the whole part is also checked for being empty.
    const auto all_digits = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (whole.empty() || !all_digits(whole) || !all_digits(fraction))
        return false;
    // A point needs digits after it: "12" and "12.0" are numbers, "12." is not.
    return point == std::string_view::npos || !fraction.empty();
}

// Exact in 64 bits up to an exponent of 18; the caller passes at most 6.
std::int64_t power_of_ten(std::size_t exponent) {
    std::int64_t value = 1;
    while (exponent-- > 0)
        value *= 10;
    return value;
}

} // namespace

FrameRate parse_frame_rate(std::string_view option, std::string_view text, std::string* note) {
    // A fraction is kept as typed, not reduced: "50/2" stays 50/2. It and a whole number return
    // early and leave `note` untouched, since nothing about them was interpreted.
    const auto slash = text.find('/');
    if (slash != std::string_view::npos)
        return {parse_integer(option, text.substr(0, slash), 1, int32_max, "a rate numerator"),
                parse_integer(option, text.substr(slash + 1), 1, int32_max, "a rate denominator")};
    if (text.find('.') == std::string_view::npos)
        return {parse_integer(option, text, 1, int32_max, "a frame rate"), 1};

    // A decimal, of at most six decimals: finer than any rate needs, and
    // small enough for the sums below to stay inside 64 bits.
    const auto out_of_range = [&] {
        return UsageError(std::string(option) + ": " + in_quotes(text) +
                          " is out of range; a frame rate is above 0 and at most 2147483647");
    };
    std::string_view whole, fraction;
    if (!split_decimal(text, whole, fraction) || fraction.size() > 6)
        throw UsageError(std::string(option) + ": " + in_quotes(text) +
                         " is not a frame rate like 25, 12.5 or 30000/1001");
    // With at most 10 whole digits and 6 decimals, `digits` has at most 16 and cannot overflow
    // while it is gathered.
    if (whole.size() > 10)
        throw out_of_range();
    // The rate is digits / unit exactly.
    std::int64_t digits = 0;
    // Gathers both parts as one integer: 29.97 becomes digits 2997 over unit 100. Working in
    // integers avoids the rounding of floating point.
    for (const char c : whole)
        digits = digits * 10 + (c - '0');
    for (const char c : fraction)
        digits = digits * 10 + (c - '0');
    const std::int64_t unit = power_of_ten(fraction.size());
    // Must come before the multiplications by 1001 below: it keeps `digits` under about 2.2e15, so
    // that the products stay near 2.2e18 and within 64 bits. The quotient drops the fraction, so
    // 2147483647.5 passes here and is refused later by its numerator.
    if (digits == 0 || digits / unit > int32_max)
        throw out_of_range();

    // NTSC video and its film and high-rate kin run at a whole rate times
    // 1000/1001, which people write rounded: 23.976, 29.97, 59.94, 119.88.
    // A decimal that rounds from such a rate to the digits given is taken
    // as it: |digits / unit - 1000 n / 1001| <= 1 / (2 unit).
    static constexpr std::int64_t ntsc_bases[] = {24, 30, 48, 60, 96, 120, 240};
    // The whole rate n whose 1000 n / 1001 lies nearest, rounded by adding half the divisor. For
    // 29.97 that is (2999997 + 50000) / 100000 = 30.
    const std::int64_t nearest = (digits * 1001 + 500 * unit) / (1000 * unit);
    // The inequality above, multiplied by 1001 and the unit to stay in integers. For 29.97 it is
    // 2999997 - 3000000 = -3, and twice that is well within 1001. For 29.9 it is 299299 - 300000 =
    // -701, which doubled is 1402, so that rate is taken literally.
    const std::int64_t off = digits * 1001 - 1000 * nearest * unit;
    // A decimal that equals the whole rate is kept as it is. 30.0 would otherwise pass, its
    // difference being 300 and twice that 600, and be turned into 30000/1001.
    const bool ntsc = digits != nearest * unit && 2 * (off < 0 ? -off : off) <= 1001 &&
                      std::find(std::begin(ntsc_bases), std::end(ntsc_bases), nearest) != std::end(ntsc_bases);
    FrameRate rate{};
    if (ntsc) {
        // `nearest` is one of the bases here, at most 240, so the product fits easily.
        rate = {static_cast<std::int32_t>(nearest * 1000), 1001};
    } else {
        // In lowest terms the scale divides 10^6, but the rate may not fit
        // in the job's 32 bits: 4294.967297 is 4294967297/1000000, and
        // rounding it to a fraction that fits would change the timing.
        const std::int64_t divisor = std::gcd(digits, unit);
        // 12.5 is 125/10 with a common divisor of 5, and so becomes 25/2.
        const std::int64_t numerator = digits / divisor;
        const std::int64_t denominator = unit / divisor;
        if (numerator > int32_max)
            throw UsageError(std::string(option) + ": " + in_quotes(text) + " is " + std::to_string(numerator) + "/" +
                             std::to_string(denominator) +
                             ", and a rate's numerator is at most 2147483647; give fewer decimals or a fraction");
        // The denominator needs no test of its own, as it divides a unit of at most 1000000.
        rate = {static_cast<std::int32_t>(numerator), static_cast<std::int32_t>(denominator)};
    }
    // Reached for decimals only, and written even when the value is unchanged: 25.0 is noted as
    // 25/1.
    if (note != nullptr) {
        *note = std::string(option) + " " + std::string(text) + " taken as " + std::to_string(rate.rate) + "/" +
                std::to_string(rate.scale) + (ntsc ? " (the NTSC rate it rounds)" : "");
    }
    return rate;
}

Microseconds parse_time(std::string_view option, std::string_view text) {
    const auto bad = [&] {
        return UsageError(std::string(option) + ": " + in_quotes(text) +
                          " is not a time in seconds (12.5, 5s, 500ms) or hours, minutes and seconds (1:02:03.5)");
    };
    const auto too_long = [&] {
        return UsageError(std::string(option) + ": " + in_quotes(text) + " is out of range; a time is below 100 hours");
    };
    // Tested first to give a reason of its own; further down a minus sign would be refused merely
    // as a malformed time.
    if (text.starts_with('-'))
        throw UsageError(std::string(option) + ": " + in_quotes(text) +
                         ": no negative times; a time counts from the input's beginning");
    // Up to two "N:" fields before the seconds.
    std::vector<std::string_view> fields;
    // Each pass takes the text before a colon as a field and moves past it. What follows the last
    // colon, or the whole text when there is none, is the seconds.
    std::size_t start = 0;
    for (std::size_t colon; (colon = text.find(':', start)) != std::string_view::npos; start = colon + 1)
        fields.push_back(text.substr(start, colon - start));
    std::string_view seconds_text = text.substr(start);
    if (fields.size() > 2)
        throw bad();
    // A plain number may carry ffmpeg's unit: s, ms or us.
    std::int64_t unit = 1000000; // microseconds in the unit
    // A unit is looked for only when there are no colons, so "1:05s" keeps its "s" and fails as a
    // number.
    if (fields.empty()) {
        // "ms" and "us" must come before "s", because 500ms ends with "s" too and would be left as
        // "500m".
        static constexpr std::pair<std::string_view, std::int64_t> units[] = {{"ms", 1000}, {"us", 1}, {"s", 1000000}};
        for (const auto& [suffix, micro] : units)
            if (seconds_text.ends_with(suffix)) {
                seconds_text.remove_suffix(suffix.size());
                unit = micro;
                break;
            }
    }

    std::string_view whole, fraction;
    if (!split_decimal(seconds_text, whole, fraction))
        throw bad();
    // 100 hours is longer than any input a GIF is made from, and keeps every
    // sum below well inside 64 bits.
    constexpr std::int64_t limit = std::int64_t{100} * 3600 * 1000000;
    // Twelve digits times a million stay below 10^18, so this has to come before the
    // multiplication by the unit.
    if (whole.size() > 12)
        throw too_long();
    std::int64_t count = 0;
    // The result needs no check: split_decimal has found nothing but digits, and 12 of them fit.
    std::from_chars(whole.data(), whole.data() + whole.size(), count);
    // After a colon the seconds are a clock's, two digits and at most 59. Alone they may be
    // larger: "75" is fine, "1:75" is not.
    if (!fields.empty() && (whole.size() > 2 || count > 59))
        throw bad();
    // The fields are read from right to left, so the factor is 60 for minutes and then 3600 for
    // hours. "1:02:03.5" gives 2 * 60 + 1 * 3600 = 3720 seconds here, to which the 3.5 is added
    // below for 3723500000 microseconds.
    std::int64_t seconds = 0, factor = 60;
    for (auto field = fields.rbegin(); field != fields.rend(); ++field) {
        std::string_view field_whole, field_fraction;
        if (!split_decimal(*field, field_whole, field_fraction) || !field_fraction.empty() || field_whole.size() > 2)
            throw bad();
        std::int64_t value = 0;
        std::from_chars(field_whole.data(), field_whole.data() + field_whole.size(), value);
        // Minutes are limited to 59 only when hours stand before them: "75:00" is 75 minutes,
        // while "1:75:00" is refused.
        if (factor == 60 && fields.size() == 2 && value > 59)
            throw bad();
        seconds += value * factor;
        factor *= 60;
    }
    // Digits finer than a microsecond are below what ffmpeg keeps.
    std::int64_t fine = 0;
    // Adds the fraction digit by digit, beginning at a tenth of the unit, with 0 for digits not
    // given. For 1.5ms the places are 100, 10 and 1, so the 5 adds 500 microseconds. For "us" the
    // first place is already 0, and a fraction is dropped: 250.7us is 250.
    for (std::int64_t place = unit / 10, i = 0; place > 0; place /= 10, ++i)
        fine += (static_cast<std::size_t>(i) < fraction.size() ? fraction[i] - '0' : 0) * place;
    const Microseconds time = seconds * 1000000 + count * unit + fine;
    // The limit itself is excluded. It matters for plain numbers only, as the colon form reaches
    // at most 99:59:59 and a fraction.
    if (time >= limit)
        throw too_long();
    return time;
}

double parse_scale_factor(std::string_view option, std::string_view text) {
    std::string_view whole, fraction;
    // Checked before stod, which by itself would also accept signs, exponents, "inf" and trailing
    // letters. More than three whole digits could not be within the limit of 100.
    if (!split_decimal(text, whole, fraction) || whole.size() > 3)
        throw UsageError(std::string(option) + ": " + in_quotes(text) + " is not a factor like 0.5");
    // stod reads the point by the C library's locale, one more reason for main's locale check to
    // go back to "C".
    const double factor = std::stod(std::string(text));
    if (factor < 0.001 || factor > 100)
        throw UsageError(std::string(option) + ": " + in_quotes(text) + " is out of range; a factor is 0.001 to 100");
    return factor;
}

// `args` holds the arguments without the program's name. Strings that go into the result are
// copied, so it does not depend on them afterwards.
Options parse_options(std::span<const std::string_view> args) {
    Options options;
    std::vector<std::string_view> operands;
    // Rows of the table, used to notice repeats and, at the end, to find options that need ffmpeg.
    // A row's section therefore does more than arrange --help: anything listed under
    // HelpSection::video is refused for raw frames and the built-in animation, which is why --rate
    // stands under input.
    std::vector<const CommandLineOption*> seen; // as they came
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // A lone "-" is an operand here, to be refused below with its own message. After "--"
        // everything is one, which allows an output name that begins with a dash.
        if (options_ended || arg == "-" || !arg.starts_with('-')) {
            operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        std::string long_form;
        if (const auto short_form = long_option_of(arg))
            long_form = *short_form;
        else if (!arg.starts_with("--"))
            throw UsageError(unknown_option(arg));
        else
            long_form = std::string(arg);

        // `long_form` begins with "--" on either path, so the name starts at 2 and runs to the '='
        // or the end. `name` is a view into it and is good for this round of the loop only.
        const auto equals = long_form.find('=');
        const std::string_view name =
            std::string_view(long_form).substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const std::string option = "--" + std::string(name);
        const CommandLineOption* known = option_named(name);
        // The message gets the name without its value: "--inptu=a.mov" is reported as --inptu.
        if (known == nullptr)
            throw UsageError(unknown_option(option));

        std::string_view value;
        if (known->takes_value()) {
            // `equals` was found in `long_form` but also fits `arg`: a short form contains no '=',
            // so where there is one the two are the same text. Without it the next argument is
            // taken whatever it looks like, which lets "-i -" mean standard input and brings
            // "--start -5" to parse_time's message on negative times.
            if (equals != std::string::npos)
                value = arg.substr(equals + 1);
            else if (i + 1 < args.size())
                value = args[++i];
            else
                throw UsageError(option + " needs a value");
        } else if (equals != std::string::npos) {
            // Refused rather than ignored, or "--quiet=no" would turn quiet on.
            throw UsageError(option + " takes no value");
        }
        // Given twice, the later value holds, as in most tools.
        if (known->takes_value() && std::find(seen.begin(), seen.end(), known) != seen.end())
            options.notes.push_back(option + " given more than once: the last, " + in_quotes(value) + ", holds");
        // Added after the search for a repeat, or every option with a value would find itself
        // there.
        seen.push_back(known);
        // The parsers run here and may throw, so an option given twice needs two valid values
        // although only the later one holds.
        known->apply(options, option, value);
    }

    // Returns before the operands are looked at, so --help needs no OUTPUT.gif. The loop has
    // finished by then, so a bad option elsewhere on the line is still an error.
    if (options.help || options.version)
        return options;
    if (operands.size() > 1)
        throw UsageError("one OUTPUT.gif expected, got " + std::to_string(operands.size()) + " operands");
    if (operands.empty() && !options.summary)
        throw UsageError("missing OUTPUT.gif");
    if (!operands.empty()) {
        // An empty name is refused along with "-"; a shell variable that is not set, put in
        // quotes, arrives as one.
        if (operands.front() == "-" || operands.front().empty())
            throw UsageError("OUTPUT must name a file: the plug-in writes to a path, not to standard output");
        options.output = std::string(operands.front());
    }
    // The checks from here on need the whole line read, so that the result does not depend on the
    // order of the options.
    const FrameRequest& request = options.request;
    if (options.force && options.no_clobber)
        throw UsageError("--force and --no-clobber contradict each other");
    if (options.quiet && options.verbose)
        throw UsageError("--quiet and --verbose contradict each other");
    if (request.scale && (request.width || request.height))
        throw UsageError("--scale goes alone: give either --scale or --width and --height");
    // Together with the check above, at most one way of scaling is left: --fit, --scale, or
    // --width and --height, which may be combined.
    if (request.fit && (request.width || request.height || request.scale))
        throw UsageError("--fit goes alone: give either --fit WxH or --width, --height or --scale");
    if (request.input && request.size && is_video_name(*request.input))
        throw UsageError("--size is for raw frames; to scale " + in_quotes(*request.input) +
                         " give --width and --height, or --fit WxH to keep its shape");
    if (request.input)
        if (const auto pattern = numbered_pattern_for(*request.input))
            throw UsageError("--input " + in_quotes(*request.input) +
                             ": ffmpeg takes no wildcards here; name numbered images with a pattern like " +
                             in_quotes(*pattern) + " (%04d stands for 0001, 0002, ...; %03d for 001)");
    // ffmpeg resamples, scales and trims; raw frames and the built-in
    // animation pass to the plug-in as they are.
    if (!request.input || request.size)
        for (const auto& option : options_table)
            if (option.section == HelpSection::video && std::find(seen.begin(), seen.end(), &option) != seen.end())
                throw UsageError("--" + std::string(option.name) +
                                 " works on a video read through ffmpeg (--input FILE without --size)");
    return options;
}

namespace {

// --help's text around the options, and each section's heading.
constexpr std::string_view usage_before_options = R"(Usage: lumareel-host [OPTION]... OUTPUT.gif
Export an animation through the lumareel output plug-in, as the video editor
does, into OUTPUT.gif: a looping animated GIF in which every pixel is either
transparent or one of 255 grays.

Without --input the built-in animation is exported: 3 seconds of soft shapes
and a colour ribbon over a transparent background, 320x180 at 30000/1001 fps.
)";

// Sets the order of the sections in --help. usage_text prints only the sections listed here, so a
// new HelpSection needs an entry or its options will not be shown.
constexpr std::pair<HelpSection, std::string_view> section_headings[] = {
    {HelpSection::input, "Input:"},
    {HelpSection::video, "Video through ffmpeg (--input FILE without --size):"},
    {HelpSection::settings, "Settings, entered in the plug-in's settings dialog:"},
    {HelpSection::output, "Output:"},
    {HelpSection::other, "Other:"},
};

constexpr std::string_view usage_after_options =
    R"(The GIF is written under a hidden name beside OUTPUT.gif and takes its place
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
       153: SIGXFSZ, the file size limit); an existing OUTPUT.gif is as it
       was, a new one holds the frames exported so far

An option given twice takes its last value; --verbose says so.

Examples:
  lumareel-host lumareel.gif

  lumareel-host -i clip.mov --loop 3 --frames 60 clip.gif

  lumareel-host -i clip.mp4 --fps 12.5 --fit 320x320 --start 5s --duration 3 clip.gif

  lumareel-host -i 'frames/%04d.png' --rate 24 sequence.gif

  lumareel-host -i frames.raw --size 64x64 --rate 25 raw.gif
)";

// An option's lines in --help: its spelling in one column, its help text
// in the next, further lines indented under the first.
std::string help_lines(const CommandLineOption& option) {
    // At least two spaces must separate the spelling from its help. "--start-number N" with its
    // indent is 22 characters and just fits before column 24; one more would move the help to the
    // next line.
    constexpr std::size_t help_column = 24, further_lines = 26;
    std::string line = help_spelling(option);
    // A spelling too long for its column puts the help on the next line.
    if (line.size() + 2 > help_column)
        line += "\n" + std::string(help_column, ' ');
    else
        line.append(help_column - line.size(), ' ');
    // Copies the help up to each newline and indents what follows. The last piece, or a help text
    // of one line, is added by the return.
    std::size_t start = 0;
    for (std::size_t end; (end = option.help.find('\n', start)) != std::string_view::npos; start = end + 1)
        line += std::string(option.help.substr(start, end - start)) + "\n" + std::string(further_lines, ' ');
    return line + std::string(option.help.substr(start)) + "\n";
}

} // namespace

std::string help_spelling(const CommandLineOption& option) {
    std::string spelling(2, ' ');
    // Four spaces take the place of "-i, ", so the long names line up with or without a short
    // form.
    spelling += option.short_form.empty() ? "    " : std::string(option.short_form) + ", ";
    spelling += "--";
    spelling += option.name;
    if (option.takes_value()) {
        spelling += ' ';
        spelling += option.argument;
    }
    return spelling;
}

// A view of the static table, valid as long as the program runs.
std::span<const CommandLineOption> command_line_options() {
    return options_table;
}

std::string usage_text() {
    std::string text(usage_before_options);
    // The whole table is searched for each heading, so rows of one section need not stand
    // together; within a section they keep the table's order.
    for (const auto& [section, heading] : section_headings) {
        text += '\n';
        text += heading;
        text += '\n';
        for (const auto& option : options_table)
            if (option.section == section)
                text += help_lines(option);
    }
    text += '\n';
    return text += usage_after_options;
}
