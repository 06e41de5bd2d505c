// The worker pool of the Linux platform: a side task runs on a thread of
// its own while the creating thread goes on, jobs included; without further
// cores it runs at once on the caller; the pool never goes while one runs.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "platform/linux/linux_platform.h"
#include "tests/support/short_jobs.h"

namespace {

// A side task that records its thread and waits until the test lets it go.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool released = false;
    bool finished = false;
    std::thread::id thread;

    static void run(void* context) {
        Gate& gate = *static_cast<Gate*>(context);
        std::unique_lock lock(gate.mutex);
        gate.thread = std::this_thread::get_id();
        gate.started = true;
        gate.changed.notify_all();
        gate.changed.wait(lock, [&] { return gate.released; });
        gate.finished = true;
    }
    void wait_started() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return started; });
    }
    void release() {
        const std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

using Pool = lumareel_test::PoolOfWorkers<portable::set_worker_count>;

void count_part(void* context, std::int32_t, std::int32_t) {
    ++*static_cast<std::atomic<int>*>(context);
}

class SideTask : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(SideTask, RunsBesideTheCallerWhileItRunsJobs) {
    const Pool pool(GetParam());
    Gate gate;
    platform::start_side_task(pool.get(), &Gate::run, &gate);
    gate.wait_started();
    EXPECT_NE(gate.thread, std::this_thread::get_id());
    // The caller's own jobs go on meanwhile, on every worker.
    std::atomic<int> parts{0};
    platform::run_on_workers(pool.get(), 100, count_part, &parts);
    EXPECT_EQ(parts.load(), 100);
    gate.release();
    platform::finish_side_task(pool.get());
    EXPECT_TRUE(gate.finished);
    // Finishing again, with nothing under way, returns at once.
    platform::finish_side_task(pool.get());
}

TEST_P(SideTask, ThePoolWaitsForItBeforeGoing) {
    Pool pool(GetParam());
    Gate gate;
    platform::start_side_task(pool.get(), &Gate::run, &gate);
    gate.wait_started();
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gate.release();
    });
    pool.destroy();
    EXPECT_TRUE(gate.finished);
    releaser.join();
}

// The lanes run at once: each task starts while the others are still held,
// on threads of their own; each lane is finished on its own, and the pool
// waits for the rest before it goes.
TEST_P(SideTask, LanesRunAtTheSameTime) {
    Pool pool(GetParam());
    const std::int32_t lanes = platform::side_lane_count(pool.get());
    ASSERT_EQ(lanes, GetParam()); // a lane for each core
    std::vector<Gate> gates(static_cast<std::size_t>(lanes));
    for (std::int32_t lane = 0; lane < lanes; ++lane)
        platform::start_side_task(pool.get(), &Gate::run, &gates[static_cast<std::size_t>(lane)], lane);
    std::set<std::thread::id> threads;
    for (Gate& gate : gates) {
        gate.wait_started();
        threads.insert(gate.thread);
    }
    EXPECT_EQ(threads.size(), gates.size());
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    gates[1].release();
    platform::finish_side_task(pool.get(), 1);
    EXPECT_TRUE(gates[1].finished);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (Gate& gate : gates)
            gate.release();
    });
    pool.destroy();
    for (const Gate& gate : gates)
        EXPECT_TRUE(gate.finished);
    releaser.join();
}

INSTANTIATE_TEST_SUITE_P(Workers, SideTask, ::testing::Values(2, 3, 4));

void mark(void* context) {
    *static_cast<std::thread::id*>(context) = std::this_thread::get_id();
}

TEST(SideTaskWithoutFurtherCores, RunsOnTheCallerBeforeStartReturns) {
    for (const bool null_pool : {false, true}) {
        const Pool pool(1);
        platform::WorkerPool* target = null_pool ? nullptr : pool.get();
        EXPECT_EQ(platform::side_lane_count(target), 1);
        for (std::int32_t lane = 0; lane < 2; ++lane) {
            std::thread::id ran_on;
            platform::start_side_task(target, mark, &ran_on, lane);
            EXPECT_EQ(ran_on, std::this_thread::get_id())
                << (null_pool ? "null pool" : "one worker") << ", lane " << lane;
            platform::finish_side_task(target, lane);
        }
    }
}

// The cores the calling thread may run on, in order.
std::vector<int> allowed_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set))
                cores.push_back(cpu);
    return cores;
}

bool allow_cores(const std::vector<int>& cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cores)
        CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

std::int32_t workers_of_a_new_pool() {
    platform::WorkerPool* pool = platform::create_worker_pool();
    const std::int32_t count = platform::worker_count(pool);
    platform::destroy_worker_pool(pool);
    return count;
}

std::int32_t side_lanes_of_a_new_pool() {
    platform::WorkerPool* pool = platform::create_worker_pool();
    const std::int32_t count = platform::side_lane_count(pool);
    platform::destroy_worker_pool(pool);
    return count;
}

// A pool has a worker and a side lane for each core the process may run on
// (up to 16), not one for each core of the machine.
TEST(WorkerCount, FollowsTheCoresThePoolsCreatorMayRunOn) {
    const std::vector<int> all = allowed_cores();
    ASSERT_FALSE(all.empty());
    for (std::size_t allowed = 1; allowed <= all.size() && allowed <= 17; ++allowed) {
        SCOPED_TRACE(allowed);
        ASSERT_TRUE(allow_cores(std::vector<int>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(allowed))));
        const auto cores = static_cast<std::int32_t>(allowed < 16 ? allowed : 16);
        EXPECT_EQ(workers_of_a_new_pool(), cores);
        EXPECT_EQ(side_lanes_of_a_new_pool(), cores); // one core's lane is the calling thread
    }
    ASSERT_TRUE(allow_cores(all));
}

// A pool has a side lane for each core, up to what its creator asks for
// (the export's bound on frames in flight) and never fewer than one; on one
// core its one lane is the calling thread.
TEST(SideLaneCount, FollowsTheCoresWithinWhatIsAskedFor) {
    struct Case {
        std::int32_t workers, most_side_lanes, lanes;
    };
    const Case cases[] = {{1, 16, 1},  {1, 1, 1}, {2, 16, 2},  {2, 1, 1},  {3, 16, 3},
                          {8, 16, 8},  {8, 4, 4}, {8, 0, 1},   {8, -3, 1}, {16, 16, 16},
                          {16, 99, 16}, {24, 99, 16}};
    for (const Case& c : cases) {
        portable::set_worker_count(c.workers);
        platform::WorkerPool* pool = platform::create_worker_pool(c.most_side_lanes);
        portable::set_worker_count(0);
        EXPECT_EQ(platform::side_lane_count(pool), c.lanes)
            << c.workers << " workers, at most " << c.most_side_lanes << " lanes asked for";
        platform::destroy_worker_pool(pool);
    }
    EXPECT_EQ(platform::side_lane_count(nullptr), 1);
}

// A pool's workers follow the cores up to what its creator asks for (the
// export asks for the few its quantisation can use), and never fewer than
// the calling thread; its side lanes follow the cores alone, so a pool may
// have more lanes than workers.
TEST(WorkerCount, FollowsTheCoresWithinWhatIsAskedFor) {
    struct Case {
        std::int32_t cores, most_workers, workers, lanes;
    };
    const Case cases[] = {{1, 4, 1, 1},  {2, 4, 2, 2},  {3, 4, 3, 3},   {4, 4, 4, 4},    {5, 4, 4, 5},
                          {8, 4, 4, 8},  {8, 1, 1, 8},  {8, 0, 1, 8},   {8, -2, 1, 8},   {8, 16, 8, 8},
                          {16, 4, 4, 16}, {24, 4, 4, 16}, {24, 99, 16, 16}, {2, 1, 1, 2}};
    for (const Case& c : cases) {
        portable::set_worker_count(c.cores);
        platform::WorkerPool* pool = platform::create_worker_pool(platform::max_side_lanes, c.most_workers);
        portable::set_worker_count(0);
        EXPECT_EQ(platform::worker_count(pool), c.workers)
            << c.cores << " cores, at most " << c.most_workers << " workers asked for";
        EXPECT_EQ(platform::side_lane_count(pool), c.lanes)
            << c.cores << " cores, at most " << c.most_workers << " workers asked for";
        platform::destroy_worker_pool(pool);
    }
}

// Many short jobs back to back (tests/support/short_jobs.h); the Windows
// platform's test runs the same on its pool.
TEST(RunOnWorkers, EveryPartOfEveryJobRunsOnceBeforeItReturns) {
    for (const std::int32_t cores : {2, 4, 8}) {
        const Pool pool(cores);
        ASSERT_EQ(platform::worker_count(pool.get()), cores);
        EXPECT_EQ(lumareel_test::run_short_jobs(pool.get(), 3000), "") << cores << " workers";
    }
}

// Run only by ctest, under `taskset`, which names the cores the whole
// process may use, with the count it expects.
TEST(WorkerCount, FollowsTheCoresGivenByTaskset) {
    const char* expected = std::getenv("LUMAREEL_EXPECTED_WORKERS");
    ASSERT_NE(expected, nullptr) << "LUMAREEL_EXPECTED_WORKERS is not set";
    EXPECT_EQ(workers_of_a_new_pool(), std::stoi(expected));
}

} // namespace
