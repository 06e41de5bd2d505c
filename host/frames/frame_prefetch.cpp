#include "host/frames/frame_prefetch.h"

#include <exception>

#include "host/system/interruptible_read.h"

namespace lumareel_host {

FramePrefetcher::FramePrefetcher(FrameSource& source, std::int32_t frame_limit)
    : source_(source), frame_limit_(frame_limit),
      frame_bytes_(source.format().frame_bytes()), in_place_(source.frames_in_place()) {
    if (!in_place_)
        for (FrameMemory& buffer : buffers_)
            buffer = allocate_frame_memory(frame_bytes_);
    read_wanted_ = frame_limit_ > 0;
    reader_ = std::thread([this] { read_frames(); });
}

FramePrefetcher::~FramePrefetcher() {
    finish();
}

void FramePrefetcher::finish() {
    if (!reader_.joinable())
        return;
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // A read in progress is for a frame no one will take: it ends at once,
    // even on an input that has stalled.
    abandon_waiting_reads();
    reader_.join();
    resume_reads();
}

void FramePrefetcher::read_frames() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || (read_wanted_ && result_ == Next::beyond); });
        if (stopping_)
            return;
        // The buffer is the thread's alone until it says the read is done.
        const int filling = filling_;
        lock.unlock();
        Next result = Next::frame;
        std::string failure;
        try {
            if (in_place_) {
                const std::int32_t index = frames_read_++;
                in_place_frames_[filling] = source_.frame_in_place(index, index + 1 == frame_limit_);
            } else if (!source_.read_frame({buffers_[filling].get(), frame_bytes_}))
                result = Next::ended;
        } catch (const std::exception& error) {
            result = Next::failed;
            failure = error.what();
        }
        lock.lock();
        result_ = result;
        failure_ = std::move(failure);
        changed_.notify_all();
        if (result != Next::frame)
            return; // nothing comes after the end
    }
}

FramePrefetcher::Next FramePrefetcher::wait_for_next() {
    std::unique_lock lock(mutex_);
    // Past the limit no read will set result_, so waiting here would never end.
    if (!read_wanted_)
        return Next::beyond;
    changed_.wait(lock, [this] { return result_ != Next::beyond; });
    return result_;
}

std::span<const std::uint8_t> FramePrefetcher::take() {
    std::unique_lock lock(mutex_);
    const int ready = filling_;
    ++taken_;
    filling_ = 1 - filling_;
    result_ = Next::beyond;
    read_wanted_ = taken_ < frame_limit_;
    lock.unlock();
    changed_.notify_all();
    if (in_place_)
        return in_place_frames_[ready];
    return {buffers_[ready].get(), frame_bytes_};
}

std::optional<std::string> FramePrefetcher::delivery_failure() {
    if (!in_place_)
        return std::nullopt;
    // Once the thread has said how its read went, it leaves the source alone
    // until the next take().
    static_cast<void>(wait_for_next());
    return source_.failure_after_delivery();
}

} // namespace lumareel_host
