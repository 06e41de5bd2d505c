// The host's dealings with a loaded plug-in, as the editor has them: the
// settings through the plug-in's dialog and text, and one export at a time
// through an ExportJob whose callbacks serve the frames, show the progress
// and pass on Ctrl-C.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "host/frames/frame_source.h"
#include "host/session/dialog_driver.h"
#include "host/session/plugin_library.h"
#include "host/session/progress_sink.h"

namespace lumareel_host {

struct ExportResult {
    bool succeeded = false;                  // what export_animation returned
    bool cancelled = false;                  // the user cancelled: abort_requested answered true
    std::int32_t frames_taken = 0;           // frames the plug-in fetched
    std::optional<std::string> source_error; // why a frame could not be delivered
    // The input ended before the job's frame count, which it may: an
    // estimate. abort_requested answered true, and the file holds every
    // frame there was.
    bool input_ended = false;
    // When the last frame was fetched, the destination's file system had
    // less room left than a frame had taken: a failure is likely a full disk.
    bool disk_filling = false;
    // Why a frame handed to the plug-in where it lay was not delivered
    // whole (cut short while the plug-in read it): what the plug-in wrote is
    // not the input's, and no GIF of it is kept, stopped or not.
    std::optional<std::string> damaged_delivery;
    // Why the host refused the plug-in its next frame so that it would keep
    // nothing: the destination is no longer the one to write (OutputRules).
    std::optional<std::string> refused;
};

// What the host decides about the plug-in's output while it is written. The
// plug-in stages its GIF and puts it in place itself, right after its last
// frame, or once abort_requested answers true. Where its output must not be
// kept, the host answers abort_requested false and the next fetch_frame
// with no frame: the plug-in then keeps nothing, and the destination is as
// it was.
struct OutputRules {
    // Asked at the plug-in's first call, when it holds its output: why that
    // must not take the destination's place (it changed since the export
    // was planned), or nothing.
    std::function<std::optional<std::string>()> check_held;
    // Asked before the plug-in is let put its GIF in place (with its last
    // frame, or at a stop that keeps the frames done): why it must not be,
    // or nothing.
    std::function<std::optional<std::string>()> check_before_move;
    // Whether a stop keeps the frames done: only where no file was there
    // to lose.
    bool stop_keeps_frames = false;
};

// The frame total an export shows, the same in its progress and in every
// message about it: the job's count when that is exact; else the count the
// input leads to expect (its container's, or an estimate from its length),
// never fewer than the frames already there; else none. Never the job's
// count where that is only a ceiling with a margin.
struct FrameTotal {
    std::int32_t count = 0; // 0 when there is no telling
    bool estimated = false;
};
FrameTotal frame_total(const SourceFormat& format, std::int32_t frames);

// `done` frames of `total` for messages: "5 of 90 frames", "5 of about 90
// frames", "5 frames" when the total is unknown; "1 of 1 frame", "1 frame".
std::string frames_of_total(std::int32_t done, FrameTotal total);

class PluginSession {
public:
    explicit PluginSession(const std::filesystem::path& library_path);

    std::string display_name() const;
    // The plug-in's settings text, "straighten,%d,repeat,%d".
    std::string settings_summary() const;

    // Enters the settings in the plug-in's dialog and checks, through the
    // settings text, that the plug-in took them. Throws HostError otherwise.
    void enter_settings(const DialogEntries& entries);
    // Shows the dialog to the person at the terminal. Throws HostError when
    // it cannot be shown.
    void open_settings_dialog();

    // Exports all of `source`'s frames at `rate` to `output_path`, telling
    // `progress` how far it is, under `rules`. Ctrl-C during the call asks
    // the plug-in to stop. The next frame is read on a thread of its own
    // while the plug-in encodes the current one.
    ExportResult export_frames(FrameSource& source, FrameRate rate, const std::u16string& output_path,
                               const OutputRules& rules, ProgressSink& progress);

private:
    PluginLibrary library_;
};

// The values of a settings text, one for each of plugin_settings in its
// order (a check box's is 1 ticked, 0 not), or nothing when the text does
// not read "straighten,%d,repeat,%d": each label, a comma and its value,
// with a comma between settings.
using SettingsValues = std::array<std::int32_t, setting_count>;
std::optional<SettingsValues> parse_settings_summary(const std::string& text);

} // namespace lumareel_host
