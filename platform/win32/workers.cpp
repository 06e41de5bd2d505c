// Worker threads with the kernel's own primitives: threads from
// CreateThread (each start and end reaches every library's entry), a slim
// reader/writer lock and two condition variables. The threads wait for a
// job, take its parts one by one from a shared counter, and report back when
// the job's last part is done.
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "platform/win32/windows_api.h"

namespace platform {

struct WorkerPool {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE job_posted = CONDITION_VARIABLE_INIT;
    CONDITION_VARIABLE job_finished = CONDITION_VARIABLE_INIT;
    std::vector<HANDLE> threads;

    // The current job, written under the lock before job_posted.
    WorkerTask task = nullptr;
    void* context = nullptr;
    std::int32_t parts = 0;
    unsigned long long job_number = 0;
    std::int32_t threads_busy = 0;
    bool stopping = false;
    volatile LONG next_part = 0;

    void work(WorkerTask job_task, void* job_context, std::int32_t job_parts, std::int32_t worker) {
        for (LONG part; (part = InterlockedIncrement(&next_part) - 1) < job_parts;)
            job_task(job_context, part, worker);
    }

    // A side thread and its one task at a time, under its lock.
    struct SideLane {
        HANDLE thread = nullptr;
        SRWLOCK lock = SRWLOCK_INIT;
        CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
        SideTask task = nullptr;
        void* context = nullptr;
        bool busy = false;
        bool stopping = false;

        void finish() {
            AcquireSRWLockExclusive(&lock);
            while (busy)
                SleepConditionVariableSRW(&changed, &lock, INFINITE, 0);
            ReleaseSRWLockExclusive(&lock);
        }

        void stop() {
            if (thread == nullptr)
                return;
            finish();
            AcquireSRWLockExclusive(&lock);
            stopping = true;
            ReleaseSRWLockExclusive(&lock);
            WakeAllConditionVariable(&changed);
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
            thread = nullptr;
        }
    };
    // Made before their threads start, and not moved while they run.
    std::vector<std::unique_ptr<SideLane>> side;
    bool has_side_threads = false; // every lane has its thread

    bool runs_on_side(std::int32_t lane) const {
        return has_side_threads && lane >= 0 && lane < static_cast<std::int32_t>(side.size());
    }
};

namespace {

struct ThreadStart {
    WorkerPool* pool;
    std::int32_t worker;
};

DWORD WINAPI worker_main(void* parameter) {
    const ThreadStart start = *static_cast<ThreadStart*>(parameter);
    delete static_cast<ThreadStart*>(parameter);
    WorkerPool& pool = *start.pool;
    set_export_float_environment(); // the export's, as on the calling thread
    unsigned long long seen = 0;
    AcquireSRWLockExclusive(&pool.lock);
    for (;;) {
        while (!pool.stopping && pool.job_number == seen)
            SleepConditionVariableSRW(&pool.job_posted, &pool.lock, INFINITE, 0);
        if (pool.stopping)
            break;
        seen = pool.job_number;
        const WorkerTask job_task = pool.task;
        void* const job_context = pool.context;
        const std::int32_t job_parts = pool.parts;
        ReleaseSRWLockExclusive(&pool.lock);
        pool.work(job_task, job_context, job_parts, start.worker);
        AcquireSRWLockExclusive(&pool.lock);
        if (--pool.threads_busy == 0)
            WakeConditionVariable(&pool.job_finished);
    }
    ReleaseSRWLockExclusive(&pool.lock);
    return 0;
}

DWORD WINAPI side_main(void* parameter) {
    WorkerPool::SideLane& lane = *static_cast<WorkerPool::SideLane*>(parameter);
    set_export_float_environment(); // the export's, as on the calling thread
    AcquireSRWLockExclusive(&lane.lock);
    for (;;) {
        while (!lane.stopping && lane.task == nullptr)
            SleepConditionVariableSRW(&lane.changed, &lane.lock, INFINITE, 0);
        if (lane.task == nullptr)
            break; // stopping, with nothing left to run
        const SideTask task = lane.task;
        lane.task = nullptr;
        ReleaseSRWLockExclusive(&lane.lock);
        task(lane.context);
        AcquireSRWLockExclusive(&lane.lock);
        lane.busy = false;
        WakeAllConditionVariable(&lane.changed);
    }
    ReleaseSRWLockExclusive(&lane.lock);
    return 0;
}

// The processors this process may run on: those of its affinity mask, or
// every active processor when the process spans processor groups (the mask
// then reads 0) or the mask cannot be read.
std::int32_t processor_count() {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    DWORD count = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) != FALSE)
        count = static_cast<DWORD>(__builtin_popcountll(process_mask));
    if (count == 0)
        count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return count == 0 ? 1 : static_cast<std::int32_t>(std::min<DWORD>(count, platform::max_workers));
}

} // namespace

WorkerPool* create_worker_pool(std::int32_t most_side_lanes, std::int32_t most_workers) {
    auto* pool = new (std::nothrow) WorkerPool;
    if (pool == nullptr)
        return nullptr;
    const std::int32_t processors = processor_count();
    const std::int32_t workers = std::clamp(most_workers, 1, processors);
    try {
        pool->threads.reserve(static_cast<std::size_t>(workers - 1));
    } catch (...) {
        return pool; // the calling thread alone
    }
    for (std::int32_t worker = 1; worker < workers; ++worker) {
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
    if (processors > 1) {
        // A lane for each core: one codes a frame while the others, and the
        // workers between the host's calls, work on the next. Unless every
        // lane has its thread, side tasks run inline (a thread that did
        // start waits for none and is joined as usual).
        const std::int32_t lanes = std::clamp(most_side_lanes, 1, std::min(processors, max_side_lanes));
        bool all_started = true;
        try {
            for (std::int32_t lane = 0; lane < lanes; ++lane)
                pool->side.push_back(std::make_unique<WorkerPool::SideLane>());
        } catch (...) {
            all_started = false;
        }
        for (const std::unique_ptr<WorkerPool::SideLane>& lane : pool->side) {
            if (!all_started)
                break;
            lane->thread = CreateThread(nullptr, 0, side_main, lane.get(), 0, nullptr);
            all_started = lane->thread != nullptr;
        }
        pool->has_side_threads = all_started;
    }
    return pool;
}

void destroy_worker_pool(WorkerPool* pool) {
    if (pool == nullptr)
        return;
    for (const std::unique_ptr<WorkerPool::SideLane>& lane : pool->side)
        lane->stop();
    AcquireSRWLockExclusive(&pool->lock);
    pool->stopping = true;
    ReleaseSRWLockExclusive(&pool->lock);
    WakeAllConditionVariable(&pool->job_posted);
    for (const HANDLE thread : pool->threads) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    delete pool;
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
    AcquireSRWLockExclusive(&pool->lock);
    pool->task = task;
    pool->context = context;
    pool->parts = parts;
    InterlockedExchange(&pool->next_part, 0);
    pool->threads_busy = static_cast<std::int32_t>(pool->threads.size());
    ++pool->job_number;
    ReleaseSRWLockExclusive(&pool->lock);
    WakeAllConditionVariable(&pool->job_posted);
    if (meanwhile != nullptr)
        meanwhile(meanwhile_context);
    pool->work(task, context, parts, 0);
    AcquireSRWLockExclusive(&pool->lock);
    while (pool->threads_busy != 0)
        SleepConditionVariableSRW(&pool->job_finished, &pool->lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&pool->lock);
}

void start_side_task(WorkerPool* pool, SideTask task, void* context, std::int32_t lane) {
    if (pool == nullptr || !pool->runs_on_side(lane)) {
        task(context);
        return;
    }
    WorkerPool::SideLane& side = *pool->side[static_cast<std::size_t>(lane)];
    AcquireSRWLockExclusive(&side.lock);
    side.task = task;
    side.context = context;
    side.busy = true;
    ReleaseSRWLockExclusive(&side.lock);
    WakeAllConditionVariable(&side.changed);
}

void finish_side_task(WorkerPool* pool, std::int32_t lane) {
    if (pool != nullptr && pool->runs_on_side(lane))
        pool->side[static_cast<std::size_t>(lane)]->finish();
}

} // namespace platform
