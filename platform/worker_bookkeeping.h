// The bookkeeping of a worker pool, alike in both backends: how a job's
// parts are posted, claimed and counted down, and how a side lane takes one
// task at a time. Each backend brings its threads (it starts them on serve()
// and joins them after stop()) and two primitives of its system:
//   Lock       lock() and unlock()
//   Condition  wait(Lock&), called with the lock held, which it releases
//              while waiting and holds again on return (a wake-up may come
//              unasked: every wait is in a loop); wake_one(); wake_all()
// Shared by the backends only.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace platform_common {

// The number of cores the next pool takes the process to have, which a test
// sets (set_worker_count, in each backend's header for tests); 0, the
// default, is the number the process may run on.
inline std::atomic<std::int32_t> requested_cores{0};

// The cores a new pool counts: as many as requested_cores says, or else
// `counted`, those the system says the process may run on (0 when it cannot
// tell: then one); at most max_workers.
inline std::int32_t pool_cores(std::uint32_t counted) {
    const std::int32_t requested = requested_cores.load();
    if (requested > 0)
        return std::min(requested, platform::max_workers);
    if (counted == 0)
        return 1;
    return static_cast<std::int32_t>(std::min<std::uint32_t>(counted, platform::max_workers));
}

// What a new pool starts (create_worker_pool): a worker for each core up to
// what its creator asks for (the calling thread included, at least one),
// and on more than one core a side lane for each core up to what it asks
// for (at least one): one lane codes a frame while the others, and the
// workers between the host's calls, work on the next.
struct PoolShape {
    std::int32_t workers;
    std::int32_t side_lanes; // 0: none, side tasks run on the calling thread
};

inline PoolShape pool_shape(std::uint32_t counted_cores, std::int32_t most_workers, std::int32_t most_side_lanes) {
    const std::int32_t cores = pool_cores(counted_cores);
    return {std::clamp(most_workers, 1, cores),
            cores > 1 ? std::clamp(most_side_lanes, 1, std::min(cores, platform::max_side_lanes)) : 0};
}

// A job run on the calling thread alone (a pool without threads, or a job
// of one part): `meanwhile` first, then the parts in order, as worker 0.
inline void run_on_caller(std::int32_t parts, platform::WorkerTask task, void* context, platform::SideTask meanwhile,
                          void* meanwhile_context) {
    if (meanwhile != nullptr)
        meanwhile(meanwhile_context);
    for (std::int32_t part = 0; part < parts; ++part)
        task(context, part, 0);
}

// The jobs of a pool's workers: the creating thread posts one at a time
// (run) and takes its share as worker 0; each further worker serves every
// job from its own thread.
template <class Lock, class Condition>
class JobBoard {
public:
    // The loop of worker `worker` (1 and up) on its thread, until stop().
    void serve(std::int32_t worker) {
        std::uint64_t seen = 0;
        std::unique_lock held(lock_);
        for (;;) {
            while (!stopping_ && job_number_ == seen)
                posted_.wait(lock_);
            if (stopping_)
                return;
            seen = job_number_;
            const Job job = job_;
            held.unlock();
            work(job, worker);
            held.lock();
        }
    }

    // Runs task(context, part, worker) for every part, on the serving
    // workers and the calling thread, which runs `meanwhile` first; returns
    // once the last part has finished, whether or not every worker has come
    // to the job by then (on more threads than free cores one may wait for
    // a core longer than the job takes).
    void run(std::int32_t parts, platform::WorkerTask task, void* context, platform::SideTask meanwhile,
             void* meanwhile_context) {
        if (parts <= 1) {
            run_on_caller(parts, task, context, meanwhile, meanwhile_context);
            return;
        }
        Job job{task, context, parts, 0};
        {
            const std::lock_guard held(lock_);
            job.name = static_cast<std::uint32_t>(++job_number_);
            job_ = job;
            parts_left_.store(parts);
            next_claim_.store(std::uint64_t{job.name} << job_name_shift);
        }
        posted_.wake_all();
        if (meanwhile != nullptr)
            meanwhile(meanwhile_context);
        work(job, 0);
        const std::lock_guard held(lock_);
        while (parts_left_.load() != 0)
            finished_.wait(lock_);
    }

    // Ends serve() on every worker's thread, each after the part it runs.
    void stop() {
        {
            const std::lock_guard held(lock_);
            stopping_ = true;
        }
        posted_.wake_all();
    }

private:
    // The current job, written under the lock before `posted_` wakes.
    struct Job {
        platform::WorkerTask task;
        void* context;
        std::int32_t parts;
        std::uint32_t name; // the low 32 bits of its number
    };

    // The job's parts are claimed from `next_claim_`: its high half names
    // the job, its low half is the next part. A worker that wakes only
    // after its job is done, or that read the job and was then held up,
    // finds another job's name there and claims nothing, so the job ends
    // when its last part does, and no part of it runs once run() returned
    // (its context may be gone by then).
    static constexpr int job_name_shift = 32;

    // Claims the next part of `job`; false when it has none left to claim.
    bool claim(const Job& job, std::int32_t* part) {
        std::uint64_t claim_now = next_claim_.load();
        for (;;) {
            if (static_cast<std::uint32_t>(claim_now >> job_name_shift) != job.name ||
                static_cast<std::int32_t>(static_cast<std::uint32_t>(claim_now)) >= job.parts)
                return false;
            if (next_claim_.compare_exchange_weak(claim_now, claim_now + 1)) {
                *part = static_cast<std::int32_t>(static_cast<std::uint32_t>(claim_now));
                return true;
            }
        }
    }

    void work(const Job& job, std::int32_t worker) {
        for (std::int32_t part = 0; claim(job, &part);) {
            job.task(job.context, part, worker);
            if (parts_left_.fetch_sub(1) == 1) {
                // The last part: the poster may be waiting for it.
                const std::lock_guard held(lock_);
                finished_.wake_one();
            }
        }
    }

    Lock lock_;
    Condition posted_;
    Condition finished_;
    Job job_{};
    std::uint64_t job_number_ = 0;
    bool stopping_ = false;
    std::atomic<std::uint64_t> next_claim_{0};
    std::atomic<std::int32_t> parts_left_{0}; // parts of the current job not yet finished
};

// A side lane: a thread of its own running one task at a time while the
// creating thread goes on.
template <class Lock, class Condition>
class SideLane {
public:
    // The loop of the lane's thread, until stop().
    void serve() {
        std::unique_lock held(lock_);
        for (;;) {
            while (!stopping_ && task_ == nullptr)
                changed_.wait(lock_);
            if (task_ == nullptr)
                return; // stopping, with nothing left to run
            const platform::SideTask task = std::exchange(task_, nullptr);
            void* const context = context_;
            held.unlock();
            task(context);
            held.lock();
            busy_ = false;
            changed_.wake_all();
        }
    }

    void start(platform::SideTask task, void* context) {
        {
            const std::lock_guard held(lock_);
            task_ = task;
            context_ = context;
            busy_ = true;
        }
        changed_.wake_all();
    }

    // Waits until the task started last has returned.
    void finish() {
        const std::lock_guard held(lock_);
        while (busy_)
            changed_.wait(lock_);
    }

    // Waits for the task under way, then ends serve().
    void stop() {
        finish();
        {
            const std::lock_guard held(lock_);
            stopping_ = true;
        }
        changed_.wake_all();
    }

private:
    Lock lock_;
    Condition changed_;
    platform::SideTask task_ = nullptr;
    void* context_ = nullptr;
    bool busy_ = false;
    bool stopping_ = false;
};

// A pool's side lanes, made before their threads start and not moved while
// they run. Tasks run on the lanes' threads only when every lane has its
// thread; otherwise each runs on the calling thread, as on one core (a
// thread that did start waits for none and is joined as usual).
template <class Lane>
struct SideLanes {
    std::vector<std::unique_ptr<Lane>> lanes;
    bool threaded = false; // every lane has its thread

    std::int32_t count() const { return threaded ? static_cast<std::int32_t>(lanes.size()) : 1; }

    void start(platform::SideTask task, void* context, std::int32_t lane) {
        if (runs_on_side(lane))
            lanes[static_cast<std::size_t>(lane)]->start(task, context);
        else
            task(context);
    }

    void finish(std::int32_t lane) {
        if (runs_on_side(lane))
            lanes[static_cast<std::size_t>(lane)]->finish();
    }

private:
    bool runs_on_side(std::int32_t lane) const {
        return threaded && lane >= 0 && lane < static_cast<std::int32_t>(lanes.size());
    }
};

} // namespace platform_common
