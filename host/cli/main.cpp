// lumareel-host: exports an animation through the lumareel output plug-in
// from the command line, behaving towards the plug-in as the video editor
// does. See usage_text() in options.cpp. The system's entry point, which
// hands over the arguments as UTF-8, is in main_posix.cpp or main_win32.cpp.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host/system/console.h"
#include "host/frames/frame_source.h"
#include "host/system/host_error.h"
#include "host/cli/host_main.h"
#include "host/cli/options.h"
#include "host/session/plugin_session.h"
#include "host/system/text.h"

namespace {

// Exit statuses, as --help lists them.
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;
constexpr int exit_cancelled = 130; // 128 + SIGINT, as shells report Ctrl-C

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

// What the destination looked like before the export, to tell afterwards
// whether the export wrote to it.
struct FileState {
    bool exists = false;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified{};
    bool operator==(const FileState&) const = default;
};

FileState file_state(const std::filesystem::path& path) {
    std::error_code error;
    FileState state;
    state.exists = std::filesystem::is_regular_file(path, error);
    if (state.exists) {
        state.size = std::filesystem::file_size(path, error);
        state.modified = std::filesystem::last_write_time(path, error);
    }
    return state;
}

// Removes `path` when the export has written to it: what it left is no
// complete GIF. True when it was removed.
bool remove_if_written(const std::filesystem::path& path, const FileState& before) {
    const FileState after = file_state(path);
    std::error_code error;
    return after.exists && after != before && std::filesystem::remove(path, error);
}

// Why the plug-in may have been unable to open `path` for writing.
std::string unwritable_reason(const std::filesystem::path& path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error))
        return ": it is a directory";
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (!std::filesystem::is_directory(folder, error))
        return ": its folder " + quoted(utf8_from_path(folder)) + " does not exist";
    return " (no permission, or another program holds it)";
}

// A failed export's message, and the removal of what it left half-written.
std::string failed_export_message(const Options& options, const SourceFormat& format, const ExportResult& result,
                                  const FileState& before) {
    const std::filesystem::path output = path_from_utf8(options.output);
    const std::string name = quoted(options.output);
    const FileState after = file_state(output);

    std::string message;
    if (result.source_error)
        message = "the export stopped: " + *result.source_error;
    else if (result.frames_taken == 0 && after == before)
        message = "the plug-in could not open " + name + " for writing" + unwritable_reason(output);
    else if (result.frames_taken == 0)
        message = "the plug-in gave up before the first frame (it may lack memory for " +
                  std::to_string(format.size.width) + "x" + std::to_string(format.size.height) + " frames)";
    else if (result.succeeded)
        message = "the plug-in ended the export after " + std::to_string(result.frames_taken) + " of " +
                  std::to_string(format.frame_count) + " frames";
    else
        message = "the plug-in failed after " + std::to_string(result.frames_taken) + " of " +
                  std::to_string(format.frame_count) + " frames (encoding a frame or writing " + name + " failed)";

    if (remove_if_written(output, before))
        message += "; the incomplete " + name + " was removed";
    return message;
}

int run(const Options& options) {
    ProgressBar progress(standard_error_is_terminal(), stderr, terminal_columns());
    // The input first: a bad input is reported before anything is shown.
    std::unique_ptr<FrameSource> source;
    std::u16string output_path;
    FrameRate rate{};
    if (!options.output.empty()) {
        const auto converted = utf8_to_utf16(options.output);
        if (!converted)
            throw UsageError("OUTPUT " + quoted(options.output) + " is not valid UTF-8");
        output_path = *converted;
        std::error_code error;
        if (options.input &&
            std::filesystem::equivalent(path_from_utf8(*options.input), path_from_utf8(options.output), error))
            throw UsageError("OUTPUT " + quoted(options.output) + " is the input itself");
        if (options.input && !options.size)
            progress.status("probing " + quoted(*options.input));
        source = open_frame_source(options);
        progress.clear();
        rate = job_rate(options, source->format());
        for (const auto& warning : source->format().warnings)
            std::fprintf(stderr, "lumareel-host: warning: %s\n", warning.c_str());
        for (const auto& warning : export_warnings(source->format(), rate, options.output))
            std::fprintf(stderr, "lumareel-host: warning: %s\n", warning.c_str());
    }

    PluginSession session(options.plugin ? path_from_utf8(*options.plugin) : default_plugin_path());
    if (options.loop || options.no_straighten)
        session.enter_settings({options.loop, options.no_straighten ? std::optional(false) : std::nullopt});
    if (options.config)
        session.open_settings_dialog();
    if (options.summary)
        std::printf("%s\n", session.settings_summary().c_str());
    if (!source)
        return 0;

    const SourceFormat& format = source->format();
    const std::filesystem::path output_file = path_from_utf8(options.output);
    const FileState before = file_state(output_file);
    const ExportResult result = session.export_frames(*source, rate, output_path, progress);
    progress.clear();

    if (result.succeeded && !result.source_error && result.cancelled) {
        if (result.frames_taken > 0) {
            std::fprintf(stderr, "lumareel-host: cancelled: %s holds the first %d of %d frames\n",
                         quoted(options.output).c_str(), result.frames_taken, format.frame_count);
        } else {
            // Without a frame the file is no GIF at all.
            remove_if_written(output_file, before);
            std::fputs("lumareel-host: cancelled before the first frame; no GIF was written\n", stderr);
        }
        return exit_cancelled;
    }
    // An input whose count was estimated ends the export where it ends.
    if (result.succeeded && result.input_ended && result.frames_taken == 0) {
        remove_if_written(output_file, before);
        throw HostError(format.description + " gave no frames to export");
    }
    if (!result.succeeded || result.source_error || (result.frames_taken != format.frame_count && !result.input_ended))
        throw HostError(failed_export_message(options, format, result, before));

    std::printf("wrote %s with %s: %d frames of %dx%d at %.3f fps\n", quoted(options.output).c_str(),
                session.display_name().c_str(), result.frames_taken, format.size.width, format.size.height,
                static_cast<double>(rate.rate) / rate.scale);
    return 0;
}

} // namespace

int host_main(std::span<const std::string_view> args) {
    int status = exit_failed;
    try {
        const Options options = parse_options(args);
        if (options.help) {
            std::fputs(usage_text().c_str(), stdout);
            status = 0;
        } else if (options.version) {
            std::puts("lumareel-host " LUMAREEL_VERSION);
            status = 0;
        } else {
            status = run(options);
        }
    } catch (const UsageError& error) {
        std::fprintf(stderr, "lumareel-host: %s\nTry 'lumareel-host --help' for more information.\n", error.what());
        return exit_usage;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "lumareel-host: %s\n", error.what());
        return exit_failed;
    }
    // What went to standard output must have arrived, as with any tool in a pipeline.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fputs("lumareel-host: write error on standard output\n", stderr);
        return exit_failed;
    }
    return status;
}
