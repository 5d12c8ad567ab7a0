/*
 * Checks how directories and programs are found from environment variables, the path of the
 * running program and PATH. The looked-up home directory and search list are cached, so a test
 * that changes a variable they depend on has to reset the caches before it asks again. The
 * fixtures save what they change in the process and put it back afterwards. The last test checks
 * which folders a program to start may be taken from.
 */
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logcapture.h"
#include "osutils.h"
#include "testenv.h"

namespace qv {
namespace {

using ::testing::ElementsAre;

class DirectoriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::getenv("HOME");
    // Clears what earlier tests in this process looked up, which would otherwise hide the
    // variables set here.
    ResetOsUtilsCachesForTesting();
  }
  void TearDown() override {
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("USERPROFILE");
    ::unsetenv("QV_VEK_DATA");
    SetExecutablePathForTesting("");
    ResetOsUtilsCachesForTesting();
  }
  std::string home_;
};

// Returns only the permission bits. stat follows links, so for a link this is the mode of its
// target.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST_F(DirectoriesTest, ConfigDirectoryIsCreatedPrivateUnderHome) {
  EXPECT_EQ(GetUserHomeDirectory(), home_ + "/");
  const std::string config = GetUserConfigDirectory();
  EXPECT_EQ(config, home_ + "/.config/vedad/");
  EXPECT_TRUE(IsDirectory(config));
  EXPECT_EQ(ModeOf(config), 0700u);
  // The level above, created on the way, must be just as private as the folder itself.
  EXPECT_EQ(ModeOf(home_ + "/.config"), 0700u);
}

TEST_F(DirectoriesTest, HomePrecedenceAndCaching) {
  ::setenv("USERPROFILE", "/profile", 1);
  // USERPROFILE wins although HOME is set as well.
  EXPECT_EQ(GetUserHomeDirectory(), "/profile/");
  ::setenv("USERPROFILE", "/elsewhere", 1);
  EXPECT_EQ(GetUserHomeDirectory(), "/profile/");  // cached
  ResetOsUtilsCachesForTesting();
  ::setenv("USERPROFILE", "", 1);
  ::setenv("HOME", "", 1);
  EXPECT_EQ(GetUserHomeDirectory(), GetCurrentWorkingDirectory());
}

TEST_F(DirectoriesTest, ConfigDirectoryFailureFallsBackAndRetries) {
  const std::string dir = testing::MakeTempDir("home");
  // A plain file as HOME makes creating anything below it fail even for root, which permission
  // bits would not do.
  const std::string notADirectory = dir + "/file";
  ASSERT_TRUE(testing::WriteTextFile(notADirectory, "x"));
  ::setenv("HOME", notADirectory.c_str(), 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(GetUserConfigDirectory(), notADirectory + "/");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::StartsWith("Failed to create directory '" + notADirectory + "/.config' ("));

  // ".config" a file: the level above is returned.
  const std::string home2 = testing::MakeTempDir("home");
  ASSERT_TRUE(testing::WriteTextFile(home2 + "/.config", ""));
  ::setenv("HOME", home2.c_str(), 1);
  // The home directory from the first half is cached and would hide the new HOME.
  ResetOsUtilsCachesForTesting();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(GetUserConfigDirectory(), home2 + "/");
  ::testing::internal::GetCapturedStderr();

  // Nothing was cached: once creation can succeed the next call does it.
  ASSERT_EQ(::unlink((home2 + "/.config").c_str()), 0);
  EXPECT_EQ(GetUserConfigDirectory(), home2 + "/.config/vedad/");
}

// The branches are tried from the weakest to the strongest, each step adding something that
// outranks the one before: the relative "data/", then "data" next to the program's folder, then
// "data" inside it, then QV_VEK_DATA. There is no reset in between, so each call has to look
// afresh.
TEST_F(DirectoriesTest, DataDirectoryBranches) {
  const std::string root = testing::MakeTempDir("install");
  ASSERT_EQ(::mkdir((root + "/bin").c_str(), 0755), 0);
  // No such program is created; its name and folder are taken from the path text alone.
  SetExecutablePathForTesting(root + "/bin/rewindle");
  EXPECT_EQ(GetExecutableName(), "rewindle");
  EXPECT_EQ(GetExecutableDirectory(), root + "/bin/");
  EXPECT_EQ(GetDataDirectory(), "data/");
  ASSERT_EQ(::mkdir((root + "/data").c_str(), 0755), 0);
  EXPECT_EQ(GetDataDirectory(), root + "/bin/../data/");
  ASSERT_EQ(::mkdir((root + "/bin/data").c_str(), 0755), 0);
  EXPECT_EQ(GetDataDirectory(), root + "/bin/data/");
  ::setenv("QV_VEK_DATA", "", 1);
  EXPECT_EQ(GetDataDirectory(), "./");
  ::setenv("QV_VEK_DATA", "/srv/data", 1);
  EXPECT_EQ(GetDataDirectory(), "/srv/data/");
}

TEST_F(DirectoriesTest, ExecutablePathIsTheRunningBinary) {
  const std::string& path = GetExecutablePath();
  EXPECT_TRUE(IsAbsolutePath(path));
  // Tied to the name of the test binary, so renaming that binary means changing this line.
  EXPECT_EQ(GetExecutableName(), "qv_utils_tests");
  EXPECT_TRUE(FileExists(path));
}

// Adds a saved PATH and a made-up program path, so the first entry of the search list is known.
class SearchPathTest : public DirectoriesTest {
 protected:
  void SetUp() override {
    // The base class has to run first, as it saves HOME and clears the caches.
    DirectoriesTest::SetUp();
    const char* path = std::getenv("PATH");
    path_ = path != nullptr ? path : "";
    SetExecutablePathForTesting("/opt/app/bin/app");
  }
  void TearDown() override {
    ::setenv("PATH", path_.c_str(), 1);
    ::unsetenv("Path");
    // Called last, so the caches are cleared after PATH has been put back.
    DirectoriesTest::TearDown();
  }
  std::string path_;
};

TEST_F(SearchPathTest, ListKeepsEmptyEntriesBehindTheExecutableDirectory) {
  ::setenv("PATH", "a:b::", 1);
  // "a:b::" splits into four entries, two of them empty, and they follow the program's own folder.
  // The list keeps empty entries; it is the lookup that passes over them.
  EXPECT_THAT(GetSearchPaths(), ElementsAre("/opt/app/bin/", "a", "b", "", ""));
  ResetOsUtilsCachesForTesting();
  ::unsetenv("PATH");
  ::setenv("Path", "c", 1);
  // "Path" is consulted here because PATH is unset.
  EXPECT_THAT(GetSearchPaths(), ElementsAre("/opt/app/bin/", "c"));
  ResetOsUtilsCachesForTesting();
  ::unsetenv("Path");
  EXPECT_THAT(GetSearchPaths(), ElementsAre("/opt/app/bin/"));
}

TEST_F(SearchPathTest, FindsExecutablesThroughPath) {
  // Both folders get a "tool", so the result shows which PATH entry was taken.
  const std::string tools = testing::MakeTempDir("tools");
  const std::string other = testing::MakeTempDir("other");
  ASSERT_TRUE(testing::WriteTextFile(tools + "/tool", "#!/bin/sh\n"));
  ASSERT_TRUE(testing::WriteTextFile(tools + "/readme", "text"));
  ASSERT_TRUE(testing::WriteTextFile(other + "/tool", "#!/bin/sh\n"));
  ASSERT_EQ(::chmod((tools + "/tool").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((tools + "/readme").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((other + "/tool").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tools + "/dir").c_str(), 0755), 0);
  ::setenv("PATH", ("::" + tools + ":" + other + ":/usr/bin").c_str(), 1);

  EXPECT_EQ(ResolveExecutablePath("tool"), tools + "/tool");  // the first entry on PATH wins
  EXPECT_EQ(ResolveExecutablePath("sh"), "/usr/bin/sh");
  // A name that is not found comes back unchanged, and so does the absolute path below, which does
  // not exist.
  EXPECT_EQ(ResolveExecutablePath("no-such-tool"), "no-such-tool");
  EXPECT_EQ(ResolveExecutablePath("/abs/tool"), "/abs/tool");

  // A marker that shows that a failed search leaves the output alone.
  std::string found = "untouched";
  const std::vector<std::string> list{"", tools};
  EXPECT_FALSE(FindExecutable(list, "readme", true, found));  // not executable
  EXPECT_EQ(found, "untouched");
  EXPECT_TRUE(FindExecutable(list, "readme", false, found));  // readable is enough
  EXPECT_EQ(found, tools + "/readme");
  EXPECT_FALSE(FindExecutable(list, "dir", false, found));  // not a regular file
  EXPECT_FALSE(FindExecutable(list, "tool.exe", true, found));
  // An absolute name needs no list, and the result is normalised: the detour through ".." is gone
  // from it.
  EXPECT_TRUE(FindExecutable({}, tools + "/../" + GetFileName(tools) + "/tool", true, found));
  EXPECT_EQ(found, tools + "/tool");
  // The demand for an executable file holds for absolute names too.
  EXPECT_FALSE(FindExecutable({tools}, tools + "/readme", true, found));
}

// A program to start is looked for in this program's own folder first, but
// only where nobody else could have put it there; then in the absolute PATH
// entries, in their order; never under the working directory through an
// empty or a relative entry.
TEST_F(SearchPathTest, ProgramsToStartComeFromATrustedOwnFolderThenAbsolutePathEntries) {
  const std::string system = testing::MakeTempDir("system");
  const std::string work = testing::MakeTempDir("work");
  ASSERT_EQ(::mkdir((work + "/bin").c_str(), 0755), 0);
  // "unzip" can be reached through an absolute entry, "workonly" only through the empty entry or
  // ".", and "relativeonly" only through "bin".
  for (const std::string& tool : {system + "/unzip", work + "/workonly", work + "/bin/relativeonly"}) {
    ASSERT_TRUE(testing::WriteTextFile(tool, "#!/bin/sh\n"));
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  }
  ::setenv("PATH", (":.:bin:" + system).c_str(), 1);
  char cwd[4096];
  // Kept for the way back at the end, since the working directory belongs to the whole process.
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(::chdir(work.c_str()), 0);
  const bool root = ::geteuid() == 0;
  // Another user's id; only root can hand a file to one.
  constexpr uid_t kOther = 65534;
  // One row for each reason to pass over the program's own folder, plus two where it is used. Both
  // the folder and the file count: a folder with mode 0775 rules out a file with mode 0755 in it,
  // and the other way round.
  const struct {
    const char* what;
    mode_t folderMode;
    mode_t fileMode;
    bool otherOwnsFolder;
    bool otherOwnsFile;
    bool beside;           // the one beside the program is started
    const char* warning;   // what the warning says of a skipped one
  } cases[] = {
      {"owned, writable by no one else", 0755, 0755, false, false, true, nullptr},
      {"read-only", 0555, 0500, false, false, true, nullptr},
      {"folder writable by its group", 0775, 0755, false, false, false, "is writable by its group"},
      {"folder writable by anyone", 0757, 0755, false, false, false, "is writable by anyone"},
      {"file writable by its group", 0755, 0775, false, false, false, "is writable by its group"},
      {"file writable by anyone", 0755, 0757, false, false, false, "is writable by anyone"},
      {"folder of another user", 0755, 0755, true, false, false, "belongs to another user"},
      {"file of another user", 0755, 0755, false, true, false, "belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.otherOwnsFolder || c.otherOwnsFile) && !root) continue;  // cannot be set up
    const std::string own = testing::MakeTempDir("own");
    for (const std::string& tool : {own + "/unzip", own + "/ownonly"}) {
      ASSERT_TRUE(testing::WriteTextFile(tool, "#!/bin/sh\n"));
      // Set explicitly, because the mode of a newly written file depends on the umask.
      ASSERT_EQ(::chmod(tool.c_str(), c.fileMode), 0);
      if (c.otherOwnsFile) {
        ASSERT_EQ(::chown(tool.c_str(), kOther, kOther), 0);
      }
    }
    // Done after the files are in place, as a folder with mode 0555 would refuse new files from an
    // ordinary user.
    ASSERT_EQ(::chmod(own.c_str(), c.folderMode), 0);
    if (c.otherOwnsFolder) {
      ASSERT_EQ(::chown(own.c_str(), kOther, kOther), 0);
    }
    // Only the folder part matters here; no file "app" exists in it.
    SetExecutablePathForTesting(own + "/app");
    testing::LogCapture log(LOG_LEVEL_WARNING);
    const auto warned = [&](const std::string& text) {
      for (const std::string& w : log.Warnings()) {
        if (w.find(text) != std::string::npos) return true;
      }
      return false;
    };
    if (c.beside) {
      EXPECT_EQ(ResolveExecutablePath("unzip"), own + "/unzip");
      EXPECT_EQ(ResolveExecutablePath("ownonly"), own + "/ownonly");
      EXPECT_FALSE(warned("Not starting"));
    } else {
      EXPECT_EQ(ResolveExecutablePath("unzip"), system + "/unzip");  // the PATH's, not the one beside
      // No other folder has this name, so with the own folder passed over the bare name comes
      // back.
      EXPECT_EQ(ResolveExecutablePath("ownonly"), "ownonly");
      EXPECT_TRUE(warned("Not starting " + own + "/unzip from the program's folder: "));
      // Reached only for rows with a warning text, so the pointer is not null here.
      EXPECT_TRUE(warned(c.warning));
    }
    // Makes a read-only folder writable again, without which an ordinary user could not delete the
    // files in it.
    ASSERT_EQ(::chmod(own.c_str(), 0755), 0);
  }
  // Neither the empty entry nor "." reach the working directory, nor does a
  // relative entry.
  SetExecutablePathForTesting("/opt/app/bin/app");
  EXPECT_EQ(ResolveExecutablePath("workonly"), "workonly");
  EXPECT_EQ(ResolveExecutablePath("relativeonly"), "relativeonly");
  ASSERT_EQ(::chdir(cwd), 0);
}

}  // namespace
}  // namespace qv
