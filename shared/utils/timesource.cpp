#include "timesource.h"

#include "steadyclock.h"

namespace qv {
namespace {

class SteadyTimeSource : public TimeSource {
 public:
  int64_t NowNs() const override { return SteadyClockNs(); }
  // One absolute sleep: the deadline holds however late the call comes.
  void SleepUntilNs(int64_t deadlineNs) override { SleepUntilSteadyClockNs(deadlineNs); }
};

}  // namespace

std::shared_ptr<TimeSource> RealTimeSource() {
  static const std::shared_ptr<TimeSource> instance = std::make_shared<SteadyTimeSource>();
  return instance;
}

}  // namespace qv
