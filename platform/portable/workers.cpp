// Worker threads with the standard library: a fixed set of threads that
// wait for a job, take its parts one by one from a shared counter, and
// report back when the job's last part is done.
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "platform/portable/internal.h"

namespace {

std::atomic<std::int32_t> requested_workers{0};
thread_local platform::WorkerPool* pool_of_this_thread = nullptr;

std::int32_t workers_to_start() {
    const std::int32_t requested = requested_workers.load();
    if (requested > 0)
        return requested;
    // The cores this process may run on (taskset, cgroup cpusets), or every
    // core when the set cannot be read (more than CPU_SETSIZE cores).
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    unsigned cores = 0;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        cores = static_cast<unsigned>(CPU_COUNT(&allowed));
    if (cores == 0)
        cores = std::thread::hardware_concurrency();
    // A handful of threads is all one frame can use; 0 means "unknown".
    return cores == 0 ? 1 : static_cast<std::int32_t>(cores < 16 ? cores : 16);
}

} // namespace

namespace platform {

struct WorkerPool {
    std::mutex mutex;
    std::condition_variable job_posted;
    std::condition_variable job_finished;
    std::vector<std::thread> threads;

    // The current job, written under the mutex before job_posted.
    WorkerTask task = nullptr;
    void* context = nullptr;
    std::int32_t parts = 0;
    std::uint64_t job_number = 0;
    std::int32_t threads_busy = 0;
    bool stopping = false;
    std::atomic<std::int32_t> next_part{0};

    void work(WorkerTask job_task, void* job_context, std::int32_t job_parts, std::int32_t worker) {
        for (std::int32_t part; (part = next_part.fetch_add(1)) < job_parts;)
            job_task(job_context, part, worker);
    }

    void thread_main(std::int32_t worker) {
        set_export_float_environment(); // the export's, as on the calling thread
        std::uint64_t seen = 0;
        std::unique_lock lock(mutex);
        for (;;) {
            job_posted.wait(lock, [&] { return stopping || job_number != seen; });
            if (stopping)
                return;
            seen = job_number;
            const WorkerTask job_task = task;
            void* const job_context = context;
            const std::int32_t job_parts = parts;
            lock.unlock();
            work(job_task, job_context, job_parts, worker);
            lock.lock();
            if (--threads_busy == 0)
                job_finished.notify_one();
        }
    }

    // The side thread and its one task, under side_mutex.
    std::thread side_thread;
    std::mutex side_mutex;
    std::condition_variable side_changed;
    SideTask side_task = nullptr;
    void* side_context = nullptr;
    bool side_busy = false;
    bool side_stopping = false;

    void side_main() {
        set_export_float_environment(); // the export's, as on the calling thread
        std::unique_lock lock(side_mutex);
        for (;;) {
            side_changed.wait(lock, [&] { return side_stopping || side_task != nullptr; });
            if (side_task == nullptr)
                return; // stopping, with nothing left to run
            const SideTask task_now = std::exchange(side_task, nullptr);
            lock.unlock();
            task_now(side_context);
            lock.lock();
            side_busy = false;
            side_changed.notify_all();
        }
    }

    void finish_side() {
        std::unique_lock lock(side_mutex);
        side_changed.wait(lock, [&] { return !side_busy; });
    }

    void stop() {
        if (side_thread.joinable()) {
            finish_side();
            {
                const std::lock_guard lock(side_mutex);
                side_stopping = true;
            }
            side_changed.notify_all();
            side_thread.join();
        }
        {
            const std::lock_guard lock(mutex);
            stopping = true;
        }
        job_posted.notify_all();
        for (std::thread& thread : threads)
            thread.join();
        threads.clear();
    }
};

WorkerPool* create_worker_pool() {
    auto* pool = new (std::nothrow) WorkerPool;
    if (pool == nullptr)
        return nullptr;
    const std::int32_t workers = workers_to_start();
    try {
        pool->threads.reserve(static_cast<std::size_t>(workers - 1));
        for (std::int32_t worker = 1; worker < workers; ++worker)
            pool->threads.emplace_back(&WorkerPool::thread_main, pool, worker);
        if (workers > 1)
            pool->side_thread = std::thread(&WorkerPool::side_main, pool);
    } catch (...) {
        // Fewer threads than asked for still make a working pool; without
        // a side thread, side tasks run on the calling thread.
    }
    ++portable::live_counters().worker_pools;
    pool_of_this_thread = pool;
    return pool;
}

void destroy_worker_pool(WorkerPool* pool) {
    if (pool == nullptr)
        return;
    pool->stop();
    if (pool_of_this_thread == pool)
        pool_of_this_thread = nullptr;
    delete pool;
    --portable::live_counters().worker_pools;
}

std::int32_t worker_count(const WorkerPool* pool) {
    return pool == nullptr ? 1 : static_cast<std::int32_t>(pool->threads.size()) + 1;
}

void run_on_workers(WorkerPool* pool, std::int32_t parts, WorkerTask task, void* context) {
    if (parts <= 0)
        return;
    if (pool == nullptr || pool->threads.empty() || parts == 1) {
        for (std::int32_t part = 0; part < parts; ++part)
            task(context, part, 0);
        return;
    }
    {
        const std::lock_guard lock(pool->mutex);
        pool->task = task;
        pool->context = context;
        pool->parts = parts;
        pool->next_part.store(0);
        pool->threads_busy = static_cast<std::int32_t>(pool->threads.size());
        ++pool->job_number;
    }
    pool->job_posted.notify_all();
    pool->work(task, context, parts, 0);
    std::unique_lock lock(pool->mutex);
    pool->job_finished.wait(lock, [&] { return pool->threads_busy == 0; });
}

void start_side_task(WorkerPool* pool, SideTask task, void* context) {
    if (pool == nullptr || !pool->side_thread.joinable()) {
        task(context);
        return;
    }
    {
        const std::lock_guard lock(pool->side_mutex);
        pool->side_task = task;
        pool->side_context = context;
        pool->side_busy = true;
    }
    pool->side_changed.notify_all();
}

void finish_side_task(WorkerPool* pool) {
    if (pool != nullptr && pool->side_thread.joinable())
        pool->finish_side();
}

} // namespace platform

namespace portable {

void set_worker_count(std::int32_t workers) {
    requested_workers.store(workers > 0 ? workers : 0);
}

platform::WorkerPool* current_worker_pool() {
    return pool_of_this_thread;
}

} // namespace portable
