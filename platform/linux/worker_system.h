// The Linux platform's threads and their primitives for the worker pool
// (platform/worker_pool.h, which includes this one from the backend's own
// folder): the standard library's.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform::worker_system {

using Thread = std::thread;
using Lock = std::mutex;

// A condition variable over a Lock that the bookkeeping holds.
class Condition {
public:
    void wait(Lock& held) {
        std::unique_lock lock(held, std::adopt_lock);
        changed_.wait(lock);
        lock.release(); // still held, by the caller
    }
    void wake_one() { changed_.notify_one(); }
    void wake_all() { changed_.notify_all(); }

private:
    std::condition_variable changed_;
};

} // namespace platform::worker_system
