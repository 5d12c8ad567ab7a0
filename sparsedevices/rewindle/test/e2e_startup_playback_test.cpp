// The program end to end: `rewindle -m <manifest> -s <archive> -p` against
// the stand-in Vek plays the archive at start-up, publishes its clock and the
// recorded events on time, reports the session and stops by itself; SIGTERM
// then unregisters it and it exits with 0. A signal while the device still
// waits for the Vek's listener at start-up ends the program just as cleanly.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "e2efixture.h"
#include "fileloghandler.h"
#include "osutils.h"
#include "socketutils.h"
#include "steadyclock.h"
#include "vekrequests.pb.h"

namespace qv {
namespace testing {
namespace {

using RewindleStartUp = RewindleE2E;

// What the programs of this test process logged: the test log folder's file
// when the test main named one, else the user's log.
std::string ProgramLog() {
  const char* testLogs = std::getenv("VEK_TEST_DIR");
  return ReadTextFile(testLogs != nullptr && *testLogs != '\0' ? std::string(testLogs) + "/VEKTests.log"
                                                               : FileLogHandler::GetDefaultLogFilePath());
}

TEST_F(RewindleStartUp, PlaysAtStartUpStopsByItselfAndUnregistersOnSigterm) {
  Launch({"-s", archive_, "-p"});
  ASSERT_TRUE(WaitForSessionEvent("qv.sd.PlaybackSessionStoppedEvent", kPlaybackMs)) << "playback did not end";

  // Stopped by itself once the clock passed the recording's 600 ms; that
  // timer value can reach the stand-in after the stopped event.
  ASSERT_TRUE(WaitForTimer(600)) << "no timer value past the recording's end";
  ExpectPlayedInOrder(DataEvents(), StandardSpec());
  EXPECT_EQ(SessionEvents(),
            (std::vector<std::string>{"qv.sd.PlaybackArchiveLoadedEvent", "qv.sd.PlaybackSessionStartedEvent",
                                      "qv.sd.PlaybackSessionStoppingEvent", "qv.sd.PlaybackSessionStoppedEvent"}));
  // Start-up: the timer channel registered with the device; the archive
  // path put into its normal form is announced as a configuration change
  // before the archive loads.
  bool timer = false;
  for (const auto& channel : vek_.Channels()) {
    if (channel.name == "Rewindle_PlaybackTimer") timer = channel.type == "Timestamp";
    if (channel.name == "Rec_Int" || channel.name == "Rec_Ts") {
      EXPECT_TRUE(channel.automap) << channel.name;
    }
  }
  EXPECT_TRUE(timer) << "no Timestamp channel Rewindle_PlaybackTimer";
  const auto events = vek_.Log().DeviceEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().type, "qv.sd.ConfigurationChangedEvent");
  EXPECT_LT(RequestIndex("qv.vek.RegisterSparseDevice"), RequestIndex("qv.vek.ReportSparseDeviceInitialized"));
  EXPECT_LT(RequestIndex("qv.vek.ReportSparseDeviceInitialized"),
            RequestIndex("qv.vek.ReportDeviceApplicationInitialized"));
  EXPECT_TRUE(IsDirectory(dir_ + "/take")) << "the archive stays loaded after the playback";

  const size_t before = vek_.Log().Requests().size();
  ASSERT_TRUE(program_->Signal(SIGTERM));
  const ProcessResult result = Finish();
  ASSERT_NE(result.state, ProcessState::Running) << "no exit after SIGTERM";
  EXPECT_EQ(RewindleProcess::ExitCode(result), 0) << result.stdoutText << result.stderrText;
  const long device = RequestIndex("qv.vek.UnregisterSparseDevice", before);
  const long application = RequestIndex("qv.vek.UnregisterDeviceApplication", before);
  EXPECT_GE(device, 0);
  EXPECT_GT(application, device);
  EXPECT_FALSE(IsDirectory(dir_ + "/take")) << "the unpacked folder outlived the program";
}

// Started without standard descriptors and with SIGCHLD ignored (a shell
// closes them and sets the disposition, both of which survive its exec):
// the log and lock files do not take descriptors 0-2, so the console's
// output does not land in the log, and unzip's exit status still reaches
// the load.
TEST_F(RewindleStartUp, StartsWithoutStandardDescriptorsAndWithSigchldIgnored) {
  Launch({"-s", archive_, "-p"}, {"/bin/sh", "-c", "trap '' CHLD; exec <&- >&- 2>&- \"$0\" \"$@\""});
  ASSERT_TRUE(WaitForSessionEvent("qv.sd.PlaybackSessionStoppedEvent", kPlaybackMs)) << "playback did not end";
  EXPECT_EQ(SessionEvents(),
            (std::vector<std::string>{"qv.sd.PlaybackArchiveLoadedEvent", "qv.sd.PlaybackSessionStartedEvent",
                                      "qv.sd.PlaybackSessionStoppingEvent", "qv.sd.PlaybackSessionStoppedEvent"}));
  ASSERT_TRUE(program_->Signal(SIGTERM));
  const ProcessResult result = Finish();
  ASSERT_NE(result.state, ProcessState::Running) << "no exit after SIGTERM";
  EXPECT_EQ(RewindleProcess::ExitCode(result), 0);

  const std::string log = ProgramLog();
  EXPECT_NE(log.find("] Playback stopped\n"), std::string::npos) << log;
  // The console shows a message without the log's prefix, and its prompt.
  for (const std::string console : {"\nRewindle\n", "\nPlayback stopped\n", "\n> "}) {
    EXPECT_EQ(log.find(console), std::string::npos) << "console output in the log:\n" << log;
  }
}

// The stand-in hands the device an address for its data events where no
// listener ever connects, so the device's start-up waits (up to 15 s) for a
// subscription that never comes; a signal then ends the program at once:
// the device and the application are unregistered, nothing is unpacked and
// it exits with 0. With a Vek that answers each request only after 300 ms,
// the start-up sends nothing after the signal but the two unregistrations,
// so the program still leaves well within its shutdown grace.
struct SignalCase {
  int signalNumber;
  bool slowVek;
};

class RewindleSignalDuringStartUp : public RewindleE2E, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(RewindleSignalDuringStartUp, EndsTheWaitForTheVeksListenerUnregistersAndExitsWithZero) {
  const int signalNumber = GetParam().signalNumber;
  if (GetParam().slowVek) {
    standins::AnswerScript slow;
    slow.kind = standins::AnswerKind::Delay;
    slow.delayMs = 300;
    for (const char* type :
         {"qv.vek.RegisterDeviceApplication", "qv.vek.GetServerEventAddress",
          "qv.vek.GetServerDataEventBroadcastAddress", "qv.vek.RegisterSparseDevice", "qv.vek.GetChannelInfos",
          "qv.vek.RegisterSparseDeviceChannels", "qv.vek.ReportSparseDeviceInitialized",
          "qv.vek.SendSparseDeviceEvent", "qv.vek.SparseDeviceStatsUpdate", "qv.vek.UnregisterSparseDevice",
          "qv.vek.UnregisterDeviceApplication"}) {
      vek_.Script(type, slow);
    }
  }
  uint32_t port = 0;
  ASSERT_TRUE(GetEphemeralPort(&port));
  vek_.SetHandler("qv.vek.CreateServerDataEventListenerAddress", [port](const standins::RequestRecord&) {
    vek::CreateServerDataEventListenerAddress::Reply reply;
    reply.set_address("SOCKET:localhost:" + std::to_string(port));
    return std::optional<standins::Reply>(standins::Encode(reply));
  });
  const auto asked = [this] { return vek_.WaitFor("qv.vek.CreateServerDataEventListenerAddress", 0); };
  const size_t logBefore = ProgramLog().size();
  // On a loaded machine the program can give up on its registration's
  // answer (5 s) and end before it gets this far: it is started again.
  for (int attempt = 1;; ++attempt) {
    program_ = std::make_unique<RewindleProcess>(
        std::vector<std::string>{"-m", manifest_, "-s", archive_, "-p"}, Environment());
    WaitUntil([&] { return asked() || !program_->IsRunning(); }, kStartUpMs);
    if (asked() || attempt == kLaunchAttempts) break;
    program_->WaitForExit(kExitMs);
    vek_.Log().Clear();
  }
  ASSERT_TRUE(asked()) << "the program did not get to its data-event address";

  const size_t before = vek_.Log().Requests().size();
  ASSERT_TRUE(program_->Signal(signalNumber));
  const ProcessResult result = Finish();
  ASSERT_NE(result.state, ProcessState::Running) << "no exit after the signal";
  EXPECT_EQ(result.state, ProcessState::Exited) << "ended by the signal itself";
  EXPECT_EQ(RewindleProcess::ExitCode(result), 0) << result.stdoutText << result.stderrText;
  const long device = RequestIndex("qv.vek.UnregisterSparseDevice", before);
  const long application = RequestIndex("qv.vek.UnregisterDeviceApplication", before);
  EXPECT_GE(device, 0) << ::testing::PrintToString(vek_.Log().RequestTypes());
  EXPECT_GT(application, device);
  EXPECT_TRUE(vek_.Devices().empty());
  if (GetParam().slowVek) {
    const std::vector<std::string> types = vek_.Log().RequestTypes();
    EXPECT_EQ(std::vector<std::string>(types.begin() + static_cast<std::ptrdiff_t>(before), types.end()),
              (std::vector<std::string>{"qv.vek.UnregisterSparseDevice", "qv.vek.UnregisterDeviceApplication"}))
        << "the start-up went on after the signal";
  }
  // The signal was taken and ended the wait; the wait did not run its 15 s
  // out.
  const std::string log = ProgramLog().substr(std::min(logBefore, ProgramLog().size()));
  EXPECT_NE(log.find("exiting from signal " + std::to_string(signalNumber)), std::string::npos) << log;
  EXPECT_EQ(log.find("No subscriber at the data event address"), std::string::npos) << log;
  EXPECT_EQ(log.find("did not shut down cleanly"), std::string::npos) << log;
  EXPECT_FALSE(IsDirectory(dir_ + "/take")) << "the archive was unpacked and left";
}

INSTANTIATE_TEST_SUITE_P(Signals, RewindleSignalDuringStartUp,
                         ::testing::Values(SignalCase{SIGTERM, false}, SignalCase{SIGINT, false},
                                           SignalCase{SIGTERM, true}, SignalCase{SIGINT, true}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                           return std::string(info.param.signalNumber == SIGTERM ? "Sigterm" : "Sigint") +
                                  (info.param.slowVek ? "SlowVek" : "");
                         });

// Every request the program makes of the Vek from its start to its end.
const char* const kProgramRequests[] = {
    "qv.vek.RegisterDeviceApplication",     "qv.vek.GetServerEventAddress",
    "qv.vek.GetServerDataEventBroadcastAddress", "qv.vek.RegisterSparseDevice",
    "qv.vek.CreateServerDataEventListenerAddress", "qv.vek.GetChannelInfos",
    "qv.vek.RegisterSparseDeviceChannels",  "qv.vek.ReportSparseDeviceInitialized",
    "qv.vek.SendSparseDeviceEvent",         "qv.vek.AddChannelMappings",
    "qv.vek.GetServerHeartbeatEventAddress", "qv.vek.ReportDeviceApplicationInitialized",
    "qv.vek.SparseDeviceStatsUpdate",       "qv.vek.UnregisterSparseDevice",
    "qv.vek.UnregisterDeviceApplication"};

// Milliseconds since local midnight of `wall`, as the log's time stamps
// count them.
int64_t MsOfDay(std::chrono::system_clock::time_point wall) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(wall);
  std::tm local{};
  localtime_r(&seconds, &local);
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count() % 1000;
  return ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000 + ms;
}

// The time stamp ("hhmmss.mmm", milliseconds of the day) of the first log
// line holding `text`; -1 when there is none.
int64_t LoggedMsOfDay(const std::string& log, const std::string& text) {
  const size_t at = log.find(text);
  if (at == std::string::npos) return -1;
  const size_t line = log.rfind('\n', at);
  const std::string stamp = log.substr(line == std::string::npos ? 0 : line + 1, 10);
  if (stamp.size() != 10 || stamp[6] != '.') return -1;
  const int64_t hms = std::atoll(stamp.substr(0, 6).c_str());
  return ((hms / 10000) * 3600 + (hms / 100 % 100) * 60 + hms % 100) * 1000 + std::atoll(stamp.c_str() + 7);
}

// With a Vek that answers every request 300 ms late, a signal at any moment
// of the start-up (every 100 ms from the program's first request until well
// before it can have reported itself initialised) ends the program with
// exit 0 within its shutdown grace, whatever the device had got to: from
// the signal on nothing goes to the Vek but the unregistrations, apart from
// a request already on its way when the signal came.
class RewindleSignalAtEveryMomentOfASlowStartUp : public RewindleE2E, public ::testing::WithParamInterface<int> {};

TEST_P(RewindleSignalAtEveryMomentOfASlowStartUp, ExitsWithZeroSendingOnlyTheUnregistrations) {
  const int64_t offsetMs = GetParam();
  // What arrives this soon after the program took the signal was sent
  // before: every later request would wait for an answer that takes 300 ms.
  constexpr int64_t kOnItsWayMs = 250;
  standins::AnswerScript slow;
  slow.kind = standins::AnswerKind::Delay;
  slow.delayMs = 300;
  for (const char* type : kProgramRequests) vek_.Script(type, slow);
  const size_t logBefore = ProgramLog().size();
  // Alternate the two signals the program takes for a quit.
  const int signalNumber = (offsetMs / 100) % 2 == 0 ? SIGTERM : SIGINT;
  program_ = std::make_unique<RewindleProcess>(std::vector<std::string>{"-m", manifest_, "-s", archive_, "-p"},
                                               Environment());
  ASSERT_TRUE(vek_.WaitFor("qv.vek.RegisterDeviceApplication", kStartUpMs)) << "the program never asked the Vek";
  const int64_t firstNs = vek_.Log().Requests().front().arrivalNs;
  const int64_t signalAtNs = firstNs + offsetMs * 1000000;
  SleepUntilSteadyClockNs(signalAtNs);
  const size_t before = vek_.Log().Requests().size();
  const int64_t signalNs = SteadyClockNs();
  const int64_t signalMsOfDay = MsOfDay(std::chrono::system_clock::now());
  ASSERT_TRUE(program_->Signal(signalNumber));
  const ProcessResult result = Finish();
  ASSERT_NE(result.state, ProcessState::Running) << "no exit after the signal";
  EXPECT_EQ(result.state, ProcessState::Exited) << "ended by the signal itself";
  EXPECT_EQ(RewindleProcess::ExitCode(result), 0) << LogTail(result.stderrText);
  const std::string log = ProgramLog().substr(std::min(logBefore, ProgramLog().size()));
  EXPECT_EQ(log.find("did not shut down cleanly"), std::string::npos) << log;

  // When the program took the signal, on the stand-in's clock: on a busy
  // machine its signal thread may run well after the signal was sent.
  int64_t takenMs = LoggedMsOfDay(log, "exiting from signal " + std::to_string(signalNumber));
  ASSERT_GE(takenMs, 0) << log;
  takenMs -= signalMsOfDay;
  if (takenMs < -12 * 3600 * 1000) takenMs += 24 * 3600 * 1000;  // past midnight
  const int64_t takenNs = signalNs + std::max<int64_t>(takenMs, 0) * 1000000;
  const std::vector<standins::RequestRecord> requests = vek_.Log().Requests();
  ASSERT_LE(before, requests.size());
  std::vector<std::string> after;
  for (size_t i = before; i < requests.size(); ++i) after.push_back(requests[i].type);
  bool reportedBefore = false;
  for (size_t i = 0; i < before; ++i) {
    reportedBefore = reportedBefore || requests[i].type == "qv.vek.ReportDeviceApplicationInitialized";
  }
  EXPECT_FALSE(reportedBefore) << "the signal came after the start-up: the table reaches too far";
  bool unregistering = false;
  for (size_t i = before; i < requests.size(); ++i) {
    const standins::RequestRecord& r = requests[i];
    const bool unregistration =
        r.type == "qv.vek.UnregisterSparseDevice" || r.type == "qv.vek.UnregisterDeviceApplication";
    unregistering = unregistering || unregistration;
    if (unregistration) continue;
    EXPECT_FALSE(unregistering) << r.type << " after an unregistration";
    EXPECT_LT(r.arrivalNs - takenNs, kOnItsWayMs * 1000000)
        << r.type << " was sent after the signal was taken; after the signal: " << ::testing::PrintToString(after);
  }
  // What was registered is unregistered, the device before the application.
  const long device = RequestIndex("qv.vek.RegisterSparseDevice");
  const long application = RequestIndex("qv.vek.UnregisterDeviceApplication");
  EXPECT_GE(application, 0) << ::testing::PrintToString(vek_.Log().RequestTypes());
  if (device >= 0) {
    EXPECT_GE(RequestIndex("qv.vek.UnregisterSparseDevice"), 0) << ::testing::PrintToString(vek_.Log().RequestTypes());
    EXPECT_LT(RequestIndex("qv.vek.UnregisterSparseDevice"), application);
  }
  EXPECT_TRUE(vek_.Devices().empty());
  EXPECT_FALSE(IsDirectory(dir_ + "/take")) << "the unpacked folder outlived the program";
}

// Nine requests in turn come before the application can report itself
// initialised, so at 300 ms each the start-up lasts at least 2.7 s.
INSTANTIATE_TEST_SUITE_P(EveryHundredMs, RewindleSignalAtEveryMomentOfASlowStartUp, ::testing::Range(0, 2600, 100),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "At" + std::to_string(info.param) + "ms";
                         });

}  // namespace
}  // namespace testing
}  // namespace qv
