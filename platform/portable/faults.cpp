/*
 * Keeps the process-wide test controls behind one mutex: a countdown for each fault kind, a stream
 * rewriter and the emulated file system limits. Setters store a value that platform steps query
 * later, and a due fault is used up by the query that reports it. The live resource counters sit
 * apart as atomics and need no lock.
 */
#include <array>
#include <mutex>

#include "platform/portable/internal.h"

namespace portable {
namespace {

struct FaultState {
    std::mutex mutex;
    std::array<int, static_cast<std::size_t>(fault_kinds)> skip_before_failure{}; // -1: not armed
    StreamRewriter rewriter;
    FileSystemLimits limits;
    FaultState() { skip_before_failure.fill(-1); }
};

FaultState& state() {
    static FaultState instance;
    return instance;
}

} // namespace

void inject_fault(Fault fault, int skip) {
    std::lock_guard lock(state().mutex);
    state().skip_before_failure[static_cast<std::size_t>(fault)] = skip < 0 ? 0 : skip;
}

void clear_faults() {
    std::lock_guard lock(state().mutex);
    state().skip_before_failure.fill(-1);
}

bool fault_due(Fault fault) {
    std::lock_guard lock(state().mutex);
    // After inject_fault(fault, 2) the slot goes 2, 1, 0 over two calls that return false; the
    // third call finds 0, disarms the slot to -1 and returns true.
    int& skip = state().skip_before_failure[static_cast<std::size_t>(fault)];
    if (skip < 0)
        return false;
    if (skip > 0) {
        --skip;
        return false;
    }
    skip = -1;
    return true;
}

void emulate_file_system_limits(FileSystemLimits limits) {
    std::lock_guard lock(state().mutex);
    state().limits = limits;
}

FileSystemLimits emulated_file_system_limits() {
    std::lock_guard lock(state().mutex);
    return state().limits;
}

void set_stream_rewriter(StreamRewriter rewriter) {
    std::lock_guard lock(state().mutex);
    state().rewriter = std::move(rewriter);
}

void rewrite_saved_stream(std::vector<std::uint8_t>& bytes) {
    StreamRewriter rewriter;
    {
        // The rewriter is copied out so that it runs unlocked: the mutex is not recursive, and a
        // rewriter calling back into these functions would deadlock.
        std::lock_guard lock(state().mutex);
        rewriter = state().rewriter;
    }
    if (rewriter)
        rewriter(bytes);
}

LiveCounters& live_counters() {
    static LiveCounters counters;
    return counters;
}

LiveResources live_resources() {
    LiveCounters& c = live_counters();
    return {c.global_blocks.load(), c.imaging_sessions.load(), c.bitmaps.load(), c.streams.load(),
            c.worker_pools.load()};
}

} // namespace portable
