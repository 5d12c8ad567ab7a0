// The playback program's application in this process, on a quick fake
// clock, against the stand-in Vek of the end-to-end fixture: the start-up
// options, the console commands, and the stop of a running playback at
// shutdown (the peers told, the session events sent).
#include "rewindleapplication.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <list>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2efixture.h"
#include "logcapture.h"
#include "osutils.h"
#include "playbackconsolecommands.h"

namespace qv {
namespace testing {
namespace {

constexpr int kWaitMs = 30000;
constexpr int64_t kSecondNs = 1000LL * 1000 * 1000;

// A fake clock for a whole application: it jumps to every wake-up time, as
// FakeTimeSource does, then lets the processor go for a moment. The main
// loop and the device thread so run their ticks many times faster than
// real time without spinning.
class QuickClock : public TimeSource {
 public:
  int64_t NowNs() const override { return fake_.NowNs(); }
  void SleepUntilNs(int64_t deadlineNs) override {
    fake_.SleepUntilNs(deadlineNs);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

 private:
  FakeTimeSource fake_;
};

class RewindleApplicationTest : public RewindleE2E {
 protected:
  void SetUp() override {
    RewindleE2E::SetUp();
    ::setenv("QV_VEK_ADDRESS", vek_.RequestAddress().c_str(), 1);
    NewApplication();
  }
  void TearDown() override {
    Quit();
    app_.reset();
    ::unsetenv("QV_VEK_ADDRESS");
    RewindleE2E::TearDown();
  }

  // A new application (the last one ended first) and a stand-in that
  // forgets what it saw so far.
  void NewApplication() {
    Quit();
    app_.reset();
    vek_.Log().Clear();
    ran_.store(false);
    clock_ = std::make_shared<QuickClock>();
    app_ = std::make_unique<RewindleApplication>(clock_);
    // The stand-in beats in real time, far slower than the quick clock
    // runs; the terminator keeps real time and must never cut a slow
    // shutdown short.
    SparseDeviceApplication::Limits limits;
    // The stand-in's answers come, but a loaded machine can take seconds.
    limits.registryTimeoutMs = limits.registerTimeoutMs = limits.reportTimeoutMs =
        limits.heartbeatAddressTimeoutMs = 60000;
    limits.heartbeatLimitNs = 24 * 3600 * kSecondNs;
    limits.terminatorGraceNs = 60 * kSecondNs;
    app_->SetLimits(limits);
    // A console at its end at once (the tests type through
    // ProcessInputCommand), one for each application, kept for the test.
    consoles_.emplace_back();
    app_->SetConsoleInput(&consoles_.back());
  }

  // Parses `rewindle -m <manifest> arguments...`, runs the application on a
  // thread of its own and waits until it reported itself initialised.
  void Start(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"rewindle", "-m", manifest_});
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    ASSERT_TRUE(app_->ProcessParams(static_cast<int>(arguments.size()), argv.data()));
    runner_ = std::thread([this] { ran_.store(app_->Run()); });
    ASSERT_TRUE(vek_.WaitFor("qv.vek.ReportDeviceApplicationInitialized", kStartUpMs))
        << "the application did not finish its start-up";
  }
  // Asks the application to quit and waits until its run ended.
  void Quit() {
    if (!runner_.joinable()) return;
    app_->RequestQuitApplication();
    runner_.join();
  }

  std::optional<Rewindle::Status> Status() {
    return app_->GetMule().RunOnDeviceThread([](Rewindle& device) { return device.GetStatus(); });
  }

  std::list<std::istringstream> consoles_;
  std::shared_ptr<QuickClock> clock_;
  std::unique_ptr<RewindleApplication> app_;
  std::thread runner_;
  std::atomic<bool> ran_{false};
};

const std::vector<std::string> kFullSession = {
    "qv.sd.PlaybackArchiveLoadedEvent", "qv.sd.PlaybackSessionStartedEvent", "qv.sd.PlaybackSessionStoppingEvent",
    "qv.sd.PlaybackSessionStoppedEvent"};

TEST_F(RewindleApplicationTest, PlayAtStartUpPlaysTheRecordingAndStopsByItselfAtItsEnd) {
  LogCapture log;
  Start({"-s", archive_, "-p"});
  ASSERT_TRUE(WaitForSessionEvent("qv.sd.PlaybackSessionStoppedEvent", kWaitMs)) << "the playback did not end";
  ASSERT_TRUE(WaitForTimer(600));
  ASSERT_TRUE(WaitForRecords(StandardSpec().records.size()));
  ExpectPlayedInOrder(DataEvents(), StandardSpec());
  EXPECT_EQ(SessionEvents(), kFullSession);
  // It stopped in the first update at or past the recording's 600 ms.
  const std::vector<uint64_t> timers = TimerValues();
  ASSERT_GE(timers.size(), 2u);
  EXPECT_GE(timers.back(), 600u);
  EXPECT_LT(timers[timers.size() - 2], 600u);
  const auto status = Status();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->loaded) << "the archive stays loaded after the playback";
  EXPECT_FALSE(status->playing);
  EXPECT_TRUE(log.Errors().empty()) << log.FirstError();

  Quit();
  EXPECT_TRUE(ran_.load());
  EXPECT_EQ(SessionEvents(), kFullSession) << "nothing more at shutdown once the playback ended";
  EXPECT_FALSE(IsDirectory(dir_ + "/take")) << "the unpacked folder outlived the application";
}

TEST_F(RewindleApplicationTest, WithoutPlayTheStartUpLoadsOnlyWhatLoadAsks) {
  const struct {
    bool load;
    std::vector<std::string> events;
  } cases[] = {{false, {}}, {true, {"qv.sd.PlaybackArchiveLoadedEvent"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.load ? "-s -l" : "-s");
    NewApplication();
    std::vector<std::string> arguments = {"-s", archive_};
    if (c.load) arguments.push_back("-l");
    Start(arguments);
    EXPECT_EQ(app_->GetMule().RunOnDeviceThread([](Rewindle& device) { return device.GetTimeSource(); }),
              std::shared_ptr<TimeSource>(clock_))
        << "the device does not run on the application's clock";
    const auto status = Status();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->loaded, c.load);
    EXPECT_FALSE(status->playing);
    EXPECT_EQ(status->archivePath, GetAbsolutePath(archive_));
    EXPECT_EQ(IsDirectory(dir_ + "/take"), c.load);
    EXPECT_EQ(SessionEvents(), c.events);
    EXPECT_TRUE(TimerValues().empty()) << "a timer value without a playback";
    Quit();
    EXPECT_TRUE(ran_.load());
    EXPECT_FALSE(IsDirectory(dir_ + "/take"));
  }
}

// The raw records (the console's output lines) among `records`.
std::vector<std::string> RawLines(const std::vector<LogRecord>& records, size_t from) {
  std::vector<std::string> lines;
  for (size_t i = from; i < records.size(); ++i) {
    if (records[i].raw) lines.push_back(records[i].message);
  }
  return lines;
}

TEST_F(RewindleApplicationTest, TheConsoleShowsAndDrivesThePlayback) {
  ArchiveSpec longSpec = StandardSpec();
  longSpec.durationMs = 3723004;  // 1:02:03:04
  longSpec.recordingMap.clear();
  const std::string archive = WriteArchive(dir_, "long", longSpec);
  ASSERT_FALSE(archive.empty());
  Start({"-s", archive});
  LogCapture log;
  struct Step {
    const char* line;
    bool handled;
    std::vector<std::string> printed;  // after "Command <word>"
    const char* waitFor;               // a session event the line leads to, or null
    const char* pattern = nullptr;     // the one line printed after "Command <word>", as a pattern
  };
  const std::string unloaded = "Playback Status: Unloaded - Ready To Play";
  const Step steps[] = {
      {"playback-status", true, {unloaded}, nullptr},
      {"loaded-version", true, {"No loaded archive"}, nullptr},
      {"supported-version", true, {"Supported Archive Version: 2"}, nullptr},
      {"recording-duration", true, {"Current Recording Duration: 0:00:00:00"}, nullptr},
      {"load-playback", true, {}, "qv.sd.PlaybackArchiveLoadedEvent"},
      {"playback-status", true, {"Playback Status: Loaded - Ready To Play"}, nullptr},
      {"loaded-version", true, {"Loaded Archive Version: 2"}, nullptr},
      {"recording-duration", true, {"Current Recording Duration: 1:02:03:04"}, nullptr},
      {"playback-path", true, {GetAbsolutePath(archive)}, nullptr},
      {"   start-playback now", true, {}, "qv.sd.PlaybackSessionStartedEvent"},
      {"playback-status", true, {"Playback Status: Playing"}, nullptr},
      {"Start-playback", false, {}, nullptr},
      {"help ", false, {}, nullptr},
      {"stop-playback", true, {}, "qv.sd.PlaybackSessionStoppedEvent"},
      // The clock ran, and keeps its last value after the stop.
      {"playback-timer", true, {}, nullptr,
       "Current Playback Timer: (?!0:00:00:00$)[0-9]+:[0-5][0-9]:[0-5][0-9]:[0-9]{2,3}"},
      {"stop-playback", true, {}, nullptr},
      {"unload-playback", true, {}, "qv.sd.PlaybackArchiveUnloadedEvent"},
      {"playback-status", true, {unloaded}, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    const size_t before = log.Records().size();
    EXPECT_EQ(app_->ProcessInputCommand(step.line), step.handled);
    std::vector<std::string> expected = {"Command " + FirstWord(step.line)};
    expected.insert(expected.end(), step.printed.begin(), step.printed.end());
    std::vector<std::string> printed = RawLines(log.Records(), before);
    if (step.pattern != nullptr && printed.size() == 2 && std::regex_match(printed[1], std::regex(step.pattern))) {
      printed.pop_back();
    }
    EXPECT_EQ(printed, expected);
    if (step.waitFor != nullptr) {
      ASSERT_TRUE(WaitForSessionEvent(step.waitFor, kWaitMs));
    }
  }
  EXPECT_EQ(log.Warnings(), (std::vector<std::string>{"Attempting to stop playback with no active playback running"}));
  EXPECT_FALSE(IsDirectory(dir_ + "/long")) << "unload-playback left the unpacked folder";
  std::vector<std::string> session = kFullSession;
  session.push_back("qv.sd.PlaybackArchiveUnloadedEvent");
  EXPECT_EQ(SessionEvents(), session);

  // The help screen: the base commands, then the playback section.
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(app_->ProcessInputCommand("help"));
  const std::string help = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(help.find("q | quit - shuts the device down"), std::string::npos) << help;
  EXPECT_EQ(help.find(PlaybackConsoleHelpText()), help.size() - PlaybackConsoleHelpText().size()) << help;

  // After shutdown a playback command reaches no device and prints nothing.
  Quit();
  const size_t after = log.Records().size();
  EXPECT_FALSE(app_->ProcessInputCommand("playback-status"));
  EXPECT_TRUE(RawLines(log.Records(), after).empty());
}

TEST_F(RewindleApplicationTest, ShutdownStopsARunningPlaybackAndTellsThePeers) {
  PeerDeviceStandIn peer("PeerA");
  ASSERT_TRUE(peer.Start());
  Start({"-s", LongArchive()});
  const std::string peerAddress = peer.RequestAddress();
  ASSERT_TRUE(app_->GetMule().RunOnDeviceThread([&peerAddress](Rewindle& device) {
    device.SetActiveDeviceAddresses({{"PeerA", peerAddress}});
  }));
  ASSERT_TRUE(app_->ProcessInputCommand("start-playback"));
  ASSERT_TRUE(peer.WaitFor("qv.sd.StartPlayback", kWaitMs)) << "the peer was not told to play";
  // The device reads the peer's answer in one of its updates while it plays.
  ASSERT_TRUE(WaitForSessionEvent("qv.sd.PlaybackSessionStartedEvent", kWaitMs));
  ASSERT_TRUE(WaitForTimer(100));

  Quit();
  EXPECT_TRUE(ran_.load());
  EXPECT_EQ(SessionEvents(), kFullSession);
  EXPECT_EQ(peer.RequestsOfType("qv.sd.StartPlayback").size(), 1u);
  EXPECT_EQ(peer.RequestsOfType("qv.sd.StopPlayback").size(), 1u) << "the peer was not told to stop";
  // The session ended before the device unregistered.
  const std::vector<std::string> types = vek_.Log().RequestTypes();
  long lastEvent = -1;
  for (size_t i = 0; i < types.size(); ++i) {
    if (types[i] == "qv.vek.SendSparseDeviceEvent") lastEvent = static_cast<long>(i);
  }
  EXPECT_GE(lastEvent, 0);
  EXPECT_LT(lastEvent, RequestIndex("qv.vek.UnregisterSparseDevice"));
  EXPECT_FALSE(IsDirectory(dir_ + "/long"));
}

}  // namespace
}  // namespace testing
}  // namespace qv
