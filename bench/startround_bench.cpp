// What the start round costs the playback device while it waits for its
// peers, silent ones beside ones that answer at once, in one run:
//
//   StartRound/<silent>  the playback device updating at 1000 Hz on the real
//                        clock for the whole of one peer timeout (15 s)
//                        after a start that went to 50 peers; silent = 1:
//                        none of them ever answers, so the round stays open
//                        until its limit; silent = 0: each answers at once
//                        and the round ends in its first updates. The time
//                        shown is the processor time of the device's
//                        thread over those 15 s (manual time); per_update_us
//                        is that per update (goal: silent at most 1.5 times
//                        answering). The two cases run alternately, twice.
//                        QV_BENCH_ROUND_SECONDS shortens the window (the
//                        smoke run's); the round's limit stays 15 s, and
//                        the device's clock is then moved past it so the
//                        stop need not wait for the silent peers.
//
// The stand-in Vek, the 50 peer stand-ins and the archive live in this
// process; HOME and the archive's folder are temporary.
//
//   bench_startround_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "archivefixture.h"
#include "benchhome.h"
#include "logger.h"
#include "manifestprocessor.h"
#include "peerdevicestandin.h"
#include "playbackcommandhandler.h"
#include "rewindle.h"
#include "steadyclock.h"
#include "timesource.h"
#include "vekstandin.h"

namespace {

constexpr int kPeers = 50;

std::string g_archive;

// The real clock, which the bench can move on at once.
class MovableClock : public qv::TimeSource {
 public:
  int64_t NowNs() const override { return qv::SteadyClockNs() + shift_.load(); }
  void SleepUntilNs(int64_t deadlineNs) override { qv::SleepUntilSteadyClockNs(deadlineNs - shift_.load()); }
  void MoveOn(int64_t ns) { shift_.fetch_add(ns); }

 private:
  std::atomic<int64_t> shift_{0};
};

double WindowSeconds() {
  const char* text = std::getenv("QV_BENCH_ROUND_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 0.0;
  return seconds > 0.0 ? seconds : static_cast<double>(qv::Rewindle::kPeerTimeoutMs) / 1000.0;
}

double ThreadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::unique_ptr<qv::Rewindle> MakeDevice(const std::shared_ptr<MovableClock>& clock) {
  qv::ManifestProcessor processor;
  if (!processor.ProcessManifestString(
          R"({"ManifestType": "SparseDevice", "DeviceName": "Rewindle", "DeviceType": "Playback",
              "UpdateHertz": 1000,
              "ConfigurationProperties": {"RecordingPath": {"Type": "string", "Default": "none"}}})")) {
    return nullptr;
  }
  auto device = std::make_unique<qv::Rewindle>(new qv::PlaybackCommandHandler(), clock);
  if (!device->Init(processor.GetData(), nullptr) || !device->FinishInitialization() || !device->Start()) {
    return nullptr;
  }
  device->SetArchivePath(g_archive);
  return device;
}

void BM_StartRound(benchmark::State& state) {
  const bool silent = state.range(0) != 0;
  std::vector<std::unique_ptr<qv::standins::PeerDeviceStandIn>> peers;
  std::unordered_map<std::string, std::string> addresses;
  for (int i = 0; i < kPeers; ++i) {
    const std::string name = "Peer" + std::to_string(i);
    peers.push_back(std::make_unique<qv::standins::PeerDeviceStandIn>(name));
    if (!peers.back()->Start()) {
      state.SkipWithError("a peer stand-in did not start");
      return;
    }
    if (silent) {
      peers.back()->ScriptStart({qv::standins::PeerAnswer::Silence});
      peers.back()->ScriptStop({qv::standins::PeerAnswer::Silence});
    }
    addresses[name] = peers.back()->RequestAddress();
  }
  const auto clock = std::make_shared<MovableClock>();
  std::unique_ptr<qv::Rewindle> device = MakeDevice(clock);
  if (!device) {
    state.SkipWithError("the playback device did not start");
    return;
  }
  int64_t updates = 0;
  for (auto _ : state) {
    device->SetActiveDeviceAddresses(addresses);
    if (!device->StartPlayback()) {
      state.SkipWithError("the playback did not start");
      return;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(WindowSeconds());
    const double cpuBefore = ThreadCpuSeconds();
    int64_t done = 0;
    while (std::chrono::steady_clock::now() < end) {
      device->Update();
      ++done;
    }
    const double cpu = ThreadCpuSeconds() - cpuBefore;
    state.SetIterationTime(cpu);
    updates += done;
    state.counters["per_update_us"] = done > 0 ? cpu * 1e6 / static_cast<double>(done) : 0.0;
    // The round's limit is passed at once, and the stop to silent peers
    // need not wait long here.
    state.PauseTiming();
    clock->MoveOn(qv::Rewindle::kPeerTimeoutMs * 1000000);
    device->SetPeerTimeoutMs(200);
    device->StopPlayback();
    const auto stopBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (device->IsPlaying() && std::chrono::steady_clock::now() < stopBy) device->Update();
    device->SetPeerTimeoutMs(qv::Rewindle::kPeerTimeoutMs);
    state.ResumeTiming();
  }
  state.counters["updates"] = static_cast<double>(updates);
  device.reset();
}
BENCHMARK(BM_StartRound)
    ->ArgName("silent")
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const qv::bench::BenchHome home("startround-bench");
  if (!home.Ready()) return 1;
  ::setenv("VEK_TEST_DIR", home.Root().c_str(), 1);
  qv::Logger::Instance().SetLogLevel(LOG_LEVEL_ERROR);
  qv::testing::ArchiveSpec spec = qv::testing::StandardSpec();
  spec.durationMs = 100000;
  spec.recordingMap.clear();
  for (int i = 0; i < kPeers; ++i) {
    const std::string name = "Peer" + std::to_string(i);
    spec.recordingMap.push_back({name, name + "/f.bin"});
  }
  g_archive = qv::testing::WriteArchive(home.Root(), "take", spec);
  if (g_archive.empty()) {
    std::fprintf(stderr, "cannot write the archive\n");
    return 1;
  }
  int code = 0;
  {
    qv::standins::VekStandIn vek;
    if (!vek.Start()) return 1;
    ::setenv("QV_VEK_ADDRESS", vek.RequestAddress().c_str(), 1);
    code = qv::bench::RunBenchmarks(argc, argv);
  }
  return code;
}
