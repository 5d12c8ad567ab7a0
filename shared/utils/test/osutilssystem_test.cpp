/*
 * Checks the system helpers of osutils.h: error texts, page rounding, facts about the system and
 * thread names. Where the answer depends on the machine, it is compared with sysconf, gettid or
 * pthread_getname_np, or only bounded.
 */
#include <cerrno>
#include <string>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "osutils.h"
#include "testenv.h"

namespace qv {
namespace {

TEST(OsSystemTest, ErrorStrings) {
  EXPECT_EQ(GetErrorString(ENOENT), "No such file or directory");
  // A code without a text is shown in decimal and in hexadecimal, a negative one as its 32-bit
  // pattern.
  EXPECT_EQ(GetErrorString(99999), "Error code 99999 (1869f)");
  EXPECT_EQ(GetErrorString(-1), "Error code -1 (ffffffff)");
}

TEST(OsSystemTest, PageRounding) {
  const size_t page = GetPageSize();
  ASSERT_GT(page, 0u);
  EXPECT_EQ(page, static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
  // Zero still takes one whole page.
  EXPECT_EQ(RoundUpToPageSize(0), page);
  EXPECT_EQ(RoundUpToPageSize(1), page);
  EXPECT_EQ(RoundUpToPageSize(page), page);
  EXPECT_EQ(RoundUpToPageSize(page + 1), 2 * page);
}

TEST(OsSystemTest, VersionAndFixedAnswers) {
  uint32_t major = 99;
  uint32_t minor = 99;
  EXPECT_TRUE(GetOSVersion(major, minor));
  EXPECT_GE(major, 3u);
  EXPECT_EQ(GetOSName(), "Linux");
  EXPECT_EQ(GetSharedLibraryExtensions(), std::vector<std::string>{".so"});
  EXPECT_EQ(GetStackTrace(), "<GetStackTrace not implemented>");
  EXPECT_TRUE(IsInteractiveConsole());
  uint64_t bytes = 0;
  EXPECT_TRUE(GetFreeDiskSpace(testing::TestRoot(), bytes));
  EXPECT_GT(bytes, 0u);
  uint64_t again = 0;
  // This path does not exist, so the answer has to come from a directory above it.
  EXPECT_TRUE(GetFreeDiskSpace(testing::TestRoot() + "/not/yet/there", again));
  EXPECT_GT(again, 0u);
}

TEST(OsSystemTest, ThreadNames) {
  std::thread([] {
    const std::string id = std::to_string(::gettid());
    // Until a name is set, the thread id serves as one.
    EXPECT_EQ(GetCurrentThreadName(), id);
    EXPECT_EQ(GetCurrentThreadName(), id);
    SetThreadName("worker");
    EXPECT_EQ(GetCurrentThreadName(), "worker");
    char system[32] = {};
    ::pthread_getname_np(::pthread_self(), system, sizeof system);
    EXPECT_STREQ(system, "worker");
    // The limits differ: the helper keeps 255 characters, while Linux allows 15 and a terminating
    // zero.
    const std::string longName(300, 'n');
    SetThreadName(longName);
    EXPECT_EQ(GetCurrentThreadName(), std::string(255, 'n'));
    ::pthread_getname_np(::pthread_self(), system, sizeof system);
    EXPECT_STREQ(system, std::string(15, 'n').c_str());
  }).join();
  // Names are per thread.
  EXPECT_EQ(GetCurrentThreadName(), std::to_string(::gettid()));
}

}  // namespace
}  // namespace qv
