// lumareel-host: exports an animation through the lumareel output plug-in
// from the command line, behaving towards the plug-in as the video editor
// does. See usage_text() in options.cpp. The system's entry point, which
// hands over the arguments as UTF-8, is in posix/main.cpp or win32/main.cpp.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/cli/destination.h"
#include "host/cli/host_main.h"
#include "host/cli/options.h"
#include "host/cli/progress_bar.h"
#include "host/frames/frame_source.h"
#include "host/session/plugin_session.h"
#include "host/system/child_process.h"
#include "host/system/console.h"
#include "host/system/host_error.h"
#include "host/system/file_facts.h"
#include "host/system/stop.h"
#include "host/system/text.h"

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
    Destination destination;
    std::unique_ptr<FrameSource> source;
    FrameRate rate;
};

// The destination and the input first: a bad one is reported before
// anything is shown, and nothing is started for an output that is not to be
// written.
PreparedExport prepare_export(const Options& options, const std::filesystem::path& plugin_path, ProgressBar& progress) {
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
    Destination destination(options.output, DestinationRules{options.force, options.no_clobber}, own_files);
    if (destination.warning() && !options.quiet)
        std::fprintf(stderr, "lumareel-host: warning: %s\n", destination.warning()->c_str());
    if (options.request.input && !options.request.size)
        progress.status("probing " + in_quotes(*options.request.input));
    std::unique_ptr<FrameSource> source = open_frame_source(options.request);
    progress.clear();
    const FrameRate rate = job_rate(options.rate, source->format());
    if (!options.quiet) {
        for (const auto& warning : source->format().warnings)
            std::fprintf(stderr, "lumareel-host: warning: %s\n", warning.c_str());
        for (const auto& warning : export_warnings(source->format(), rate, options.output))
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

// The export itself, straight to the destination: the plug-in stages its
// GIF and puts it in place, or keeps nothing where the rules say so.
ExportResult export_to_destination(PluginSession& session, const Options& options, PreparedExport& prepared,
                                   ProgressBar& progress) {
    const SourceFormat& format = prepared.source->format();
    Destination& destination = prepared.destination;
    const auto output_path = utf8_to_utf16(utf8_from_path(destination.path()));
    if (!output_path)
        throw HostError("the name " + path_in_quotes(destination.path()) + " is not valid UTF-8");
    // Nothing is started for a file the plug-in cannot open.
    if (const auto problem = output_open_problem(destination.path()))
        throw HostError(cannot_write_message(destination, *problem));
    if (options.verbose)
        std::fprintf(stderr,
                     "lumareel-host: job: width %d, height %d, rate %d, scale %d, frame_count %d, output_path %s\n",
                     format.size.width, format.size.height, prepared.rate.rate, prepared.rate.scale, format.frame_count,
                     path_in_quotes(destination.path()).c_str());
    // A read-only file that --force replaces is opened up for the plug-in to
    // hold, and has its mode back once it does, for the GIF to take.
    WriteAccessForExport write_access(destination.path());
    const OutputRules rules{.check_held =
                                [&] {
                                    write_access.put_back();
                                    return destination.check_held();
                                },
                            .check_before_move = [&] { return destination.check_before_move(); },
                            .stop_keeps_frames = !destination.existed()};
    // What a forced stop knows of the destination lasts as long as the export.
    struct ForgottenWhenOver {
        ForgottenWhenOver() = default;
        ~ForgottenWhenOver() { note_held_destination({}, false); }
        ForgottenWhenOver(const ForgottenWhenOver&) = delete;
        ForgottenWhenOver& operator=(const ForgottenWhenOver&) = delete;
    };
    const ExportResult result = [&] {
        const ForgottenWhenOver forgotten;
        return session.export_frames(*prepared.source, prepared.rate, *output_path, rules, progress);
    }();
    progress.clear();
    if (!options.quiet)
        for (const auto& warning : prepared.source->warnings_at_end())
            std::fprintf(stderr, "lumareel-host: warning: %s\n", warning.c_str());
    return result;
}

// A stopped export keeps the frames done only where there was no file: a
// file that was there is never replaced by a shorter GIF (the plug-in was
// refused its next frame, and kept nothing). Returns the exit status.
int finish_stopped(const Options& options, const PreparedExport& prepared, const ExportResult& result) {
    const Destination& destination = prepared.destination;
    const int status = stop_requested() ? stop_exit_status() : exit_cancelled;
    if (result.frames_taken == 0) {
        std::fprintf(stderr, "lumareel-host: cancelled before the first frame; %s\n", destination.left_alone().c_str());
        return status;
    }
    // The same total as the progress bar's: the file's frames are the first
    // of that many, or of an unknown number.
    const FrameTotal total = frame_total(prepared.source->format(), result.frames_taken);
    if (!result.succeeded || result.damaged_delivery || destination.existed()) {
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

// A complete export: the plug-in has put the GIF in place; a line says what it holds.
void report_complete(const Options& options, const PreparedExport& prepared, const ExportResult& result,
                     const std::string& plugin_name) {
    if (!options.quiet) {
        const SourceFormat& format = prepared.source->format();
        std::printf("wrote %s with %s: %s of %dx%d at %.3f fps\n", in_quotes(options.output).c_str(),
                    plugin_name.c_str(), count_of(result.frames_taken, "frame").c_str(), format.size.width,
                    format.size.height, static_cast<double>(prepared.rate.rate) / prepared.rate.scale);
    }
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

    const ExportResult result = export_to_destination(session, options, *prepared, progress);
    if (result.refused)
        throw HostError(*result.refused + "; " + prepared->destination.left_alone());

    const SourceFormat& format = prepared->source->format();
    // An input whose count was estimated ends the export where it ends.
    if (result.succeeded && !result.source_error && result.input_ended && result.frames_taken == 0 && !stop_requested())
        throw HostError(format.description + " gave no frames to export; " + prepared->destination.left_alone());
    const bool complete =
        result.succeeded && !result.source_error && !result.cancelled &&
        (result.frames_taken == format.frame_count || (result.input_ended && result.frames_taken > 0));
    if (!complete && (result.cancelled || stop_requested()))
        return finish_stopped(options, *prepared, result);
    // A plug-in that could not open its output: the folder may take no file.
    if (!result.succeeded && result.frames_taken == 0 && !result.source_error)
        if (const auto problem = folder_takes_no_file(prepared->destination.path()))
            throw HostError(cannot_write_message(prepared->destination, *problem));
    if (!complete)
        throw HostError(failed_export_message(format, result) + "; " +
                        prepared->destination.left_alone());

    // The plug-in's own name is Japanese; a terminal that shows no UTF-8
    // gets the product's ASCII name instead of mojibake.
    report_complete(options, *prepared, result, utf8_output ? session.display_name() : "lumareel");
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
