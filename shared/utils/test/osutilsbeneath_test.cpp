// Opening and removing inside a folder by descriptor.
#include <atomic>
#include <cerrno>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "osutils.h"
#include "testenv.h"

namespace qv {
namespace {

using ::testing::HasSubstr;

// A folder holding one of each kind of entry, opened as a descriptor.
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  // Every test on this fixture runs once for each way of opening, and both must give the same
  // results and messages. The links cover each kind of target: a file and a folder inside, a file
  // and a folder outside, and nothing at all.
  void SetUp() override {
    // The choice outlives the test object, so TearDown sets it back to false for the tests that
    // follow.
    SetOpenBeneathWalkForTesting(GetParam());
    outside_ = testing::MakeTempDir("outside");
    root_ = testing::MakeTempDir("root");
    ASSERT_TRUE(testing::WriteTextFile(outside_ + "/x", "outside"));
    ASSERT_TRUE(testing::WriteTextFile(root_ + "/f", "file"));
    ASSERT_EQ(::mkdir((root_ + "/sub").c_str(), 0755), 0);
    ASSERT_TRUE(testing::WriteTextFile(root_ + "/sub/g", "nested"));
    ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("f", (root_ + "/lnk").c_str()), 0);
    ASSERT_EQ(::symlink("missing", (root_ + "/dangling").c_str()), 0);
    ASSERT_EQ(::symlink(outside_.c_str(), (root_ + "/out").c_str()), 0);
    ASSERT_EQ(::symlink((outside_ + "/x").c_str(), (root_ + "/outfile").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (root_ + "/sublink").c_str()), 0);
    dirFd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd_, 0);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when the descriptor may still be -1.
    if (dirFd_ >= 0) ::close(dirFd_);
    SetOpenBeneathWalkForTesting(false);
  }

  // Reads from the current position until the end or an error. An error just ends the text, so it
  // shows up as a mismatch in the caller's comparison.
  static std::string ReadAll(int fd) {
    std::string text;
    char buffer[256];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
    return text;
  }

  // A separate folder that must stay out of reach; "out" and "outfile" in root_ point into it.
  std::string outside_;
  std::string root_;
  int dirFd_ = -1;
};

TEST_P(BeneathTest, RegularFilesOpenAndEverythingElseIsRefusedWithItsReason) {
  struct Case {
    const char* path;
    const char* content;  // null: refused with `reason`
    const char* reason;
  };
  // A ".." is fine while the path stays inside: "sub/../f" opens, "sub/../../x" climbs one level
  // too far. Links are refused even when their target lies inside, with one reason for a link at
  // the end ("lnk") and another for a link on the way ("sublink/g"). "missing" and "f/" carry the
  // system's own error text.
  const Case cases[] = {
      {"f", "file", nullptr},
      {"sub/g", "nested", nullptr},
      {"./sub//g", "nested", nullptr},
      {"sub/../f", "file", nullptr},
      {"", nullptr, "the path is empty"},
      {".", nullptr, "is not a regular file"},
      {"sub", nullptr, "is not a regular file"},
      {"sub/..", nullptr, "is not a regular file"},
      {"fifo", nullptr, "is not a regular file"},
      {"lnk", nullptr, "is a symbolic link"},
      {"dangling", nullptr, "is a symbolic link"},
      {"outfile", nullptr, "is a symbolic link"},
      {"out/x", nullptr, "passes through a symbolic link"},
      {"sublink/g", nullptr, "passes through a symbolic link"},
      {"../x", nullptr, "leaves its folder"},
      {"sub/../../x", nullptr, "leaves its folder"},
      {"/etc/passwd", nullptr, "is an absolute path"},
      {"missing", nullptr, "No such file or directory"},
      {"f/", nullptr, "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    const int fd = OpenRegularFileBeneath(dirFd_, c.path, error);
    if (c.content != nullptr) {
      ASSERT_GE(fd, 0) << error;
      EXPECT_EQ(error, "");
      // The descriptor handed out must be an ordinary blocking one that closes on exec, however
      // the file was opened inside.
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      EXPECT_EQ(ReadAll(fd), c.content);
      ::close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      // The message quotes the path as it was passed in, not a tidied form of it.
      EXPECT_THAT(error, HasSubstr("'" + std::string(c.path) + "'"));
      EXPECT_THAT(error, HasSubstr(c.reason));
    }
  }
}

TEST_P(BeneathTest, FoldersAndLinksThemselvesWithOtherFlags) {
  std::string error;
  // A trailing slash is accepted for a folder when O_DIRECTORY asks for one.
  const int sub = OpenBeneath(dirFd_, "sub/", O_RDONLY | O_DIRECTORY, error);
  ASSERT_GE(sub, 0) << error;
  // The descriptor serves as the start of the next open.
  const int nested = OpenRegularFileBeneath(sub, "g", error);
  ASSERT_GE(nested, 0) << error;
  EXPECT_EQ(ReadAll(nested), "nested");
  ::close(nested);
  // The file exists in root_, yet the limit is the folder whose descriptor is passed, here sub,
  // not the one that sub itself was opened from.
  EXPECT_EQ(OpenRegularFileBeneath(sub, "../f", error), -1);
  EXPECT_THAT(error, HasSubstr("leaves its folder"));
  ::close(sub);

  // O_PATH with O_NOFOLLOW would hand out the link itself.
  EXPECT_EQ(OpenBeneath(dirFd_, "lnk", O_PATH | O_NOFOLLOW, error), -1);
  EXPECT_THAT(error, HasSubstr("is a symbolic link"));
  // The link leads to a real folder inside root_, so following it would have satisfied
  // O_DIRECTORY.
  EXPECT_EQ(OpenBeneath(dirFd_, "sublink", O_RDONLY | O_DIRECTORY, error), -1);
  EXPECT_THAT(error, HasSubstr("is a symbolic link"));

  // Creating below the folder works; creating through a link does not.
  const int created = OpenBeneath(dirFd_, "sub/new", O_WRONLY | O_CREAT | O_EXCL, error);
  ASSERT_GE(created, 0) << error;
  ::close(created);
  EXPECT_TRUE(FileExists(root_ + "/sub/new"));
  EXPECT_EQ(OpenBeneath(dirFd_, "out/new", O_WRONLY | O_CREAT, error), -1);
  // The returned -1 alone would not show that no file was left behind outside.
  EXPECT_FALSE(FileExists(outside_ + "/new"));
}

TEST_P(BeneathTest, ADeviceNodeOrAFifoIsRefusedWithoutBeingOpened) {
  // Opening a device can act on it (a tape rewinds, a modem hangs up), and
  // opening a FIFO releases a writer waiting in its open: neither is opened
  // at all, which inotify would see as an open event.
  std::vector<std::string> names{"fifo"};
  // Making a device node needs privileges; without them only the FIFO is checked.
  if (::mknod((root_ + "/null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0) names.push_back("null");
  // Non-blocking, so that reading an empty event queue fails with EAGAIN at once. With a blocking
  // descriptor the good case would hang.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // The watch sits on the entry itself, so opening its folder or its neighbours raises no event.
    ASSERT_GE(::inotify_add_watch(watch, (root_ + "/" + name).c_str(), IN_OPEN), 0);
    std::string error;
    EXPECT_EQ(OpenRegularFileBeneath(dirFd_, name, error), -1);
    EXPECT_THAT(error, HasSubstr("is not a regular file"));
    char buffer[4096];
    // Any queued open event would make this read return a positive length.
    EXPECT_EQ(::read(watch, buffer, sizeof buffer), -1) << "it was opened";
    EXPECT_EQ(errno, EAGAIN);
  }
  ::close(watch);
}

// Makes openat2 fail with EPERM in this process, as a container's seccomp
// filter that does not know the call does.
bool RefuseOpenat2() {
  // The first test skips the early "allow" on x86-64. On another architecture everything is
  // allowed, since call numbers differ there. The second test falls through to the EPERM return
  // for openat2 and jumps over it to "allow" for every other call.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // The no-new-privileges flag has to come first: without it the kernel accepts a filter only from
  // a privileged process.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The child reports through its exit code: 2 when the filter could not be installed, 1 when a
// result was wrong, 0 when the nested file was read and the path through a link was still refused
// with its usual reason. It leaves by _Exit, which skips exit handlers and static destructors.
TEST_P(BeneathTest, AFilterThatRefusesOpenat2LeavesTheWalkToDoIt) {
  // In a child of its own: the filter cannot be taken back.
  EXPECT_EXIT(
      {
        std::string error;
        const int warm = OpenRegularFileBeneath(dirFd_, "f", error);  // openat2 known to work, where it does
        if (warm >= 0) ::close(warm);
        if (!RefuseOpenat2()) std::_Exit(2);
        const int fd = OpenRegularFileBeneath(dirFd_, "sub/g", error);
        const bool read = fd >= 0 && ReadAll(fd) == "nested";
        const bool refused = OpenRegularFileBeneath(dirFd_, "out/x", error) < 0 &&
                             error.find("passes through a symbolic link") != std::string::npos;
        std::_Exit(read && refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Builds `depth` nested folders "d" below `root`, each with a file, and at
// the bottom a link to `outside`; holds one descriptor at a time.
bool BuildDeepTree(const std::string& root, int depth, const std::string& outside) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Each round creates "f" and "d" relative to the current folder and then steps into "d", so
  // every name stays one component long however deep the tree gets. A failed step leaves fd
  // negative, which ends the loop.
  for (int i = 0; i < depth && fd >= 0; ++i) {
    const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (file < 0 || ::mkdirat(fd, "d", 0755) != 0) {
      // The file may be open here, when it was mkdirat that failed.
      if (file >= 0) ::close(file);
      ::close(fd);
      return false;
    }
    ::close(file);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  const bool linked = ::symlinkat(outside.c_str(), fd, "out") == 0;
  ::close(fd);
  return linked;
}

TEST(OsRemoveContentsTest, ADeepTreeGoesWithFewDescriptorsAndLinksAreNotFollowed) {
  // With a limit of 64 descriptors, a walk that kept one open for each level would run out long
  // before level 1500.
  constexpr int kDepth = 1500;
  const std::string outside = testing::MakeTempDir("outside");
  ASSERT_TRUE(testing::WriteTextFile(outside + "/keep", "precious"));
  const std::string root = testing::MakeTempDir("deep");
  ASSERT_TRUE(BuildDeepTree(root, kDepth, outside));
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/top-link").c_str()), 0);
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  // Far fewer descriptors than the tree is deep.
  rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges.
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::ostringstream report;
  const bool removed = RemoveContentsAt(fd, root, report);
  // Restored before the results are checked, because a failed check could otherwise leave the
  // whole process with 64 descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  // Cut to 2000 characters, as a report on a tree this deep could be very long.
  EXPECT_TRUE(removed) << report.str().substr(0, 2000);
  EXPECT_EQ(report.str(), "");
  EXPECT_TRUE(ListDirectory(root).empty());
  EXPECT_TRUE(IsDirectory(root));  // the folder itself stays
  // The links at the top and at the bottom were removed as entries, and what they point to is
  // untouched.
  EXPECT_EQ(testing::ReadTextFile(outside + "/keep"), "precious");
  ::close(fd);
}

TEST(OsRemoveContentsTest, AFolderMovedOutDuringTheWalkStopsItBeforeItTouchesItsNewPlace) {
  // Enough files to keep the walk busy in a/b between its first deletion and the rename.
  constexpr int kFiles = 5000;
  const std::string outside = testing::MakeTempDir("outside");
  ASSERT_TRUE(testing::WriteTextFile(outside + "/keep", "precious"));
  const std::string root = testing::MakeTempDir("moving");
  const std::string inner = root + "/a/b";
  ASSERT_EQ(::mkdir((root + "/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);
  for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(testing::WriteTextFile(inner + "/f" + std::to_string(i), "x"));
  // As soon as the walk deletes its first entry of a/b, a/b moves out.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch is set before the walk starts, so the first deletion cannot be missed.
  ASSERT_GE(::inotify_add_watch(watch, inner.c_str(), IN_DELETE), 0);
  std::atomic<bool> moved{false};
  std::thread mover([&] {
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 30000) != 1) return;  // bounded: the test fails below
    // A rename keeps the folder's identity, so a descriptor the walk holds on a/b now leads into
    // outside. Deleting on through it would empty the new place.
    moved = ::rename(inner.c_str(), (outside + "/b").c_str()) == 0;
  });
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::ostringstream report;
  const bool removed = RemoveContentsAt(fd, root, report);
  // Joined before "moved" is read and before the watch that the thread polls is closed.
  mover.join();
  ::close(watch);
  ::close(fd);
  if (!moved) {
    // On a loaded machine the walk may finish a/b before the move: then it
    // must simply have removed everything.
    EXPECT_TRUE(removed) << report.str();
    GTEST_SKIP() << "the walk finished before the folder could be moved";
  }
  EXPECT_FALSE(removed);
  // The report names the folder by its old path under root, followed by the reason.
  EXPECT_THAT(report.str(), HasSubstr(root + "/a/b/ (moved while it was being removed)"));
  EXPECT_EQ(testing::ReadTextFile(outside + "/keep"), "precious");
  EXPECT_TRUE(IsDirectory(root + "/a"));
}

TEST(OsRemoveContentsTest, AMountPointInsideStaysWithEverythingUnderItAndSoDoesTheKeptEntry) {
  const std::string root = testing::MakeTempDir("mounted");
  ASSERT_EQ(::mkdir((root + "/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/a/mnt").c_str(), 0755), 0);
  ASSERT_TRUE(testing::WriteTextFile(root + "/a/f", "x"));
  ASSERT_TRUE(testing::WriteTextFile(root + "/keep", "marker"));
  std::string why;
  // Mounting may not be possible where the tests run, in which case the test is skipped with the
  // reason.
  if (!testing::MountPrivateTmpfs(root + "/a/mnt", why)) GTEST_SKIP() << why;
  // Written after mounting, so the file lies in the mounted file system and not in the folder
  // hidden below it.
  ASSERT_TRUE(testing::WriteTextFile(root + "/a/mnt/under", "precious"));
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::ostringstream report;
  const bool removed = RemoveContentsAt(fd, root, report, "keep");
  ::close(fd);
  EXPECT_FALSE(removed);
  // An exact match: neither the kept entry nor "a", which has to stay because it holds the mount
  // point, gets a line of its own.
  EXPECT_EQ(report.str(), root + "/a/mnt/ (a mount point, left as it is)\n");
  EXPECT_EQ(testing::ReadTextFile(root + "/a/mnt/under"), "precious");
  // A mount point does not stop the walk; its neighbours in the same folder are still removed.
  EXPECT_FALSE(FileExists(root + "/a/f"));
  EXPECT_EQ(testing::ReadTextFile(root + "/keep"), "marker");
  testing::UnmountPrivate(root + "/a/mnt");
}

INSTANTIATE_TEST_SUITE_P(OsBeneath, BeneathTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // The suffix tells in a failing test's name which way of opening was in
                           // use: false is the system call, true the walk.
                           return info.param ? "ComponentWalk" : "SystemCall";
                         });

}  // namespace
}  // namespace qv
