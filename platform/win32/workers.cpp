// Worker threads with the kernel's own primitives (worker_system.h):
// threads from CreateThread that serve the pool's jobs and side lanes
// (platform/worker_pool.h), started and joined here.
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "platform/win32/windows_api.h"
#include "platform/win32/worker_count.h"
#include "platform/worker_pool.h"

namespace platform {

namespace {

struct ThreadStart {
    WorkerPool* pool;
    std::int32_t worker;
};

DWORD WINAPI worker_main(void* parameter) {
    const ThreadStart start = *static_cast<ThreadStart*>(parameter);
    delete static_cast<ThreadStart*>(parameter);
    set_export_float_environment(); // the export's, as on the calling thread
    start.pool->jobs.serve(start.worker);
    return 0;
}

DWORD WINAPI side_main(void* parameter) {
    set_export_float_environment(); // the export's, as on the calling thread
    static_cast<WorkerPool::Lane*>(parameter)->serve();
    return 0;
}

void join(std::vector<HANDLE>& threads) {
    for (const HANDLE thread : threads) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    threads.clear();
}

// The processors this process may run on: those of its affinity mask, or
// every active processor when the process spans processor groups (the mask
// then reads 0) or the mask cannot be read; 0 when neither can be told.
std::uint32_t processors_of_process() {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) != FALSE && process_mask != 0)
        return static_cast<std::uint32_t>(__builtin_popcountll(process_mask));
    return GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
}

} // namespace

WorkerPool* create_worker_pool(std::int32_t most_side_lanes, std::int32_t most_workers) {
    auto* pool = new (std::nothrow) WorkerPool;
    if (pool == nullptr)
        return nullptr;
    const platform_common::PoolShape shape =
        platform_common::pool_shape(processors_of_process(), most_workers, most_side_lanes);
    try {
        pool->threads.reserve(static_cast<std::size_t>(shape.workers - 1));
    } catch (...) {
        return pool; // the calling thread alone
    }
    for (std::int32_t worker = 1; worker < shape.workers; ++worker) {
        auto* start = new (std::nothrow) ThreadStart{pool, worker};
        if (start == nullptr)
            break;
        const HANDLE thread = CreateThread(nullptr, 0, worker_main, start, 0, nullptr);
        if (thread == nullptr) {
            delete start;
            break; // fewer threads still make a working pool
        }
        pool->threads.push_back(thread);
    }
    if (shape.side_lanes > 0) {
        // Unless every lane has its thread, side tasks run inline.
        bool all_started = true;
        try {
            for (std::int32_t lane = 0; lane < shape.side_lanes; ++lane)
                pool->side.lanes.push_back(std::make_unique<WorkerPool::Lane>());
            pool->side_threads.reserve(pool->side.lanes.size());
        } catch (...) {
            all_started = false;
        }
        for (const std::unique_ptr<WorkerPool::Lane>& lane : pool->side.lanes) {
            if (!all_started)
                break;
            const HANDLE thread = CreateThread(nullptr, 0, side_main, lane.get(), 0, nullptr);
            all_started = thread != nullptr;
            if (all_started)
                pool->side_threads.push_back(thread);
        }
        pool->side.threaded = all_started;
    }
    return pool;
}

void destroy_worker_pool(WorkerPool* pool) {
    if (pool == nullptr)
        return;
    stop_pool_threads(*pool, join);
    delete pool;
}

} // namespace platform

namespace win32 {

void set_worker_count(std::int32_t workers) {
    platform_common::requested_cores.store(workers > 0 ? workers : 0);
}

} // namespace win32
