// For the worker tests of both platforms: a pool of a chosen number of
// workers, and many short jobs back to back on it, each with a context of
// its own. A job ends once its last
// part has run, without waiting for every worker to have looked at it; a
// worker that comes to a job only after it ended, or after the next was
// posted, must run none of the old job's parts (its context is gone by
// then) and no part of the new one with the old task or context.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace lumareel_test {

// A pool of `workers` workers, however many cores the machine has, made
// through the platform's control for tests (`set_worker_count`:
// portable::set_worker_count, win32::set_worker_count).
template <void (*set_worker_count)(std::int32_t)>
class PoolOfWorkers {
public:
    explicit PoolOfWorkers(std::int32_t workers) {
        set_worker_count(workers);
        pool_ = platform::create_worker_pool();
        set_worker_count(0);
    }
    ~PoolOfWorkers() { platform::destroy_worker_pool(pool_); }
    PoolOfWorkers(const PoolOfWorkers&) = delete;
    PoolOfWorkers& operator=(const PoolOfWorkers&) = delete;
    platform::WorkerPool* get() const { return pool_; }
    void destroy() { platform::destroy_worker_pool(std::exchange(pool_, nullptr)); }

private:
    platform::WorkerPool* pool_;
};

// Runs `jobs` jobs of 1, 2, 3, 5, 8 and 13 parts in turn on `pool`, and
// checks that every part of every job ran exactly once, and before its
// run_on_workers returned. Returns what went wrong first, or "" when
// nothing did.
inline std::string run_short_jobs(platform::WorkerPool* pool, std::size_t jobs) {
    struct CountedJob {
        std::atomic<int>* parts_run;
    };
    static constexpr std::int32_t parts_of[] = {1, 2, 3, 5, 8, 13};
    const auto parts_of_job = [](std::size_t job) { return parts_of[job % std::size(parts_of)]; };
    const auto count_part = [](void* context, std::int32_t, std::int32_t) {
        ++*static_cast<CountedJob*>(context)->parts_run;
    };
    std::vector<std::atomic<int>> parts_run(jobs);
    std::vector<CountedJob> contexts(jobs);
    for (std::size_t job = 0; job < jobs; ++job)
        contexts[job].parts_run = &parts_run[job];
    const auto wrong = [&](std::size_t job, const char* when) {
        return "job " + std::to_string(job) + " of " + std::to_string(parts_of_job(job)) + " parts had " +
               std::to_string(parts_run[job].load()) + " run " + when;
    };
    for (std::size_t job = 0; job < jobs; ++job) {
        platform::run_on_workers(pool, parts_of_job(job), count_part, &contexts[job]);
        if (parts_run[job].load() != parts_of_job(job))
            return wrong(job, "as run_on_workers returned");
    }
    for (std::size_t job = 0; job < jobs; ++job)
        if (parts_run[job].load() != parts_of_job(job))
            return wrong(job, "once every job had returned");
    return "";
}

} // namespace lumareel_test
