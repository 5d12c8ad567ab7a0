#include "steadyclock.h"

#include <atomic>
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

void SetSteadyClockForTesting(ClockFunction clock) {
  g_steadyOverride.store(clock, std::memory_order_relaxed);
}

void SetSystemClockForTesting(ClockFunction clock) {
  g_systemOverride.store(clock, std::memory_order_relaxed);
}

}  // namespace qv
