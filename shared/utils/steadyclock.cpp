#include "steadyclock.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace qv {
namespace {

std::atomic<ClockFunction> g_steadyOverride{nullptr};
std::atomic<ClockFunction> g_systemOverride{nullptr};

int64_t ReadClock(clockid_t id, int64_t divisor) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * (1000000000 / divisor) + ts.tv_nsec / divisor;
}

}  // namespace

int64_t SteadyClockNs() {
  if (ClockFunction hook = g_steadyOverride.load(std::memory_order_relaxed)) {
    return hook();
  }
  return ReadClock(CLOCK_MONOTONIC, 1);
}

int64_t SystemClockTicks() {
  if (ClockFunction hook = g_systemOverride.load(std::memory_order_relaxed)) {
    return hook();
  }
  return ReadClock(CLOCK_REALTIME, 100);
}

void SleepUntilSteadyClockNs(int64_t deadlineNs) {
  if (g_steadyOverride.load(std::memory_order_relaxed) != nullptr) {
    // An overridden clock has no kernel timer of its own: sleep the
    // difference and look again.
    for (int64_t now = SteadyClockNs(); now < deadlineNs; now = SteadyClockNs()) {
      const int64_t left = deadlineNs - now;
      timespec step{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
      ::nanosleep(&step, nullptr);
    }
    return;
  }
  if (deadlineNs <= 0) return;
  const timespec until{static_cast<time_t>(deadlineNs / 1000000000), static_cast<long>(deadlineNs % 1000000000)};
  // An absolute deadline needs no clock read before or after the sleep, and
  // a signal only restarts the same wait.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

void SetSteadyClockForTesting(ClockFunction clock) {
  g_steadyOverride.store(clock, std::memory_order_relaxed);
}

void SetSystemClockForTesting(ClockFunction clock) {
  g_systemOverride.store(clock, std::memory_order_relaxed);
}

}  // namespace qv
