// What a precise sleeper holds, for the Windows tests: which way it makes its
// waits precise, and what every live sleeper holds between them.
#pragma once

#include "platform/platform.h"

namespace win32 {

enum class SleepMechanism {
    high_resolution_timer, // a waitable timer with CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
    timer_period,          // timeBeginPeriod(1) until the sleeper is destroyed
    plain_sleep,           // neither could be had: Sleep as it is
};

SleepMechanism sleep_mechanism(const platform::PreciseSleeper* sleeper);

// Counts of what the live sleepers hold: high-resolution timers open, and
// timer periods begun and not yet ended. Both are 0 once every sleeper has
// been destroyed.
struct SleeperHoldings {
    long timers;
    long periods;
};
SleeperHoldings sleeper_holdings();

// While set, sleepers are made as on a system without high-resolution
// timers (before Windows 10 version 1803), so that the fallback can be tested
// on any system.
void set_high_resolution_timers_refused(bool refused);

} // namespace win32
