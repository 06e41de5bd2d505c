// The Windows platform's threads and their primitives for the worker pool
// (platform/worker_pool.h, which includes this one from the backend's own
// folder): threads from CreateThread (each start and end reaches every
// library's entry), a slim reader/writer lock taken exclusively and a
// condition variable over it.
#pragma once

#include "platform/win32/windows_api.h"

namespace platform::worker_system {

using Thread = HANDLE;

class Lock {
public:
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }
    SRWLOCK* get() { return &lock_; }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};

class Condition {
public:
    void wait(Lock& held) { SleepConditionVariableSRW(&changed_, held.get(), INFINITE, 0); }
    void wake_one() { WakeConditionVariable(&changed_); }
    void wake_all() { WakeAllConditionVariable(&changed_); }

private:
    CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
};

} // namespace platform::worker_system
