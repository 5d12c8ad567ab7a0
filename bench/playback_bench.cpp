// The playback program, run as users run it (the real `rewindle` binary
// against the stand-in Vek in this process), measured on the real clock:
//
//   BM_PlaybackLateness/<hz>  a recording of QV_BENCH_PLAYBACK_SECONDS
//       (default 60) seconds with 2,000 records per second, played at <hz>
//       updates per second. Lateness of a record = its arrival at the
//       stand-in minus (playback time zero + its offset), zero being the
//       least of the timer records' arrivals minus their values. Counters:
//       p50, p99 and max in ms; drift = mean lateness of the last tenth
//       minus the first tenth. Then, in the same run and through the same
//       stand-in (the program, its playback over, still running), the
//       floor: a child process with nothing but a data-event publisher
//       (registered with the stand-in as a device of its own by the
//       benchmark) that sends the same records, each at its own due time
//       (an absolute sleep with the device thread's 1 us timer slack),
//       measured the same way (zero: the least of its records' arrivals
//       minus their offsets). Counters floor_p50_ms, floor_p99_ms,
//       floor_max_ms; goal_ms = floor_p99 + one update period;
//       p99_per_goal = p99 / goal_ms (the figure to read: at most 1 meets
//       the goal, the device within one update period of the floor).
//   BM_CpuIdleLoaded, BM_CpuPlaying  the program's CPU time (user + system,
//       /proc) over 10 s at 1000 Hz with an archive loaded, and while it
//       plays that recording. Counters: cpu_percent of one core and
//       per_goal against 5 % and 15 %. Playing, also updates_per_s (the
//       timer records the stand-in received per second) and
//       cpu_us_per_update: the CPU time per update, what to compare between
//       builds that keep their rate differently.
//   BM_CpuFloor/<sends>  the floor under those two: a child process that
//       does only what the program cannot leave out at 1000 Hz, with the
//       same counters. Two threads wake to absolute deadlines every
//       millisecond (the device thread, with its 1 us timer slack, and the
//       main loop, which runs at the device's rate); with sends = 3 the
//       device thread also publishes three 64-byte messages per tick on one
//       ZeroMQ publisher over loopback TCP (the timer's record and the two
//       recorded ones that fall due), drained by this process.
//   BM_LoadRequestToLoaded/<shape>  what a user waits for: from a load
//       request sent to the running program to its answer, which comes
//       once the manifest is parsed (the listing, unzip, the comparison
//       with the listing, the moves, the manifest), for 10,000 entries all
//       renamed by the load (FAT host, CP437 names) in 250 folders (0) or
//       at the bottom of 63 (1), and for a 200 MiB member (2); beside unzip
//       alone on the same archive at the lowest priority in a session of
//       its own, as the program runs it (with autogroups a session's nice
//       value counts only inside it), alternating, medians of the
//       iterations. Counters load_ms,
//       unzip_ms, per_unzip (the figure to read; goal: at most 1.5 for the
//       10,000 entries, 1.1 for the large member, on a quiet machine).
//   BM_StartUpToRegistered  from spawning the program to the stand-in
//       seeing the application report itself initialised, beside spawning
//       and reaping /bin/true in the same run (per_true).
//
// The benchmark gives itself and its children a temporary HOME inside a
// temporary folder (under TMPDIR), removed at its end.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <zmq.hpp>

#include "archivefixture.h"
#include "benchhome.h"
#include "channels.pb.h"
#include "osutils.h"
#include "playbackcommands.pb.h"
#include "process.h"
#include "rawclient.h"
#include "rewindleprocess.h"
#include "standinwire.h"
#include "steadyclock.h"
#include "vekstandin.h"

extern char** environ;

namespace {

using qv::testing::ArchiveSpec;
using qv::testing::RewindleProcess;

// The benchmark's temporary folder; main() makes it and removes it.
std::string g_root;

const std::string& BenchDir() { return g_root; }

int Seconds() {
  const char* text = std::getenv("QV_BENCH_PLAYBACK_SECONDS");
  const int value = text != nullptr ? std::atoi(text) : 60;
  return value > 0 ? value : 60;
}

std::string Manifest(int hertz) {
  const std::string path = BenchDir() + "/manifest" + std::to_string(hertz) + ".json";
  std::ofstream(path) << (R"({"ManifestType": "SparseDevice", "DeviceName": "Rewindle",
    "DeviceType": "Playback", "UpdateHertz": )" + std::to_string(hertz) +
                                    R"(, "ConfigurationProperties": {"RecordingPath": {"Type": "string",
    "Default": "none.recording"}}})");
  return path;
}

// 2,000 records per second on one channel for `seconds`.
const ArchiveSpec& DenseSpec() {
  static const ArchiveSpec spec = [] {
    ArchiveSpec s;
    s.channels = {{"Rec_Int", "Integer"}};
    const int seconds = Seconds();
    s.records.reserve(static_cast<size_t>(seconds) * 2000);
    for (int i = 0; i < seconds * 2000; ++i) {
      s.records.push_back({i / 2, "Rec_Int", qv::testing::IntegerPayload(i)});
    }
    s.durationMs = static_cast<uint64_t>(seconds) * 1000;
    return s;
  }();
  return spec;
}

// A fresh copy of the dense archive (each run unpacks and deletes its own).
std::string DenseArchive(const std::string& name) {
  return qv::testing::WriteArchive(BenchDir(), name, DenseSpec());
}

// Starts this program again as one of the children below: `flag`, then
// `arguments`, then this process's id. Its id, or -1 when it did not start.
pid_t SpawnSelf(const char* flag, const std::vector<std::string>& arguments) {
  char self[4096] = {};
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return -1;
  std::vector<std::string> texts{self, flag};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  texts.push_back(std::to_string(::getpid()));
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  return ::posix_spawn(&child, self, nullptr, nullptr, argv.data(), environ) == 0 ? child : -1;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[index];
}

// User plus system CPU time of `pid`, in seconds.
double CpuSeconds(uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && (fields >> field); ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What `pid` did over min(10, Seconds()) s of wall time: its CPU time, and
// how far `count` (a tally of its output) moved meanwhile.
struct CpuSample {
  double cpuSeconds = 0;
  double wallSeconds = 0;
  uint64_t counted = 0;
  double Percent() const { return 100.0 * cpuSeconds / wallSeconds; }
  double CountedPerSecond() const { return static_cast<double>(counted) / wallSeconds; }
};

CpuSample SampleCpu(uint32_t pid, const std::function<uint64_t()>& count) {
  const double cpuBefore = CpuSeconds(pid);
  const uint64_t countBefore = count();
  const auto wallStart = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(std::min(10, Seconds())));
  CpuSample sample;
  sample.cpuSeconds = CpuSeconds(pid) - cpuBefore;
  sample.counted = count() - countBefore;
  sample.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  return sample;
}

struct Session {
  std::unique_ptr<qv::standins::VekStandIn> vek;
  std::unique_ptr<RewindleProcess> program;
  double registeredMs = 0;  // from the spawn to the application's report

  bool Start(int hertz, const std::vector<std::string>& arguments, bool keepData = true) {
    qv::standins::VekStandInOptions options;
    options.keepDataEvents = keepData;
    vek = std::make_unique<qv::standins::VekStandIn>(options);
    if (!vek->Start()) return false;
    std::vector<std::string> args{"-m", Manifest(hertz)};
    args.insert(args.end(), arguments.begin(), arguments.end());
    const auto spawned = std::chrono::steady_clock::now();
    program = std::make_unique<RewindleProcess>(args, vek->ClientEnvironment());
    const bool registered = vek->WaitFor("qv.vek.ReportDeviceApplicationInitialized", 30000);
    registeredMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - spawned).count();
    return registered;
  }
  uint32_t Pid() const { return program->Pid(); }
  ~Session() {
    if (program) {
      program->Type("quit");
      program->WaitForExit(10000);
    }
    program.reset();
    if (vek) vek->Stop();
  }
};

// The arrivals of the dense recording's records on `channel`, in order
// (hellos left out).
std::vector<int64_t> RecordArrivals(const std::vector<qv::standins::DataEventRecord>& events,
                                    const std::string& channel) {
  std::vector<int64_t> arrivals;
  arrivals.reserve(DenseSpec().records.size());
  for (const auto& e : events) {
    if (e.channel == channel && e.type != "qv.ch.HelloDataEvent") arrivals.push_back(e.arrivalNs);
  }
  return arrivals;
}

// Lateness in ms of each record of the dense recording, from its arrival
// and playback time zero.
std::vector<double> LatenessMs(const std::vector<int64_t>& arrivals, int64_t zeroNs) {
  std::vector<double> lateMs;
  lateMs.reserve(arrivals.size());
  for (size_t i = 0; i < arrivals.size() && i < DenseSpec().records.size(); ++i) {
    lateMs.push_back(static_cast<double>(arrivals[i] - zeroNs - DenseSpec().records[i].offsetMs * 1000000) / 1e6);
  }
  return lateMs;
}

// The child of the lateness floor: binds the data-event address it is
// given, waits for the stand-in's subscription (so no record is lost to a
// late join), then sends every record of the dense recording at its due
// time and ends. Killed with its parent, whatever way the parent ends.
constexpr char kLatenessFloorChildFlag[] = "--lateness-floor-child";
constexpr char kFloorChannel[] = "Floor_Int";

int RunLatenessFloorChild(int port, pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) return 1;
  const auto& records = DenseSpec().records;  // made before the clock starts
  zmq::context_t context;
  zmq::socket_t publisher(context, zmq::socket_type::xpub);
  // Lossless, as the baseline must be: the queue takes whatever the stand-in
  // has not read yet, and the child ends only once all of it went out (it
  // cannot outlive its parent).
  publisher.set(zmq::sockopt::sndhwm, 0);
  publisher.set(zmq::sockopt::linger, -1);
  publisher.set(zmq::sockopt::rcvtimeo, 30000);
  publisher.bind(qv::standins::LocalEndpoint(port));
  zmq::message_t subscription;
  if (!publisher.recv(subscription)) return 2;
  qv::SetThreadTimerSlackNs(1000);
  const std::string header =
      qv::standins::MakeEventHeader(qv::ch::IntegerChannelDataEvent().GetTypeName(), kFloorChannel, 0);
  const int64_t zeroNs = qv::SteadyClockNs() + 10000000;
  for (const auto& record : records) {
    qv::SleepUntilSteadyClockNs(zeroNs + record.offsetMs * 1000000);
    publisher.send(zmq::const_buffer(header.data(), header.size()), zmq::send_flags::sndmore);
    publisher.send(zmq::const_buffer(record.payload.data(), record.payload.size()), zmq::send_flags::none);
  }
  return 0;
}

// Runs the floor's child through `vek` and gives the lateness of each of its
// records; false when it did not start or records were lost.
bool MeasureLatenessFloor(qv::standins::VekStandIn& vek, std::vector<double>& lateMs) {
  zmq::context_t context;
  qv::standins::testing::RawClient client(context, vek.RequestPort());
  const int32_t device = qv::standins::testing::RegisterDevice(client, "LatenessFloor", "SOCKET:localhost:1");
  const int port = device != 0 ? qv::standins::testing::DataEventPort(client, device) : 0;
  if (port == 0) return false;
  const pid_t child = SpawnSelf(kLatenessFloorChildFlag, {std::to_string(port)});
  if (child < 0) return false;
  const size_t count = DenseSpec().records.size();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds() + 60);
  bool arrived = false, ended = false;
  while (!arrived && !ended && std::chrono::steady_clock::now() < deadline) {
    arrived = vek.Log().WaitForDataEvent(kFloorChannel, "", 1000, count);
    ended = ::waitpid(child, nullptr, WNOHANG) == child;
  }
  // A child that ended has sent all it will: what the stand-in has still to
  // read gets a generous bound.
  if (!arrived && ended) arrived = vek.Log().WaitForDataEvent(kFloorChannel, "", 30000, count);
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  if (!arrived) return false;
  const std::vector<int64_t> arrivals = RecordArrivals(vek.Log().DataEvents(), kFloorChannel);
  if (arrivals.size() != count) return false;
  // Zero as for the device: the least arrival minus the time it carries.
  int64_t zeroNs = INT64_MAX;
  for (size_t i = 0; i < count; ++i) {
    zeroNs = std::min(zeroNs, arrivals[i] - DenseSpec().records[i].offsetMs * 1000000);
  }
  lateMs = LatenessMs(arrivals, zeroNs);
  return true;
}

void BM_PlaybackLateness(benchmark::State& state) {
  const int hertz = static_cast<int>(state.range(0));
  const std::string archive = DenseArchive("dense" + std::to_string(hertz));
  for (auto _ : state) {
    Session session;
    if (archive.empty() || !session.Start(hertz, {"-s", archive, "-p"})) {
      state.SkipWithError("the program did not start");
      return;
    }
    if (!session.vek->Log().WaitForDeviceEvent("qv.sd.PlaybackSessionStoppedEvent", (Seconds() + 60) * 1000)) {
      state.SkipWithError("the playback did not end");
      return;
    }
    // The stopped event travels on another socket than the records, so the
    // last records can still be on their way.
    session.vek->Log().WaitForDataEvent("Rec_Int", "qv.ch.IntegerChannelDataEvent", 30000, DenseSpec().records.size());
    // Playback time zero on the stand-in's clock: a timer record's arrival
    // minus the playback time it carries is zero plus that record's own
    // delay, so the least of them is the closest estimate.
    const auto events = session.vek->Log().DataEvents();
    int64_t startNs = INT64_MAX;
    for (const auto& e : events) {
      qv::ch::TimestampChannelDataEvent timer;
      if (e.channel == "Rewindle_PlaybackTimer" && timer.ParseFromString(e.payload)) {
        startNs = std::min(startNs, e.arrivalNs - static_cast<int64_t>(timer.timestamp().milliseconds()) * 1000000);
      }
    }
    if (startNs == INT64_MAX) {
      state.SkipWithError("no timer record arrived");
      return;
    }
    const std::vector<int64_t> arrivals = RecordArrivals(events, "Rec_Int");
    if (arrivals.size() != DenseSpec().records.size()) {
      state.SkipWithError("records were lost");
      return;
    }
    const std::vector<double> lateMs = LatenessMs(arrivals, startNs);
    const size_t tenth = lateMs.size() / 10;
    double first = 0, last = 0;
    for (size_t i = 0; i < tenth; ++i) {
      first += lateMs[i];
      last += lateMs[lateMs.size() - 1 - i];
    }
    std::vector<double> floorMs;
    if (!MeasureLatenessFloor(*session.vek, floorMs)) {
      state.SkipWithError("the lateness floor was not measured");
      return;
    }
    const double p99 = Percentile(lateMs, 0.99);
    const double floorP99 = Percentile(floorMs, 0.99);
    const double goal = floorP99 + 1000.0 / hertz;
    state.counters["p50_ms"] = Percentile(lateMs, 0.50);
    state.counters["p99_ms"] = p99;
    state.counters["max_ms"] = *std::max_element(lateMs.begin(), lateMs.end());
    state.counters["drift_ms"] = tenth > 0 ? (last - first) / static_cast<double>(tenth) : 0;
    state.counters["records"] = static_cast<double>(lateMs.size());
    state.counters["floor_p50_ms"] = Percentile(floorMs, 0.50);
    state.counters["floor_p99_ms"] = floorP99;
    state.counters["floor_max_ms"] = *std::max_element(floorMs.begin(), floorMs.end());
    state.counters["goal_ms"] = goal;
    state.counters["p99_per_goal"] = p99 / goal;
  }
}
BENCHMARK(BM_PlaybackLateness)->Arg(10)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

void MeasureCpu(benchmark::State& state, bool playing, double goalPercent) {
  const std::string archive = DenseArchive(playing ? "cpuplay" : "cpuidle");
  for (auto _ : state) {
    Session session;
    if (archive.empty() || !session.Start(1000, {"-s", archive, playing ? "-p" : "-l"}, false)) {
      state.SkipWithError("the program did not start");
      return;
    }
    session.vek->Log().WaitForDeviceEvent(
        playing ? "qv.sd.PlaybackSessionStartedEvent" : "qv.sd.PlaybackArchiveLoadedEvent", 30000);
    const auto timerRecords = [&session] {
      const auto counts = session.vek->Log().DataEventCounts();
      const auto found = counts.find("Rewindle_PlaybackTimer");
      return found != counts.end() ? found->second : 0;
    };
    const CpuSample sample = SampleCpu(session.Pid(), timerRecords);
    state.counters["cpu_percent"] = sample.Percent();
    state.counters["per_goal"] = sample.Percent() / goalPercent;
    if (playing) {
      state.counters["updates_per_s"] = sample.CountedPerSecond();
      state.counters["cpu_us_per_update"] =
          sample.counted > 0 ? 1e6 * sample.cpuSeconds / static_cast<double>(sample.counted) : 0;
    }
  }
}

void BM_CpuIdleLoaded(benchmark::State& state) { MeasureCpu(state, false, 5.0); }
void BM_CpuPlaying(benchmark::State& state) { MeasureCpu(state, true, 15.0); }
BENCHMARK(BM_CpuIdleLoaded)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpuPlaying)->Iterations(1)->Unit(benchmark::kMillisecond);

// The child of BM_CpuFloor: ticks until it is killed, and is killed with
// its parent, whatever way the parent ends.
constexpr char kFloorChildFlag[] = "--cpu-floor-child";

int RunFloorChild(const char* endpoint, int sendsPerTick, pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) return 1;
  zmq::context_t context;
  zmq::socket_t publisher(context, zmq::socket_type::pub);
  if (sendsPerTick > 0) publisher.connect(endpoint);
  constexpr int64_t kPeriodNs = 1000000;
  std::thread device([&publisher, sendsPerTick] {
    qv::SetThreadTimerSlackNs(1000);
    const char record[64] = {};
    int64_t due = qv::SteadyClockNs();
    for (;;) {
      due += kPeriodNs;
      qv::SleepUntilSteadyClockNs(due);
      for (int i = 0; i < sendsPerTick; ++i) {
        publisher.send(zmq::const_buffer(record, sizeof record), zmq::send_flags::dontwait);
      }
    }
  });
  int64_t due = qv::SteadyClockNs();
  for (;;) {
    due += kPeriodNs;
    qv::SleepUntilSteadyClockNs(due);
  }
}

void BM_CpuFloor(benchmark::State& state) {
  const int sends = static_cast<int>(state.range(0));
  zmq::context_t context;
  zmq::socket_t subscriber(context, zmq::socket_type::sub);
  subscriber.set(zmq::sockopt::subscribe, "");
  subscriber.set(zmq::sockopt::rcvtimeo, 100);
  subscriber.bind("tcp://127.0.0.1:*");
  const std::string endpoint = subscriber.get(zmq::sockopt::last_endpoint);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> received{0};
  std::thread drain([&] {
    zmq::message_t message;
    while (!done.load()) {
      if (subscriber.recv(message)) received.fetch_add(1);
    }
  });
  const pid_t child = SpawnSelf(kFloorChildFlag, {endpoint, std::to_string(sends)});
  if (child < 0) {
    done.store(true);
    drain.join();
    state.SkipWithError("the floor's child did not start");
    return;
  }
  for (auto _ : state) {
    // A second for the child to connect and settle, then the measurement.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const CpuSample sample = SampleCpu(static_cast<uint32_t>(child), [&received] { return received.load(); });
    state.counters["cpu_percent"] = sample.Percent();
    state.counters["sends_per_s"] = sample.CountedPerSecond();
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  done.store(true);
  drain.join();
}
BENCHMARK(BM_CpuFloor)->Arg(0)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_LoadRequestToLoaded(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const std::string archive = shape == 2 ? qv::testing::WriteBigMemberArchive(BenchDir())
                                         : qv::testing::WriteTenThousandArchive(BenchDir(), shape == 1);
  const std::string alone = BenchDir() + "/alone";
  Session session;
  if (archive.empty() || !session.Start(100, {})) {
    state.SkipWithError("the archive was not made or the program did not start");
    return;
  }
  const auto device = session.vek->FindDevice("Rewindle");
  zmq::context_t context;
  qv::standins::testing::RawClient client(context, qv::standins::LocalPortOf(device ? device->requestReplyAddress : ""),
                                          "bench");
  qv::sd::LoadPlaybackArchive load;
  load.set_recording_path(archive);
  std::vector<double> loadMs, unzipMs;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    qv::ProcessFactory factory({"unzip", "-o", archive, "-d", alone});
    const qv::ProcessResult unzipped =
        factory.AddEnvironment({"LC_ALL=C.UTF-8"}).CaptureOutput().InputFromNull().RunDetached().RunAtLowestPriority().Run();
    const auto t1 = std::chrono::steady_clock::now();
    std::ostringstream report;
    if (unzipped.exitCode > 1 || !qv::RemoveRecursively(alone, report)) {
      state.SkipWithError("unzip failed");
      return;
    }
    const auto t2 = std::chrono::steady_clock::now();
    const auto answer = client.Call(load, 120000);
    const auto t3 = std::chrono::steady_clock::now();
    if (!answer || answer->type != qv::sd::LoadPlaybackArchive::Reply::default_instance().GetTypeName() ||
        !client.Call(qv::sd::UnloadPlaybackArchive(), 30000)) {
      state.SkipWithError("the load failed");
      return;
    }
    unzipMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    loadMs.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  state.counters["load_ms"] = Median(loadMs);
  state.counters["unzip_ms"] = Median(unzipMs);
  state.counters["per_unzip"] = Median(unzipMs) > 0 ? Median(loadMs) / Median(unzipMs) : 0;
  qv::RemoveFile(archive);
}
BENCHMARK(BM_LoadRequestToLoaded)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StartUpToRegistered(benchmark::State& state) {
  double programMs = 0, trueMs = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    qv::ProcessFactory({"/bin/true"}).Run();
    const auto t1 = std::chrono::steady_clock::now();
    {
      Session session;
      if (!session.Start(1000, {})) {
        state.SkipWithError("the program did not start");
        return;
      }
      programMs += session.registeredMs;
    }
    trueMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
    ++runs;
  }
  state.counters["startup_ms"] = programMs / runs;
  state.counters["true_ms"] = trueMs / runs;
  state.counters["per_true"] = trueMs > 0 ? programMs / trueMs : 0;
}
BENCHMARK(BM_StartUpToRegistered)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

// The temporary folder, and HOME inside it, come first: the stand-in Vek's
// registry entry and the program's files go under HOME.
int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], kFloorChildFlag) == 0) {
    return RunFloorChild(argv[2], std::atoi(argv[3]), static_cast<pid_t>(std::atol(argv[4])));
  }
  if (argc == 4 && std::strcmp(argv[1], kLatenessFloorChildFlag) == 0) {
    return RunLatenessFloorChild(std::atoi(argv[2]), static_cast<pid_t>(std::atol(argv[3])));
  }
  const qv::bench::BenchHome home("rewindle-bench");
  if (!home.Ready()) return 1;
  g_root = home.Root();
  return qv::bench::RunBenchmarks(argc, argv);
}
