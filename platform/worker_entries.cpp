// The worker pool's entries that only use a pool its backend made
// (platform/worker_pool.h), alike in both backends and compiled into each.
#include "platform/worker_pool.h"

namespace platform {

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
