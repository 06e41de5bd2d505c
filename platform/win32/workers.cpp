// Worker threads with the kernel's own primitives: threads from
// CreateThread (each start and end reaches every library's entry), a slim
// reader/writer lock and two condition variables. The threads wait for a
// job, take its parts one by one from a shared counter, and report back when
// the job's last part is done.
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

    // The side thread and its one task, under side_lock.
    HANDLE side_thread = nullptr;
    SRWLOCK side_lock = SRWLOCK_INIT;
    CONDITION_VARIABLE side_changed = CONDITION_VARIABLE_INIT;
    SideTask side_task = nullptr;
    void* side_context = nullptr;
    bool side_busy = false;
    bool side_stopping = false;

    void finish_side() {
        AcquireSRWLockExclusive(&side_lock);
        while (side_busy)
            SleepConditionVariableSRW(&side_changed, &side_lock, INFINITE, 0);
        ReleaseSRWLockExclusive(&side_lock);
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
    WorkerPool& pool = *static_cast<WorkerPool*>(parameter);
    set_export_float_environment(); // the export's, as on the calling thread
    AcquireSRWLockExclusive(&pool.side_lock);
    for (;;) {
        while (!pool.side_stopping && pool.side_task == nullptr)
            SleepConditionVariableSRW(&pool.side_changed, &pool.side_lock, INFINITE, 0);
        if (pool.side_task == nullptr)
            break; // stopping, with nothing left to run
        const SideTask task = pool.side_task;
        pool.side_task = nullptr;
        ReleaseSRWLockExclusive(&pool.side_lock);
        task(pool.side_context);
        AcquireSRWLockExclusive(&pool.side_lock);
        pool.side_busy = false;
        WakeAllConditionVariable(&pool.side_changed);
    }
    ReleaseSRWLockExclusive(&pool.side_lock);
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
    // A handful of threads is all one frame can use.
    return count == 0 ? 1 : static_cast<std::int32_t>(count < 16 ? count : 16);
}

} // namespace

WorkerPool* create_worker_pool() {
    auto* pool = new (std::nothrow) WorkerPool;
    if (pool == nullptr)
        return nullptr;
    const std::int32_t workers = processor_count();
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
    if (workers > 1)
        pool->side_thread = CreateThread(nullptr, 0, side_main, pool, 0, nullptr); // none: tasks run inline
    return pool;
}

void destroy_worker_pool(WorkerPool* pool) {
    if (pool == nullptr)
        return;
    if (pool->side_thread != nullptr) {
        pool->finish_side();
        AcquireSRWLockExclusive(&pool->side_lock);
        pool->side_stopping = true;
        ReleaseSRWLockExclusive(&pool->side_lock);
        WakeAllConditionVariable(&pool->side_changed);
        WaitForSingleObject(pool->side_thread, INFINITE);
        CloseHandle(pool->side_thread);
    }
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

void run_on_workers(WorkerPool* pool, std::int32_t parts, WorkerTask task, void* context) {
    if (parts <= 0)
        return;
    if (pool == nullptr || pool->threads.empty() || parts == 1) {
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
    pool->work(task, context, parts, 0);
    AcquireSRWLockExclusive(&pool->lock);
    while (pool->threads_busy != 0)
        SleepConditionVariableSRW(&pool->job_finished, &pool->lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&pool->lock);
}

void start_side_task(WorkerPool* pool, SideTask task, void* context) {
    if (pool == nullptr || pool->side_thread == nullptr) {
        task(context);
        return;
    }
    AcquireSRWLockExclusive(&pool->side_lock);
    pool->side_task = task;
    pool->side_context = context;
    pool->side_busy = true;
    ReleaseSRWLockExclusive(&pool->side_lock);
    WakeAllConditionVariable(&pool->side_changed);
}

void finish_side_task(WorkerPool* pool) {
    if (pool != nullptr && pool->side_thread != nullptr)
        pool->finish_side();
}

} // namespace platform
