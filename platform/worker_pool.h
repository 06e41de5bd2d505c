// The worker pool as both backends hold it. Its threads and their lock and
// condition variable are the backend's (worker_system.h in the backend's
// folder, which each backend puts on its own include path); the bookkeeping
// is platform/worker_bookkeeping.h's. Each backend starts and joins the
// threads (its workers.cpp); the entries that only use the pool are
// worker_entries.cpp's, compiled into both. Shared by the backends only.
#pragma once

#include <memory>
#include <vector>

#include "platform/worker_bookkeeping.h"
#include "worker_system.h"

namespace platform {

struct WorkerPool {
    using Lane = platform_common::SideLane<worker_system::Lock, worker_system::Condition>;

    platform_common::JobBoard<worker_system::Lock, worker_system::Condition> jobs;
    std::vector<worker_system::Thread> threads; // workers 1 and up
    platform_common::SideLanes<Lane> side;
    std::vector<worker_system::Thread> side_threads; // side_threads[i] serves side.lanes[i]
};

// Stops a pool's threads, each joined by join(threads) (the backend's): the
// side lanes once their tasks have returned, then the workers.
template <class JoinThreads>
void stop_pool_threads(WorkerPool& pool, JoinThreads&& join) {
    for (const std::unique_ptr<WorkerPool::Lane>& lane : pool.side.lanes)
        lane->stop();
    join(pool.side_threads);
    pool.jobs.stop();
    join(pool.threads);
}

} // namespace platform
