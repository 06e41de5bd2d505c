#include "host/session/plugin_session.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "host/frames/frame_prefetch.h"

#include "host/system/host_error.h"
#include "host/system/file_facts.h"
#include "host/system/forced_stop_removal.h"
#include "host/system/stop.h"
#include "host/system/text.h"

namespace lumareel_host {

namespace {

// The export in flight. The job's callbacks carry no context, and the
// plug-in runs one export at a time on the host's thread, so they find it
// here.
struct ActiveExport {
    FramePrefetcher& frames;
    const SourceFormat& format;
    ProgressSink& progress;
    const OutputRules& rules;
    bool cancelled = false;   // by the user
    bool held_checked = false; // OutputRules::check_held has been asked
    // The plug-in is to keep nothing: the next fetch_frame answers no frame.
    bool refuse_next = false;
    std::optional<std::string> refused;
    bool input_ended = false; // before the job's frame count, as it may
    std::optional<std::string> source_error;
    // The destination folder's free space, at the last frame fetched, and
    // the most it fell between two fetches (about what one frame takes).
    std::filesystem::path folder;
    std::optional<std::uint64_t> free_bytes;
    std::uint64_t largest_fall = 0;
};
ActiveExport* active_export = nullptr;

// The plug-in reports only that writing failed, and removes what it wrote,
// which frees the space again: the free space is watched as it goes.
void watch_free_space(ActiveExport& job) {
    const auto now = free_space(job.folder);
    if (now && job.free_bytes && *job.free_bytes > *now)
        job.largest_fall = std::max(job.largest_fall, *job.free_bytes - *now);
    job.free_bytes = now;
}

// Whether the disk was running out when the last frame was fetched: less
// room left than twice what a frame took (frames differ), or under 64 KiB,
// which a file system's own bookkeeping may take before a writer gets it.
bool disk_filling(const ActiveExport& job) {
    constexpr std::uint64_t bookkeeping = 64 * 1024;
    return job.free_bytes && *job.free_bytes < std::max(bookkeeping, 2 * job.largest_fall);
}

// Why the next frame is not there, noted for later; nothing when it is.
std::optional<std::string> missing_frame(ActiveExport& job, FramePrefetcher::Next next) {
    switch (next) {
    case FramePrefetcher::Next::frame:
        return std::nullopt;
    case FramePrefetcher::Next::ended:
        return job.format.description + " ended after " +
               frames_of_total(job.frames.taken(), frame_total(job.format, job.frames.taken()));
    case FramePrefetcher::Next::failed:
        return job.frames.failure();
    case FramePrefetcher::Next::beyond:
        break;
    }
    return "the plug-in asked for more than the job's " + count_of(job.format.frame_count, "frame");
}

// The plug-in opens its output before its first call: from then on it
// holds the destination, which the rules look at once, as soon as they can.
void check_held_once(ActiveExport& job) {
    if (std::exchange(job.held_checked, true) || !job.rules.check_held)
        return;
    job.refused = job.rules.check_held();
}

// Before the plug-in may put its GIF in place: the rules agree, and the
// frames it was handed where they lie were delivered whole (it read each
// before its next call, so a file cut under them has been seen). Why not,
// or nothing; then the forced stop is told that the GIF may move.
std::optional<std::string> refusal_before_move(ActiveExport& job) {
    if (job.rules.check_before_move)
        if (auto refused = job.rules.check_before_move()) {
            job.refused = refused;
            return refused;
        }
    if (auto damage = job.frames.delivery_failure()) {
        job.source_error = damage;
        return damage;
    }
    note_output_may_move();
    return std::nullopt;
}

// A stop. The plug-in closes its GIF with the frames done (abort_requested
// answers true) where the rules keep them and nothing stands in the way;
// otherwise it is refused its next frame and keeps nothing.
bool stop_export(ActiveExport& job) {
    job.cancelled = true;
    if (job.frames.taken() == 0)
        return true; // the plug-in keeps no GIF of no frames
    if (job.rules.stop_keeps_frames && !refusal_before_move(job))
        return true;
    job.refuse_next = true;
    return false;
}

// Nothing thrown may cross into the plug-in: failures become a null frame
// and a message for later.
const void* fetch_frame(std::int32_t frame_index, std::int32_t format_code) noexcept {
    ActiveExport& job = *active_export;
    if (job.source_error || job.refused || job.refuse_next)
        return nullptr;
    try {
        if (format_code != lumareel::format_hf64)
            throw HostError("the plug-in asked for frames in an unknown format (code " + std::to_string(format_code) +
                            ")");
        if (frame_index != job.frames.taken())
            throw HostError("the plug-in asked for frame " + std::to_string(frame_index) + " where frame " +
                            std::to_string(job.frames.taken()) + " was next");
        check_held_once(job);
        if (job.refused)
            return nullptr;
        if (const auto missing = missing_frame(job, job.frames.wait_for_next()))
            throw HostError(*missing);
        // The plug-in puts its GIF in place right after its last frame,
        // with no call in between: what can still be refused is refused
        // now; a raw file cut while the plug-in reads that frame ends the
        // host at once (FrameSource::frame_in_place).
        if (frame_index + 1 == job.format.frame_count && refusal_before_move(job))
            return nullptr;
        watch_free_space(job);
        return job.frames.take().data();
    } catch (const std::exception& error) {
        job.source_error = error.what();
        return nullptr;
    }
}

// True once the user has cancelled and the frames done are to be kept, and
// when an input that may end early has ended: the plug-in then finishes the
// file with the frames it has. Every other end (a failure, a stop that
// keeps nothing) answers false, and the next fetch_frame no frame.
bool abort_requested() noexcept {
    ActiveExport& job = *active_export;
    try {
        check_held_once(job);
    } catch (const std::exception& error) {
        job.refused = error.what();
    }
    if (job.source_error || job.refused || job.refuse_next)
        return false;
    if (job.input_ended)
        return true;
    try {
        if (job.cancelled || stop_requested())
            return stop_export(job);
        const auto next = job.frames.wait_for_next();
        // A wait that a cancel ended is that cancel.
        if (next != FramePrefetcher::Next::frame && stop_requested())
            return stop_export(job);
        if (next == FramePrefetcher::Next::ended && job.format.may_end_early) {
            if (refusal_before_move(job))
                return false;
            job.input_ended = true;
            return true;
        }
        if (next == FramePrefetcher::Next::beyond)
            return false; // the plug-in is past its own count: not the input's business
        job.source_error = missing_frame(job, next);
    } catch (const std::exception& error) {
        job.source_error = error.what();
    }
    return false;
}

bool report_progress(std::int32_t frame_index, std::int32_t job_total) noexcept {
    try {
        check_held_once(*active_export);
    } catch (const std::exception& error) {
        active_export->refused = error.what();
    }
    try {
        // `frame_index` frames are done. The total is the one a cancel now
        // would name: a frame asked for but never delivered does not count.
        const SourceFormat& format = active_export->format;
        const FrameTotal total =
            job_total == format.frame_count ? frame_total(format, frame_index) : FrameTotal{job_total, false};
        active_export->progress.update(frame_index, total.count, total.estimated);
    } catch (const std::exception&) {
        // Only the picture of the progress is lost.
    }
    return true;
}

// Points active_export at one export for one scope.
class ActiveExportScope {
public:
    explicit ActiveExportScope(ActiveExport& job) { active_export = &job; }
    ~ActiveExportScope() { active_export = nullptr; }
    ActiveExportScope(const ActiveExportScope&) = delete;
    ActiveExportScope& operator=(const ActiveExportScope&) = delete;
};

std::optional<std::int32_t> parse_int32(std::string_view text) {
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

FrameTotal frame_total(const SourceFormat& format, std::int32_t frames) {
    if (!format.may_end_early)
        return {format.frame_count, false};
    if (!format.expected_frames)
        return {};
    return {std::max(*format.expected_frames, frames), format.expected_is_estimate};
}

std::string frames_of_total(std::int32_t done, FrameTotal total) {
    if (total.count <= 0)
        return count_of(done, "frame");
    return std::to_string(done) + " of " + (total.estimated ? "about " : "") + count_of(total.count, "frame");
}

std::optional<SettingsValues> parse_settings_summary(const std::string& text) {
    SettingsValues values{};
    std::string_view rest = text;
    for (std::size_t i = 0; i < setting_count; ++i) {
        // "label,value", after a comma but for the first.
        std::string label(i == 0 ? "" : ",");
        label += plugin_settings[i].summary_label;
        label += ',';
        if (!rest.starts_with(label))
            return std::nullopt;
        rest.remove_prefix(label.size());
        const std::size_t end = std::min(rest.find(','), rest.size());
        const auto value = parse_int32(rest.substr(0, end));
        if (!value)
            return std::nullopt;
        values[i] = *value;
        rest.remove_prefix(end);
    }
    if (!rest.empty())
        return std::nullopt;
    return values;
}

PluginSession::PluginSession(const std::filesystem::path& library_path) : library_(library_path) {}

std::string PluginSession::display_name() const {
    const char16_t* name = library_.table().display_name;
    return name != nullptr ? utf16_to_utf8(name) : "the plug-in";
}

std::string PluginSession::settings_summary() const {
    const char16_t* text = library_.table().settings_summary();
    if (text == nullptr)
        throw HostError("the plug-in gave no settings text");
    return utf16_to_utf8(text);
}

void PluginSession::enter_settings(const DialogEntries& entries) {
    const auto before = parse_settings_summary(settings_summary());
    if (!before)
        throw HostError("the plug-in's settings text is unreadable: '" + settings_summary() + "'");
    enter_in_settings_dialog(entries, [this] { library_.table().show_config(nullptr, library_.instance()); });

    SettingsValues expected = *before;
    for (std::size_t i = 0; i < setting_count; ++i)
        if (entries[i])
            expected[i] = plugin_settings[i].control == SettingControl::check_box ? *entries[i] != 0 : *entries[i];
    if (const std::string after = settings_summary(); parse_settings_summary(after) != expected)
        throw HostError("the plug-in did not take the settings from its dialog: it reports '" + after + "'");
}

void PluginSession::open_settings_dialog() {
    if (const auto problem = interactive_dialog_unavailable())
        throw HostError("--config: " + *problem);
    library_.table().show_config(nullptr, library_.instance());
}

ExportResult PluginSession::export_frames(FrameSource& source, FrameRate rate, const std::u16string& output_path,
                                          const OutputRules& rules, ProgressSink& progress) {
    const SourceFormat& format = source.format();
    lumareel::ExportJob job{}; // the host's own fields stay zero
    job.width = format.size.width;
    job.height = format.size.height;
    job.rate = rate.rate;
    job.scale = rate.scale;
    job.frame_count = format.frame_count;
    job.output_path = output_path.c_str();
    job.fetch_frame = fetch_frame;
    job.abort_requested = abort_requested;
    job.report_progress = report_progress;

    // The next frame is read while the plug-in encodes the current one.
    FramePrefetcher frames(source, format.frame_count);
    const std::filesystem::path output = path_from_utf8(utf16_to_utf8(output_path));
    ActiveExport active{.frames = frames,
                        .format = format,
                        .progress = progress,
                        .rules = rules,
                        .refused = std::nullopt,
                        .source_error = std::nullopt,
                        .folder = output.has_parent_path() ? output.parent_path() : std::filesystem::path("."),
                        .free_bytes = std::nullopt};
    const ActiveExportScope scope(active);
    const bool succeeded = library_.table().export_animation(&job);
    // Frames read in place may have been cut short while the plug-in read
    // them: then what it wrote is not the input's. The prefetcher's thread,
    // which may still be mapping the next frame, is done with the source
    // first.
    frames.finish();
    const std::optional<std::string> damage = source.failure_after_delivery();
    if (!active.source_error)
        active.source_error = damage;
    return {succeeded,           active.cancelled,   frames.taken(),
            active.source_error, active.input_ended, !succeeded && disk_filling(active),
            damage,              active.refused};
}

} // namespace lumareel_host
