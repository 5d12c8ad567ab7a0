// Cost of a statistics update: a counter increment and a scoped timer, with
// one marker and with a collector that already holds 64 markers (the update
// is one ordered-map lookup by id), beside the bare clock reads a timer does.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "statscollector.h"
#include "steadyclock.h"

namespace {

const qv::ProfileMarker kMarker = QV_PROFILE_MARKER("SparseDevice_UpdateCalls");

// A collector holding `count` other markers besides kMarker.
void Populate(qv::StatsCollector& collector, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string name = "Marker_" + std::to_string(i);
    collector.Increment(qv::ProfileMarker{qv::Crc32(name), name});
  }
}

void BM_StatsIncrement(benchmark::State& state) {
  qv::StatsCollector collector;
  Populate(collector, static_cast<int>(state.range(0)));
  for (auto _ : state) collector.Increment(kMarker);
  benchmark::DoNotOptimize(collector.GetIntegerStat(kMarker).value);
}
BENCHMARK(BM_StatsIncrement)->Arg(0)->Arg(64);

void BM_ScopedTimer(benchmark::State& state) {
  qv::StatsCollector collector;
  Populate(collector, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    qv::ScopedStatTimer timer(kMarker, collector);
  }
  benchmark::DoNotOptimize(collector.GetTimingStat(kMarker).count);
}
BENCHMARK(BM_ScopedTimer)->Arg(0)->Arg(64);

void BM_TwoClockReads(benchmark::State& state) {
  for (auto _ : state) {
    const int64_t start = qv::SteadyClockNs();
    benchmark::DoNotOptimize(qv::SteadyClockNs() - start);
  }
}
BENCHMARK(BM_TwoClockReads);

}  // namespace

BENCHMARK_MAIN();
