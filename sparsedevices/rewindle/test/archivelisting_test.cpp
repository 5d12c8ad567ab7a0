#include "archivelisting.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testenv.h"
#include "zipwriter.h"

namespace qv {
namespace {

using standins::ZipMember;
using standins::ZipWriter;

struct Listed {
  bool ok = false;
  bool tooMany = false;
  std::string error;
  std::vector<ArchiveEntry> entries;
};

Listed ListBytes(const std::string& bytes, uint64_t maxEntries = 100) {
  const std::string path = testing::MakeTempDir("listing") + "/a.zip";
  EXPECT_TRUE(testing::WriteTextFile(path, bytes));
  Listed listed;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  listed.ok = ReadArchiveListing(fd, maxEntries, listed.entries, listed.tooMany, listed.error);
  ::close(fd);
  return listed;
}

std::string Describe(const ArchiveEntry& entry) {
  const char* kinds[] = {"file", "folder", "link", "other"};
  return entry.name + " " + kinds[static_cast<int>(entry.kind)] + " " + std::to_string(entry.size) +
         (entry.implied ? " implied" : "");
}

std::vector<std::string> Described(const Listed& listed) {
  std::vector<std::string> out;
  for (const ArchiveEntry& entry : listed.entries) out.push_back(Describe(entry));
  return out;
}

// Kinds by host: Unix modes, DOS attributes of FAT-made archives (where a
// file is 0x20 and unzip's listing shows "-rw-a--"), a trailing '/'.
TEST(ArchiveListingTest, KindsComeFromTheHostsAttributes) {
  const Listed unix = ListBytes(standins::BuildZip({{"a.txt", "abc"},
                                                    {"dir/", "", standins::kZipFolderMode},
                                                    {"plain/", ""},
                                                    {"ln", "/elsewhere", standins::kZipLinkMode},
                                                    {"fifo", "", 010644},
                                                    {"dev", "", 020644},
                                                    {"nomode", "x", 0}}));
  ASSERT_TRUE(unix.ok) << unix.error;
  EXPECT_THAT(Described(unix), ::testing::ElementsAre("a.txt file 3", "dir/ folder 0", "plain/ folder 0",
                                                      "ln link 10", "fifo other 0", "dev other 0", "nomode file 1"));

  ZipWriter fat;
  fat.AddFile("big.bin", std::string(70000, 'x'));
  fat.Add({"folder", "", standins::kZipFolderMode});  // 0x10, no trailing '/'
  fat.AddFile(".rewindle-extraction", "");
  fat.MadeByFat();
  const Listed dos = ListBytes(fat.Finish());
  ASSERT_TRUE(dos.ok) << dos.error;
  EXPECT_THAT(Described(dos),
              ::testing::ElementsAre("big.bin file 70000", "folder folder 0", ".rewindle-extraction file 0"));
}

TEST(ArchiveListingTest, ImpliedFoldersAreListedOnceAndChargedLikeEntries) {
  const Listed listed =
      ListBytes(standins::BuildZip({{"a/b/c.bin", "x"}, {"a/b/d.bin", "y"}, {"a\\e.bin", "z"}, {"a/b/", ""}}));
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_THAT(Described(listed), ::testing::ElementsAre("a/b/c.bin file 1", "a/b/d.bin file 1", "a\\e.bin file 1",
                                                        "a/b/ folder 0", "a folder 0 implied"));
  EXPECT_EQ(ChargedBytes(0), kChargedBlockBytes);
  EXPECT_EQ(ChargedBytes(1), kChargedBlockBytes);
  EXPECT_EQ(ChargedBytes(kChargedBlockBytes), kChargedBlockBytes);
  EXPECT_EQ(ChargedBytes(kChargedBlockBytes + 1), 2 * kChargedBlockBytes);
  EXPECT_EQ(ChargedBytes(UINT64_MAX), UINT64_MAX);
  EXPECT_THAT(MemberNameComponents("./a//b\\.\\c/"), ::testing::ElementsAre("a", "b", "c"));
}

TEST(ArchiveListingTest, TooManyEntriesAndUnreadableArchives) {
  std::vector<ZipMember> members;
  for (int i = 0; i < 5; ++i) members.push_back({"f" + std::to_string(i), ""});
  const std::string five = standins::BuildZip(members);
  EXPECT_FALSE(ListBytes(five, 5).tooMany);
  EXPECT_TRUE(ListBytes(five, 4).tooMany);
  // Four members in their own folders: with the implied folders, eight.
  const Listed nested = ListBytes(standins::BuildZip({{"a/1", ""}, {"b/2", ""}, {"c/3", ""}, {"d/4", ""}}), 7);
  EXPECT_TRUE(nested.ok);
  EXPECT_TRUE(nested.tooMany);
  EXPECT_TRUE(nested.entries.empty());

  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"not a zip", "just text, no zip structure at all"},
      {"cut inside its central directory", five.substr(0, five.size() - 40)},
      {"an empty file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Listed listed = ListBytes(c.bytes);
    EXPECT_FALSE(listed.ok);
    EXPECT_FALSE(listed.error.empty());
    EXPECT_TRUE(listed.entries.empty());
  }
}

}  // namespace
}  // namespace qv
