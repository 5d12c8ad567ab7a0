// The end-to-end set-up shared by the program's tests: the stand-in Vek in
// this process, a temporary folder with a device manifest and a recording
// archive, the real `rewindle` binary as a child process pointed at the
// stand-in, and helpers that read what the stand-in saw.
//
// Everything runs in the test process's private HOME (the test main's),
// which the child inherits; every wait is bounded. The folder of each test is
// removed when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "archivefixture.h"
#include "channels.pb.h"
#include "peerdevicestandin.h"
#include "rawclient.h"
#include "rewindleprocess.h"
#include "sparsedeviceevents.pb.h"
#include "testenv.h"
#include "vekstandin.h"
#include "waituntil.h"

namespace qv {
namespace testing {

using standins::PeerAnswer;
using standins::PeerDeviceStandIn;

constexpr int kStartUpMs = 120000;
constexpr int kPlaybackMs = 60000;
constexpr int kExitMs = 30000;
constexpr int kLaunchAttempts = 3;

// One published value of a channel, as the stand-in received it.
struct Published {
  std::string channel;
  std::string type;
  std::string payload;
};

class RewindleE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vek_.Start());
    dir_ = MakeTempDir("e2e");
    manifest_ = dir_ + "/RewindleManifest.json";
    ASSERT_TRUE(WriteTextFile(manifest_, ManifestText(100)));
    archive_ = WriteArchive(dir_, "take", StandardSpec());
    ASSERT_FALSE(archive_.empty());
  }
  void TearDown() override {
    program_.reset();
    vek_.Stop();
    // The program has ended (killed and waited for when it still ran), so
    // nothing writes into the folder any more: the archives, the folders the
    // program unpacked and anything else it made there go with it.
    if (!dir_.empty()) RemoveTree(dir_);
  }

  static std::string ManifestText(int hertz) {
    return std::string(R"({"ManifestType": "SparseDevice", "DeviceName": "Rewindle", "DeviceType": "Playback",
      "UpdateHertz": )") +
           std::to_string(hertz) + R"(,
      "ConfigurationProperties": {"RecordingPath": {"Type": "string", "Default": "none.recording"}}})";
  }

  // The standard recording, 10 minutes long, so that it does not end by
  // itself during a test, as `dir_`/long.recording.
  std::string LongArchive() const {
    ArchiveSpec spec = StandardSpec();
    spec.durationMs = 600000;
    return WriteArchive(dir_, "long", spec);
  }

  std::vector<std::string> Environment() const {
    std::vector<std::string> env = vek_.ClientEnvironment();
    env.push_back("QV_DEBUG_VEK=0");
    return env;
  }

  // Starts the program with `-m <manifest>` and `arguments`, and waits until
  // the application reported itself initialised. A program that ends first,
  // or does not get there in time, fails the test with what it printed.
  //
  // The program waits 5 s for the answer to its registration and ends
  // without one; on a loaded machine (a sanitizer build beside other work)
  // the answer can take longer. Such a run did nothing else, so it is
  // started again, at most kLaunchAttempts times in all.
  // `wrapper` as for RewindleProcess.
  void Launch(std::vector<std::string> arguments, const std::vector<std::string>& wrapper = {}) {
    arguments.insert(arguments.begin(), {"-m", manifest_});
    const auto reported = [this] { return vek_.WaitFor("qv.vek.ReportDeviceApplicationInitialized", 0); };
    // What the stand-in was asked before this launch (a peer device's
    // registration, say) is not the program's.
    size_t askedBefore = 0;
    const auto gaveUpOnItsRegistration = [&] {
      const std::vector<std::string> asked = vek_.Log().RequestTypes();
      return asked.size() >= askedBefore &&
             std::vector<std::string>(asked.begin() + static_cast<std::ptrdiff_t>(askedBefore), asked.end()) ==
                 std::vector<std::string>{"qv.vek.RegisterDeviceApplication"} &&
             RewindleProcess::ExitCode(program_->WaitForExit(kExitMs)) == 0;
    };
    for (int attempt = 1;; ++attempt) {
      askedBefore = vek_.Log().RequestTypes().size();
      program_ = std::make_unique<RewindleProcess>(arguments, Environment(), wrapper);
      WaitUntil([&] { return reported() || !program_->IsRunning(); }, kStartUpMs);
      if (reported()) return;
      if (attempt == kLaunchAttempts || program_->IsRunning() || !gaveUpOnItsRegistration()) break;
      std::cerr << "the program gave up waiting for its registration; starting it again" << std::endl;
      vek_.Log().Clear();
    }
    const bool ended = !program_->IsRunning();
    const ProcessResult result = program_->WaitForExit(ended ? kExitMs : 0);
    FAIL() << "the program did not finish its start-up: "
           << (ended ? "it ended with exit code " + std::to_string(RewindleProcess::ExitCode(result))
                     : std::string("it still ran and was killed"))
           << "\n--- its output:\n" << result.stdoutText << "\n--- its errors:\n" << result.stderrText
           << "\n--- the end of its log:\n" << LogTail(result.stderrText)
           << "\n--- what the stand-in Vek was asked: " << ::testing::PrintToString(vek_.Log().RequestTypes());
  }

  // The last lines of the log file that a program's errors name ("Logging
  // to <path>").
  static std::string LogTail(const std::string& errors, size_t lines = 60) {
    const std::string lead = "Logging to ";
    const size_t at = errors.find(lead);
    if (at == std::string::npos) return "(no log named)";
    const size_t end = errors.find('\n', at);
    const std::string path = errors.substr(at + lead.size(), end == std::string::npos ? std::string::npos : end - at - lead.size());
    const std::string text = ReadTextFile(path);
    if (text.empty()) return "(" + path + " is empty or cannot be read)";
    size_t from = text.size();
    for (size_t n = 0; n <= lines && from > 0; ++n) {
      const size_t before = text.rfind('\n', from - 1);
      from = before == std::string::npos ? 0 : before;
    }
    return text.substr(from);
  }

  // The exit of the program after `how` (console quit or a signal).
  ProcessResult Finish(int64_t timeoutMs = kExitMs) { return program_->WaitForExit(timeoutMs); }

  int32_t DeviceId() const {
    const auto device = vek_.FindDevice("Rewindle");
    return device ? device->id : -1;
  }
  std::string DeviceAddress() const {
    const auto device = vek_.FindDevice("Rewindle");
    return device ? device->requestReplyAddress : std::string();
  }

  // One request to the program's request server; the answer or nullopt.
  template <typename Request>
  std::optional<standins::testing::RawReply> Call(const Request& request, int timeoutMs = 30000) {
    standins::testing::RawClient client(zmq_, standins::LocalPortOf(DeviceAddress()), "e2e");
    return client.Call(request, timeoutMs);
  }

  // Channel data the device published (hellos left out), in arrival order.
  std::vector<Published> DataEvents() const {
    std::vector<Published> out;
    for (const auto& e : vek_.Log().DataEvents()) {
      if (e.type == "qv.ch.HelloDataEvent") continue;
      out.push_back(Published{e.channel, e.type, e.payload});
    }
    return out;
  }
  // The timer values published so far, in order.
  std::vector<uint64_t> TimerValues() const {
    std::vector<uint64_t> values;
    for (const Published& p : DataEvents()) {
      if (p.channel != "Rewindle_PlaybackTimer") continue;
      ch::TimestampChannelDataEvent event;
      if (event.ParseFromString(p.payload)) values.push_back(event.timestamp().milliseconds());
    }
    return values;
  }
  // Types of the playback and archive device events, in order.
  std::vector<std::string> SessionEvents() const {
    std::vector<std::string> types;
    for (const auto& e : vek_.Log().DeviceEvents()) {
      if (e.type.rfind("qv.sd.Playback", 0) == 0) types.push_back(e.type);
    }
    return types;
  }
  bool WaitForSessionEvent(const std::string& type, int timeoutMs, size_t count = 1) const {
    return vek_.Log().WaitForDeviceEvent(type, timeoutMs, count);
  }
  // Waits until the stand-in holds `count` recorded events (timer values left
  // out). They come over the device's data socket and the session events as
  // requests, on another socket: the stand-in can log the end of a session
  // before the last events published ahead of it, so a test that reads what
  // was played waits for them rather than for the session event alone.
  bool WaitForRecords(size_t count, int timeoutMs = kPlaybackMs) const {
    return WaitUntil(
        [&] {
          size_t records = 0;
          for (const Published& p : DataEvents()) records += p.channel != "Rewindle_PlaybackTimer";
          return records >= count;
        },
        timeoutMs);
  }
  // Waits until the stand-in received a timer value of at least `ms` (for
  // the same reason: the last ones can arrive after the session's end).
  bool WaitForTimer(uint64_t ms, int timeoutMs = kPlaybackMs) const {
    return WaitUntil([&] { return !TimerValues().empty() && TimerValues().back() >= ms; }, timeoutMs);
  }
  // Index of the first request of `type` at or after `from`; -1 when none.
  long RequestIndex(const std::string& type, size_t from = 0) const {
    const auto types = vek_.Log().RequestTypes();
    for (size_t i = from; i < types.size(); ++i) {
      if (types[i] == type) return static_cast<long>(i);
    }
    return -1;
  }

  // Checks the release rule on what was published: the timer starts at 0
  // and never decreases; the recorded events arrive in file order with the
  // fixture's bytes; each one goes out in the first update whose clock is
  // strictly past its offset (the update that created the channels, the
  // second timer value of the session, publishes nothing).
  static void ExpectPlayedInOrder(const std::vector<Published>& events, const ArchiveSpec& spec) {
    std::vector<uint64_t> timers;
    size_t next = 0;
    for (const Published& p : events) {
      if (p.channel == "Rewindle_PlaybackTimer") {
        ch::TimestampChannelDataEvent event;
        ASSERT_TRUE(event.ParseFromString(p.payload));
        if (!timers.empty()) {
          EXPECT_GE(event.timestamp().milliseconds(), timers.back()) << "the timer went backwards";
        }
        timers.push_back(event.timestamp().milliseconds());
        continue;
      }
      ASSERT_LT(next, spec.records.size()) << "more recorded events than the recording holds";
      const FixtureRecord& record = spec.records[next++];
      EXPECT_EQ(p.channel, record.channel);
      EXPECT_EQ(p.payload, record.payload) << "payload of record " << next - 1;
      ASSERT_GE(timers.size(), 3u) << "record " << next - 1 << " went out before the channels existed";
      EXPECT_GT(static_cast<int64_t>(timers.back()), record.offsetMs) << "record " << next - 1 << " early";
      const size_t previousUpdate = timers.size() - 2;
      if (previousUpdate != 1) {
        EXPECT_LE(static_cast<int64_t>(timers[previousUpdate]), record.offsetMs)
            << "record " << next - 1 << " was due an update earlier";
      }
    }
    EXPECT_EQ(next, spec.records.size()) << "recorded events missing";
    ASSERT_FALSE(timers.empty());
    EXPECT_EQ(timers.front(), 0u) << "the timer does not start at 0";
  }

  zmq::context_t zmq_{1};
  standins::VekStandIn vek_;
  std::string dir_;
  std::string manifest_;
  std::string archive_;
  std::unique_ptr<RewindleProcess> program_;
};

}  // namespace testing
}  // namespace qv
