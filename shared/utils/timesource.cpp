#include "timesource.h"

#include <thread>
#include <chrono>

#include "steadyclock.h"

namespace qv {
namespace {

class SteadyTimeSource : public TimeSource {
 public:
  int64_t NowNs() const override { return SteadyClockNs(); }
  void SleepUntilNs(int64_t deadlineNs) override {
    // Sleep in the steady clock's own terms; re-check after each wake-up so an
    // early return (signal, coarse timer) never ends the wait before the deadline.
    for (int64_t now = SteadyClockNs(); now < deadlineNs; now = SteadyClockNs()) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(deadlineNs - now));
    }
  }
};

}  // namespace

std::shared_ptr<TimeSource> RealTimeSource() {
  static const std::shared_ptr<TimeSource> instance = std::make_shared<SteadyTimeSource>();
  return instance;
}

}  // namespace qv
