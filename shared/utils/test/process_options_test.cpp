// Child options that need a step between fork and exec: a working directory
// by descriptor, a file-size limit, a kept descriptor, ending with the
// parent, and killing the child's whole process group.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "osutils.h"
#include "process.h"
#include "process_testchild.h"
#include "testenv.h"
#include "waituntil.h"

namespace qv {
namespace {

using ::testing::HasSubstr;

constexpr int kGenerousMs = 30000;

// Whether the process behind `pidfd` ends within the generous bound.
bool EndsInTime(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  return ::poll(&entry, 1, kGenerousMs) == 1;
}

int OpenPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

TEST(ProcessOptionsTest, WorkingDirectoryDescriptorWinsOverTheName) {
  const std::string dir = testing::MakeTempDir("cwdfd");
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ProcessFactory(testing::TestChildCommand({"--print-cwd"}))
                .CaptureOutput()
                .SetWorkingDirectory("/")
                .SetWorkingDirectoryDescriptor(fd)
                .Run()
                .stdoutText,
            dir + "/\n");
  ::close(fd);

  // A descriptor that is not a directory fails the spawn with its reason.
  const std::string file = dir + "/file";
  ASSERT_TRUE(testing::WriteTextFile(file, "x"));
  const int notADirectory = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(notADirectory, 0);
  try {
    ProcessFactory(testing::TestChildCommand({})).SetWorkingDirectoryDescriptor(notADirectory).Spawn();
    ADD_FAILURE() << "no exception";
  } catch (const ProcessException& e) {
    EXPECT_STREQ(e.what(), "Failed to execute: cannot enter the working directory: Not a directory");
  }
  ::close(notADirectory);
}

TEST(ProcessOptionsTest, AWriterPastTheFileSizeLimitFails) {
  const std::string dir = testing::MakeTempDir("fsize");
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto write = [&](const std::string& name, int bytes) {
    return ProcessFactory({"/bin/sh", "-c", "head -c " + std::to_string(bytes) + " /dev/zero > " + name})
        .SetWorkingDirectoryDescriptor(fd)
        .LimitFileSize(4096)
        .Run();
  };
  const ProcessResult within = write("small", 4096);
  EXPECT_EQ(within.state, ProcessState::Exited);
  EXPECT_EQ(within.exitCode, 0u);
  const ProcessResult past = write("large", 100000);
  EXPECT_NE(past.exitCode, 0u);
  struct stat info {};
  ASSERT_EQ(::stat((dir + "/large").c_str(), &info), 0);
  EXPECT_LE(info.st_size, 4096);
  ::close(fd);
}

// A child that spins past its processor time ends with SIGXCPU, and
// dumps no core into its working directory.
TEST(ProcessOptionsTest, AChildPastItsProcessorTimeEnds) {
  const std::string dir = testing::MakeTempDir("cpu");
  const ProcessResult spun =
      ProcessFactory({"/bin/sh", "-c", "while :; do :; done"}).SetWorkingDirectory(dir).LimitCpuTime(1).Run();
  EXPECT_EQ(spun.state, ProcessState::ExitedWithException);
  EXPECT_EQ(spun.exitCode, 128u + SIGXCPU);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  const ProcessResult quick = ProcessFactory({"/bin/sh", "-c", "exit 3"}).LimitCpuTime(1).Run();
  EXPECT_EQ(quick.exitCode, 3u);
}

// The processor time a running child has used grows as it spins, counts
// the children it has waited for, and is no longer read once it is reaped.
TEST(ProcessOptionsTest, TheProcessorTimeOfARunningChild) {
  for (const char* spin : {"while :; do :; done", "while :; do /bin/true; done"}) {
    SCOPED_TRACE(spin);
    Process child = ProcessFactory({"/bin/sh", "-c", spin}).Spawn();
    EXPECT_TRUE(testing::WaitUntil([&] { return child.GetProcessorTimeMs() >= 200; }, 60000))
        << child.GetProcessorTimeMs();
    child.Kill();
    EXPECT_EQ(child.GetProcessorTimeMs(), -1);
  }
}

// The kept descriptor reaches the child under its number, others not; a
// descriptor that cannot be kept fails the spawn.
TEST(ProcessOptionsTest, AKeptDescriptorReachesTheChildAndNoOther) {
  const std::string dir = testing::MakeTempDir("keep");
  ASSERT_TRUE(testing::WriteTextFile(dir + "/kept", "kept text"));
  ASSERT_TRUE(testing::WriteTextFile(dir + "/other", "other text"));
  const int kept = ::open((dir + "/kept").c_str(), O_RDONLY | O_CLOEXEC);
  const int other = ::open((dir + "/other").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  ASSERT_GE(other, 0);
  // The file is renamed away first: the child reads the open file, not the name.
  ASSERT_EQ(::rename((dir + "/kept").c_str(), (dir + "/moved").c_str()), 0);
  const std::string script = "cat /dev/fd/" + std::to_string(kept) + "; cat /dev/fd/" + std::to_string(other) +
                             " 2>/dev/null || echo ' other closed'";
  const ProcessResult result = ProcessFactory({"/bin/sh", "-c", script}).CaptureOutput().KeepDescriptor(kept).Run();
  EXPECT_EQ(result.exitCode, 0u);
  EXPECT_EQ(result.stdoutText, "kept text other closed\n");
  ::close(other);
  ::close(kept);

  for (int fd : {STDERR_FILENO, kept}) {
    SCOPED_TRACE(fd);
    try {
      ProcessFactory(testing::TestChildCommand({})).KeepDescriptor(fd).Spawn();
      ADD_FAILURE() << "no exception";
    } catch (const ProcessException& e) {
      EXPECT_THAT(e.what(), HasSubstr("cannot be kept for the child"));
    }
  }
}

TEST(ProcessOptionsTest, AChildEndsWithItsParent) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The in-between parent: starts a sleeper that must end with it, tells
    // its id, then waits to be killed.
    try {
      Process* sleeper = new Process(ProcessFactory({"/bin/sleep", "300"}).DieWithParent().Spawn());
      const pid_t id = static_cast<pid_t>(sleeper->GetPid());
      if (::write(report[1], &id, sizeof id) != static_cast<ssize_t>(sizeof id)) ::_exit(2);
    } catch (...) {
      ::_exit(3);
    }
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t sleeper = 0;
  ASSERT_EQ(::read(report[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
  ::close(report[0]);
  const int sleeperFd = OpenPidfd(sleeper);
  ASSERT_GE(sleeperFd, 0);
  ASSERT_EQ(::kill(parent, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  EXPECT_TRUE(EndsInTime(sleeperFd)) << "the sleeper outlived its parent";
  ::close(sleeperFd);
}

TEST(ProcessOptionsTest, KillGroupEndsTheChildAndWhatItStarted) {
  const std::string ready = testing::MakeTempDir("group") + "/ready";
  Process child = ProcessFactory(testing::TestChildCommand({"--grandchild", "300000", "--ready", ready, "--wait-stdin"}))
                      .RunDetached()
                      .PipeInput()
                      .Spawn();
  FILE* input = child.GetInputFileDescriptor();
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs);
  while (!FileExists(ready) && std::chrono::steady_clock::now() < giveUp && child.IsRunning()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(FileExists(ready));
  const std::string self = std::to_string(child.GetPid());
  std::ifstream children("/proc/" + self + "/task/" + self + "/children");
  pid_t grandchild = 0;
  ASSERT_TRUE(children >> grandchild);
  const int grandchildFd = OpenPidfd(grandchild);
  ASSERT_GE(grandchildFd, 0);

  EXPECT_TRUE(child.KillGroup());
  const ProcessResult result = child.Wait(INT64_MAX);
  EXPECT_EQ(result.state, ProcessState::Exited);
  EXPECT_EQ(result.exitCode, 0xFFFFFFFFu);
  EXPECT_TRUE(EndsInTime(grandchildFd)) << "the grandchild outlived the group kill";
  ::close(grandchildFd);
  if (input != nullptr) std::fclose(input);
  // Reaped: its id may be another's by now, so nothing is sent.
  EXPECT_FALSE(child.KillGroup());

  // Without a group of its own only the child itself is killed.
  Process alone = ProcessFactory(testing::TestChildCommand({"--sleep-ms", "300000"})).Spawn();
  EXPECT_TRUE(alone.KillGroup());
  EXPECT_EQ(alone.Wait(INT64_MAX).exitCode, 0xFFFFFFFFu);
}

// A program may inherit SIGCHLD ignored, which has the kernel reap its
// children itself: their status would be lost (every wait ECHILD) and a
// group kill could name a reused id.
TEST(ProcessOptionsTest, ChildrenStayWaitableWhenSigchldIsIgnored) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);

  const ProcessResult exited = testing::RunTestChild({"--exit", "3"});
  struct sigaction after {};
  ::sigaction(SIGCHLD, nullptr, &after);
  const bool defaultAfterSpawn = after.sa_handler == SIG_DFL;

  // Ignored again after the spawn: the group kill restores the default
  // before it checks that the leader is still unreaped.
  Process detached = ProcessFactory(testing::TestChildCommand({"--sleep-ms", "300000"})).RunDetached().Spawn();
  ::sigaction(SIGCHLD, &ignore, nullptr);
  const bool groupKilled = detached.KillGroup();
  const ProcessResult killed = detached.Wait(INT64_MAX);
  const bool killedAgain = detached.KillGroup();

  struct sigaction noWait {};
  noWait.sa_handler = SIG_DFL;
  noWait.sa_flags = SA_NOCLDWAIT;
  sigemptyset(&noWait.sa_mask);
  ::sigaction(SIGCHLD, &noWait, nullptr);
  const ProcessResult noWaitExited = testing::RunTestChild({"--exit", "4"});

  ::sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(exited.state, ProcessState::Exited);
  EXPECT_EQ(exited.exitCode, 3u);
  EXPECT_TRUE(defaultAfterSpawn);
  EXPECT_TRUE(groupKilled);
  EXPECT_EQ(killed.state, ProcessState::Exited);
  EXPECT_EQ(killed.exitCode, 0xFFFFFFFFu);
  EXPECT_FALSE(killedAgain) << "a reaped leader's group was signalled";
  EXPECT_EQ(noWaitExited.state, ProcessState::Exited);
  EXPECT_EQ(noWaitExited.exitCode, 4u);
}

}  // namespace
}  // namespace qv
