/*
 * Checks the path helpers of osutils.h, largely with tables of inputs and expected texts. The
 * absolute and relative path tests use a fixture that moves the process into a fresh directory and
 * back, since relative input is resolved against it. The last test sets an environment variable
 * and reads it through the test-directory helpers. Working directory and environment belong to the
 * whole process, so these tests must not run beside others in the same process.
 */
#include <cstdlib>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "osutils.h"
#include "testenv.h"

namespace qv {
namespace {

TEST(OsPathsTest, NameHelpers) {
  struct Case {
    const char* path;
    const char* fileName;
    const char* directory;
    const char* stripped;
  };
  const Case cases[] = {
      {"a/b\\c", "b\\c", "a/", "a/b\\c"},  // '/' first, '\' only without '/'
      {"a\\b\\c.txt", "c.txt", "a\\b\\", "a\\b\\c"},
      {"file.txt", "file.txt", "./", "file"},
      {"/dir/", "", "/dir/", "/dir/"},
      {"dir.old/file", "file", "dir.old/", "dir"},  // the last '.' anywhere
      {"", "", "./", ""},
  };
  for (const Case& test : cases) {
    // The first two results split the path at one separator, which stays with the directory.
    EXPECT_EQ(GetFileName(test.path), test.fileName) << test.path;
    EXPECT_EQ(GetDirectoryName(test.path), test.directory) << test.path;
    EXPECT_EQ(StripExtension(test.path), test.stripped) << test.path;
  }
  // The dot in dir.old already counts as an extension, so nothing is added.
  EXPECT_EQ(AddExtensionIfMissing("dir.old/file", ".json"), "dir.old/file");
  EXPECT_EQ(AddExtensionIfMissing("manifest", ".json"), "manifest.json");
}

TEST(OsPathsTest, SeparatorsAndAbsoluteness) {
  EXPECT_FALSE(EndsWithSeparator(""));
  EXPECT_TRUE(EndsWithSeparator("a/"));
  EXPECT_TRUE(EndsWithSeparator("a\\"));
  // With a second argument only that separator counts.
  EXPECT_FALSE(EndsWithSeparator("a/", '\\'));
  EXPECT_TRUE(EndsWithSeparator("a\\", '\\'));
  EXPECT_EQ(EnsureTrailingSeparator(""), "./");
  EXPECT_EQ(EnsureTrailingSeparator("a/"), "a/");
  EXPECT_EQ(EnsureTrailingSeparator("a\\"), "a\\");
  EXPECT_EQ(EnsureTrailingSeparator("a"), "a/");
  for (const char* absolute : {"/", "/x", "//x"}) EXPECT_TRUE(IsAbsolutePath(absolute)) << absolute;
  for (const char* relative : {"", "x", "./x", "\\x", "C:\\x", "c:/x"}) {
    EXPECT_FALSE(IsAbsolutePath(relative)) << relative;
  }
}

class WorkingDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Given a null buffer, getcwd allocates one itself, so it is freed after the copy.
    char* saved = ::getcwd(nullptr, 0);
    saved_ = saved;
    std::free(saved);
    dir_ = testing::MakeTempDir("cwd");
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(::chdir(saved_.c_str()), 0); }
  std::string saved_;
  std::string dir_;
};

TEST_F(WorkingDirectoryTest, AbsolutePathsAreNormalisedLexically) {
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {".", dir_},
      {"./", dir_ + "/"},
      {"a/../b", dir_ + "/b"},
      {"missing/file.txt", dir_ + "/missing/file.txt"},
      {"a\\b", dir_ + "/a/b"},
      {"/x/./y/", "/x/y/"},
      {"//x", "/x"},
      {"/..", "/"},
      {"/a/b/../../..", "/"},
      {"/a//b///c", "/a/b/c"},
  };
  // Nothing has to exist, as ".." removes the part before it by text alone: /a/b/../../.. climbs
  // to / and stays there.
  for (const Case& test : cases) EXPECT_EQ(GetAbsolutePath(test.path), test.expected) << test.path;
  EXPECT_EQ(GetCurrentWorkingDirectory(), dir_ + "/");
}

TEST_F(WorkingDirectoryTest, RelativePaths) {
  EXPECT_EQ(GetRelativePath("/a/b", "/a/b/c/d.txt"), "c/d.txt");
  // The shared part is /a, so one step up leaves b; the trailing slash adds no level.
  EXPECT_EQ(GetRelativePath("/a/b/", "/a/x/y"), "../x/y");
  EXPECT_EQ(GetRelativePath("/a/b/c", "/x"), "../../../x");
  // Only a prefix counts, never a match further inside the target.
  EXPECT_EQ(GetRelativePath("/a", "/x/a/b"), "../x/a/b");
  EXPECT_EQ(GetRelativePath(".", "sub/f"), "sub/f");
}

TEST(OsPathsTest, TestDirectory) {
  ::unsetenv("QV_VEK_TEST");
  EXPECT_FALSE(IsTestEnvironment());
  EXPECT_EQ(GetTestDirectory(), "test/");
  ::setenv("QV_VEK_TEST", "", 1);
  // Set but empty still counts as set.
  EXPECT_TRUE(IsTestEnvironment());
  EXPECT_EQ(GetTestDirectory(), "./");
  ::setenv("QV_VEK_TEST", "/data/tests", 1);
  EXPECT_EQ(GetTestDirectory(), "/data/tests/");
  ::unsetenv("QV_VEK_TEST");
}

}  // namespace
}  // namespace qv
