// The part of the command line that says where the frames come from.
#pragma once

#include "host/cli/options.h"
#include "host/frames/frame_request.h"

FrameRequest frame_request_of(const Options& options);
