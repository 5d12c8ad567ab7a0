// HexDump of message payloads as the trace and envelope texts use it.
#include <string>

#include <benchmark/benchmark.h>

#include "socketutils.h"

namespace {

void BM_HexDump(benchmark::State& state) {
  std::string bytes(static_cast<std::size_t>(state.range(0)), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  for (auto _ : state) {
    std::string text = qv::HexDump(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HexDump)->Arg(1024)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
