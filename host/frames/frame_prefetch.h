// Double buffering of a frame source: a thread of its own reads (and, for
// ffmpeg, converts) the next frame into one buffer while the plug-in
// encodes the frame in the other. The frame handed out stays untouched
// until the next one is taken, as the editor's own frames do. A source
// whose frames lie in memory already hands them out in place, and the
// thread brings in the next one's pages instead of copying it. The last
// one too: the plug-in puts its GIF in place right after reading it, with
// no call in between in which a frame cut short could still be refused, so
// the source is told which frame is the last, and a cut found while the
// plug-in reads that one ends the run at once (frame_source.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "host/frames/frame_source.h"
#include "host/system/frame_memory.h"

namespace lumareel_host {

class FramePrefetcher {
public:
    enum class Next {
        frame,  // the next frame is there to take
        ended,  // the input ended cleanly before it
        failed, // reading it failed: failure() says why
        beyond, // it would be past the frame limit: nothing is read for it
    };

    // Starts reading the first of at most `frame_limit` frames of `source`,
    // which must outlive this object.
    FramePrefetcher(FrameSource& source, std::int32_t frame_limit);
    // finish(), if it has not been called.
    ~FramePrefetcher();
    FramePrefetcher(const FramePrefetcher&) = delete;
    FramePrefetcher& operator=(const FramePrefetcher&) = delete;

    // Waits until the next frame has been read, or could not be.
    Next wait_for_next();
    // Why reading failed, once wait_for_next() has said so.
    const std::string& failure() const { return failure_; }
    // The frame wait_for_next() found (call it first); starts reading the
    // one after. Valid until the next take().
    std::span<const std::uint8_t> take();
    std::int32_t taken() const { return taken_; }
    // A failure met after frames were handed out where they lie (the
    // source's failure_after_delivery: a mapped file cut under them), once
    // the thread is done with the source for now: it waits for the next
    // frame first. Nothing for a source whose frames are read into buffers.
    std::optional<std::string> delivery_failure();
    // Ends a read in progress (abandon_waiting_reads), then the thread; from
    // then on the source is the caller's alone, and what the thread did to
    // it (a frame mapped, a shrinking noted) is seen. No frame is taken
    // after it.
    void finish();

private:
    void read_frames();

    FrameSource& source_;
    const std::int32_t frame_limit_;
    // Every byte is written by a read before it is handed out, so the
    // buffers are not zero-filled first (two frames of 4K are 130 MB). A
    // source that has its frames in place needs none.
    std::size_t frame_bytes_;
    bool in_place_;
    FrameMemory buffers_[2];
    // The frames handed out where they lie, by buffer.
    std::span<const std::uint8_t> in_place_frames_[2];
    std::int32_t frames_read_ = 0; // by the thread
    int filling_ = 0;        // the buffer the thread reads into
    std::int32_t taken_ = 0; // frames handed out
    // Shared with the thread, under mutex_.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool read_wanted_ = false; // a read of buffers_[filling_] is asked for or under way
    bool stopping_ = false;
    Next result_ = Next::beyond;
    std::string failure_;
    std::thread reader_; // last: started once everything above is ready
};

} // namespace lumareel_host
