// Precise short sleeps: a high-resolution waitable timer, or a raised timer
// period with Sleep.
#include "platform/win32/precise_sleep.h"

#include <atomic>
#include <new>

#include "platform/win32/windows_api.h"

namespace {

// Windows 10 version 1803 and later; older systems refuse the flag with
// ERROR_INVALID_PARAMETER. The mingw-w64 headers do not name it yet.
constexpr DWORD create_waitable_timer_high_resolution = 0x00000002;
constexpr UINT timerr_noerror = 0;

// timeBeginPeriod and timeEndPeriod (winmm.dll).
using TimePeriodFunction = UINT(WINAPI*)(UINT period);

std::atomic<long> timers_open{0};
std::atomic<long> periods_begun{0};
std::atomic<bool> high_resolution_refused{false};

TimePeriodFunction time_period_function(HMODULE winmm, const char* name) {
    return reinterpret_cast<TimePeriodFunction>(reinterpret_cast<void (*)()>(GetProcAddress(winmm, name)));
}

} // namespace

namespace platform {

struct PreciseSleeper {
    HANDLE timer = nullptr; // the high-resolution timer, when the system has one
    // Otherwise, while the period is raised: winmm.dll, loaded for the
    // sleeper's life (and only on the systems that need it, so the plug-in
    // imports no more than it always uses), and its timeEndPeriod.
    HMODULE winmm = nullptr;
    TimePeriodFunction end_period = nullptr;
};

PreciseSleeper* create_precise_sleeper() {
    auto* sleeper = new (std::nothrow) PreciseSleeper;
    if (sleeper == nullptr)
        return nullptr;
    if (!high_resolution_refused.load())
        sleeper->timer = CreateWaitableTimerExW(nullptr, nullptr, create_waitable_timer_high_resolution,
                                                SYNCHRONIZE | TIMER_MODIFY_STATE);
    if (sleeper->timer != nullptr) {
        ++timers_open;
        return sleeper;
    }
    // The timer's period is the host's to set as well: it is raised to 1 ms
    // for this sleeper only, and each timeBeginPeriod is paired with a
    // timeEndPeriod of the same period when the sleeper is destroyed.
    const HMODULE winmm = LoadLibraryExW(L"winmm.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (winmm == nullptr)
        return sleeper;
    const TimePeriodFunction begin_period = time_period_function(winmm, "timeBeginPeriod");
    const TimePeriodFunction end_period = time_period_function(winmm, "timeEndPeriod");
    if (begin_period != nullptr && end_period != nullptr && begin_period(1) == timerr_noerror) {
        sleeper->winmm = winmm;
        sleeper->end_period = end_period;
        ++periods_begun;
    } else {
        FreeLibrary(winmm);
    }
    return sleeper;
}

void destroy_precise_sleeper(PreciseSleeper* sleeper) {
    if (sleeper == nullptr)
        return;
    if (sleeper->timer != nullptr && CloseHandle(sleeper->timer) != FALSE)
        --timers_open;
    if (sleeper->end_period != nullptr && sleeper->end_period(1) == timerr_noerror)
        --periods_begun;
    if (sleeper->winmm != nullptr)
        FreeLibrary(sleeper->winmm);
    delete sleeper;
}

void precise_sleep_ms(PreciseSleeper* sleeper, std::uint32_t milliseconds) {
    if (sleeper != nullptr && sleeper->timer != nullptr) {
        LARGE_INTEGER due;
        due.QuadPart = -10000LL * milliseconds; // relative, in units of 100 ns
        if (SetWaitableTimer(sleeper->timer, &due, 0, nullptr, nullptr, FALSE) != FALSE &&
            WaitForSingleObject(sleeper->timer, INFINITE) == WAIT_OBJECT_0)
            return;
    }
    Sleep(milliseconds);
}

} // namespace platform

namespace win32 {

SleepMechanism sleep_mechanism(const platform::PreciseSleeper* sleeper) {
    if (sleeper != nullptr && sleeper->timer != nullptr)
        return SleepMechanism::high_resolution_timer;
    if (sleeper != nullptr && sleeper->end_period != nullptr)
        return SleepMechanism::timer_period;
    return SleepMechanism::plain_sleep;
}

SleeperHoldings sleeper_holdings() {
    return {timers_open.load(), periods_begun.load()};
}

void set_high_resolution_timers_refused(bool refused) {
    high_resolution_refused.store(refused);
}

} // namespace win32
