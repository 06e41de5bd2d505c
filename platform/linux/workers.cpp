// Worker threads with the standard library: a fixed set of threads that
// serve the pool's jobs and side lanes as platform/worker_bookkeeping.h
// keeps them.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/internal.h"
#include "platform/worker_bookkeeping.h"

namespace {

// The cores this process may run on (taskset, cgroup cpusets), or every
// core when the set cannot be read (more than CPU_SETSIZE cores); 0 when
// neither can be told.
std::uint32_t cores_of_process() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        if (const int cores = CPU_COUNT(&allowed); cores > 0)
            return static_cast<std::uint32_t>(cores);
    return std::thread::hardware_concurrency();
}

} // namespace

namespace platform {

// The standard library's condition variable over a std::mutex held by the
// pool's bookkeeping (platform/worker_bookkeeping.h).
class Condition {
public:
    void wait(std::mutex& held) {
        std::unique_lock lock(held, std::adopt_lock);
        changed_.wait(lock);
        lock.release(); // still held, by the caller
    }
    void wake_one() { changed_.notify_one(); }
    void wake_all() { changed_.notify_all(); }

private:
    std::condition_variable changed_;
};

struct WorkerPool {
    using Lane = platform_common::SideLane<std::mutex, Condition>;

    platform_common::JobBoard<std::mutex, Condition> jobs;
    std::vector<std::thread> threads; // workers 1 and up
    platform_common::SideLanes<Lane> side;
    std::vector<std::thread> side_threads; // side_threads[i] serves side.lanes[i]

    void serve_jobs(std::int32_t worker) {
        set_export_float_environment(); // the export's, as on the calling thread
        jobs.serve(worker);
    }

    static void serve_lane(Lane* lane) {
        set_export_float_environment(); // the export's, as on the calling thread
        lane->serve();
    }

    void stop() {
        for (const std::unique_ptr<Lane>& lane : side.lanes)
            lane->stop();
        for (std::thread& thread : side_threads)
            thread.join();
        side_threads.clear();
        jobs.stop();
        for (std::thread& thread : threads)
            thread.join();
        threads.clear();
    }
};

WorkerPool* create_worker_pool(std::int32_t most_side_lanes, std::int32_t most_workers) {
    auto* pool = new (std::nothrow) WorkerPool;
    if (pool == nullptr)
        return nullptr;
    const std::int32_t cores = platform_common::pool_cores(cores_of_process());
    const std::int32_t workers = std::clamp(most_workers, 1, cores);
    try {
        pool->threads.reserve(static_cast<std::size_t>(workers - 1));
        for (std::int32_t worker = 1; worker < workers; ++worker)
            pool->threads.emplace_back(&WorkerPool::serve_jobs, pool, worker);
        if (cores > 1) {
            // A lane for each core: one codes a frame while the others, and
            // the workers between the host's calls, work on the next.
            const std::int32_t lanes = std::clamp(most_side_lanes, 1, std::min(cores, max_side_lanes));
            for (std::int32_t lane = 0; lane < lanes; ++lane)
                pool->side.lanes.push_back(std::make_unique<WorkerPool::Lane>());
            pool->side_threads.reserve(pool->side.lanes.size());
            for (const std::unique_ptr<WorkerPool::Lane>& lane : pool->side.lanes)
                pool->side_threads.emplace_back(&WorkerPool::serve_lane, lane.get());
            pool->side.threaded = true;
        }
    } catch (...) {
        // Fewer threads than asked for still make a working pool; without
        // all of its side threads, side tasks run on the calling thread.
    }
    ++portable::live_counters().worker_pools;
    return pool;
}

void destroy_worker_pool(WorkerPool* pool) {
    if (pool == nullptr)
        return;
    pool->stop();
    delete pool;
    --portable::live_counters().worker_pools;
}

std::int32_t worker_count(const WorkerPool* pool) {
    return pool == nullptr ? 1 : static_cast<std::int32_t>(pool->threads.size()) + 1;
}

std::int32_t side_lane_count(const WorkerPool* pool) {
    return pool == nullptr ? 1 : pool->side.count();
}

void run_on_workers(WorkerPool* pool, std::int32_t parts, WorkerTask task, void* context, SideTask meanwhile,
                    void* meanwhile_context) {
    if (pool == nullptr || pool->threads.empty())
        platform_common::run_on_caller(parts, task, context, meanwhile, meanwhile_context);
    else
        pool->jobs.run(parts, task, context, meanwhile, meanwhile_context);
}

void start_side_task(WorkerPool* pool, SideTask task, void* context, std::int32_t lane) {
    if (pool == nullptr)
        task(context);
    else
        pool->side.start(task, context, lane);
}

void finish_side_task(WorkerPool* pool, std::int32_t lane) {
    if (pool != nullptr)
        pool->side.finish(lane);
}

} // namespace platform

namespace portable {

void set_worker_count(std::int32_t workers) {
    platform_common::requested_cores.store(workers > 0 ? workers : 0);
}

} // namespace portable
