// Process-wide clocks.
//
// SteadyClockNs() is the one steady clock of the system: CLOCK_MONOTONIC in
// nanoseconds. Deadlines, timeouts and durations are measured with it.
// SystemClockTicks() is wall-clock time in 100-nanosecond ticks since
// 1970-01-01 00:00 UTC; log records are stamped with it.
//
// Tests may replace either clock with a plain function (null restores the
// real clock). The override is process-wide and meant for single-purpose test
// processes; it is read with one relaxed atomic load per call.
#pragma once

#include <cstdint>

namespace qv {

using ClockFunction = int64_t (*)();

// CLOCK_MONOTONIC in nanoseconds (or the test override).
int64_t SteadyClockNs();

// CLOCK_REALTIME in 100-ns ticks since 1970 (or the test override).
int64_t SystemClockTicks();

// Returns once SteadyClockNs() >= deadlineNs (at once when it is already
// past). On the real clock this is one absolute sleep on CLOCK_MONOTONIC, so
// the wake-up time does not depend on when the call was made; with a test
// override it sleeps in steps and re-reads the override.
void SleepUntilSteadyClockNs(int64_t deadlineNs);

// 100-ns ticks per second and per millisecond.
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerMillisecond = 10000;

// Test hooks: install a replacement clock, or null for the real one.
void SetSteadyClockForTesting(ClockFunction clock);
void SetSystemClockForTesting(ClockFunction clock);

}  // namespace qv
