// The Windows host reads no video. It exists to drive the plug-in under
// Windows with the built-in animation and raw frames; clips are converted by
// the Linux host, whose ffmpeg and child processes are tested end to end.
// --input of anything but raw frames therefore gets a clear refusal here, in
// place of the converter (converter.h).

#include "host/convert/converter.h"
#include "host/system/host_error.h"
#include "host/system/text.h"

namespace lumareel_host {

std::unique_ptr<FrameSource> open_ffmpeg_frames(const std::string& path, const FrameRequest&, const ReadingProgress&) {
    throw HostError("cannot read " + in_quotes(path) +
                    ": video input is not supported by the Windows host; give raw rgbaf16le frames with "
                    "--size WxH, or convert the clip with lumareel-host on Linux");
}

// No child process is ever started, so there is no command line to show.
void observe_command_lines(std::function<void(const std::vector<std::string>& arguments)>) {}

} // namespace lumareel_host
