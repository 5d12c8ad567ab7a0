/*
 * Checks Process and ProcessFactory by starting real children, often a helper program whose
 * arguments tell it what to print, wait for or exit with. A factory collects options, then either
 * spawns, which gives a Process to wait on or kill, or runs the child to its end and returns a
 * ProcessResult with state, exit code and captured output. Other tests cover the environment
 * block, the quoting of logged command lines and the search for processes by name. Some tests
 * change the working directory, the environment or signal handling of the whole process, so they
 * cannot share it with tests running at the same time.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logcapture.h"
#include "logcount.h"
#include "logger.h"
#include "osutils.h"
#include "process.h"
#include "processrunstate.h"
#include "process_testchild.h"
#include "testenv.h"

namespace qv {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::AllMessages;
using testing::LogCapture;

TEST(ProcessTest, RunCollectsExitCodeAndBothStreams) {
  const ProcessResult result = testing::RunTestChild({"--out", "to stdout", "--err", "to stderr", "--exit", "3"});
  EXPECT_EQ(result.state, ProcessState::Exited);
  EXPECT_EQ(result.exitCode, 3u);
  EXPECT_EQ(result.stdoutText, "to stdout");
  EXPECT_EQ(result.stderrText, "to stderr");
}

TEST(ProcessTest, ExitCodesAndSignalsMapToResults) {
  struct Case {
    std::vector<std::string> args;
    uint32_t exitCode;
    ProcessState state;
  };
  // A normal end gives the child's own code. A death by signal gives 128 plus the signal number,
  // so SIGTERM (15) becomes 143 and SIGKILL (9) becomes 137, and the state tells it from a plain
  // exit with the same code.
  const std::vector<Case> cases = {
      {{"--exit", "0"}, 0, ProcessState::Exited},
      {{"--exit", "255"}, 255, ProcessState::Exited},
      {{"--raise", std::to_string(SIGTERM)}, 128 + SIGTERM, ProcessState::ExitedWithException},
      // Killed by someone else: not our Kill(), so a signal death.
      {{"--raise", std::to_string(SIGKILL)}, 128 + SIGKILL, ProcessState::ExitedWithException},
  };
  for (const Case& c : cases) {
    const ProcessResult result = testing::RunTestChild(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(result.state, c.state) << c.args[0] << " " << c.args[1];
  }
}

TEST(ProcessTest, LargeOutputOnBothStreamsArrivesWhole) {
  constexpr size_t kBytes = 1 << 20;  // far beyond a pipe's buffer, on both pipes at once
  // Both pipes have to be drained together: a parent that read one stream to its end first would
  // hang, because the child blocks as soon as the other pipe is full.
  const ProcessResult result = testing::RunTestChild({"--both-bytes", std::to_string(kBytes)});
  ASSERT_EQ(result.state, ProcessState::Exited);
  ASSERT_EQ(result.stdoutText.size(), kBytes);
  ASSERT_EQ(result.stderrText.size(), kBytes);
  // Samples are enough here. 4093 leaves 11 when divided by 26, so neighbouring samples expect
  // different letters, and a shift by anything but a multiple of 26 shows up.
  for (size_t i = 0; i < kBytes; i += 4093) {
    ASSERT_EQ(result.stdoutText[i], static_cast<char>('a' + i % 26)) << i;
    ASSERT_EQ(result.stderrText[i], static_cast<char>('A' + i % 26)) << i;
  }
}

TEST(ProcessTest, TimedWaitThenFinalResultIsCached) {
  // The helper works through its arguments in order: it prints "early", blocks until its input
  // closes, prints "late" and exits with 7.
  Process process = ProcessFactory(testing::TestChildCommand({"--out", "early", "--wait-stdin", "--out", "late",
                                                              "--exit", "7"}))
                        .CaptureOutput()
                        .PipeInput()
                        .Spawn();
  // A zero timeout only polls. While the child runs, the result has exit code 0 and no text, even
  // if "early" has already arrived.
  const ProcessResult running = process.Wait(0);
  EXPECT_EQ(running.state, ProcessState::Running);
  EXPECT_EQ(running.exitCode, 0u);
  EXPECT_TRUE(running.stdoutText.empty());
  EXPECT_EQ(process.Wait(20).state, ProcessState::Running);
  EXPECT_TRUE(process.IsRunning());

  FILE* input = process.GetInputFileDescriptor();
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(process.GetInputFileDescriptor(), nullptr);  // handed out once
  // Closing the write end gives the child its end of file. Without this the unlimited wait below
  // would never return.
  std::fclose(input);
  const ProcessResult done = process.Wait(INT64_MAX);
  EXPECT_EQ(done.state, ProcessState::Exited);
  EXPECT_EQ(done.exitCode, 7u);
  EXPECT_EQ(done.stdoutText, "earlylate");
  EXPECT_FALSE(process.IsRunning());

  // Killing a finished process changes nothing and returns the stored result, output included.
  const ProcessResult again = process.Kill();
  EXPECT_EQ(again.exitCode, 7u);
  EXPECT_EQ(again.stdoutText, "earlylate");
}

TEST(ProcessTest, KillEndsAWaitingChild) {
  Process process = ProcessFactory(testing::TestChildCommand({"--out", "before", "--wait-stdin"}))
                        .CaptureOutput()
                        .PipeInput()
                        .Spawn();
  // A kill through the object counts as an ordinary exit with code 0xFFFFFFFF, unlike a SIGKILL
  // from elsewhere, which is reported as 137. Later waits return the same code.
  const ProcessResult killed = process.Kill();
  EXPECT_EQ(killed.state, ProcessState::Exited);
  EXPECT_EQ(killed.exitCode, 0xFFFFFFFFu);
  EXPECT_EQ(process.Wait(0).exitCode, 0xFFFFFFFFu);
}

TEST(ProcessTest, GrandchildHoldingThePipesDoesNotHoldUpRun) {
  // The grandchild would keep the pipes open for a minute.
  const ProcessResult result = testing::RunTestChild({"--grandchild", "60000", "--out", "parent done"});
  EXPECT_EQ(result.state, ProcessState::Exited);
  EXPECT_THAT(result.stdoutText, HasSubstr("parent done"));
  // The output begins with the word "grandchild" and its process id, which the test needs to look
  // for that process and to end it.
  std::istringstream words(result.stdoutText);
  std::string label;
  pid_t grandchild = 0;
  words >> label >> grandchild;
  ASSERT_EQ(label, "grandchild");
  ASSERT_GT(grandchild, 0);
  // Signal 0 delivers nothing and only tells whether the process exists.
  EXPECT_EQ(::kill(grandchild, 0), 0) << "the grandchild should still be running";
  ::kill(grandchild, SIGKILL);
}

TEST(ProcessTest, SpawnFailuresThrow) {
  try {
    // A program that cannot be started is reported by an exception from Spawn itself, not by the
    // exit code of a child.
    ProcessFactory({"/nonexistent/program"}).Spawn();
    FAIL() << "no exception";
  } catch (const ProcessException& e) {
    EXPECT_STREQ(e.what(), "Failed to execute: No such file or directory");
  }
  // An empty command line is refused in the same way.
  EXPECT_THROW(ProcessFactory({}).Run(), ProcessException);
  EXPECT_THROW(ProcessFactory({testing::TestChildPath()}).SetWorkingDirectory("/nonexistent").Spawn(),
               ProcessException);
  // A directory is not a program.
  EXPECT_THROW(ProcessFactory({testing::MakeTempDir("notaprogram")}).Spawn(), ProcessException);
}

// A bare name is found only in absolute search-path entries: never in the
// working directory, neither directly nor through an empty, "." or
// relative entry.
TEST(ProcessTest, BareNameNotOnTheSearchPathNeverRunsFromTheWorkingDirectory) {
  const std::string dir = testing::MakeTempDir("cwdtool");
  // The script creates this file when it runs, so its presence tells whether the tool was started.
  const std::string marker = dir + "/ran";
  const std::string script = "#!/bin/sh\necho ran > " + marker + "\n";
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
  // One copy lies where an empty or "." entry would lead, the other where the relative entry sub
  // would.
  for (const std::string& path : {dir + "/qv-cwd-tool", dir + "/sub/qv-cwd-tool"}) {
    ASSERT_TRUE(testing::WriteTextFile(path, script));
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  const std::string previousDirectory = GetCurrentWorkingDirectory();
  const char* previousPath = std::getenv("PATH");
  const std::string savedPath = previousPath != nullptr ? previousPath : "";
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  ::setenv("PATH", ":.:sub:/nonexistent-bin:", 1);
  // The caches are reset after each change of PATH, so that no lookup answers from the old value.
  ResetOsUtilsCachesForTesting();

  std::string what;
  try {
    ProcessFactory({"qv-cwd-tool"}).Run();
  } catch (const ProcessException& e) {
    what = e.what();
  }
  // Has to be read before the explicit run below, which creates the same marker.
  const bool ranFromTheWorkingDirectory = FileExists(marker);
  // The same tool named with a directory runs: the refusal is the lookup's.
  const ProcessResult explicitPath = ProcessFactory({"./qv-cwd-tool"}).Run();

  ::setenv("PATH", savedPath.c_str(), 1);
  ResetOsUtilsCachesForTesting();
  ASSERT_EQ(::chdir(previousDirectory.c_str()), 0);
  EXPECT_EQ(what, "Failed to execute: No such file or directory");
  EXPECT_FALSE(ranFromTheWorkingDirectory);
  EXPECT_EQ(explicitPath.state, ProcessState::Exited);
  EXPECT_TRUE(FileExists(marker)) << "the explicit path did not run";
}

TEST(ProcessTest, WorkingDirectory) {
  const std::string dir = testing::MakeTempDir("cwd");
  // Without an option the child starts in this process's directory. Both sides carry a trailing
  // slash, so only the newline is added.
  EXPECT_EQ(testing::RunTestChild({"--print-cwd"}).stdoutText, GetCurrentWorkingDirectory() + "\n");
  EXPECT_EQ(ProcessFactory(testing::TestChildCommand({"--print-cwd"})).CaptureOutput().SetWorkingDirectory(dir).Run().stdoutText,
            dir + "/\n");
  ProcessFactory own(testing::TestChildCommand({"--print-cwd"}));
  EXPECT_EQ(own.CaptureOutput().UseExecutableDirectory().Run().stdoutText,
            GetDirectoryName(testing::TestChildPath()) + "\n");

  // A relative program path means this process's directory, not the child's.
  const std::string name = GetFileName(testing::TestChildPath());
  ASSERT_EQ(::chdir(GetDirectoryName(testing::TestChildPath()).c_str()), 0);
  // The child starts in dir, where no such program lies, so "./" has to be taken from the
  // directory this process is in.
  EXPECT_EQ(ProcessFactory({"./" + name, "--print-cwd"}).CaptureOutput().SetWorkingDirectory(dir).Run().stdoutText,
            dir + "/\n");

  // Not on the search path: the name stays as it is, and its directory is "./".
  EXPECT_EQ(ProcessFactory({"no-such-tool-anywhere"}).UseExecutableDirectory().GetExecutable(),
            "no-such-tool-anywhere");
}

TEST(ProcessTest, AddedEnvironmentReplacesInheritedEntries) {
  ASSERT_EQ(::setenv("QV_PROBE", "parent", 1), 0);
  ASSERT_EQ(::setenv("QV_KEPT", "inherited", 1), 0);
  // QV_PROBE has three values here: the inherited "parent", then "first", then "child". The last
  // one added wins, while QV_KEPT passes through untouched.
  const ProcessResult result = ProcessFactory(testing::TestChildCommand(
                                                  {"--print-env", "QV_PROBE", "--print-env", "QV_KEPT",
                                                   "--print-env", "QV_NEW"}))
                                   .CaptureOutput()
                                   .AddEnvironment({"QV_PROBE=first", "QV_NEW=added"})
                                   .AddEnvironment({"QV_PROBE=child"})
                                   .Run();
  EXPECT_EQ(result.stdoutText, "QV_PROBE=child\nQV_KEPT=inherited\nQV_NEW=added\n");

  const std::vector<std::string> block = BuildEnvironmentBlock({"QV_PROBE=child"});
  // The inherited entry is replaced, not shadowed: a block with two entries of one name would
  // leave the choice to whoever reads it.
  EXPECT_EQ(std::count(block.begin(), block.end(), "QV_PROBE=child"), 1);
  EXPECT_THAT(block, Not(Contains("QV_PROBE=parent")));
  EXPECT_EQ(block.back(), "QV_PROBE=child");
  // With no changes the block is empty, not a copy of the inherited variables.
  EXPECT_TRUE(BuildEnvironmentBlock({}).empty());
}

TEST(ProcessTest, QuoteCommandLine) {
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
  };
  // A space, a tab, a line end or one of | < > ^ puts an argument in quotes; a quote mark alone
  // does not. An empty argument leaves just its two spaces, so the line cannot be split back into
  // arguments reliably.
  const std::vector<Case> cases = {
      {{"a", "b c"}, "a \"b c\""},
      {{"a", "", "b"}, "a  b"},
      {{"tab\there", "pipe|", "<in", "out>", "x^y", "cr\r", "lf\n"},
       "\"tab\there\" \"pipe|\" \"<in\" \"out>\" \"x^y\" \"cr\r\" \"lf\n\""},
      {{"say \"hi\"", "plain\"quote"}, "\"say \"hi\"\" plain\"quote"},  // nothing is escaped
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteCommandLine(c.arguments), c.line);
}

TEST(ProcessTest, ArgumentsReachTheChildUnchanged) {
  // Text that a shell or the quoting of log lines would mangle.
  const std::string tricky = "a \"quoted\" $HOME; `x` | y > z";
  EXPECT_EQ(testing::RunTestChild({"--out", tricky}).stdoutText, tricky);
}

TEST(ProcessTest, SpawnLogsItsCommandLineWhenVerbose) {
  LogCapture capture(LOG_LEVEL_VERBOSE);
  ProcessFactory(testing::TestChildCommand({"--out", "a b"}))
      .SetWorkingDirectory("/tmp")
      .AddEnvironment({"X=1"})
      .CaptureOutput()
      .Run();
  // The line shows the working directory, the added variables and the quoted command, in this
  // order.
  EXPECT_THAT(AllMessages(capture),
              Contains("Spawning process: /tmp> X=1 " + testing::TestChildPath() + " --out \"a b\""));
}

TEST(ProcessTest, OptionsWithoutMeaningAreLoggedAndIgnored) {
  LogCapture capture;
  const ProcessResult result = ProcessFactory(testing::TestChildCommand({"--print-sid"}))
                                   .CaptureOutput()
                                   .RunInConsole()
                                   .RunDetached()
                                   .AttachAsDebugger()
                                   .Run();
  // None of the three messages is an error for the caller: the child still runs to its normal end.
  EXPECT_EQ(result.state, ProcessState::Exited);
  const std::vector<std::string> messages = AllMessages(capture);
  EXPECT_THAT(messages, Contains("Failed to combine RunInConsole() with RunDetached(); ignoring RunDetached()"));
  EXPECT_THAT(messages, Contains(HasSubstr("RunInConsole() is unsupported")));
  EXPECT_THAT(messages, Contains(HasSubstr("AttachAsDebugger() is unsupported")));
  // RunDetached was dropped: the child stays in this session.
  std::istringstream words(result.stdoutText);
  pid_t sid = 0, pid = 0;
  words >> sid >> pid;
  EXPECT_EQ(sid, ::getsid(0));
}

TEST(ProcessTest, RunDetachedStartsANewSession) {
  const ProcessResult result =
      ProcessFactory(testing::TestChildCommand({"--print-sid"})).CaptureOutput().RunDetached().Run();
  std::istringstream words(result.stdoutText);
  pid_t sid = 0, pid = 0;
  words >> sid >> pid;
  // A session has the process id of its leader, so equal ids mean that the child leads a session
  // of its own.
  EXPECT_EQ(sid, pid);
  EXPECT_NE(sid, ::getsid(0));
}

TEST(ProcessTest, InputStreamNeedsPipeInput) {
  LogCapture capture;
  Process process = ProcessFactory(testing::TestChildCommand({})).Spawn();
  // There is no pipe to hand out, so the caller gets null and a log line, while the child carries
  // on.
  EXPECT_EQ(process.GetInputFileDescriptor(), nullptr);
  EXPECT_THAT(AllMessages(capture), Contains(HasSubstr("Failed to map input to file: ")));
  EXPECT_EQ(process.Wait(INT64_MAX).state, ProcessState::Exited);
}

TEST(ProcessTest, ChildGetsDefaultSignalHandling) {
  // Ignored here, but a child must still die of it.
  ::signal(SIGTERM, SIG_IGN);
  // An ignored signal stays ignored across exec. Unless the child's handling is reset, it would
  // survive the raise and exit with 9.
  const ProcessResult result = testing::RunTestChild({"--raise", std::to_string(SIGTERM), "--exit", "9"});
  ::signal(SIGTERM, SIG_DFL);
  EXPECT_EQ(result.state, ProcessState::ExitedWithException);
  EXPECT_EQ(result.exitCode, 128u + SIGTERM);
}

TEST(ProcessTest, FindRunningProcessesByName) {
  const uint32_t self = Process::GetCurrentProcessId();
  std::string upper = GetExecutableName();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Case does not matter in the comparison.
  EXPECT_THAT(Process::FindRunningProcesses(upper.c_str()), Contains(self));
  // A directory in front is dropped, even with slash and backslash mixed.
  EXPECT_THAT(Process::FindRunningProcesses(("some/dir\\" + GetExecutableName()).c_str()), Contains(self));
  EXPECT_THAT(Process::FindRunningProcesses(nullptr), Contains(self));
  EXPECT_TRUE(Process::FindRunningProcesses("no-such-process-name").empty());
  EXPECT_FALSE(Process::IsProcessRunning("no-such-process-name"));

  // This child stays alive until Release, so it can be looked up while it is surely running.
  testing::HoldingChild child({});
  ASSERT_TRUE(child.ready());
  EXPECT_THAT(Process::FindRunningProcesses(GetFileName(testing::TestChildPath()).c_str()),
              Contains(child.process().GetPid()));
  child.Release();
  // Ended and reaped: gone from the list.
  EXPECT_THAT(Process::FindRunningProcesses(GetFileName(testing::TestChildPath()).c_str()),
              Not(Contains(child.process().GetPid())));
}

TEST(ProcessTest, KillProcessesByName) {
  // A private copy of the helper under a name no other test uses.
  const std::string name = "qvkillme" + std::to_string(::getpid());
  const std::string copy = testing::MakeTempDir("kill") + "/" + name;
  ASSERT_TRUE(testing::WriteTextFile(copy, testing::ReadTextFile(testing::TestChildPath())));
  // The copy was written as an ordinary file, so it needs execute permission before it can be
  // started.
  ASSERT_EQ(::chmod(copy.c_str(), 0700), 0);
  Process process = ProcessFactory({copy, "--wait-stdin"}).PipeInput().Spawn();
  ASSERT_TRUE(Process::IsProcessRunning(name.c_str()));

  EXPECT_TRUE(Process::KillProcesses(name.c_str()));
  const ProcessResult result = process.Wait(INT64_MAX);
  EXPECT_EQ(result.state, ProcessState::ExitedWithException);  // killed, but not through this object
  EXPECT_EQ(result.exitCode, 128u + SIGKILL);
  // Wait has collected the child, so no process has this name any more, and finding none gives
  // false.
  EXPECT_FALSE(Process::KillProcesses(name.c_str()));
}

TEST(ProcessTest, ProcessFromAnId) {
  // An id that cannot be waited for gives an error state with its own code instead of an
  // exception.
  EXPECT_EQ(Process(0).Wait(0).state, ProcessState::Error);
  EXPECT_EQ(Process(0).Wait(0).exitCode, 0x80000000u);

  // This process is not its own child, so its state cannot come from waitpid; it must still be
  // reported as running.
  Process self(Process::GetCurrentProcessId());
  EXPECT_TRUE(self.IsRunning());
  EXPECT_EQ(self.Wait(0).state, ProcessState::Running);
}


TEST(ProcessTest, ChildWithNullInputRemovedVariablesAndItsOwnSession) {
  ASSERT_EQ(::setenv("QV_DROPPED", "parent", 1), 0);
  ASSERT_EQ(::setenv("QV_KEPT", "inherited", 1), 0);
  const ProcessResult env = ProcessFactory(testing::TestChildCommand(
                                               {"--print-env", "QV_DROPPED", "--print-env", "QV_KEPT", "--print-sid"}))
                                .CaptureOutput()
                                .InputFromNull()
                                .RunDetached()
                                .RemoveEnvironment({"QV_DROPPED"})
                                .Run();
  std::istringstream lines(env.stdoutText);
  std::string dropped, kept;
  pid_t sid = 0, pid = 0;
  // The lines come in the order of the arguments: first the two variables, then the session and
  // process ids.
  std::getline(lines, dropped);
  std::getline(lines, kept);
  lines >> sid >> pid;
  EXPECT_EQ(dropped, "QV_DROPPED unset");
  EXPECT_EQ(kept, "QV_KEPT=inherited");
  EXPECT_EQ(sid, pid);

  // Removing every variable still gives the child an environment of its own (an empty one).
  std::vector<std::string> all;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    // Only the name before the first '=' is kept, as removal goes by name.
    all.push_back(text.substr(0, text.find('=')));
  }
  EXPECT_TRUE(BuildEnvironmentBlock({}, all).empty());
  // An empty block also stands for "no changes", so the block alone does not tell the two cases
  // apart. The child is asked instead: QV_KEPT is still set in this process and must not be
  // inherited.
  EXPECT_EQ(ProcessFactory(testing::TestChildCommand({"--print-env", "QV_KEPT"}))
                .CaptureOutput()
                .RemoveEnvironment(all)
                .Run()
                .stdoutText,
            "QV_KEPT unset\n");

  // The path leads to readlink's own standard input, so the output names what the child was given
  // there.
  const ProcessResult input = ProcessFactory({"readlink", "/proc/self/fd/0"}).CaptureOutput().InputFromNull().Run();
  EXPECT_EQ(input.stdoutText, "/dev/null\n");
}

TEST(ProcessTest, ADroppedRunningChildIsNeitherKilledNorLeftAZombie) {
  const std::string done = testing::MakeTempDir("reaped") + "/done";
  // Kept outside the block, because the Process is gone when the id is needed.
  uint32_t pid = 0;
  {
    // It writes far more than a pipe holds after its Process is gone.
    Process process = ProcessFactory(testing::TestChildCommand(
                                         {"--sleep-ms", "200", "--both-bytes", "1048576", "--ready", done}))
                          .CaptureOutput()
                          .Spawn();
    pid = process.GetPid();
    EXPECT_EQ(process.Wait(0).state, ProcessState::Running);
  }
  // An ended child keeps its entry in /proc until it is collected, so the entry's disappearance
  // shows that this was done. The other file shows that the child got through its output first,
  // which takes a reader: a full pipe would block it, and one without a reader would bring
  // SIGPIPE.
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  // Bounded only to turn a fault into a failure instead of a hang.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((FileExists(stat) || !FileExists(done)) && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(FileExists(done)) << "the child did not finish its output";
  EXPECT_FALSE(FileExists(stat)) << "the ended child was not collected";
}

TEST(ProcessTest, CapturedOutputIsCappedPerStreamWithOneLogLine) {
  LogCapture capture;
  // Each stream gets 100000 bytes more than the cap. The child must still reach its own exit code,
  // so the surplus has to be read and dropped, not left in the pipe to block it.
  const size_t bytes = kMaxCapturedOutputBytes + 100000;
  const ProcessResult result = testing::RunTestChild({"--both-bytes", std::to_string(bytes), "--exit", "4"});
  EXPECT_EQ(result.exitCode, 4u);
  ASSERT_EQ(result.stdoutText.size(), kMaxCapturedOutputBytes);
  ASSERT_EQ(result.stderrText.size(), kMaxCapturedOutputBytes);
  // The start of the stream is what is kept, so the last byte has the letter for its position,
  // kMaxCapturedOutputBytes - 1.
  EXPECT_EQ(result.stdoutText.back(), static_cast<char>('a' + (kMaxCapturedOutputBytes - 1) % 26));
  const std::vector<std::string> messages = AllMessages(capture);
  // One line for each of the two streams, however much of it is dropped.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.find("dropping the rest") != std::string::npos; }),
            2);
}

}  // namespace
}  // namespace qv
