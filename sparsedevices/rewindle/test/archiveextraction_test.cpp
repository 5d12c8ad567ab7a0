/*
 * Checks, on real temporary folders, how an unpacked tree is compared with its archive listing and
 * how UnpackWatch counts a growing tree. Each check builds a fresh StagedTree, changes it on disk
 * by path and then examines it through the descriptor opened at construction.
 */
#include "archiveextraction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testenv.h"
#include "unpackwatch.h"

namespace qv {
namespace {

using K = ArchiveEntryKind;

// A tree of a file, a folder and a file in it, listed as such.
struct StagedTree {
  // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
  // does not allow.
  StagedTree() : dir(testing::MakeTempDir("staged")) {
    EXPECT_EQ(::mkdir((dir + "/PeerA").c_str(), 0700), 0);
    EXPECT_TRUE(testing::WriteTextFile(dir + "/events.bin", "12345"));
    EXPECT_TRUE(testing::WriteTextFile(dir + "/PeerA/a1.bin", "a1"));
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~StagedTree() { ::close(fd); }
  std::string dir;
  int fd = -1;
  // The sizes are those of the texts written above: "12345" is 5 bytes and "a1" is 2.
  std::vector<ArchiveEntry> listed = {{"events.bin", "events.bin", K::File, 5, false},
                                      {"PeerA/a1.bin", "PeerA/a1.bin", K::File, 2, false},
                                      {"PeerA", "PeerA", K::Folder, 0, true}};
};

TEST(ArchiveExtraction, TheUnpackedTreeMustHoldExactlyTheListedEntries) {
  // One change to a matching tree and the whole message it must give. An ASSERT that fails inside
  // `change` leaves only that lambda, so the comparison still runs.
  struct Case {
    const char* what;
    std::function<void(StagedTree&)> change;
    std::string difference;  // "": they match
  };
  const std::vector<Case> cases = {
      {"as listed", [](StagedTree&) {}, ""},
      {"a member missing", [](StagedTree& t) { ASSERT_EQ(::unlink((t.dir + "/PeerA/a1.bin").c_str()), 0); },
       "its member PeerA/a1.bin was not unpacked"},
      {"a file of another size", [](StagedTree& t) { ASSERT_TRUE(testing::WriteTextFile(t.dir + "/events.bin", "1")); },
       "its member events.bin unpacked to 1 bytes, though it lists 5"},
      {"a folder where a file is listed",
       [](StagedTree& t) {
         ASSERT_EQ(::unlink((t.dir + "/events.bin").c_str()), 0);
         ASSERT_EQ(::mkdir((t.dir + "/events.bin").c_str(), 0700), 0);
       },
       "its member events.bin unpacked as a folder, though it is listed as a file"},
      {"an entry nobody listed", [](StagedTree& t) { ASSERT_TRUE(testing::WriteTextFile(t.dir + "/PeerA/x", "")); },
       "unzip wrote PeerA/x, which the archive does not list"},
      {"a link in a listed member's place",
       [](StagedTree& t) {
         // The link points to a regular file, so the expected "special entry" shows that the link
         // itself is judged and not its target.
         ASSERT_EQ(::unlink((t.dir + "/PeerA/a1.bin").c_str()), 0);
         ASSERT_EQ(::symlink("/etc/passwd", (t.dir + "/PeerA/a1.bin").c_str()), 0);
       },
       "its member PeerA/a1.bin unpacked as a special entry, though it is listed as a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StagedTree tree;
    c.change(tree);
    EXPECT_EQ(CompareUnpackedTree(tree.fd, tree.listed, 64), c.difference);
  }
  // A member is looked for where unzip writes it.
  StagedTree tree;
  // Only `name` differs from the disk here, and the tree still matches; once `written` differs
  // too, the member counts as missing. This needs a file system that tells upper from lower case.
  tree.listed[0].name = "Events.bin";
  EXPECT_EQ(CompareUnpackedTree(tree.fd, tree.listed, 64), "");
  tree.listed[0].written = "Events.bin";
  EXPECT_EQ(CompareUnpackedTree(tree.fd, tree.listed, 64), "its member Events.bin was not unpacked");
  // A folder listed twice is one folder; an abandoned comparison says so.
  StagedTree twice;
  twice.listed.push_back(twice.listed.back());
  EXPECT_EQ(CompareUnpackedTree(twice.fd, twice.listed, 64), "");
  // The same tree matches in the line above, so the message can come only from the callback
  // returning true.
  EXPECT_EQ(CompareUnpackedTree(twice.fd, twice.listed, 64, [] { return true; }), "the load was abandoned");
}

TEST(ArchiveExtraction, TheWatchCountsWhatIsMadeAndHowDeep) {
  StagedTree tree;
  UnpackWatch watch(tree.fd, 2);
  UnpackWatch::Made made;
  ASSERT_TRUE(watch.Measure(made));
  // events.bin, PeerA and PeerA/a1.bin; the top folder itself is not counted. Both files are small
  // enough to cost one block each, as the folder does.
  EXPECT_EQ(made.entries, 3u);
  EXPECT_EQ(made.folders, 1u);
  EXPECT_EQ(made.charged, 3 * kChargedBlockBytes);
  // Made while watched: counted by the events alone.
  ASSERT_EQ(::mkdir((tree.dir + "/PeerA/b").c_str(), 0700), 0);
  // The folder b has no watch until Measure handles the event of its creation, so f is found by
  // walking b. That makes 3 + 2 entries.
  ASSERT_TRUE(testing::WriteTextFile(tree.dir + "/PeerA/b/f", ""));
  ASSERT_TRUE(watch.Measure(made));
  EXPECT_EQ(made.entries, 5u);
  EXPECT_EQ(made.folders, 2u);
  EXPECT_FALSE(made.tooDeep);
  // The limit of 2 allows PeerA and PeerA/b; c would be a third level, so Measure fails and sets
  // tooDeep.
  ASSERT_EQ(::mkdir((tree.dir + "/PeerA/b/c").c_str(), 0700), 0);
  EXPECT_FALSE(watch.Measure(made));
  EXPECT_TRUE(made.tooDeep);
}

}  // namespace
}  // namespace qv
