// Worker threads with the standard library: a fixed set of threads that
// wait for a job, take its parts one by one from a shared counter, and
// report back when the job's last part is done.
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

namespace {

std::atomic<std::int32_t> requested_workers{0};

std::int32_t usable_cores() {
    const std::int32_t requested = requested_workers.load();
    if (requested > 0)
        return std::min(requested, platform::max_workers);
    // The cores this process may run on (taskset, cgroup cpusets), or every
    // core when the set cannot be read (more than CPU_SETSIZE cores).
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    unsigned cores = 0;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        cores = static_cast<unsigned>(CPU_COUNT(&allowed));
    if (cores == 0)
        cores = std::thread::hardware_concurrency();
    // 0 means "unknown".
    return cores == 0 ? 1 : static_cast<std::int32_t>(std::min<unsigned>(cores, platform::max_workers));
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
    bool stopping = false;
    // The job's parts are claimed from `next_claim`: its high half names the
    // job (the low 32 bits of its number), its low half is the next part. A
    // worker that wakes only after its job is done, or that read the job and
    // was then held up, finds another job's name there and claims nothing,
    // so the job ends when its last part does, not when every worker has
    // looked at it: on more threads than free cores a worker may wait for a
    // core longer than the job takes.
    std::atomic<std::uint64_t> next_claim{0};
    std::atomic<std::int32_t> parts_left{0}; // parts of the current job not yet finished

    static constexpr int job_name_shift = 32;

    // Claims the next part of the job named `job`; false when that job has
    // none left to claim.
    bool claim(std::uint32_t job, std::int32_t job_parts, std::int32_t* part) {
        std::uint64_t claim_now = next_claim.load();
        for (;;) {
            if (static_cast<std::uint32_t>(claim_now >> job_name_shift) != job ||
                static_cast<std::int32_t>(static_cast<std::uint32_t>(claim_now)) >= job_parts)
                return false;
            if (next_claim.compare_exchange_weak(claim_now, claim_now + 1)) {
                *part = static_cast<std::int32_t>(static_cast<std::uint32_t>(claim_now));
                return true;
            }
        }
    }

    void work(WorkerTask job_task, void* job_context, std::int32_t job_parts, std::uint32_t job,
              std::int32_t worker) {
        for (std::int32_t part = 0; claim(job, job_parts, &part);) {
            job_task(job_context, part, worker);
            if (parts_left.fetch_sub(1) == 1) {
                // The last part: the poster may be waiting for it.
                const std::lock_guard lock(mutex);
                job_finished.notify_one();
            }
        }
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
            work(job_task, job_context, job_parts, static_cast<std::uint32_t>(seen), worker);
            lock.lock();
        }
    }

    // A side thread and its one task at a time, under its mutex.
    struct SideLane {
        std::thread thread;
        std::mutex mutex;
        std::condition_variable changed;
        SideTask task = nullptr;
        void* context = nullptr;
        bool busy = false;
        bool stopping = false;

        void run() {
            set_export_float_environment(); // the export's, as on the calling thread
            std::unique_lock lock(mutex);
            for (;;) {
                changed.wait(lock, [&] { return stopping || task != nullptr; });
                if (task == nullptr)
                    return; // stopping, with nothing left to run
                const SideTask task_now = std::exchange(task, nullptr);
                lock.unlock();
                task_now(context);
                lock.lock();
                busy = false;
                changed.notify_all();
            }
        }

        void finish() {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return !busy; });
        }

        void stop() {
            if (!thread.joinable())
                return;
            finish();
            {
                const std::lock_guard lock(mutex);
                stopping = true;
            }
            changed.notify_all();
            thread.join();
        }
    };
    // Made before their threads start, and not moved while they run.
    std::vector<std::unique_ptr<SideLane>> side;
    bool has_side_threads = false; // every lane has its thread

    bool runs_on_side(std::int32_t lane) const {
        return has_side_threads && lane >= 0 && lane < static_cast<std::int32_t>(side.size());
    }

    void stop() {
        for (const std::unique_ptr<SideLane>& lane : side)
            lane->stop();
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

WorkerPool* create_worker_pool(std::int32_t most_side_lanes, std::int32_t most_workers) {
    auto* pool = new (std::nothrow) WorkerPool;
    if (pool == nullptr)
        return nullptr;
    const std::int32_t cores = usable_cores();
    const std::int32_t workers = std::clamp(most_workers, 1, cores);
    try {
        pool->threads.reserve(static_cast<std::size_t>(workers - 1));
        for (std::int32_t worker = 1; worker < workers; ++worker)
            pool->threads.emplace_back(&WorkerPool::thread_main, pool, worker);
        if (cores > 1) {
            // A lane for each core: one codes a frame while the others, and
            // the workers between the host's calls, work on the next.
            const std::int32_t lanes = std::clamp(most_side_lanes, 1, std::min(cores, max_side_lanes));
            for (std::int32_t lane = 0; lane < lanes; ++lane)
                pool->side.push_back(std::make_unique<WorkerPool::SideLane>());
            for (const std::unique_ptr<WorkerPool::SideLane>& lane : pool->side)
                lane->thread = std::thread(&WorkerPool::SideLane::run, lane.get());
            pool->has_side_threads = true;
        }
    } catch (...) {
        // Fewer threads than asked for still make a working pool; without
        // all of its side threads, side tasks run on the calling thread (a
        // side thread that did start waits for none and is joined as usual).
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
    return pool == nullptr || !pool->has_side_threads ? 1 : static_cast<std::int32_t>(pool->side.size());
}

void run_on_workers(WorkerPool* pool, std::int32_t parts, WorkerTask task, void* context, SideTask meanwhile,
                    void* meanwhile_context) {
    if (parts <= 0)
        return;
    if (pool == nullptr || pool->threads.empty() || parts == 1) {
        if (meanwhile != nullptr)
            meanwhile(meanwhile_context);
        for (std::int32_t part = 0; part < parts; ++part)
            task(context, part, 0);
        return;
    }
    std::uint32_t job = 0;
    {
        const std::lock_guard lock(pool->mutex);
        pool->task = task;
        pool->context = context;
        pool->parts = parts;
        ++pool->job_number;
        job = static_cast<std::uint32_t>(pool->job_number);
        pool->parts_left.store(parts);
        pool->next_claim.store(std::uint64_t{job} << WorkerPool::job_name_shift);
    }
    pool->job_posted.notify_all();
    if (meanwhile != nullptr)
        meanwhile(meanwhile_context);
    pool->work(task, context, parts, job, 0);
    std::unique_lock lock(pool->mutex);
    pool->job_finished.wait(lock, [&] { return pool->parts_left.load() == 0; });
}

void start_side_task(WorkerPool* pool, SideTask task, void* context, std::int32_t lane) {
    if (pool == nullptr || !pool->runs_on_side(lane)) {
        task(context);
        return;
    }
    WorkerPool::SideLane& side = *pool->side[static_cast<std::size_t>(lane)];
    {
        const std::lock_guard lock(side.mutex);
        side.task = task;
        side.context = context;
        side.busy = true;
    }
    side.changed.notify_all();
}

void finish_side_task(WorkerPool* pool, std::int32_t lane) {
    if (pool != nullptr && pool->runs_on_side(lane))
        pool->side[static_cast<std::size_t>(lane)]->finish();
}

} // namespace platform

namespace portable {

void set_worker_count(std::int32_t workers) {
    requested_workers.store(workers > 0 ? workers : 0);
}

} // namespace portable
