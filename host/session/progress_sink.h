// Where an export reports its progress: the command line's progress bar, or
// whatever else a host shows it with.
#pragma once

#include <cstdint>

namespace lumareel_host {

class ProgressSink {
public:
    // `done` frames of `total`; an `estimated` total is only about right,
    // and a total of 0 is unknown. Called from the plug-in's
    // report_progress, before each frame; what it throws costs only the
    // picture of the progress, never the export.
    virtual void update(std::int32_t done, std::int32_t total, bool estimated) = 0;

protected:
    ~ProgressSink() = default;
};

} // namespace lumareel_host
