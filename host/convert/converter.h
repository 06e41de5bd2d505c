// What the program takes from the converter: reading a clip through ffmpeg,
// and the command lines of the helper programs that does it start. The
// converter (this folder) builds on the reference host, never the other way:
// the reference host opens a video only through the VideoOpener it is given
// (host/frames/frame_source.h).
//
// The Linux host links the converter itself; the Windows host, which reads no
// video, links its stand-in (win32/no_video_input.cpp) instead.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/frames/frame_request.h"
#include "host/frames/frame_source.h"

namespace lumareel_host {

// Any video or image sequence that ffmpeg decodes, its first video stream
// resampled, scaled and trimmed as `request` says, turned upright, and
// converted to premultiplied half precision. An input that can be read only
// once is first kept whole, its progress told to `reading`.
std::unique_ptr<FrameSource> open_ffmpeg_frames(const std::string& path, const FrameRequest& request,
                                                const ReadingProgress& reading = {});

// Shown the arguments of every child process before it starts, from then on
// (--verbose prints them); an empty function shows them nowhere.
void observe_command_lines(std::function<void(const std::vector<std::string>& arguments)> observer);

} // namespace lumareel_host
