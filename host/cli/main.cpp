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
#include "host/system/file_facts.h"
#include "host/system/forced_stop_removal.h"
#include "host/system/staged_output.h"
#include "host/system/stop.h"
#include "host/system/text.h"

namespace lumareel_host {

namespace {

// Exit statuses, as --help lists them.
constexpr int exit_failed = failed_export_status;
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

// A failed export's message; the plug-in kept no GIF.
std::string failed_export_message(const SourceFormat& format, const ExportResult& result) {
    if (result.source_error)
        return "the export stopped: " + *result.source_error;
    if (result.frames_taken == 0 && !result.succeeded) {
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

// Why the destination cannot be written, for a message.
std::string cannot_write_message(const Destination& destination, const std::string& problem) {
    return "cannot write " + path_in_quotes(destination.path()) + ": " + problem +
           (destination.existed() ? "; " + destination.left_alone() : "");
}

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

// What a forced stop knows of the destination (note_held_destination) lasts
// as long as the output that holds it.
struct HeldDestinationForgotten {
    HeldDestinationForgotten() = default;
    ~HeldDestinationForgotten() { note_held_destination({}, false); }
    HeldDestinationForgotten(const HeldDestinationForgotten&) = delete;
    HeldDestinationForgotten& operator=(const HeldDestinationForgotten&) = delete;
};

// Where the plug-in writes, and what the host tells it of that output.
struct PluginOutput {
    std::filesystem::path path;
    OutputRules rules;
    std::string shown_name; // the GIF as the size warning names it
    std::string then;       // for -v: what becomes of the plug-in's GIF, if more than being put in place
};

// The export itself: the plug-in stages its GIF at `output.path` and puts it
// in place, or keeps nothing where the rules say so; `left_alone` says what
// became of the destination then.
ExportResult run_plugin_export(PluginSession& session, const Options& options, PreparedExport& prepared,
                               const PluginOutput& output, const std::string& left_alone, ProgressBar& progress) {
    const SourceFormat& format = prepared.source->format();
    note_left_alone(left_alone);
    const auto output_path = utf8_to_utf16(utf8_from_path(output.path));
    if (!output_path)
        throw HostError("the name " + path_in_quotes(output.path) + " is not valid UTF-8");
    if (options.verbose)
        std::fprintf(stderr,
                     "lumareel-host: job: width %d, height %d, rate %d, scale %d, frame_count %d, output_path %s%s\n",
                     format.size.width, format.size.height, prepared.rate.rate, prepared.rate.scale, format.frame_count,
                     path_in_quotes(output.path).c_str(), output.then.empty() ? "" : (" (" + output.then + ")").c_str());
    SizeWatch watched(progress, output.path, output.shown_name, options.quiet);
    const ExportResult result = [&] {
        const HeldDestinationForgotten forgotten;
        return session.export_frames(*prepared.source, prepared.rate, *output_path, output.rules, watched);
    }();
    progress.clear();
    if (!options.quiet)
        for (const auto& warning : prepared.source->warnings_at_end())
            std::fprintf(stderr, "lumareel-host: warning: %s\n", warning.c_str());
    return result;
}

// The exit status of a stop: 128 + its signal, or that of Ctrl-C for a
// cancel the source made.
int stopped_status() {
    return stop_requested() ? stop_exit_status() : exit_cancelled;
}

// What a stopped export said when it kept frames: "'out.gif' holds the
// first 3 of 10 frames".
std::string holds_first(const std::string& where, const PreparedExport& prepared, std::int32_t frames) {
    const FrameTotal total = frame_total(prepared.source->format(), frames);
    const std::string shown =
        frames == 1 && total.count == 0 ? std::string("frame") : frames_of_total(frames, total);
    return where + " holds the first " + shown;
}

// Whether a stopped export kept frames worth sending on: the plug-in put
// them in place (it was not refused), none came cut short, and there was
// at least one. When it says no, the user is told why and what was left.
bool stopped_export_kept_frames(const PreparedExport& prepared, const ExportResult& result,
                                const std::string& left_alone) {
    if (result.frames_taken == 0) {
        std::fprintf(stderr, "lumareel-host: cancelled before the first frame; %s\n", left_alone.c_str());
        return false;
    }
    if (!result.succeeded || result.damaged_delivery) {
        // A frame cut short is why nothing was kept: the user is told.
        const std::string damage = result.damaged_delivery ? ", and " + *result.damaged_delivery : "";
        std::fprintf(stderr, "lumareel-host: cancelled after %s%s; %s\n",
                     frames_of_total(result.frames_taken, frame_total(prepared.source->format(), result.frames_taken))
                         .c_str(),
                     damage.c_str(), left_alone.c_str());
        return false;
    }
    return true;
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

// How an export through the plug-in ended, for what comes after it.
enum class ExportEnd {
    complete, // every frame
    stopped,  // a stop, with the frames done kept where the rules let them be
};

// The plug-in's export, judged: complete or stopped, or a HostError saying
// why it failed and what was left (`left_alone`). `destination` is the
// file the plug-in was given, if it was the user's.
ExportEnd judged_export(const PreparedExport& prepared, const ExportResult& result, const std::string& left_alone,
                        const Destination* destination) {
    if (result.refused)
        throw HostError(*result.refused + "; " + left_alone);
    const bool complete = export_complete(result, prepared, left_alone);
    if (!complete && (result.cancelled || stop_requested()))
        return ExportEnd::stopped;
    // A plug-in that could not open its output: the folder may take no file.
    if (destination && !result.succeeded && result.frames_taken == 0 && !result.source_error)
        if (const auto problem = folder_takes_no_file(destination->path()))
            throw HostError(cannot_write_message(*destination, *problem));
    if (!complete)
        throw HostError(failed_export_message(prepared.source->format(), result) + "; " + left_alone);
    return ExportEnd::complete;
}

// A stopped export that keeps nothing although it kept frames (a file was
// there): the user is told what was left.
void report_stop_keeping_nothing(const PreparedExport& prepared, const ExportResult& result,
                                 const std::string& left_alone) {
    std::fprintf(stderr, "lumareel-host: cancelled after %s; %s\n",
                 frames_of_total(result.frames_taken, frame_total(prepared.source->format(), result.frames_taken))
                     .c_str(),
                 left_alone.c_str());
}

// '-o -' and --optimize: the plug-in writes to a path, so its GIF goes to a
// private folder of the host's, at a new path there: a stop keeps the
// frames done, for the host to send on where its rules let it.
PluginOutput private_output(const PrivateFolder& folder, std::string shown_name, std::string then) {
    return {.path = folder.path() / "plain.gif",
            .rules = {.check_held = [] { return std::optional<std::string>(); },
                      .check_before_move = [] { return std::optional<std::string>(); },
                      .stop_keeps_frames = true},
            .shown_name = std::move(shown_name),
            .then = std::move(then)};
}

// Copies the GIF at `path` to standard output. Throws HostError when it
// cannot be read or standard output takes it not.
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

// The plain GIF at `plain`, of `frames` frames, optimised into a file of
// the private folder, for standard output.
std::pair<OptimizedGif, std::filesystem::path> optimize_into_folder(const std::filesystem::path& plain,
                                                                    std::int32_t frames, bool stop_ends_it,
                                                                    ProgressBar& progress) {
    const std::filesystem::path path = plain.parent_path() / "optimised.gif";
    UniqueFile output = open_for_writing(utf8_from_path(path));
    if (!output)
        throw HostError("cannot open " + path_in_quotes(path) + " for writing: " + std::strerror(errno));
    const auto failed = [] {
        return HostError("writing the optimised GIF failed: " +
                         (errno == ENOSPC ? disk_full_text() : std::string(std::strerror(errno))));
    };
    const auto write = [&](std::span<const std::uint8_t> bytes) {
        if (std::fwrite(bytes.data(), 1, bytes.size(), output.get()) != bytes.size())
            throw failed();
    };
    OptimizedGif optimized = optimize_plain_gif(plain, frames, write, stop_ends_it, progress);
    if (std::fflush(output.get()) != 0)
        throw failed();
    output.close("the optimised GIF " + path_in_quotes(path));
    return {std::move(optimized), path};
}

// '-o -': the GIF, once the plug-in has put it in the private folder,
// optimised there with --optimize, copied to standard output. A stop
// follows the rule of a new file, as nothing was there before: the frames
// done go out as a complete GIF. Returns the exit status.
int export_to_standard_output(PluginSession& session, const Options& options, PreparedExport& prepared,
                              ProgressBar& progress, const std::string& plugin_name) {
    const std::string nothing_written = "nothing was written to standard output";
    const PrivateFolder folder;
    const PluginOutput output = private_output(
        folder, "the GIF", options.optimize ? "then optimised to standard output" : "then copied to standard output");
    const ExportResult result = run_plugin_export(session, options, prepared, output, nothing_written, progress);
    const ExportEnd end = judged_export(prepared, result, nothing_written, nullptr);
    if (end == ExportEnd::stopped && !stopped_export_kept_frames(prepared, result, nothing_written))
        return stopped_status();
    std::int32_t frames = result.frames_taken;
    std::filesystem::path sent = output.path;
    bool optimisation_stopped = false;
    std::optional<OptimizedGif> optimized;
    if (options.optimize) {
        auto [gif, path] = optimize_into_folder(output.path, result.frames_taken, end == ExportEnd::complete, progress);
        optimisation_stopped = !gif.result.complete;
        frames = static_cast<std::int32_t>(gif.result.pictures);
        sent = std::move(path);
        optimized = std::move(gif);
    }
    const std::uint64_t bytes = copy_to_standard_output(sent);
    if (end == ExportEnd::stopped || optimisation_stopped) {
        std::fprintf(stderr, "lumareel-host: cancelled: %s\n",
                     holds_first("standard output", prepared, frames).c_str());
        return stopped_status();
    }
    if (optimized && options.verbose)
        std::fprintf(stderr, "lumareel-host: optimised: %s\n", saving_text(*optimized).c_str());
    if (!options.quiet)
        std::fprintf(stderr, "lumareel-host: %s\n",
                     written_line({"standard output", bytes, plugin_name, result.frames_taken,
                                   prepared.source->format().size, prepared.rate, options.optimize})
                         .c_str());
    return 0;
}

// A complete export's line: what the GIF in place holds, and its size.
void report_complete(const Options& options, const PreparedExport& prepared, const ExportResult& result,
                     const std::string& plugin_name, bool optimised) {
    if (!options.quiet) {
        const SourceFormat& format = prepared.source->format();
        const std::uint64_t bytes = examine_file(prepared.destination->path()).size;
        std::printf("%s\n", written_line({in_quotes(options.output), bytes, plugin_name, result.frames_taken,
                                          format.size, prepared.rate, optimised})
                                .c_str());
    }
}

// A plain export to a file: the destination goes straight to the plug-in,
// which stages its GIF and puts it in place. A stop keeps the frames done
// only where there was no file: a file that was there is never replaced by
// a shorter GIF (the plug-in is refused its next frame, and keeps nothing).
// Returns the exit status.
int export_to_file(PluginSession& session, const Options& options, PreparedExport& prepared,
                   ProgressBar& progress, const std::string& plugin_name) {
    Destination& destination = *prepared.destination;
    // Nothing is started for a file the plug-in cannot open.
    if (const auto problem = output_open_problem(destination.path()))
        throw HostError(cannot_write_message(destination, *problem));
    // A read-only file that --force replaces is opened up for the plug-in to
    // hold, and has its mode back once it does, for the GIF to take.
    WriteAccessForExport write_access(destination.path());
    const PluginOutput output{.path = destination.path(),
                              .rules = {.check_held =
                                            [&] {
                                                write_access.put_back();
                                                return destination.check_held();
                                            },
                                        .check_before_move = [&] { return destination.check_before_move(); },
                                        .stop_keeps_frames = !destination.existed()},
                              .shown_name = in_quotes(options.output),
                              .then = ""};
    const ExportResult result =
        run_plugin_export(session, options, prepared, output, destination.left_alone(), progress);
    const ExportEnd end = judged_export(prepared, result, destination.left_alone(), &destination);
    if (end == ExportEnd::stopped) {
        if (stopped_export_kept_frames(prepared, result, destination.left_alone())) {
            if (destination.existed())
                report_stop_keeping_nothing(prepared, result, destination.left_alone());
            else
                std::fprintf(stderr, "lumareel-host: cancelled: %s\n",
                             holds_first(in_quotes(options.output), prepared, result.frames_taken).c_str());
        }
        return stopped_status();
    }
    report_complete(options, prepared, result, plugin_name, false);
    return 0;
}

// --optimize to a file: the plug-in writes its plain GIF into a private
// folder of the host's, and the optimised GIF goes to the destination by
// the platform's staged output, as the plug-in's own would have: one rename
// into place, an existing file never replaced by a stopped run. A stop in
// the export at a new path keeps the frames done, optimised; a stop while
// optimising keeps the frames optimised so far by the same rule. Returns
// the exit status.
int export_optimised_to_file(PluginSession& session, const Options& options, PreparedExport& prepared,
                             ProgressBar& progress, const std::string& plugin_name) {
    Destination& destination = *prepared.destination;
    if (const auto problem = output_open_problem(destination.path()))
        throw HostError(cannot_write_message(destination, *problem));
    const PrivateFolder folder;
    const PluginOutput output =
        private_output(folder, in_quotes(options.output), "then optimised into " + in_quotes(options.output));
    const ExportResult result =
        run_plugin_export(session, options, prepared, output, destination.left_alone(), progress);
    const ExportEnd end = judged_export(prepared, result, destination.left_alone(), nullptr);
    if (end == ExportEnd::stopped) {
        if (!stopped_export_kept_frames(prepared, result, destination.left_alone()))
            return stopped_status();
        if (destination.existed()) {
            report_stop_keeping_nothing(prepared, result, destination.left_alone());
            return stopped_status();
        }
    }

    // The destination is held from here on, as the plug-in holds it; the
    // rules are checked once more against what is there now.
    std::optional<OwnedStagedOutput> staged;
    {
        WriteAccessForExport write_access(destination.path());
        try {
            staged.emplace(destination.path(), "the optimised GIF");
        } catch (const HostError& error) {
            throw HostError(std::string(error.what()) +
                            (destination.existed() ? "; " + destination.left_alone() : std::string()));
        }
        write_access.put_back();
    }
    const HeldDestinationForgotten forgotten;
    if (const auto refused = destination.check_held())
        throw HostError(*refused + "; " + destination.left_alone());
    const auto failed = [&](const HostError& error) {
        return HostError(std::string(error.what()) + "; " + destination.left_alone());
    };
    OptimizedGif optimized;
    try {
        // After a stop in the export the frames it kept are optimised whole.
        optimized = optimize_plain_gif(
            output.path, result.frames_taken, [&](std::span<const std::uint8_t> bytes) { staged->write(bytes); },
            end == ExportEnd::complete, progress);
    } catch (const HostError& error) {
        throw failed(error);
    }
    const bool stopped = end == ExportEnd::stopped || !optimized.result.complete;
    const auto frames = static_cast<std::int32_t>(optimized.result.pictures);
    if (stopped && destination.existed()) {
        ExportResult optimised_so_far = result;
        optimised_so_far.frames_taken = frames;
        report_stop_keeping_nothing(prepared, optimised_so_far, destination.left_alone());
        return stopped_status();
    }
    if (const auto moved = destination.check_before_move())
        throw HostError(*moved + "; " + destination.left_alone());
    note_output_may_move();
    try {
        staged->commit();
    } catch (const HostError& error) {
        throw failed(error);
    }
    if (stopped) {
        std::fprintf(stderr, "lumareel-host: cancelled: %s\n",
                     holds_first(in_quotes(options.output), prepared, frames).c_str());
        return stopped_status();
    }
    if (options.verbose)
        std::fprintf(stderr, "lumareel-host: optimised: %s\n", saving_text(optimized).c_str());
    report_complete(options, prepared, result, plugin_name, true);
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
    const int status = options.optimize ? export_optimised_to_file(session, options, *prepared, progress, plugin_name)
                                        : export_to_file(session, options, *prepared, progress, plugin_name);
    if (status == 0)
        written = in_quotes(options.output);
    return status;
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
