// What passes between the host editor and the plug-in: the job record, its
// callbacks, the frame format code and the frame rate. A plain binary interface: fixed
// offsets, 64-bit pointers, 32-bit signed integers, one-byte booleans.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumareel {

// Callbacks the host puts in the job. Each is called on the thread that
// called the plug-in.
using FetchFrameFn = const void* (*)(std::int32_t frame_index, std::int32_t format_code);
using AbortRequestedFn = bool (*)();
using ReportProgressFn = bool (*)(std::int32_t frame_index, std::int32_t frame_total); // result unused

// The four bytes "HF64" in memory: half-precision RGBA frames.
constexpr std::int32_t format_hf64 = 0x34364648;

// One export, owned by the host and only read by the plug-in. The reserved
// ranges belong to the host and are never read; nothing at or past 0x50 is.
struct ExportJob {
    std::uint8_t host_reserved0[4];
    std::int32_t width;
    std::int32_t height;
    std::int32_t rate; // frames per second = rate / scale
    std::int32_t scale;
    std::int32_t frame_count;
    std::uint8_t host_reserved1[16];
    const char16_t* output_path; // NUL-terminated UTF-16
    FetchFrameFn fetch_frame;
    std::uint8_t host_reserved2[8];
    AbortRequestedFn abort_requested;
    ReportProgressFn report_progress;
};

static_assert(sizeof(void*) == 8, "the host interface is 64-bit");
static_assert(sizeof(bool) == 1, "booleans cross the interface as one byte");
static_assert(offsetof(ExportJob, width) == 0x04);
static_assert(offsetof(ExportJob, height) == 0x08);
static_assert(offsetof(ExportJob, rate) == 0x0C);
static_assert(offsetof(ExportJob, scale) == 0x10);
static_assert(offsetof(ExportJob, frame_count) == 0x14);
static_assert(offsetof(ExportJob, output_path) == 0x28);
static_assert(offsetof(ExportJob, fetch_frame) == 0x30);
static_assert(offsetof(ExportJob, abort_requested) == 0x40);
static_assert(offsetof(ExportJob, report_progress) == 0x48);
static_assert(sizeof(ExportJob) == 0x50);

// A job's rate and scale as one value: frames per second = rate / scale.
// The one frame-rate type of both sides. The host's rates (a clip's own, the
// one it resamples to, the one it puts in the job) and the rate the export
// times its frames by are one quantity, which the host hands over unchanged,
// so they are one type rather than two of one name. The job keeps its two
// fields, whose offsets are fixed.
struct FrameRate {
    std::int32_t rate;
    std::int32_t scale;
    bool operator==(const FrameRate&) const = default;
};

} // namespace lumareel
