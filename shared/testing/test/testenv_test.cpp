// The test main's private root is removed on every way out a test process
// takes short of a crash or SIGKILL. Each case runs this executable again as
// a child, with its temporary folder pointed at a fresh empty folder, and
// looks at what the child left there.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testenv.h"

// POSIX leaves it to the program to declare this.
extern char** environ;

namespace qv {
namespace testing {
namespace {

// Carries the mode to the child; when it is unset, the child case skips itself.
constexpr const char* kModeVariable = "QV_TESTENV_CHILD_MODE";

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  // A folder that cannot be opened gives the same empty list as an empty one.
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  // stat follows links, so a link to a folder counts as a folder.
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Runs this executable's child case in `mode` with TMPDIR=`tmpdir`; its wait
// status.
int RunChild(const std::string& mode, const std::string& tmpdir) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // Drops inherited copies, so the values added below are the only ones. Matching up to the "="
    // spares longer names that begin the same way.
    if (text.rfind("TMPDIR=", 0) == 0 || text.rfind(std::string(kModeVariable) + "=", 0) == 0) continue;
    environment.push_back(text);
  }
  environment.push_back("TMPDIR=" + tmpdir);
  environment.push_back(std::string(kModeVariable) + "=" + mode);
  std::vector<char*> envp;
  // These pointers lead into the strings of environment, which must not change until the spawn is
  // done.
  for (std::string& text : environment) envp.push_back(&text[0]);
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  // The DISABLED_ prefix keeps the child case out of normal runs, so the second flag is needed as
  // well.
  std::string filter = "--gtest_filter=TestEnvironmentChild.DISABLED_Act";
  std::string alsoDisabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {&self[0], &filter[0], &alsoDisabled[0], nullptr};
  // The child's own test report would only clutter this one's.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an error number. As a wait status, -1 reads as neither exited nor
  // signalled, so the caller's assertion fails.
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

TEST(TestEnvironment, TheRootIsGoneAfterEveryWayOut) {
  struct Case {
    const char* mode;
    int signalNumber;  // 0: the child exits with `exitCode`
    int exitCode;
  };
  // In the signal cases exitCode is not looked at.
  const Case cases[] = {
      {"pass", 0, 0},           {"fail", 0, 1},          {"exit-from-thread", 0, 3},
      {"forked-child-exits", 0, 0}, {"SIGINT", SIGINT, 0}, {"SIGTERM", SIGTERM, 0},
      {"SIGHUP", SIGHUP, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string tmpdir = MakeTempDir("child-tmp");
    const int status = RunChild(c.mode, tmpdir);
    if (c.signalNumber != 0) {
      // The child must die of the signal itself; cleaning up and then exiting with a code would
      // fail here.
      ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
      EXPECT_EQ(WTERMSIG(status), c.signalNumber);
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
      EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
    }
    EXPECT_EQ(Entries(tmpdir), std::vector<std::string>{});
  }
}

TEST(TestEnvironment, TheRootIsPrivateAndChildrenMakeTheirTemporaryFilesInsideIt) {
  ASSERT_TRUE(IsFolder(TestRoot()));
  EXPECT_EQ(std::string(std::getenv("HOME")), TestRoot() + "/home");
  EXPECT_EQ(std::string(std::getenv("TMPDIR")), TestRoot() + "/tmp");
  EXPECT_TRUE(IsFolder(TestRoot() + "/tmp"));
}

TEST(TestEnvironment, RemoveTreeTakesReadOnlyFoldersAndLeavesLinkTargets) {
  const std::string outside = MakeTempDir("outside");
  ASSERT_TRUE(WriteTextFile(outside + "/kept", "x"));
  const std::string tree = MakeTempDir("tree");
  ASSERT_EQ(::mkdir((tree + "/a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((tree + "/a/b").c_str(), 0700), 0);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(WriteTextFile(tree + "/a/file" + std::to_string(i), "y"));
  ASSERT_TRUE(WriteTextFile(tree + "/a/b/deep", "z"));
  ASSERT_EQ(::symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);
  // The inner folder comes first: once the outer one has mode 0, an ordinary user can no longer
  // reach paths inside it. Mode 0500 forbids removing entries, and mode 0 even forbids listing
  // them.
  ASSERT_EQ(::chmod((tree + "/a/b").c_str(), 0500), 0);
  ASSERT_EQ(::chmod((tree + "/a").c_str(), 0), 0);
  EXPECT_TRUE(RemoveTree(tree));
  EXPECT_FALSE(IsFolder(tree));
  // The link was removed without following it.
  EXPECT_EQ(ReadTextFile(outside + "/kept"), "x");
  // Removing a tree that is already gone reports false.
  EXPECT_FALSE(RemoveTree(tree));
}

// The child side of TheRootIsGoneAfterEveryWayOut; does nothing unless run
// by it.
TEST(TestEnvironmentChild, DISABLED_Act) {
  const char* value = std::getenv(kModeVariable);
  if (value == nullptr) GTEST_SKIP();
  const std::string mode = value;
  // Leaves a file in the root, so its removal has to deal with a folder that is not empty.
  ASSERT_TRUE(WriteTextFile(TestRoot() + "/home/something", "made by the child"));
  if (mode == "fail") {
    ADD_FAILURE() << "a failing test";
  } else if (mode == "exit-from-thread") {
    // The exit ends the whole process from the second thread, so this join never returns.
    std::thread([] { std::exit(3); }).join();
  } else if (mode == "forked-child-exits") {
    const pid_t pid = ::fork();
    // The forked copy inherits the exit handlers and runs them here, yet must leave its parent's
    // root alone.
    if (pid == 0) std::exit(0);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child's exit left this process's root in place.
    ASSERT_TRUE(IsFolder(TestRoot() + "/home"));
  } else if (mode == "SIGINT") {
    ::kill(::getpid(), SIGINT);
  } else if (mode == "SIGTERM") {
    ::kill(::getpid(), SIGTERM);
  } else if (mode == "SIGHUP") {
    ::kill(::getpid(), SIGHUP);
  }
}

}  // namespace
}  // namespace testing
}  // namespace qv
