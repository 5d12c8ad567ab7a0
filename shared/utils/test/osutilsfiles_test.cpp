/*
 * Runs the file helpers of osutils.h against a real file system: entry checks and listing,
 * recursive removal, shared files with their modes and truncation, and file locks. Tests work in
 * directories from MakeTempDir, set up their entries with system calls or WriteTextFile, and
 * compare what a helper returned with what is left on disk. The removal tests keep a second
 * directory outside the tree whose files must survive. The lock tests share a fixture that opens
 * one file twice, and one of them forks a child to contend for the lock from another process.
 */
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "osutils.h"
#include "testenv.h"

namespace qv {
namespace {

using ::testing::UnorderedElementsAre;

TEST(OsFilesTest, EntryKinds) {
  const std::string dir = testing::MakeTempDir("kinds");
  const std::string file = dir + "/f";
  ASSERT_TRUE(testing::WriteTextFile(file, "x"));
  ASSERT_EQ(::symlink(file.c_str(), (dir + "/link").c_str()), 0);
  EXPECT_TRUE(FileExists(file));
  EXPECT_FALSE(FileExists(dir));
  EXPECT_FALSE(FileExists(dir + "/missing"));
  EXPECT_TRUE(IsDirectory(dir));
  EXPECT_FALSE(IsDirectory(file));
  EXPECT_TRUE(IsSymbolicLink(dir + "/link"));
  // FileExists follows the link to f, whereas IsSymbolicLink looks at the link itself, so both
  // hold for the same entry.
  EXPECT_TRUE(FileExists(dir + "/link"));
  EXPECT_FALSE(IsSymbolicLink(file));

  EXPECT_TRUE(CreateDirectoryIfMissing(dir + "/new/"));
  EXPECT_TRUE(IsDirectory(dir + "/new"));
  // A directory that is already there counts as success.
  EXPECT_TRUE(CreateDirectoryIfMissing(dir + "/new"));
  EXPECT_FALSE(CreateDirectoryIfMissing(file));  // a file is not a directory
  EXPECT_FALSE(CreateDirectoryIfMissing(dir + "/a/b"));  // one level only
  EXPECT_THAT(ListDirectory(dir + "/"), UnorderedElementsAre("f", "link", "new"));
  EXPECT_TRUE(ListDirectory(dir + "/missing").empty());

  EXPECT_TRUE(RenameFile(file, dir + "/g"));
  // The source is written again so that both names exist; the refused rename must leave "x" in g.
  ASSERT_TRUE(testing::WriteTextFile(file, "y"));
  EXPECT_FALSE(RenameFile(file, dir + "/g"));  // never replaces
  EXPECT_EQ(testing::ReadTextFile(dir + "/g"), "x");
  EXPECT_TRUE(RemoveFile(file));
  EXPECT_FALSE(RemoveFile(file));
  EXPECT_TRUE(RemoveEmptyDirectory(dir + "/new"));
  // The directory still holds g and link, so it is not empty and has to stay.
  EXPECT_FALSE(RemoveEmptyDirectory(dir));
}

TEST(OsFilesTest, RemoveRecursivelyRemovesLinksWithoutFollowingThem) {
  const std::string outside = testing::MakeTempDir("outside");
  ASSERT_TRUE(testing::WriteTextFile(outside + "/keep.txt", "precious"));
  const std::string tree = testing::MakeTempDir("tree");
  ASSERT_EQ(::mkdir((tree + "/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tree + "/a/b").c_str(), 0755), 0);
  ASSERT_TRUE(testing::WriteTextFile(tree + "/top.txt", "1"));
  ASSERT_TRUE(testing::WriteTextFile(tree + "/a/b/deep.txt", "2"));
  // One link leads to a directory with a file in it, the other to nothing: the walk has to unlink
  // both, without entering the first or failing on the second.
  ASSERT_EQ(::symlink(outside.c_str(), (tree + "/a/escape").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", (tree + "/dangling").c_str()), 0);

  std::ostringstream report;
  EXPECT_TRUE(RemoveRecursively(tree, report));
  EXPECT_EQ(report.str(), "");
  EXPECT_FALSE(IsDirectory(tree));
  EXPECT_EQ(testing::ReadTextFile(outside + "/keep.txt"), "precious");

  // A link given as the path itself is not a directory to empty.
  const std::string link = testing::TestRoot() + "/link-to-outside";
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  EXPECT_TRUE(RemoveRecursively(link, report));
  EXPECT_EQ(testing::ReadTextFile(outside + "/keep.txt"), "precious");

  // Missing paths and plain files: nothing to do.
  EXPECT_TRUE(RemoveRecursively(outside + "/missing", report));
  EXPECT_TRUE(RemoveRecursively(outside + "/keep.txt", report));
  EXPECT_TRUE(FileExists(outside + "/keep.txt"));
  EXPECT_EQ(report.str(), "");
}

TEST(OsFilesTest, RemoveRecursivelyNeverFollowsALinkSwappedInDuringTheWalk) {
  // Enough entries that the walk is still busy in sub when the swap happens. The same names exist
  // in outside, so a walk that went by path would go on deleting there.
  constexpr int kFiles = 3000;
  const std::string outside = testing::MakeTempDir("outside");
  const std::string tree = testing::MakeTempDir("tree");
  const std::string sub = tree + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "/f" + std::to_string(i);
    ASSERT_TRUE(testing::WriteTextFile(sub + name, "tree"));
    ASSERT_TRUE(testing::WriteTextFile(outside + name, "precious"));
  }
  // As soon as the walk deletes its first entry of sub, sub is moved away
  // and a link to `outside` takes its name.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch is set before the thread and the walk start, so the first deletion cannot be missed.
  ASSERT_GE(::inotify_add_watch(watch, sub.c_str(), IN_DELETE), 0);
  // Stays false if no deletion is seen within ten seconds, or if the rename or the symlink fails.
  std::atomic<bool> swapped{false};
  std::thread swapper([&] {
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) return;  // bounded: the test fails below
    swapped = ::rename(sub.c_str(), (tree + "/moved").c_str()) == 0 &&
              ::symlink(outside.c_str(), sub.c_str()) == 0;
  });
  std::ostringstream report;
  // The result is left unchecked: the tree changes under the walk, and what counts is that outside
  // stays whole.
  RemoveRecursively(tree, report);
  swapper.join();
  ::close(watch);
  ASSERT_TRUE(swapped);
  int kept = 0;
  for (int i = 0; i < kFiles; ++i) kept += FileExists(outside + "/f" + std::to_string(i)) ? 1 : 0;
  EXPECT_EQ(kept, kFiles);
  EXPECT_TRUE(IsSymbolicLink(sub));  // the link itself is what stands there now
  std::ostringstream cleanup;
  // With nothing changing the tree any more, a second pass has to clear the link and whatever is
  // left in moved.
  EXPECT_TRUE(RemoveRecursively(tree, cleanup)) << cleanup.str();
  EXPECT_FALSE(IsDirectory(tree));
  EXPECT_EQ(ListDirectory(outside + "/").size(), static_cast<size_t>(kFiles));
}

TEST(OsFilesTest, SharedFileTruncation) {
  const std::string path = testing::MakeTempDir("trunc") + "/log.txt";
  FILE* file = OpenSharedFile(path, "a+t");
  ASSERT_NE(file, nullptr);
  // Close-on-exec keeps the descriptor out of programs started later.
  EXPECT_NE(::fcntl(::fileno(file), F_GETFD) & FD_CLOEXEC, 0);
  std::fputs("0123456789", file);
  // The ten characters may still sit in the stdio buffer, so they must reach the file before the
  // cut. The next write then follows the four kept bytes, which gives 0123xy.
  EXPECT_TRUE(TruncateFile(file, 4));
  std::fputs("xy", file);
  std::fclose(file);
  EXPECT_EQ(testing::ReadTextFile(path), "0123xy");
  EXPECT_EQ(OpenSharedFile(path + "/nope", "r"), nullptr);
}

TEST(OsFilesTest, SharedFileModes) {
  const std::string dir = testing::MakeTempDir("modes");
  // With the umask cleared, 0600 on disk can only come from the mode argument. The mask belongs to
  // the whole process, so it is put back straight after the call.
  const mode_t previous = ::umask(0);
  FILE* created = OpenSharedFile(dir + "/private", "w+", 0600);
  ::umask(previous);
  ASSERT_NE(created, nullptr);
  struct stat info {};
  ASSERT_EQ(::fstat(::fileno(created), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::fputs("abc", created);
  std::fclose(created);

  // 'x' refuses a name that is taken; 'r' never creates.
  EXPECT_EQ(OpenSharedFile(dir + "/private", "ax"), nullptr);
  // The reason is read from errno at once, before another call can change it.
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(OpenSharedFile(dir + "/absent", "r+"), nullptr);
  FILE* appended = OpenSharedFile(dir + "/private", "a");
  ASSERT_NE(appended, nullptr);
  std::fputs("d", appended);
  std::fclose(appended);
  EXPECT_EQ(testing::ReadTextFile(dir + "/private"), "abcd");
  // An unknown mode letter is refused even though the file exists.
  EXPECT_EQ(OpenSharedFile(dir + "/private", "q"), nullptr);
}

// Opens one empty file twice, which gives two independent open file descriptions in one process: a
// test takes the lock through holder_ and contends for it through other_.
class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = testing::MakeTempDir("lock") + "/locked";
    ASSERT_TRUE(testing::WriteTextFile(path_, ""));
    holder_ = OpenSharedFile(path_, "r+");
    other_ = OpenSharedFile(path_, "r+");
    ASSERT_NE(holder_, nullptr);
    ASSERT_NE(other_, nullptr);
  }
  void TearDown() override {
    std::fclose(holder_);
    std::fclose(other_);
  }
  std::string path_;
  FILE* holder_ = nullptr;
  FILE* other_ = nullptr;
};

TEST_F(LockFileTest, TwoOpensInOneProcessExcludeEachOther) {
  // Starts as true to show that a successful lock clears it.
  bool timedOut = true;
  ASSERT_TRUE(LockFile(holder_, 0, &timedOut));
  EXPECT_FALSE(timedOut);
  EXPECT_FALSE(LockFile(other_, 0, &timedOut));
  EXPECT_TRUE(timedOut);
  // Closing another descriptor of the same file keeps the lock.
  std::fclose(OpenSharedFile(path_, "r"));
  EXPECT_FALSE(LockFile(other_, 0, nullptr));
  EXPECT_TRUE(UnlockFile(holder_));
  EXPECT_TRUE(LockFile(other_, 0, &timedOut));
  EXPECT_FALSE(timedOut);
  EXPECT_FALSE(LockFile(nullptr, 0, &timedOut));
}

TEST_F(LockFileTest, NegativeTimeoutsMakeOneAttempt) {
  ASSERT_TRUE(LockFile(holder_, 0, nullptr));
  // The last two values would overflow if multiplied by 1000: INT64_MIN / 1000 - 1 is
  // -9223372036854776, just past the limit. They have to act like -1, with one attempt and then a
  // timeout.
  for (const int64_t timeout : {int64_t{-1}, int64_t{-5000}, INT64_MIN / 1000 - 1, INT64_MIN}) {
    SCOPED_TRACE(timeout);
    bool timedOut = false;
    EXPECT_FALSE(LockFile(other_, timeout, &timedOut));
    EXPECT_TRUE(timedOut);
  }
  EXPECT_TRUE(UnlockFile(holder_));
  // The single attempt still succeeds when the lock is free.
  EXPECT_TRUE(LockFile(other_, INT64_MIN, nullptr));
}

TEST_F(LockFileTest, ExcludesOtherProcessesUntilTheHolderGoes) {
  // Two pipes put the steps in order: the child reports L or F after its attempt, then blocks
  // until the parent sends a byte.
  int toChild[2];
  int toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens the file anew, because the inherited holder_ shares its open file
    // description with the parent. It leaves through _exit, so the test framework does not run on
    // in a second process.
    FILE* mine = OpenSharedFile(path_, "r+");
    const bool locked = mine != nullptr && LockFile(mine, 0, nullptr);
    char c = locked ? 'L' : 'F';
    if (::write(toParent[1], &c, 1) != 1 || ::read(toChild[0], &c, 1) != 1) ::_exit(2);
    ::_exit(locked ? 0 : 1);  // the kernel drops the lock with the process
  }
  char c = 0;
  ASSERT_EQ(::read(toParent[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  bool timedOut = false;
  EXPECT_FALSE(LockFile(holder_, 0, &timedOut));
  EXPECT_TRUE(timedOut);
  // Release the child, then wait without limit for the lock.
  ASSERT_EQ(::write(toChild[1], "x", 1), 1);
  // The byte has to be sent before this call: the child ends only after reading it, and this wait
  // has no limit of its own.
  EXPECT_TRUE(LockFile(holder_, INT64_MAX, &timedOut));
  EXPECT_FALSE(timedOut);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);
}

}  // namespace
}  // namespace qv
