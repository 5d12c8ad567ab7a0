// One source of "now" and "sleep until" for everything that waits or paces:
// the device update cycle, its thread host, the application loop with its
// heartbeat watch and its terminator, and the playback device's clock.
//
// A TimeSource is handed to its user at construction (RealTimeSource() is the
// default); nothing installs one process-wide. Times are steady-clock
// nanoseconds, as SteadyClockNs() gives them.
//
// FakeTimeSource is for tests: its "now" moves only when somebody sleeps on it
// (to the wake-up time) or the test advances it, so a test drives a device
// through a minute of ticks in milliseconds and checks exact tick times.
//
// Threads: RealTimeSource is safe from any thread. FakeTimeSource is safe from
// any thread as well; its clock is one atomic, and SleepUntil never blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace qv {

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // Steady-clock nanoseconds.
  virtual int64_t NowNs() const = 0;
  // Returns once NowNs() >= deadlineNs (at once when it is already past).
  virtual void SleepUntilNs(int64_t deadlineNs) = 0;
  // Sleeps for the given number of nanoseconds (nothing for <= 0).
  void SleepForNs(int64_t ns) {
    if (ns > 0) SleepUntilNs(NowNs() + ns);
  }
};

// The real steady clock (SteadyClockNs) and a real sleep. One shared instance.
std::shared_ptr<TimeSource> RealTimeSource();

// A clock that starts at startNs and advances only by sleeping or Advance().
class FakeTimeSource : public TimeSource {
 public:
  explicit FakeTimeSource(int64_t startNs = 1000000000) : now_(startNs) {}
  int64_t NowNs() const override { return now_.load(std::memory_order_acquire); }
  // Jumps the clock to the deadline when it lies in the future; never waits.
  void SleepUntilNs(int64_t deadlineNs) override {
    int64_t cur = now_.load(std::memory_order_acquire);
    while (deadlineNs > cur &&
           !now_.compare_exchange_weak(cur, deadlineNs, std::memory_order_acq_rel)) {
    }
    sleeps_.fetch_add(1, std::memory_order_relaxed);
  }
  void Advance(int64_t ns) { now_.fetch_add(ns, std::memory_order_acq_rel); }
  void Set(int64_t ns) { now_.store(ns, std::memory_order_release); }
  // How many times SleepUntilNs was called.
  int64_t SleepCount() const { return sleeps_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> now_;
  std::atomic<int64_t> sleeps_{0};
};

}  // namespace qv
