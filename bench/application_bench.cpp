// A whole device application process (the test helper with one fake device)
// against the stand-in Vek, on the real clock:
//   BM_StartToRegistered   exec until the Vek sees RegisterDeviceApplication
//                          (goal: under 50 ms);
//   BM_StartBaseline       exec of /bin/true until it has exited, the cost of
//                          a process start alone;
//   BM_SigintToExit/<hz>   SIGINT until the process has exited, one device at
//                          10 and at 1000 Hz (goal: under two device periods
//                          plus 50 ms; the "goal_ratio" counter is the time
//                          divided by that bound);
//   BM_SigintBaseline      SIGINT to a process that dies of it (sleep 60).
// Compare each line with its baseline of the same run. Nothing here asserts
// timing. The process runs in a temporary HOME so the registry and the logs
// stay out of the user's directory.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "benchhome.h"
#include "logger.h"
#include "osutils.h"
#include "process.h"
#include "vekstandin.h"

namespace {

using Clock = std::chrono::steady_clock;

qv::standins::VekStandIn* g_vek = nullptr;

qv::Process StartApplication(const std::string& hz) {
  return qv::ProcessFactory({QV_TESTAPP_PATH, "--hz=" + hz})
      .AddEnvironment(g_vek->ClientEnvironment())
      .AddEnvironment({"QV_DEBUG_VEK=1"})
      .PipeInput()
      .CaptureOutput()
      .Spawn();
}

// Waits (bounded) for the n-th request of `type`.
bool WaitFor(const char* type, size_t n) { return g_vek->WaitFor(type, 10000, n); }

void BM_StartToRegistered(benchmark::State& state) {
  size_t seen = g_vek->Log().RequestsOfType("qv.vek.RegisterDeviceApplication").size();
  for (auto _ : state) {
    const auto start = Clock::now();
    qv::Process child = StartApplication("10");
    const bool ok = WaitFor("qv.vek.RegisterDeviceApplication", ++seen);
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    ::kill(static_cast<pid_t>(child.GetPid()), SIGINT);
    if (child.Wait(10000).state == qv::ProcessState::Running) child.Kill();
    if (!ok) state.SkipWithError("no registration");
  }
}
BENCHMARK(BM_StartToRegistered)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_StartBaseline(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    qv::Process child = qv::ProcessFactory({"/bin/true"}).Spawn();
    child.Wait(10000);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_StartBaseline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SigintToExit(benchmark::State& state) {
  const int hz = static_cast<int>(state.range(0));
  size_t reported = g_vek->Log().RequestsOfType("qv.vek.ReportDeviceApplicationInitialized").size();
  double total = 0;
  for (auto _ : state) {
    qv::Process child = StartApplication(std::to_string(hz));
    if (!WaitFor("qv.vek.ReportDeviceApplicationInitialized", ++reported)) {
      child.Kill();
      state.SkipWithError("application did not start");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into the main loop
    const auto start = Clock::now();
    ::kill(static_cast<pid_t>(child.GetPid()), SIGINT);
    const qv::ProcessResult result = child.Wait(10000);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (result.state == qv::ProcessState::Running) child.Kill();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  const double bound = 2.0 / hz + 0.050;
  state.counters["goal_ratio"] = state.iterations() > 0 ? total / state.iterations() / bound : 0;
}
BENCHMARK(BM_SigintToExit)->Arg(10)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SigintBaseline(benchmark::State& state) {
  for (auto _ : state) {
    qv::Process child = qv::ProcessFactory({"/bin/sleep", "60"}).Spawn();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = Clock::now();
    ::kill(static_cast<pid_t>(child.GetPid()), SIGINT);
    child.Wait(10000);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_SigintBaseline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  const qv::bench::BenchHome home("qvbench");
  if (!home.Ready()) return 1;
  ::setenv("VEK_TEST_DIR", home.Root().c_str(), 1);
  qv::Logger::Instance().SetLogLevel(LOG_LEVEL_WARNING);
  int code = 0;
  {
    qv::standins::VekStandIn vek;
    if (!vek.Start()) return 1;
    g_vek = &vek;
    code = qv::bench::RunBenchmarks(argc, argv);
    g_vek = nullptr;
  }
  return code;
}
