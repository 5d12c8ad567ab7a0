// Cost of a log call: a disabled level, and an enabled record delivered to a
// handler that does nothing, beside snprintf of the same text. The
// "allocs/record" counter shows heap allocations per record.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "logger.h"
#include "loghandler.h"

namespace {

std::atomic<long> g_allocations{0};

// Prints nothing. Like the console handlers it does not show the record
// time, unless asked to (as the file handler does).
class NullHandler : public qv::LogHandler {
 public:
  explicit NullHandler(bool usesTime) : LogHandler(nullptr, LOG_TARGET_STDOUT), usesTime_(usesTime) {}
  void Write(const qv::LogRecord& record) override { benchmark::DoNotOptimize(record.message.data()); }
  bool UsesRecordTime() const override { return usesTime_; }

 private:
  bool usesTime_;
};

void UseNullHandler(bool usesTime = false) {
  qv::Logger& logger = qv::Logger::Instance();
  logger.Reset(false);
  logger.AddLogHandler(std::make_shared<NullHandler>(usesTime));
}

// The message is "record <n> " followed by filler up to `length` bytes.
std::string Filler(std::size_t length) { return std::string(length - 11, 'x'); }

void BM_LogDisabled(benchmark::State& state) {
  UseNullHandler();
  int i = 0;
  for (auto _ : state) {
    QV_LOG(LOG_LEVEL_TRACE, "record %4d %s", i, "never formatted");
    benchmark::ClobberMemory();
    ++i;
  }
}
BENCHMARK(BM_LogDisabled);

void BM_LogEnabled(benchmark::State& state) {
  UseNullHandler(state.range(1) != 0);
  const std::string filler = Filler(static_cast<std::size_t>(state.range(0)));
  int i = 1000;
  QV_LOG(LOG_LEVEL_INFO, "record %4d %s", i, filler.c_str());  // the thread's first record
  const long before = g_allocations.load();
  for (auto _ : state) {
    QV_LOG(LOG_LEVEL_INFO, "record %4d %s", i, filler.c_str());
  }
  state.counters["allocs/record"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}
// Second argument: 1 when the handler shows the record time.
BENCHMARK(BM_LogEnabled)->Args({16, 0})->Args({200, 0})->Args({5000, 0})->Args({16, 1});

void BM_SnprintfBaseline(benchmark::State& state) {
  const std::string filler = Filler(static_cast<std::size_t>(state.range(0)));
  static char buffer[8192];
  int i = 1000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::snprintf(buffer, sizeof buffer, "record %4d %s", i, filler.c_str()));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SnprintfBaseline)->Arg(16)->Arg(200)->Arg(5000);

}  // namespace

// Counts heap allocations of the whole program.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
