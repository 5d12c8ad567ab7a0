#include "sparsedeviceapplication.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "logcapture.h"
#include "messageutils.h"
#include "testapplication.h"
#include "testenv.h"
#include "vek.pb.h"
#include "vekrequests.pb.h"
#include "vekstandin.h"

namespace qv {
namespace testing {
namespace {

using standins::AnswerKind;
using standins::AnswerScript;
using standins::VekStandIn;

// Times in this file are nanoseconds unless a name ends in Ms, so kMs is the number of nanoseconds
// in one millisecond.
constexpr int64_t kMs = 1000 * 1000;
constexpr int64_t kSecond = 1000 * kMs;

// Sets an environment variable for one scope ("unset" when value is null).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    // The value is copied at once, because the pointer from getenv may stop being valid when the
    // environment is changed below.
    if (old != nullptr) old_ = old;
    // Kept apart from the value so that a variable which was set but empty is restored as empty
    // and not removed.
    hadOld_ = old != nullptr;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back the state found by the constructor. Nested scopes for the same name work because
  // they unwind in reverse order.
  ~ScopedEnv() {
    if (hadOld_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::string old_;
  bool hadOld_ = false;
};

// The period is computed in microseconds and the fraction dropped: 30 Hz gives 1000000 / 30 =
// 33333.3, so 33333 microseconds or 33333000 ns. 1000 Hz still gives a period of one millisecond,
// while 1001 Hz already gives 0, meaning the loop does not sleep.
TEST(ApplicationPeriodTest, PeriodIsTruncatedToWholeMicrosecondsAndUnlimitedDoesNotSleep) {
  const struct {
    float hz;
    int64_t ns;
  } cases[] = {{1.0f, 1000000000}, {10.0f, 100000000}, {30.0f, 33333000}, {3.0f, 333333000},
               {1000.0f, 1000000}, {1001.0f, 0},       {5000.0f, 0}};
  for (const auto& c : cases) EXPECT_EQ(SparseDeviceApplication::UpdatePeriodNs(c.hz), c.ns) << c.hz;
}

class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test keeps its own reference to the clock, so it can move the time the application sees
    // and build further applications on the same clock.
    clock_ = std::make_shared<FakeTimeSource>();
    app_ = std::make_unique<TestApplication>(clock_);
    auto& record = app_->GetManifestProcessor().GetMutableApplication();
    record.applicationName = "TestApp";
    record.applicationLabel = "Test App";
  }
  void TearDown() override {
    app_.reset();
    vek_.reset();
  }

  // A stand-in Vek in the registry, and this process pointed at it.
  void StartVek(standins::VekStandInOptions options = {}) {
    vek_ = std::make_unique<VekStandIn>(options);
    // A failed ASSERT leaves only this helper, not the calling test, and the environment variable
    // is then left as it was.
    ASSERT_TRUE(vek_->Start());
    // Held by the fixture and not by this function, so the address stays in place for the rest of
    // the test.
    env_ = std::make_unique<ScopedEnv>("QV_VEK_ADDRESS", vek_->RequestAddress().c_str());
  }
  // Only queues a spec; the device comes to life in StartDevices or Run, so call this before them.
  // Tests then find the script in devices and the host in hosts under the same index, in the order
  // of the calls.
  void AddDevice(const std::string& name, float hz) {
    TestApplication::DeviceSpec spec;
    spec.name = name;
    spec.hz = hz;
    app_->devices.push_back(spec);
  }

  std::shared_ptr<FakeTimeSource> clock_;
  std::unique_ptr<TestApplication> app_;
  std::unique_ptr<VekStandIn> vek_;
  std::unique_ptr<ScopedEnv> env_;
};

TEST_F(ApplicationTest, WithoutARegisteredVekRunTellsTheUserAndRegistersNothing) {
  LogCapture capture;
  EXPECT_FALSE(app_->Run());
  EXPECT_EQ(capture.Errors(), (std::vector<std::string>{"Did not detect a running Vek.\nPlease (re-)start it "
                                                        "first, e.g. with 'vekctl -s'."}));
  const LogRecord* record = capture.Find(capture.FirstError());
  ASSERT_NE(record, nullptr);
  // The message is meant for the user at the console, so the record must carry the raw mark.
  EXPECT_TRUE(record->raw);
  EXPECT_EQ(app_->startDevicesCalls.load(), 0);
}

// Checks the exact list of requests, so a missing, repeated or reordered one fails. The fake
// device has no transport and adds no requests of its own; only those of the application appear.
TEST_F(ApplicationTest, RunHoldsTheWholeConversationWithTheVek) {
  ScopedEnv debug("QV_DEBUG_VEK", "1");  // fake time outruns the real heartbeat
  StartVek();
  AddDevice("DevA", 10.0f);
  // Run does not return until a quit is requested, so it gets its own thread and the test thread
  // plays the outside world.
  std::thread runner([this] { EXPECT_TRUE(app_->Run()); });
  ASSERT_TRUE(vek_->WaitFor("qv.vek.ReportDeviceApplicationInitialized", 60000));
  while (!app_->devices[0].script->postInitPending.load()) std::this_thread::yield();
  // The quit is sent only after the report has arrived and the device was told that post-init is
  // pending. An earlier quit could cut the conversation short and make the expected list depend on
  // thread timing.
  app_->RequestQuitApplication();
  runner.join();

  const std::vector<std::string> types = vek_->Log().RequestTypes();
  const std::vector<std::string> expected = {
      "qv.vek.RegisterDeviceApplication", "qv.vek.GetServerHeartbeatEventAddress",
      "qv.vek.ReportDeviceApplicationInitialized", "qv.vek.UnregisterDeviceApplication"};
  EXPECT_EQ(types, expected);
  auto registration =
      vek_->Log().RequestsOfType("qv.vek.RegisterDeviceApplication").at(0).As<vek::RegisterDeviceApplication>();
  ASSERT_TRUE(registration.has_value());
  EXPECT_EQ(registration->application_name(), "TestApp");
  EXPECT_EQ(registration->application_label(), "Test App");
  EXPECT_EQ(registration->pid(), static_cast<int64_t>(::getpid()));
  auto unregistration = vek_->Log()
                            .RequestsOfType("qv.vek.UnregisterDeviceApplication")
                            .at(0)
                            .As<vek::UnregisterDeviceApplication>();
  ASSERT_TRUE(unregistration.has_value());
  EXPECT_EQ(unregistration->device_application_id(), 1u);
  // The id was 1 while registered, as the unregistration shows; back at 0 it means "not
  // registered".
  EXPECT_EQ(app_->GetApplicationId(), 0u);
  EXPECT_TRUE(app_->IsShutdownComplete());
  EXPECT_EQ(app_->onShutdownCalls.load(), 1);
  EXPECT_TRUE(app_->devices[0].script->postInitPending.load());
  EXPECT_FALSE(app_->hosts[0]->IsRunning());
}

TEST_F(ApplicationTest, ARefusedRegistrationStartsNoDeviceAndSendsNoUnregistration) {
  struct Case {
    AnswerScript script;
    std::vector<std::string> errors;
  };
  // The two kinds of error take different paths to the log: the text of a nested error follows
  // "Failed to register:", while a Vek error is reported as a protocol error together with the
  // request's type.
  AnswerScript nested;
  nested.kind = AnswerKind::NestedError;
  nested.text = "nope";
  AnswerScript vekError;
  vekError.kind = AnswerKind::VekError;
  vekError.text = "busy";
  const Case cases[] = {
      {nested, {"Failed to register: nope"}},
      {vekError, {"got protocol error from qv.vek.RegisterDeviceApplication: busy"}},
  };
  StartVek();
  for (const Case& c : cases) {
    vek_->Script("qv.vek.RegisterDeviceApplication", c.script);
    // A new application for each case, so that no state of a refused run reaches the next. The
    // startDevicesCalls counter therefore starts afresh too.
    TestApplication app(clock_);
    LogCapture capture;
    EXPECT_FALSE(app.Run());
    EXPECT_EQ(capture.Errors(), c.errors);
    EXPECT_EQ(app.startDevicesCalls.load(), 0);
  }
  // An id of 0 means "not registered".
  vek_->SetHandler("qv.vek.RegisterDeviceApplication", [](const standins::RequestRecord&) {
    vek::RegisterDeviceApplication::Reply reply;
    reply.set_device_application_id(0);
    return std::optional<standins::Reply>(standins::Reply{reply.GetTypeName(), reply.SerializeAsString()});
  });
  TestApplication app(clock_);
  EXPECT_FALSE(app.Run());
  EXPECT_EQ(app.startDevicesCalls.load(), 0);
  EXPECT_TRUE(vek_->Log().RequestsOfType("qv.vek.UnregisterDeviceApplication").empty());
}

TEST_F(ApplicationTest, ARefusedInitializationReportSkipsTheLoopButStillUnregisters) {
  StartVek();
  AnswerScript nested;
  nested.kind = AnswerKind::NestedError;
  nested.text = "late";
  vek_->Script("qv.vek.ReportDeviceApplicationInitialized", nested);
  AddDevice("DevA", 10.0f);
  LogCapture capture;
  // Called on the test thread without any quit request: the refused report skips the loop, so Run
  // comes back by itself. It still returns true, since the registration had succeeded, and
  // OnShutdown is not counted because the loop was never entered.
  EXPECT_TRUE(app_->Run());
  EXPECT_EQ(capture.Errors(), (std::vector<std::string>{"Failed to report initialization: late"}));
  EXPECT_EQ(app_->onShutdownCalls.load(), 0);
  EXPECT_EQ(vek_->Log().RequestsOfType("qv.vek.UnregisterDeviceApplication").size(), 1u);
}

TEST_F(ApplicationTest, PipesToDevicesAreOpenedOnlyToAddressesOnThisComputer) {
  StartVek();
  // "Peer" answers at the stand-in's own request address, so a ping shows
  // where the pipe leads; "Remote" is somewhere else.
  const std::string peerAddress = vek_->RequestAddress();
  vek_->SetHandler("qv.vek.GetDeviceRequestReplyAddress", [peerAddress](const standins::RequestRecord& record) {
    const auto request = record.As<vek::GetDeviceRequestReplyAddress>();
    if (!request.has_value() || request->device_name() == "Ghost") {
      vek::Error error;
      error.set_message("unknown device");
      return std::optional<standins::Reply>(standins::Reply{error.GetTypeName(), error.SerializeAsString()});
    }
    vek::GetDeviceRequestReplyAddress::Reply reply;
    reply.set_address(request->device_name() == "Peer" ? peerAddress : "SOCKET:192.0.2.7:5555");
    return std::optional<standins::Reply>(standins::Reply{reply.GetTypeName(), reply.SerializeAsString()});
  });
  LogCapture capture;
  AMessagePipeRequestReply* pipe = app_->GetDeviceRequestReplyPipe("Peer", "PeerPipe");
  ASSERT_NE(pipe, nullptr);
  const auto asked =
      vek_->Log().RequestsOfType("qv.vek.GetDeviceRequestReplyAddress").at(0).As<vek::GetDeviceRequestReplyAddress>();
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->device_name(), "Peer");
  EXPECT_FALSE(asked->flag());
  // The name given for the pipe travels to the Vek as the identity.
  EXPECT_EQ(asked->identity(), "PeerPipe");
  vek::Ping::Reply pong;
  // A non-null pointer alone would not show that the pipe is connected to the right place; the
  // answered ping does.
  EXPECT_TRUE(MessageUtils::SendReceive(pipe, vek::Ping(), &pong, 30000));
  AMessagePipeRequestReply* known = app_->GetDeviceRequestReplyPipeFromAddress("Peer", peerAddress, "PeerPipe2");
  ASSERT_NE(known, nullptr);
  EXPECT_TRUE(MessageUtils::SendReceive(known, vek::Ping(), &pong, 30000));
  // Must come before the refusals below, because the capture keeps collecting and they add errors
  // to it.
  EXPECT_TRUE(capture.Errors().empty());

  // An address elsewhere is refused, whether the Vek gave it or the caller.
  EXPECT_EQ(app_->GetDeviceRequestReplyPipe("Remote", "x"), nullptr);
  EXPECT_EQ(app_->GetDeviceRequestReplyPipeFromAddress("Remote", "SOCKET:192.0.2.7:5555", "x"), nullptr);
  // No address from the Vek: no pipe.
  EXPECT_EQ(app_->GetDeviceRequestReplyPipe("Ghost", "x"), nullptr);
  const std::vector<std::string> errors = capture.Errors();
  // Two, one for each "Remote" call. "Ghost" fails earlier, for lack of an address, and has its
  // own message.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "Failed to create device request reply pipe"), 2);
  EXPECT_NE(std::find(errors.begin(), errors.end(), "Failed to get the address of Ghost from the VEK"), errors.end());
}

// The limit is inclusive: a gap of 10 s quits, one of 9.99 s does not. Only the exact value "1" in
// QV_DEBUG_VEK turns the watchdog off, here even for a gap of 60 s; "true", "11", "0" and the
// empty string leave it on.
TEST_F(ApplicationTest, TheWatchdogTripsAtExactlyTenSecondsWithoutHeartbeat) {
  standins::VekStandInOptions options;
  // One hour between beats, and paused as well, so that no real heartbeat can arrive and hide the
  // gap made with the fake clock.
  options.heartbeatIntervalMs = 3600 * 1000;
  StartVek(options);
  vek_->PauseHeartbeat(true);
  const struct {
    const char* debugVek;
    int64_t gapNs;
    bool quits;
  } cases[] = {
      {nullptr, 10 * kSecond, true}, {nullptr, 10 * kSecond - 10 * kMs, false}, {"1", 60 * kSecond, false},
      {"0", 10 * kSecond, true},     {"true", 10 * kSecond, true},              {"11", 10 * kSecond, true},
      {"", 10 * kSecond, true},
  };
  for (const auto& c : cases) {
    ScopedEnv debug("QV_DEBUG_VEK", c.debugVek);
    TestApplication app(clock_);
    app.GetManifestProcessor().GetMutableApplication().applicationLabel = "Watched";
    ASSERT_TRUE(app.OnInitialization());
    // The clock is shared by all cases and keeps moving forward, so each gap is measured from the
    // present time and not from zero.
    const int64_t start = clock_->NowNs();
    clock_->Set(start + c.gapNs);
    LogCapture capture;
    EXPECT_TRUE(app.OnUpdate());
    EXPECT_EQ(app.IsQuitRequested(), c.quits) << (c.debugVek ? c.debugVek : "(unset)") << " " << c.gapNs;
    EXPECT_EQ(capture.Has("Failed to observe heartbeat from Vek, exiting"), c.quits);
  }
}

TEST_F(ApplicationTest, AHeartbeatKeepsTheWatchdogQuiet) {
  standins::VekStandInOptions options;
  options.heartbeatIntervalMs = 10;
  StartVek(options);
  ASSERT_TRUE(app_->OnInitialization());
  // HeartbeatsSent counts what was sent, not what the application received, and a new subscriber
  // can miss the first beats. Waiting for 100 more, about one second at 10 ms each, leaves ample
  // room. The loop gives up after 2000 rounds of 5 ms, roughly 10 s.
  const uint64_t sent = vek_->HeartbeatsSent();
  for (int i = 0; i < 2000 && vek_->HeartbeatsSent() < sent + 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // real delivery, bounded
  }
  // Three times the ten-second limit, so without a received heartbeat this update would request
  // the quit.
  clock_->Advance(30 * kSecond);
  LogCapture capture(LOG_LEVEL_VERBOSE);
  EXPECT_TRUE(app_->OnUpdate());
  EXPECT_FALSE(app_->IsQuitRequested());
  EXPECT_TRUE(capture.Has("Saw Vek heartbeat"));
}

TEST_F(ApplicationTest, AVekThatVanishesEndsTheRunThroughTheHeartbeatWatch) {
  // Clears the variable for this test, since a "1" inherited from the shell would switch the
  // watchdog off and the run would not end.
  ScopedEnv debug("QV_DEBUG_VEK", nullptr);
  standins::VekStandInOptions options;
  options.heartbeatIntervalMs = 20;
  StartVek(options);
  // Real time, a short heartbeat limit and a terminator grace that a
  // loaded machine never reaches.
  TestApplication app;
  app.GetManifestProcessor().GetMutableApplication().applicationLabel = "Watched";
  TestApplication::DeviceSpec spec;
  spec.name = "DevA";
  spec.hz = 100.0f;
  app.devices.push_back(spec);
  SparseDeviceApplication::Limits limits;
  // 25 times the heartbeat interval of 20 ms, so a few late beats do not trip the watch.
  limits.heartbeatLimitNs = 500 * kMs;
  limits.unregisterTimeoutMs = 200;
  limits.terminatorGraceNs = 60 * kSecond;
  app.SetLimits(limits);
  LogCapture capture;
  std::atomic<bool> ended{false};
  std::thread runner([&] {
    EXPECT_TRUE(app.Run());
    ended.store(true);
  });
  ASSERT_TRUE(vek_->WaitFor("qv.vek.ReportDeviceApplicationInitialized", 60000));
  const uint64_t sent = vek_->HeartbeatsSent();
  // 40 beats at 20 ms take about 800 ms, which is longer than the 500 ms limit. If heartbeats were
  // not getting through, the watch would already have tripped at the check below.
  for (int i = 0; i < 2000 && vek_->HeartbeatsSent() < sent + 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // real delivery, bounded
  }
  EXPECT_FALSE(app.IsQuitRequested()) << "the watch tripped while the Vek was beating";
  vek_->Stop();
  for (int i = 0; i < 3000 && !ended.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Lets the join return even when the watchdog did not work; the check of ended afterwards still
  // fails, because the flag is read again only once Run has returned or, failing that, the log
  // check reports it.
  if (!ended.load()) app.RequestQuitApplication();
  runner.join();
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(capture.Has("Failed to observe heartbeat from Vek, exiting"));
  EXPECT_TRUE(app.IsShutdownComplete());
  EXPECT_EQ(app.onShutdownCalls.load(), 1);
  EXPECT_FALSE(app.hosts[0]->IsRunning());
}

TEST_F(ApplicationTest, TwoDevicesRunOnTheirOwnThreadsAndTheLoopTicksAtTheFasterRate) {
  AddDevice("Slow", 10.0f);
  AddDevice("Fast", 30.0f);
  ASSERT_TRUE(app_->StartDevices());
  ASSERT_EQ(app_->GetMules().size(), 2u);
  const auto& a = *app_->devices[0].script;
  const auto& b = *app_->devices[1].script;
  EXPECT_NE(a.builtOn, b.builtOn);
  EXPECT_NE(a.builtOn, std::this_thread::get_id());
  // The loop follows the faster of 10 and 30 Hz, so its period is 33333000 ns.
  EXPECT_EQ(app_->GetUpdateHertz(), 30.0f);

  ASSERT_TRUE(app_->OnUpdate());  // the first tick only sets the reference time
  std::vector<int64_t> ticks;
  for (int i = 0; i < 3; ++i) {
    // Each update sleeps on the fake clock, which moves the time by the rest of the period. Three
    // readings give two differences to compare.
    ASSERT_TRUE(app_->OnUpdate());
    ticks.push_back(clock_->NowNs());
  }
  EXPECT_EQ(ticks[1] - ticks[0], 33333000);
  EXPECT_EQ(ticks[2] - ticks[1], 33333000);
  EXPECT_FALSE(app_->ShouldQuit());
}

TEST_F(ApplicationTest, TheTraceShowsThePeriodInMilliseconds) {
  AddDevice("Three", 3.0f);
  ASSERT_TRUE(app_->StartDevices());
  LogCapture capture(LOG_LEVEL_TRACE);
  app_->OnUpdate();
  // 3 Hz gives 333333000 ns, shown as whole milliseconds with the rest dropped.
  EXPECT_TRUE(capture.Has("Sleeping for [ 333 ]"));
}

// ShouldQuit is more than a query: it also stops the host of each device that asked to stop, and
// returns true when none is left running.
TEST_F(ApplicationTest, ShouldQuitStopsDevicesThatAskedToStopAndEndsWithTheLast) {
  EXPECT_TRUE(app_->ShouldQuit());  // no device at all
  AddDevice("A", 10.0f);
  AddDevice("B", 10.0f);
  ASSERT_TRUE(app_->StartDevices());
  EXPECT_FALSE(app_->ShouldQuit());
  app_->devices[0].script->stopRequested.store(true);
  // This call stops the host of "A"; the answer stays false because "B" is still running.
  EXPECT_FALSE(app_->ShouldQuit());
  EXPECT_FALSE(app_->hosts[0]->IsRunning());
  EXPECT_TRUE(app_->hosts[1]->IsRunning());
  app_->devices[1].script->stopRequested.store(true);
  EXPECT_TRUE(app_->ShouldQuit());
}

TEST_F(ApplicationTest, SuspendAndResumeRunOnTheDeviceThreads) {
  AddDevice("A", 10.0f);
  ASSERT_TRUE(app_->StartDevices());
  LogCapture capture;
  app_->HandleSuspend();
  app_->HandleResume();  // the fake's OnResume fails
  // Read directly after the calls without waiting, so both must have finished on the device before
  // HandleSuspend and HandleResume return. The failing OnResume notes its entry before it returns
  // false.
  EXPECT_EQ(app_->devices[0].script->Log(), (std::vector<std::string>{"suspend", "resume"}));
  EXPECT_EQ(capture.Errors(), (std::vector<std::string>{"Failed to handle application resume"}));
}

TEST_F(ApplicationTest, BaseConsoleCommandsMatchWholeLinesOnly) {
  struct Case {
    const char* line;
    bool accepted;
    const char* output;
  };
  const std::string help = std::string(80, '-') +
                           "\nSparse Device Input Commands:\nh | help - this screen\n"
                           "q | quit - shuts the device down and unregisters it from the VEK\n";
  // An empty line is accepted and just prints a newline. A leading or trailing blank or a capital
  // letter makes a command unknown: it is refused and prints nothing.
  const Case cases[] = {{"", true, "\n"},          {"help", true, help.c_str()}, {"h", true, help.c_str()},
                        {" quit", false, ""},      {"Quit", false, ""},          {"help ", false, ""},
                        {"bogus", false, ""}};
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(app_->ProcessInputCommand(c.line), c.accepted) << c.line;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.output) << c.line;
  }
  EXPECT_FALSE(app_->IsQuitRequested());
}

TEST_F(ApplicationTest, QuitFromTheConsoleEndsEveryApplicationOfTheProcess) {
  TestApplication other(clock_);
  // The refused "bogus" is logged but does not end the reader, since the "q" after it still takes
  // effect. The last "ping" shows that the reader stops at the quit.
  std::istringstream input("ping\nbogus\nq\nping\n");
  app_->SetConsoleInput(&input);
  LogCapture capture;
  ::testing::internal::CaptureStdout();
  app_->StartInputThread();
  // Waits on the other application, not the one that owns the console, because reaching it is what
  // is being tested.
  for (int i = 0; i < 5000 && !other.IsQuitRequested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  app_->Shutdown();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(app_->IsQuitRequested());
  EXPECT_TRUE(other.IsQuitRequested());
  EXPECT_EQ(app_->pings.load(), 1);  // nothing after the quit
  EXPECT_EQ(capture.Errors(),
            (std::vector<std::string>{"Failed to process input thread, invalid sparse device input command"}));
  // Searching backwards from position 0 can only match at the start, so this checks a prefix.
  EXPECT_EQ(out.rfind("Enter Command (type help for command list): ", 0), 0u);
}

TEST_F(ApplicationTest, EndOfInputEndsTheConsoleWithoutQuitting) {
  std::istringstream input("ping\n");
  app_->SetConsoleInput(&input);
  LogCapture capture(LOG_LEVEL_VERBOSE);
  ::testing::internal::CaptureStdout();
  app_->StartInputThread();
  // With no quit to wait for, the reader's closing log message is the sign that it has used up the
  // input.
  for (int i = 0; i < 5000 && !capture.Has("Terminating process input thread"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(capture.Has("Terminating process input thread"));
  EXPECT_EQ(app_->pings.load(), 1);
  EXPECT_FALSE(app_->IsQuitRequested());
}

TEST_F(ApplicationTest, NoConsoleCommandRunsOnceShutdownHasBegun) {
  std::istringstream input("ping\nping\n");
  app_->SetConsoleInput(&input);
  app_->Shutdown();
  app_->Shutdown();  // runs once
  app_->StartInputThread();  // refused: shutdown has begun
  // The read position is still at the start, so not even one line was taken from the stream.
  EXPECT_EQ(input.tellg(), 0);
  EXPECT_EQ(app_->pings.load(), 0);
}

// A console whose next line arrives only when the test says so.
class HeldInput : public std::streambuf {
 public:
  // Call it once, with text that is not empty: underflow returns the first character, and the
  // stream then reads directly from text_, which must not change any more.
  void Release(const std::string& text) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      text_ = text;
      released_ = true;
    }
    cv_.notify_all();
  }
  // Returns false if no reader has arrived within five seconds, so a reader that never starts
  // fails the test instead of hanging it.
  bool WaitReading() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [this] { return reading_; });
  }

 protected:
  // The stream calls this when it has no characters left. The first call announces the reader and
  // blocks until Release; once the text is used up, the next call reports end of input.
  int_type underflow() override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (gptr() != nullptr && gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (delivered_) return traits_type::eof();
    reading_ = true;
    // Wakes WaitReading. Both sides share one condition variable, so each waits on its own flag
    // and ignores wake-ups meant for the other.
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    delivered_ = true;
    setg(&text_[0], &text_[0], &text_[0] + text_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string text_;
  bool reading_ = false;
  bool released_ = false;
  bool delivered_ = false;
};

TEST_F(ApplicationTest, ALineThatArrivesAfterShutdownIsNeverHandled) {
  HeldInput held;
  std::istream input(&held);
  app_->SetConsoleInput(&input);
  LogCapture capture(LOG_LEVEL_VERBOSE);
  ::testing::internal::CaptureStdout();
  app_->StartInputThread();
  // The reader must already be blocked inside the stream; otherwise the shutdown would meet a
  // reader that has not started to read, which is a different case.
  ASSERT_TRUE(held.WaitReading());
  app_.reset();  // shutdown detaches the blocked reader, then the object goes
  // Were the lines handled, the reader would call into the destroyed object
  // (the sanitizer build reports that).
  held.Release("ping\nping\n");
  // The reader's last word; after it the reader touches nothing of this test.
  for (int i = 0; i < 5000 && !capture.Has("Terminating process input thread"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(capture.Has("Terminating process input thread"));
}

class HandleParamsTest : public ApplicationTest {
 protected:
  void SetUp() override {
    // The base fixture creates app_, which the tests below use together with the manifest written
    // here.
    ApplicationTest::SetUp();
    dir_ = MakeTempDir("manifest");
    path_ = dir_ + "/two.json";
    ASSERT_TRUE(WriteTextFile(path_, R"({"ApplicationName": "FromFile", "ApplicationLabel": "File Label",
      "Manifests": [
        {"ManifestType": "SparseDevice", "DeviceName": "Alpha", "DeviceType": "Generic"},
        {"ManifestType": "SparseDevice", "DeviceName": "Beta", "DeviceType": "Generic"}]})"));
  }
  void TearDown() override {
    ApplicationTest::TearDown();
    // The directory name is empty if none was created, and then there is nothing to remove.
    if (!dir_.empty()) RemoveTree(dir_);
  }
  std::string dir_;
  std::string path_;
};

TEST_F(HandleParamsTest, OverridesApplyAsTheCommandLineAsks) {
  struct Case {
    SparseDeviceParams params;
    std::string name, label, first, second;
    bool noAutoMapping;
  };
  // The arguments come as label, name, device, while the expected values in each case start with
  // the name and then the label. An empty string means that the option was not given.
  auto make = [this](std::string label, std::string name, std::string device, bool noAuto) {
    SparseDeviceParams p;
    p.manifestPath = path_;
    p.appLabel = std::move(label);
    p.appName = std::move(name);
    p.deviceName = std::move(device);
    p.noAutoMapping = noAuto;
    return p;
  };
  const Case cases[] = {
      {make("", "", "", false), "FromFile", "File Label", "Alpha", "Beta", false},
      {make("", "", "", true), "FromFile", "File Label", "Alpha", "Beta", false},  // -o needs -a
      {make("Lab", "", "", true), "FromFile", "Lab", "Alpha", "Beta", true},
      {make("", "Nom", "Renamed", false), "Nom", "File Label", "Renamed", "Beta", false},
  };
  for (const Case& c : cases) {
    TestApplication app(clock_);
    // The default path does not exist, so success shows that the manifest named in the parameters
    // was the one loaded.
    ASSERT_TRUE(app.HandleParams(c.params, "/nonexistent/default.json"));
    const auto& record = app.GetManifestProcessor().GetApplication();
    EXPECT_EQ(record.applicationName, c.name);
    EXPECT_EQ(record.applicationLabel, c.label);
    EXPECT_EQ(record.disableAutoMapping, c.noAutoMapping);
    const auto& datas = app.GetManifestProcessor().GetDatas();
    ASSERT_EQ(datas.size(), 2u);
    EXPECT_EQ(datas[0].deviceName, c.first);
    // A device name on the command line renames only the first manifest entry; "Beta" is kept in
    // every case.
    EXPECT_EQ(datas[1].deviceName, c.second);
  }
}

TEST_F(HandleParamsTest, TheDefaultManifestIsUsedWithoutMAndAMissingOneFails) {
  SparseDeviceParams params;
  EXPECT_TRUE(app_->HandleParams(params, path_));
  EXPECT_EQ(app_->GetManifestProcessor().GetDatas().size(), 2u);
  params.manifestPath = dir_ + "/missing.json";
  LogCapture capture;
  // The default manifest is valid here, so the failure shows that a missing file named explicitly
  // does not fall back to it.
  EXPECT_FALSE(app_->HandleParams(params, path_));
}

TEST_F(HandleParamsTest, HelpShownEndsTheProcessWithZeroBeforeAnyManifest) {
  SparseDeviceParams params;
  params.helpShown = true;
  params.manifestPath = dir_ + "/missing.json";
  // The exit happens in a child process, so the test itself goes on. Neither manifest path could
  // be loaded, so an exit code of 0 shows that the help check comes first.
  EXPECT_EXIT(app_->HandleParams(params, ""), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace testing
}  // namespace qv
