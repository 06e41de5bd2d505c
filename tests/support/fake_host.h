// A stand-in for the host editor: fills an ExportJob, serves frames from
// memory and records every callback, in order. Standard C++: the native
// tests and the Windows suite (tests/windows) share it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "plugin/host_contract.h"
#include "tests/support/half_float.h"

class FakeHost {
public:
    FakeHost(std::int32_t width, std::int32_t height);
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    std::int32_t width, height;
    std::int32_t rate = 24, scale = 1;
    std::int32_t frame_count = 1;
    std::u16string output_path; // empty: a null path is passed when null_path is set
    bool null_path = false;

    // Frame i is frames[i % frames.size()]; each holds width x height pixels.
    std::vector<std::vector<HalfPixel>> frames;
    int abort_at_frame = -1; // abort_requested answers true from this frame on
    int null_frame_at = -1;  // fetch_frame returns null for this frame
    // Frames are handed out this many bytes past an aligned address (a copy),
    // as a host whose buffers sit at odd addresses would.
    std::size_t frame_byte_offset = 0;
    std::function<void(int frame_index)> on_fetch;
    std::function<void()> on_any_call; // first thing in every callback

    std::vector<std::string> calls; // "progress i/n", "abort? i", "fetch i HF64"

    // The job for the plug-in, its callbacks bound to this host; the bytes
    // the host leaves to itself hold noise.
    lumareel::ExportJob job();

    // The calls an export of frame_count frames makes, ending with the
    // abort that was answered true, if any.
    std::vector<std::string> expected_calls() const;

    // A frame of one colour.
    std::vector<HalfPixel> solid(HalfPixel pixel) const;

private:
    static const void* fetch_frame(std::int32_t index, std::int32_t format);
    static bool abort_requested();
    static bool report_progress(std::int32_t index, std::int32_t total);

    int progress_index_ = -1;
    std::vector<unsigned char> shifted_frame_;
};

// A fresh directory for one test, removed with its contents afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::u16string file(const std::string& name) const;

private:
    std::filesystem::path path_;
};

std::u16string to_utf16(const std::string& ascii);
