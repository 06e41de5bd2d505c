// Worker threads with the standard library (worker_system.h): a fixed set
// of threads that serve the pool's jobs and side lanes
// (platform/worker_pool.h), started and joined here.
#include <sched.h>

#include <algorithm>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/internal.h"
#include "platform/worker_pool.h"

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

namespace {

void serve_jobs(WorkerPool* pool, std::int32_t worker) {
    set_export_float_environment(); // the export's, as on the calling thread
    pool->jobs.serve(worker);
}

void serve_lane(WorkerPool::Lane* lane) {
    set_export_float_environment(); // the export's, as on the calling thread
    lane->serve();
}

void join(std::vector<std::thread>& threads) {
    for (std::thread& thread : threads)
        thread.join();
    threads.clear();
}

} // namespace

WorkerPool* create_worker_pool(std::int32_t most_side_lanes, std::int32_t most_workers) {
    auto* pool = new (std::nothrow) WorkerPool;
    if (pool == nullptr)
        return nullptr;
    const platform_common::PoolShape shape =
        platform_common::pool_shape(cores_of_process(), most_workers, most_side_lanes);
    try {
        pool->threads.reserve(static_cast<std::size_t>(shape.workers - 1));
        for (std::int32_t worker = 1; worker < shape.workers; ++worker)
            pool->threads.emplace_back(serve_jobs, pool, worker);
        if (shape.side_lanes > 0) {
            for (std::int32_t lane = 0; lane < shape.side_lanes; ++lane)
                pool->side.lanes.push_back(std::make_unique<WorkerPool::Lane>());
            pool->side_threads.reserve(pool->side.lanes.size());
            for (const std::unique_ptr<WorkerPool::Lane>& lane : pool->side.lanes)
                pool->side_threads.emplace_back(serve_lane, lane.get());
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
    stop_pool_threads(*pool, join);
    delete pool;
    --portable::live_counters().worker_pools;
}

} // namespace platform

namespace portable {

void set_worker_count(std::int32_t workers) {
    platform_common::requested_cores.store(workers > 0 ? workers : 0);
}

} // namespace portable
