/*
 * Plays the host's side of an export. job() hands out an ExportJob whose callbacks are static
 * functions without a context argument, so they find their object through one file-wide pointer,
 * and only one host is served at a time. Each callback runs the test's hook before it logs itself
 * in calls, which can be compared with expected_calls(). report_progress stores the frame index
 * that abort_requested judges by, so progress has to be reported first.
 */
#include "tests/support/fake_host.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

using namespace lumareel;

namespace {

FakeHost* current_host = nullptr;

} // namespace

FakeHost::FakeHost(std::int32_t w, std::int32_t h) : width(w), height(h) {
    current_host = this;
}

FakeHost::~FakeHost() {
    // A host made later may have taken the pointer over, and its callbacks must still find it.
    if (current_host == this)
        current_host = nullptr;
}

ExportJob FakeHost::job() {
    current_host = this;
    ExportJob job{};
    std::memset(&job, 0xA5, sizeof job); // host-owned bytes hold whatever the host left there
    job.width = width;
    job.height = height;
    job.rate = rate;
    job.scale = scale;
    job.frame_count = frame_count;
    // Borrowed from output_path: the pointer holds only while this host lives and the string stays
    // unchanged.
    job.output_path = null_path ? nullptr : output_path.c_str();
    job.fetch_frame = &FakeHost::fetch_frame;
    job.abort_requested = &FakeHost::abort_requested;
    job.report_progress = &FakeHost::report_progress;
    return job;
}

std::vector<std::string> FakeHost::expected_calls() const {
    std::vector<std::string> out;
    for (int i = 0; i < frame_count; ++i) {
        out.push_back("progress " + std::to_string(i) + "/" + std::to_string(frame_count));
        out.push_back("abort? " + std::to_string(i));
        // With frame_count 3 and abort_at_frame 1 the list ends "progress 1/3", "abort? 1", and
        // frame 1 is not fetched.
        if (abort_at_frame >= 0 && i >= abort_at_frame)
            break;
        out.push_back("fetch " + std::to_string(i) + " HF64");
    }
    return out;
}

std::vector<HalfPixel> FakeHost::solid(HalfPixel pixel) const {
    return std::vector<HalfPixel>(static_cast<std::size_t>(width) * height, pixel);
}

const void* FakeHost::fetch_frame(std::int32_t index, std::int32_t format) {
    FakeHost& host = *current_host;
    if (host.on_any_call)
        host.on_any_call();
    host.calls.push_back("fetch " + std::to_string(index) + (format == format_hf64 ? " HF64" : " ?"));
    if (host.on_fetch)
        host.on_fetch(index);
    if (index == host.null_frame_at || host.frames.empty())
        return nullptr;
    const std::vector<HalfPixel>& frame = host.frames[static_cast<std::size_t>(index) % host.frames.size()];
    if (host.frame_byte_offset == 0)
        return frame.data();
    const std::size_t bytes = frame.size() * sizeof(HalfPixel);
    // One buffer serves every shifted frame, so the pointer returned holds only until the next
    // such fetch.
    host.shifted_frame_.assign(host.frame_byte_offset + bytes, 0xEE);
    std::memcpy(host.shifted_frame_.data() + host.frame_byte_offset, frame.data(), bytes);
    return host.shifted_frame_.data() + host.frame_byte_offset;
}

bool FakeHost::abort_requested() {
    FakeHost& host = *current_host;
    if (host.on_any_call)
        host.on_any_call();
    host.calls.push_back("abort? " + std::to_string(host.progress_index_));
    return host.abort_at_frame >= 0 && host.progress_index_ >= host.abort_at_frame;
}

bool FakeHost::report_progress(std::int32_t index, std::int32_t total) {
    FakeHost& host = *current_host;
    if (host.on_any_call)
        host.on_any_call();
    host.progress_index_ = index;
    host.calls.push_back("progress " + std::to_string(index) + "/" + std::to_string(total));
    return true;
}

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    // The process id keeps test programs running side by side apart, the counter the directories
    // within one program.
    path_ = std::filesystem::temp_directory_path() /
            ("lumareel-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    // With an error code to fill, remove_all reports a failed deletion there instead of throwing
    // out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::u16string TempDir::file(const std::string& name) const {
    return to_utf16((path_ / name).string());
}

std::u16string to_utf16(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}
