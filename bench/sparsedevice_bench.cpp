// The device update cycle's costs.
//
//   DistributeEvents   25 observer channels, 1000 data events waiting per
//                      tick on an in-process listener: the poll, the
//                      split by channel and the observers' decode. Goal:
//                      under 1 ms per tick (counter goal_ratio = time / 1 ms).
//   RawSleepPacing/<hz>  the floor under TickPacing: a bare loop of
//                      absolute sleeps at <hz> that paces as the device
//                      does (a late tick starts the schedule anew), the
//                      same figures.
//   TickPacing/<hz>    a registered device (stand-in Vek in this process, no
//                      observer channels) ticking on the real clock for
//                      QV_BENCH_PACING_SECONDS (default 10) seconds: mean
//                      period against nominal, drift of the last tick
//                      against its schedule, p99 of |period - nominal|, and
//                      the device thread's CPU share. The variant with one
//                      observer shows how the 1 ms data poll of every tick
//                      bounds the rate.
//
//   bench_sparsedevice_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "benchhome.h"
#include "channelfactory.h"
#include "logger.h"
#include "messageutils.h"
#include "osutils.h"
#include "sparsedevice.h"
#include "sparsedevicehelper.h"
#include "steadyclock.h"
#include "timesource.h"
#include "vekstandin.h"
#include "zmqmessagemanager.h"

namespace {

using qv::SparseDevice;

int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A device wired to an in-process publisher, with observers made directly
// from a channel factory (no Vek involved).
class DistributionDevice : public SparseDevice {
 public:
  DistributionDevice(int channels, qv::AMessageContext* context, qv::AMessagePipeEventSender* sender,
                     qv::AMessagePipeEventListener* listener)
      : SparseDevice(qv::kDeviceTypeGeneric, qv::RealTimeSource()) {
    messageContext_ = context;
    channelFactory_ = std::make_unique<qv::ChannelFactory>(context, sender, listener);
    for (int i = 0; i < channels; ++i) {
      const std::string name = "C" + std::to_string(i);
      channelFactory_->CreateChannelDescriptor(name, "Timestamp", "");
      MakeObserverChannel(name);
    }
  }
  std::vector<std::unique_ptr<qv::AMessage>> FilterChannelMessages(qv::ChannelObserver* channel,
                                                                   qv::ReaderMessages& messages) override {
    auto mine = SparseDevice::FilterChannelMessages(channel, messages);
    consumed += mine.size();
    return mine;
  }
  size_t consumed = 0;
};

void BM_DistributeEvents(benchmark::State& state) {
  qv::Logger::Instance().SetLogLevel(qv::LOG_LEVEL_ERROR);
  const int channels = 25;
  const int perTick = 1000;
  auto& manager = qv::ZMQMessageManager::Instance();
  qv::MessageAddress address(qv::MessageAddressType::LOOPBACK, "distributebench");
  qv::AMessageContext* context = manager.GetMessageContext(address);
  auto* provider = context->GetPipeProvider();
  qv::AMessagePipeEventSender* sender = provider->GetEventSender(address, "pub", false);
  qv::AMessagePipeEventListener* listener = provider->GetEventListener(address, "sub", true);
  if (sender == nullptr || listener == nullptr) {
    state.SkipWithError("no in-process pipes");
    return;
  }
  DistributionDevice device(channels, context, sender, listener);
  const bool pollOnly = state.range(0) != 0;
  std::vector<qv::AMessageReader*> readers{listener};
  qv::ReaderMessages polled;
  qv::ch::TimestampChannelDataEvent event;
  event.mutable_timestamp()->set_milliseconds(1234);
  size_t expected = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < perTick; ++i) {
      qv::MessageUtils::SendEvent(sender, static_cast<uint32_t>(i % channels), "C" + std::to_string(i % channels),
                                  event, 0);
    }
    expected += perTick;
    state.ResumeTiming();
    if (pollOnly) {
      context->PollReaders(readers, polled, 1, nullptr);
      device.consumed += polled.size();
      polled.clear();
    } else {
      device.DistributeEvents();
    }
  }
  state.counters["delivered_ratio"] = static_cast<double>(device.consumed) / static_cast<double>(expected);
  state.counters["goal_ratio"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-3,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Arg 0: DistributeEvents; arg 1: the floor under it, the same events taken
// off the listener by PollReaders alone (no split, no decode).
BENCHMARK(BM_DistributeEvents)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

double PacingSeconds() {
  const char* text = std::getenv("QV_BENCH_PACING_SECONDS");
  const double seconds = text ? std::atof(text) : 10.0;
  return seconds > 0 ? seconds : 10.0;
}

// The pacing figures of tick times `stamps` (one more than the ticks) at
// period `nominal`, with `cpu` the thread's CPU time over them.
void PacingCounters(benchmark::State& state, const std::vector<int64_t>& stamps, int64_t nominal, int64_t cpu) {
  const int64_t ticks = static_cast<int64_t>(stamps.size()) - 1;
  std::vector<double> errors;
  errors.reserve(stamps.size());
  for (size_t i = 1; i < stamps.size(); ++i) errors.push_back(std::fabs(double(stamps[i] - stamps[i - 1] - nominal)));
  std::sort(errors.begin(), errors.end());
  const double wall = double(stamps.back() - stamps.front());
  const double mean = wall / double(ticks);
  state.counters["ticks"] = double(ticks);
  state.counters["mean_period_ratio"] = mean / double(nominal);
  state.counters["rate_hz"] = 1e9 / mean;
  state.counters["drift_ms"] = (wall - double(ticks) * double(nominal)) / 1e6;
  state.counters["p99_err_us"] = errors[static_cast<size_t>(0.99 * double(errors.size() - 1))] / 1e3;
  state.counters["cpu_share"] = double(cpu) / wall;
}

// The floor under the device's pacing: a bare loop of absolute sleeps on
// the steady clock at `hertz`, with the device thread's timer slack and the
// device's schedule rule.
void BM_RawSleepPacing(benchmark::State& state) {
  const int64_t nominal = SparseDevice::TickPeriodNs(static_cast<float>(state.range(0)));
  const int64_t ticks = static_cast<int64_t>(PacingSeconds() * double(state.range(0)));
  qv::SetThreadTimerSlackNs(1000);
  std::vector<int64_t> stamps;
  stamps.reserve(static_cast<size_t>(ticks) + 1);
  for (auto _ : state) {
    const int64_t cpuStart = ThreadCpuNs();
    int64_t last = qv::SteadyClockNs();
    stamps.push_back(last);
    for (int64_t i = 0; i < ticks; ++i) {
      // The device's rule: sleep to one period after the previous tick was
      // due; a late tick starts the schedule anew from now.
      const int64_t next = last + nominal;
      const int64_t now = qv::SteadyClockNs();
      if (now < next) {
        qv::SleepUntilSteadyClockNs(next);
        last = next;
      } else {
        last = now;
      }
      stamps.push_back(qv::SteadyClockNs());
    }
    PacingCounters(state, stamps, nominal, ThreadCpuNs() - cpuStart);
  }
}
BENCHMARK(BM_RawSleepPacing)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ticks a registered device at `hertz` on the real clock; `observers`
// observer channels make every tick poll for data for 1 ms.
void BM_TickPacing(benchmark::State& state) {
  qv::Logger::Instance().SetLogLevel(qv::LOG_LEVEL_ERROR);
  const float hertz = static_cast<float>(state.range(0));
  const bool withObserver = state.range(1) != 0;
  qv::standins::VekStandInOptions options;
  options.useRegistry = false;
  options.heartbeatIntervalMs = 60000;
  qv::standins::VekStandIn vek(options);
  if (!vek.Start()) {
    state.SkipWithError("stand-in Vek did not start");
    return;
  }
  setenv("QV_VEK_ADDRESS", vek.RequestAddress().c_str(), 1);
  qv::ManifestProcessor::ManifestData manifest;
  manifest.deviceName = "Pacer" + std::to_string(state.range(0)) + (withObserver ? "o" : "");
  manifest.updateHertz = hertz;
  if (withObserver) {
    manifest.observerChannels = {"Watched"};
    manifest.customChannels.push_back(
        std::make_shared<qv::ChannelDescriptor>("Watched", "Watched", "Timestamp", "", false, true));
  }
  SparseDevice device(qv::kDeviceTypeGeneric, qv::RealTimeSource());
  if (!device.Init(manifest, nullptr) || !device.FinishInitialization()) {
    state.SkipWithError("device set-up failed");
    return;
  }
  qv::SetThreadTimerSlackNs(1000);  // as the device thread host does
  const int64_t nominal = SparseDevice::TickPeriodNs(hertz);
  const int64_t ticks = static_cast<int64_t>(PacingSeconds() * hertz);
  std::vector<int64_t> stamps;
  stamps.reserve(static_cast<size_t>(ticks) + 1);
  for (auto _ : state) {
    // A tenth of a second of ticks first, so the schedule is running before
    // the figures start.
    for (int64_t i = 0; i < static_cast<int64_t>(hertz / 10) + 1; ++i) device.Update();
    const int64_t cpuStart = ThreadCpuNs();
    stamps.push_back(qv::SteadyClockNs());
    for (int64_t i = 0; i < ticks; ++i) {
      device.Update();
      stamps.push_back(qv::SteadyClockNs());
    }
    PacingCounters(state, stamps, nominal, ThreadCpuNs() - cpuStart);
  }
  device.Uninit();
  vek.Stop();
  unsetenv("QV_VEK_ADDRESS");
}
BENCHMARK(BM_TickPacing)
    ->ArgsProduct({{10, 100, 1000}, {0}})
    ->Args({1000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// HOME is a temporary folder made before the benchmarks run: the stand-in
// Vek's registry entry goes there.
int main(int argc, char** argv) {
  const qv::bench::BenchHome home("sparsedevice-bench");
  if (!home.Ready()) return 1;
  return qv::bench::RunBenchmarks(argc, argv);
}
