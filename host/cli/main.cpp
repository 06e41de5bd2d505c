// lumareel-host: exports an animation through the lumareel output plug-in
// from the command line, behaving towards the plug-in as the video editor
// does. See usage_text() in options.cpp. The system's entry point, which
// hands over the arguments as UTF-8, is in posix/main.cpp or win32/main.cpp.

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/cli/destination.h"
#include "host/cli/host_main.h"
#include "host/cli/optimized_output.h"
#include "host/cli/options.h"
#include "host/cli/progress_bar.h"
#include "host/cli/size_watch.h"
#include "host/cli/written_line.h"
#include "host/frames/frame_source.h"
#include "host/session/plugin_session.h"
#include "host/convert/converter.h"
#include "host/system/console.h"
#include "host/system/file.h"
#include "host/system/host_error.h"
#include "host/system/staged_file.h"
#include "host/system/stop.h"
#include "host/system/forced_stop_removal.h"
#include "host/system/text.h"

namespace lumareel_host {

namespace {

// Exit statuses, as --help lists them.
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;
constexpr int exit_cancelled = 130; // 128 + SIGINT, as shells report Ctrl-C

// Quotes an argument for a POSIX shell when it needs it, for --verbose.
std::string shell_word(const std::string& word) {
    if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                "-_./:=,+%@") == std::string::npos)
        return word;
    std::string out = "'";
    for (const char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void print_command_line(const std::vector<std::string>& arguments) {
    std::string line;
    for (const auto& argument : arguments) {
        if (!line.empty())
            line += ' ';
        line += shell_word(argument);
    }
    std::fprintf(stderr, "lumareel-host: running %s\n", line.c_str());
}

// A failed export's message; the GIF it staged is not kept.
std::string failed_export_message(const SourceFormat& format, const ExportResult& result, const StagedFile& staged) {
    if (result.source_error)
        return "the export stopped: " + *result.source_error;
    if (result.frames_taken == 0 && !result.succeeded) {
        if (const auto problem = staged.open_problem())
            return "the plug-in could not open the file it writes for " + path_in_quotes(staged.destination()) +
                   " (" + path_in_quotes(staged.path().filename()) + ", beside it) for writing: " + *problem;
        if (const auto shortage = descriptor_shortage())
            return "the plug-in gave up before the first frame: " + *shortage;
        return "the plug-in gave up before the first frame (it may lack memory for " +
               std::to_string(format.size.width) + "x" + std::to_string(format.size.height) + " frames)";
    }
    const std::string done = frames_of_total(result.frames_taken, frame_total(format, result.frames_taken));
    if (result.succeeded)
        return "the plug-in ended the export after " + done;
    const std::string failed = "the plug-in failed after " + done;
    // The plug-in tells only that it failed; a full disk is its likely cause
    // when the file system it wrote to was running out of space.
    if (result.disk_filling)
        return failed + ": " + disk_full_text();
    return failed + " (encoding a frame or writing the GIF failed)";
}

// Whether a stopped export left a GIF worth keeping: at least one frame, in
// a file the plug-in finished, of frames that were delivered whole. When the
// stop ended the wait for a frame the plug-in was refused that frame and
// reported a failure; the file is then kept only when it is a complete GIF
// of the frames it was given.
bool stopped_export_worth_keeping(const ExportResult& result, const StagedFile& staged) {
    if (result.frames_taken == 0 || result.damaged_delivery)
        return false;
    if (result.succeeded && !result.source_error)
        return true;
    return complete_gif_images(staged.path()) == result.frames_taken;
}

// Registers the staged file for removal by a forced stop, for one scope.
class RemovedOnForcedStop {
public:
    explicit RemovedOnForcedStop(const std::filesystem::path& path) { remove_on_forced_stop(path); }
    ~RemovedOnForcedStop() { remove_on_forced_stop({}); }
    RemovedOnForcedStop(const RemovedOnForcedStop&) = delete;
    RemovedOnForcedStop& operator=(const RemovedOnForcedStop&) = delete;
};

// What the export needs before the plug-in is loaded: where the GIF goes,
// where its frames come from and at what rate.
struct PreparedExport {
    std::optional<Destination> destination; // none for standard output
    std::unique_ptr<FrameSource> source;
    FrameRate rate;
};

// The destination and the input first: a bad one is reported before
// anything is shown, and nothing is started for an output that is not to be
// written.
std::optional<Destination> checked_destination(const Options& options, const std::filesystem::path& plugin_path) {
    if (options.to_standard_output()) {
        // A GIF is no text for a terminal to show.
        if (standard_output_is_terminal())
            throw UsageError("standard output is a terminal; send it to a file or a program (> out.gif, | ...), "
                             "or name OUTPUT.gif");
        return std::nullopt;
    }
    if (!utf8_to_utf16(options.output))
        throw UsageError("OUTPUT " + in_quotes(options.output) + " is not valid UTF-8");
    std::error_code error;
    if (options.request.input &&
        std::filesystem::equivalent(path_from_utf8(*options.request.input), path_from_utf8(options.output), error))
        throw UsageError("OUTPUT " + in_quotes(options.output) + " is the input itself");
    std::vector<std::pair<std::filesystem::path, std::string>> own_files = {{plugin_path, "the plug-in library"},
                                                                            {running_program(), "this program"}};
    for (const auto& library : plugin_runtime_libraries(plugin_path))
        own_files.emplace_back(library, "the plug-in's runtime library");
    std::optional<Destination> destination(
        std::in_place, options.output, DestinationRules{options.force, options.no_clobber}, own_files);
    if (destination->warning() && !options.quiet)
        std::fprintf(stderr, "lumareel-host: warning: %s\n", destination->warning()->c_str());
    return destination;
}

PreparedExport prepare_export(const Options& options, const std::filesystem::path& plugin_path, ProgressBar& progress) {
    std::optional<Destination> destination = checked_destination(options, plugin_path);
    const std::string probing = options.request.input ? "probing " + in_quotes(*options.request.input) : "";
    if (options.request.input && !options.request.size)
        progress.status(probing);
    // A pipe is read whole before the probe: what has come so far, a few
    // times a second.
    auto shown = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    const ReadingProgress reading = [&](const std::string& what, std::uint64_t bytes) {
        const auto now = std::chrono::steady_clock::now();
        if (now - shown < std::chrono::milliseconds(200))
            return;
        shown = now;
        progress.status("reading " + what + ": " + size_text(bytes));
    };
    std::unique_ptr<FrameSource> source =
        open_frame_source(options.request, [&](const std::string& path, const FrameRequest& request) {
            return open_ffmpeg_frames(path, request, reading);
        });
    progress.clear();
    const FrameRate rate = job_rate(options.rate, source->format());
    if (!options.quiet) {
        for (const auto& warning : source->format().warnings)
            std::fprintf(stderr, "lumareel-host: warning: %s\n", warning.c_str());
        for (const auto& warning : export_warnings(source->format(), rate))
            std::fprintf(stderr, "lumareel-host: warning: %s\n", warning.c_str());
    }
    return {std::move(destination), std::move(source), rate};
}

// The settings: entered in the plug-in's dialog as the options say, the
// dialog shown to the user, the settings text printed.
void apply_settings(PluginSession& session, const Options& options) {
    DialogEntries entries;
    entries[setting_index("repeat")] = options.loop;
    if (options.no_straighten)
        entries[setting_index("straighten")] = 0;
    if (std::any_of(entries.begin(), entries.end(), [](const auto& entry) { return entry.has_value(); }))
        session.enter_settings(entries);
    if (options.config) {
        session.open_settings_dialog();
        throw_if_stop_requested();
    }
    if (options.summary)
        std::printf("%s\n", session.settings_summary().c_str());
}

// The export itself, into the staged file beside the destination.
ExportResult export_to_staged(PluginSession& session, const Options& options, const PreparedExport& prepared,
                              const StagedFile& staged, ProgressBar& progress) {
    const SourceFormat& format = prepared.source->format();
    const auto staged_path = utf8_to_utf16(utf8_from_path(staged.path()));
    if (!staged_path)
        throw HostError("the name " + path_in_quotes(staged.path()) + " is not valid UTF-8");
    if (options.verbose)
        std::fprintf(stderr,
                     "lumareel-host: job: width %d, height %d, rate %d, scale %d, frame_count %d, output_path %s "
                     "(then %s %s)\n",
                     format.size.width, format.size.height, prepared.rate.rate, prepared.rate.scale, format.frame_count,
                     path_in_quotes(staged.path()).c_str(), options.to_standard_output() ? "copied to" : "moved to",
                     options.to_standard_output() ? "standard output" : in_quotes(options.output).c_str());
    SizeWatch watched(progress, staged.path(),
                      options.to_standard_output() ? std::string("the GIF") : in_quotes(options.output), options.quiet);
    const ExportResult result = session.export_frames(*prepared.source, prepared.rate, *staged_path, watched);
    progress.clear();
    if (!options.quiet)
        for (const auto& warning : prepared.source->warnings_at_end())
            std::fprintf(stderr, "lumareel-host: warning: %s\n", warning.c_str());
    return result;
}

// Returns what `move` returns. A failed move says what became of the
// destination; one that failed after the GIF was in place says so itself.
template <typename Move>
auto moving_into_place(const Destination& destination, Move move) {
    try {
        return move();
    } catch (const FailedAfterMove&) {
        throw;
    } catch (const HostError& error) {
        throw HostError(std::string(error.what()) + "; " + destination.left_alone());
    }
}

// A stopped export keeps the frames done only where there was no file: a
// file that was there is never replaced by a shorter GIF. Returns the exit
// status.
int finish_stopped(const Options& options, const PreparedExport& prepared, const ExportResult& result,
                   StagedFile& staged) {
    const Destination& destination = *prepared.destination;
    const int status = stop_requested() ? stop_exit_status() : exit_cancelled;
    if (result.frames_taken == 0) {
        std::fprintf(stderr, "lumareel-host: cancelled before the first frame; %s\n", destination.left_alone().c_str());
        return status;
    }
    const bool kept = stopped_export_worth_keeping(result, staged) &&
                      moving_into_place(destination, [&] { return destination.keep_where_none(staged); });
    // The same total as the progress bar's: the file's frames are the first
    // of that many, or of an unknown number.
    const FrameTotal total = frame_total(prepared.source->format(), result.frames_taken);
    if (!kept) {
        // A frame cut short is why nothing was kept: the user is told.
        const std::string damage = result.damaged_delivery ? ", and " + *result.damaged_delivery : "";
        std::fprintf(stderr, "lumareel-host: cancelled after %s%s; %s\n",
                     frames_of_total(result.frames_taken, total).c_str(), damage.c_str(),
                     destination.left_alone().c_str());
        return status;
    }
    const std::string frames = result.frames_taken == 1 && total.count == 0
                                   ? std::string("frame")
                                   : frames_of_total(result.frames_taken, total);
    std::fprintf(stderr, "lumareel-host: cancelled: %s holds the first %s\n", in_quotes(options.output).c_str(),
                 frames.c_str());
    return status;
}

// A complete export: the GIF into place, and a line saying what it holds
// (and, optimised, its size).
void keep_complete(const Options& options, const PreparedExport& prepared, const ExportResult& result,
                   StagedFile& staged, const std::string& plugin_name, bool optimised = false) {
    const std::uint64_t bytes = examine_file(staged.path()).size;
    moving_into_place(*prepared.destination, [&] { prepared.destination->keep(staged); });
    if (!options.quiet) {
        const SourceFormat& format = prepared.source->format();
        std::printf("%s\n", written_line({in_quotes(options.output), bytes, plugin_name, result.frames_taken,
                                          format.size, prepared.rate, optimised})
                                .c_str());
    }
}

// --optimize: the complete plain GIF optimised into a staged file of its
// own, which takes the destination's place instead. A stop while it runs
// keeps the frames optimised so far by the rule of a stopped export.
int keep_optimized(const Options& options, const PreparedExport& prepared, const ExportResult& result,
                   const StagedFile& plain, const std::string& plugin_name, ProgressBar& progress) {
    OptimizedGif optimized = [&] {
        try {
            return optimize_staged_gif(plain, result.frames_taken, progress);
        } catch (const HostError& error) {
            throw HostError(std::string(error.what()) + "; " + prepared.destination->left_alone());
        }
    }();
    if (!optimized.result.complete) {
        ExportResult stopped = result;
        stopped.frames_taken = static_cast<std::int32_t>(optimized.result.pictures);
        return finish_stopped(options, prepared, stopped, *optimized.staged);
    }
    if (options.verbose)
        std::fprintf(stderr, "lumareel-host: optimised: %s\n", saving_text(optimized).c_str());
    keep_complete(options, prepared, result, *optimized.staged, plugin_name, true);
    return 0;
}

// Whether the export ran to the input's end (or to the count asked for).
// Throws HostError when a successful export got no frame at all.
bool export_complete(const ExportResult& result, const PreparedExport& prepared, const std::string& left_alone) {
    const SourceFormat& format = prepared.source->format();
    // An input whose count was estimated ends the export where it ends.
    if (result.succeeded && !result.source_error && result.input_ended && result.frames_taken == 0 && !stop_requested())
        throw HostError(format.description + " gave no frames to export; " + left_alone);
    return result.succeeded && !result.source_error && !result.cancelled &&
           (result.frames_taken == format.frame_count || (result.input_ended && result.frames_taken > 0));
}

// The GIF the plug-in wrote at `path`, copied to standard output. Throws
// HostError when it cannot be read or standard output takes it not.
std::uint64_t copy_to_standard_output(const std::filesystem::path& path) {
    UniqueFile in = open_for_reading(utf8_from_path(path));
    if (!in)
        throw HostError("cannot read the GIF back from " + path_in_quotes(path) + ": " + std::strerror(errno));
    std::FILE* out = binary_standard_output();
    std::vector<std::uint8_t> chunk(1 << 20);
    std::uint64_t copied = 0;
    for (std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), in.get())) > 0; copied += got)
        if (std::fwrite(chunk.data(), 1, got, out) != got)
            throw HostError("write error on standard output after " + size_text(copied) + " of the GIF");
    if (std::ferror(in.get()))
        throw HostError("cannot read the GIF back from " + path_in_quotes(path) + ": " + std::strerror(errno));
    if (std::fflush(out) != 0 || std::ferror(out))
        throw HostError("write error on standard output after " + size_text(copied) + " of the GIF");
    return copied;
}

// '-o -': the plug-in writes to a path, so the GIF is staged in the
// temporary folder and copied to standard output once it is complete. A
// stop follows the rule of a new file, as nothing was there before: the
// frames done go out as a complete GIF. Returns the exit status.
int export_to_standard_output(PluginSession& session, const Options& options, const PreparedExport& prepared,
                              ProgressBar& progress, const std::string& plugin_name) {
    constexpr std::string_view nothing_written = "nothing was written to standard output";
    StagedFile staged(std::filesystem::temp_directory_path() / "lumareel-standard-output.gif");
    const RemovedOnForcedStop forced(staged.path());
    const ExportResult result = export_to_staged(session, options, prepared, staged, progress);
    const SourceFormat& format = prepared.source->format();
    const bool complete = export_complete(result, prepared, std::string(nothing_written));
    if (!complete && (result.cancelled || stop_requested())) {
        const int status = stop_requested() ? stop_exit_status() : exit_cancelled;
        const FrameTotal total = frame_total(format, result.frames_taken);
        if (!stopped_export_worth_keeping(result, staged)) {
            std::fprintf(stderr, "lumareel-host: cancelled after %s; %s\n",
                         frames_of_total(result.frames_taken, total).c_str(), nothing_written.data());
            return status;
        }
        copy_to_standard_output(staged.path());
        std::fprintf(stderr, "lumareel-host: cancelled: standard output holds the first %s\n",
                     frames_of_total(result.frames_taken, total).c_str());
        return status;
    }
    if (!complete)
        throw HostError(failed_export_message(format, result, staged) + "; " + std::string(nothing_written));
    if (options.optimize) {
        const OptimizedGif optimized = optimize_staged_gif(staged, result.frames_taken, progress);
        const std::uint64_t bytes = copy_to_standard_output(optimized.staged->path());
        if (!optimized.result.complete) {
            // Stopped while optimising: the frames optimised so far, as a
            // stopped export sends the frames done.
            std::fprintf(stderr, "lumareel-host: cancelled: standard output holds the first %s\n",
                         frames_of_total(static_cast<std::int32_t>(optimized.result.pictures),
                                         frame_total(format, result.frames_taken))
                             .c_str());
            return stop_requested() ? stop_exit_status() : exit_cancelled;
        }
        if (options.verbose)
            std::fprintf(stderr, "lumareel-host: optimised: %s\n", saving_text(optimized).c_str());
        if (!options.quiet)
            std::fprintf(stderr, "lumareel-host: %s\n",
                         written_line({"standard output", bytes, plugin_name, result.frames_taken, format.size,
                                       prepared.rate, true})
                             .c_str());
        return 0;
    }
    const std::uint64_t bytes = copy_to_standard_output(staged.path());
    if (!options.quiet)
        std::fprintf(stderr, "lumareel-host: %s\n",
                     written_line({"standard output", bytes, plugin_name, result.frames_taken, format.size,
                                   prepared.rate})
                         .c_str());
    return 0;
}

// `written` names the GIF once it is in place.
int run(const Options& options, bool utf8_output, std::optional<std::string>& written) {
    if (options.verbose) {
        for (const auto& note : options.notes)
            std::fprintf(stderr, "lumareel-host: %s\n", note.c_str());
        observe_command_lines(print_command_line);
    }
    const std::filesystem::path plugin_path = options.plugin ? path_from_utf8(*options.plugin) : default_plugin_path();
    ProgressBar progress(standard_error_is_terminal() && !options.quiet, stderr, terminal_columns);
    std::optional<PreparedExport> prepared;
    if (!options.output.empty())
        prepared.emplace(prepare_export(options, plugin_path, progress));

    PluginSession session(plugin_path);
    apply_settings(session, options);
    if (!prepared)
        return 0;
    throw_if_stop_requested();

    // The plug-in's own name is Japanese; a terminal that shows no UTF-8
    // gets the product's ASCII name instead of mojibake.
    const std::string plugin_name = utf8_output ? session.display_name() : "lumareel";
    if (!prepared->destination)
        return export_to_standard_output(session, options, *prepared, progress, plugin_name);

    StagedFile staged(prepared->destination->path());
    const RemovedOnForcedStop forced(staged.path());
    const ExportResult result = export_to_staged(session, options, *prepared, staged, progress);

    const SourceFormat& format = prepared->source->format();
    const bool complete = export_complete(result, *prepared, prepared->destination->left_alone());
    if (!complete && (result.cancelled || stop_requested()))
        return finish_stopped(options, *prepared, result, staged);
    if (!complete)
        throw HostError(failed_export_message(format, result, staged) + "; " + prepared->destination->left_alone());

    if (options.optimize) {
        const int status = keep_optimized(options, *prepared, result, staged, plugin_name, progress);
        if (status == 0)
            written = in_quotes(options.output);
        return status;
    }
    keep_complete(options, *prepared, result, staged, plugin_name);
    written = in_quotes(options.output);
    return 0;
}

} // namespace

int host_main(std::span<const std::string_view> args, bool utf8_output) {
    int status = exit_failed;
    std::optional<std::string> written;
    const StopHandling stop_handling;
    try {
        const Options options = parse_options(args);
        if (options.help) {
            std::fputs(usage_text().c_str(), stdout);
            status = 0;
        } else if (options.version) {
            std::puts("lumareel-host " LUMAREEL_VERSION);
            status = 0;
        } else {
            status = run(options, utf8_output, written);
        }
    } catch (const StopRequested&) {
        std::fputs("lumareel-host: stopped before the export began; nothing was written\n", stderr);
        return stop_exit_status();
    } catch (const UsageError& error) {
        std::fprintf(stderr, "lumareel-host: %s\nTry 'lumareel-host --help' for more information.\n", error.what());
        return exit_usage;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "lumareel-host: %s\n", error.what());
        return exit_failed;
    }
    // What went to standard output must have arrived, as with any tool in a pipeline.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        if (written)
            std::fprintf(stderr, "lumareel-host: write error on standard output; the GIF is in place as %s\n",
                         written->c_str());
        else
            std::fputs("lumareel-host: write error on standard output\n", stderr);
        return exit_failed;
    }
    return status;
}

} // namespace lumareel_host
