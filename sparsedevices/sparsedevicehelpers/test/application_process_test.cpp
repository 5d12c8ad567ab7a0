// Whole device applications as child processes: quitting by console, by
// signal, and the terminator ending a shutdown that hangs. Every child is
// killed on every path; waits are bounded.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "process.h"
#include "testenv.h"
#include "vekstandin.h"

namespace qv {
namespace testing {
namespace {

constexpr int64_t kExitWaitMs = 15000;

// Under ThreadSanitizer the children are sanitised too; what it reports
// inside libzmq is not ours to mend, and would turn their exit code into 66.
std::vector<std::string> SanitizerEnvironment() {
#if defined(__SANITIZE_THREAD__)
  static const std::string file = MakeTempDir("tsan") + "/suppressions.txt";
  static const bool written = WriteTextFile(file, "race:libzmq.so\n");
  if (written) return {"TSAN_OPTIONS=suppressions=" + file};
#endif
  return {};
}

// A running helper application that is killed unless it ended.
class Child {
 public:
  Child(const standins::VekStandIn& vek, std::vector<std::string> args) {
    args.insert(args.begin(), QV_TESTAPP_PATH);
    process_.emplace(ProcessFactory(args).AddEnvironment(vek.ClientEnvironment()).AddEnvironment(SanitizerEnvironment()).PipeInput().CaptureOutput().Spawn());
    input_ = process_->GetInputFileDescriptor();
  }
  ~Child() {
    if (input_ != nullptr) std::fclose(input_);
    if (process_ && process_->IsRunning()) process_->Kill();
  }
  void Type(const std::string& text) {
    std::fputs(text.c_str(), input_);
    std::fflush(input_);
  }
  void Signal(int signalNumber) { ::kill(static_cast<pid_t>(process_->GetPid()), signalNumber); }
  ProcessResult Wait() {
    ProcessResult result = process_->Wait(kExitWaitMs);
    if (result.state == ProcessState::Running) result = process_->Kill();
    return result;
  }

 private:
  std::optional<Process> process_;
  FILE* input_ = nullptr;
};

class ApplicationProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(vek_.Start()); }
  // Waits until the child is in its main loop.
  void WaitRunning(size_t count = 1) {
    ASSERT_TRUE(vek_.WaitFor("qv.vek.ReportDeviceApplicationInitialized", 60000, count));
  }
  bool Unregistered(size_t count = 1) { return vek_.WaitFor("qv.vek.UnregisterDeviceApplication", 30000, count); }

  standins::VekStandIn vek_;
};

TEST_F(ApplicationProcessTest, ConsoleQuitAndSignalsLeadToTheNormalShutdown) {
  struct Case {
    const char* typed;   // console input, or null
    int signalNumber;    // sent when nothing is typed
    const char* output;  // a line the child must have printed, or ""
  };
  const Case cases[] = {
      {"q\n", 0, ""},
      {"help\nquit\n", 0, "Sparse Device Input Commands:"},
      {nullptr, SIGINT, "exiting from signal 2"},
      {nullptr, SIGTERM, "exiting from signal 15"},
  };
  size_t run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed != nullptr ? c.typed : std::to_string(c.signalNumber));
    ++run;
    Child child(vek_, {});
    WaitRunning(run);
    if (c.typed != nullptr) {
      child.Type(c.typed);
    } else {
      child.Signal(c.signalNumber);
    }
    const ProcessResult result = child.Wait();
    EXPECT_EQ(result.state, ProcessState::Exited);
    EXPECT_EQ(result.exitCode, 0u) << result.stderrText;
    EXPECT_NE((result.stdoutText + result.stderrText).find(c.output), std::string::npos);
    EXPECT_TRUE(Unregistered(run));
  }
}

TEST_F(ApplicationProcessTest, TheTerminatorEndsAHangingShutdownWithCodeOneLogsItAndStillUnregisters) {
  Child child(vek_, {"--hang-shutdown"});
  WaitRunning();
  child.Type("q\n");
  const ProcessResult result = child.Wait();
  EXPECT_EQ(result.state, ProcessState::Exited);
  EXPECT_EQ(result.exitCode, 1u);
  const char* logDir = std::getenv("VEK_TEST_DIR");
  ASSERT_NE(logDir, nullptr);
  const std::string log = ReadTextFile(std::string(logDir) + "/VEKTests.log");
  EXPECT_NE(log.find("Helper App: device application did not shut down cleanly!"), std::string::npos);
  // The main thread hangs before its own unregistration: the one request
  // the Vek sees is the terminator's.
  EXPECT_TRUE(Unregistered());
  EXPECT_EQ(vek_.Log().RequestsOfType("qv.vek.UnregisterDeviceApplication").size(), 1u);
}

}  // namespace
}  // namespace testing
}  // namespace qv
