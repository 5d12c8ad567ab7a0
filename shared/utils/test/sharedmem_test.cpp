/*
 * Checks named memory blocks shared between processes, in two kinds: FILE blocks, whose backing
 * file stays in the user config directory after the last holder closes, and PAGEFILE blocks, whose
 * file in the shared memory directory goes away with its last holder. The fixture points the
 * second kind at a temporary directory and captures log messages, since several refusals are told
 * apart by their text. Blocks come from Make, must be created or opened before a view can be
 * attached, and pass short strings through the two text helpers. Child processes stand in for
 * other holders.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logcapture.h"
#include "logcount.h"
#include "logger.h"
#include "namedobject.h"
#include "osutils.h"
#include "process_testchild.h"
#include "sharedmem.h"
#include "sharedmem_posix.h"
#include "testenv.h"

namespace qv {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Read at run time, because the page size differs between machines; expected file names and sizes
// are built from it instead of a fixed 4096.
const uint64_t kPage = GetPageSize();

// Only PAGEFILE blocks land in shmDir_. FILE blocks still go to the user config directory, so
// tests that look there must use names of their own and ignore foreign entries.
class SharedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shmDir_ = testing::MakeTempDir("shm");
    SetSharedMemoryDirectoryForTesting(shmDir_);
  }
  void TearDown() override { SetSharedMemoryDirectoryForTesting(""); }

  std::vector<std::string> Logged() const { return testing::AllMessages(log_); }
  std::vector<std::string> ShmFiles() const { return ListDirectory(shmDir_); }
  // Helper arguments that make the child use this test's directory.
  std::vector<std::string> ChildArgs(std::vector<std::string> args) const {
    // Goes in front of the caller's arguments. A child that opens a PAGEFILE block needs it, or it
    // would look for the block in a different directory from the parent.
    args.insert(args.begin(), {"--shm-dir", shmDir_});
    return args;
  }

  // Copies the terminating NUL too, so the block must hold at least text.size() + 1 bytes. A
  // failed ASSERT here leaves only this helper, not the calling test. The view is dropped at the
  // end, which matters to callers that go on to Resize, as that refuses an attached block.
  static void WriteText(SharedMemory& block, const std::string& text) {
    char* view = static_cast<char*>(block.Attach(SharedMemory::Write));
    ASSERT_NE(view, nullptr);
    std::memcpy(view, text.c_str(), text.size() + 1);
    block.Detach();
  }
  // The search for the NUL stops at GetSize(), so a block without one is not read past its end. A
  // zero-filled block yields an empty string, while a failed attach yields a marker text that
  // matches no expected content.
  static std::string ReadText(SharedMemory& block) {
    const char* view = static_cast<const char*>(block.Attach(SharedMemory::Read));
    if (view == nullptr) return "<no view>";
    std::string text(view, ::strnlen(view, block.GetSize()));
    block.Detach();
    return text;
  }

  std::string shmDir_;
  testing::LogCapture log_;
};

// The file name of a FILE block is the block name, an underscore and the allocated size. With
// 4096-byte pages, 1024 bytes give the suffix 4096 and 4097 bytes give 8192. Slashes and NUL bytes
// in the name turn into underscores, while dots stay.
TEST_F(SharedMemoryTest, FileBlocksAreNamedByNameAndWholePages) {
  struct Case {
    std::string name;
    uint64_t size;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"VURORuraduve.memory", 1024, "VURORuraduve.memory_" + std::to_string(kPage)},
      {"zero", 0, "zero_" + std::to_string(kPage)},
      {"onepage", kPage, "onepage_" + std::to_string(kPage)},
      {"onemore", kPage + 1, "onemore_" + std::to_string(2 * kPage)},
      {"a/b/../c", 10, "a_b_.._c_" + std::to_string(kPage)},
      {std::string("nul\0byte", 8), 10, "nul_byte_" + std::to_string(kPage)},
  };
  const std::string config = GetUserConfigDirectory();
  for (const Case& c : cases) {
    auto block = SharedMemory::Make(c.name, c.size, SharedMemory::FILE);
    ASSERT_TRUE(block->Create()) << c.file;
    // Plain rounding up would give 0 for size 0, but such a block still gets one page, hence the
    // separate case. For kPage + 1 with 4096-byte pages: (4097 + 4095) / 4096 = 2 pages, 8192
    // bytes.
    EXPECT_EQ(block->GetAllocatedSize(), (c.size == 0 ? kPage : (c.size + kPage - 1) / kPage * kPage));
    struct stat info {};
    ASSERT_EQ(::stat((config + c.file).c_str(), &info), 0) << c.file;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << c.file;
    EXPECT_EQ(static_cast<uint64_t>(info.st_size), block->GetAllocatedSize());
    EXPECT_TRUE(block->Close());
    EXPECT_EQ(block->GetAllocatedSize(), 0u);
  }
}

// Follows one block through every attach state. The exact log comparisons depend on the order: the
// attach before Create must log nothing, so that the refusal of None is the single message
// afterwards.
TEST_F(SharedMemoryTest, AttachAndDetach) {
  auto block = SharedMemory::Make("views", 100, SharedMemory::PAGEFILE);
  EXPECT_EQ(block->Attach(SharedMemory::ReadWrite), nullptr);  // not open: nothing logged
  EXPECT_THAT(Logged(), IsEmpty());
  EXPECT_FALSE(block->Detach());

  ASSERT_TRUE(block->Create());
  EXPECT_EQ(block->Attach(SharedMemory::None), nullptr);
  EXPECT_THAT(Logged(), ElementsAre("Passing Access==None to SharedMemory::Attach, returning nullptr"));

  void* first = block->Attach(SharedMemory::ReadWrite);
  ASSERT_NE(first, nullptr);
  // Asking again for the access already in place hands back the same pointer instead of a second
  // mapping.
  EXPECT_EQ(block->Attach(SharedMemory::ReadWrite), first);
  EXPECT_EQ(block->GetAccess(), SharedMemory::ReadWrite);
  std::memcpy(first, "kept", 5);
  // A different access replaces the current one: GetAccess changes from ReadWrite to Read, the
  // bytes stay, and the single Detach below ends it all.
  const char* read = static_cast<const char*>(block->Attach(SharedMemory::Read));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(block->GetAccess(), SharedMemory::Read);
  EXPECT_STREQ(read, "kept");
  EXPECT_TRUE(block->IsAttached());
  EXPECT_TRUE(block->Detach());
  EXPECT_FALSE(block->IsAttached());
  EXPECT_EQ(block->GetAccess(), SharedMemory::None);
  EXPECT_TRUE(block->Close());
  EXPECT_FALSE(block->Close());
}

TEST_F(SharedMemoryTest, FileBlockIsSharedWithAnotherProcessAndOutlivesItsHolders) {
  const std::string name = "registry.memory";
  // The child below gets no --shm-dir, because a FILE block is found through the user config
  // directory.
  auto block = SharedMemory::Make(name, 1024, SharedMemory::FILE);
  EXPECT_FALSE(block->Exists());
  ASSERT_TRUE(block->Create());
  EXPECT_TRUE(block->Exists());  // held by this very object
  WriteText(*block, "from parent");

  // Another process opens it, reads it and leaves its own text behind.
  const ProcessResult child = testing::RunTestChild(
      {"--open-shm", name, "1024", "1", "--print-shm", "--write-shm", "from child"});
  EXPECT_EQ(child.exitCode, 0u) << child.stderrText;
  EXPECT_EQ(child.stdoutText, "from parent\n");
  EXPECT_EQ(ReadText(*block), "from child");

  // Nobody holds it now: it does not exist, but its file keeps the contents.
  EXPECT_TRUE(block->Close());
  EXPECT_FALSE(block->Exists());
  EXPECT_TRUE(FileExists(GetUserConfigDirectory() + name + "_" + std::to_string(kPage)));
  // Open needs a living holder. The backing file is still on disk, yet the call fails with "No
  // such file or directory"; only Create takes up the kept file and its contents.
  EXPECT_FALSE(block->Open());
  EXPECT_THAT(Logged(), Contains("Failed to open shared memory 'registry.memory' (No such file or directory)\n"));
  block->Close();
  auto again = SharedMemory::Make(name, 1024, SharedMemory::FILE);
  ASSERT_TRUE(again->Create());
  EXPECT_EQ(ReadText(*again), "from child");

  // A second object of this process opens what the first holds.
  auto second = SharedMemory::Make(name, 1024, SharedMemory::FILE);
  EXPECT_TRUE(second->Exists());
  ASSERT_TRUE(second->Open());
  EXPECT_EQ(ReadText(*second), "from child");
}

// The backing file lives exactly as long as somebody holds the block. The parent lets go while a
// child keeps it, a second object joins and leaves, and once the child has ended too, both name
// and contents are gone.
TEST_F(SharedMemoryTest, PageFileBlockVanishesWithItsLastHolder) {
  const std::string name = "generation";
  auto block = SharedMemory::Make(name, 8, SharedMemory::DEFAULT);
  EXPECT_EQ(block->GetType(), SharedMemory::PAGEFILE);
  EXPECT_FALSE(block->Open());  // nobody made it yet
  ASSERT_TRUE(block->Create());
  WriteText(*block, "live");
  // Unlike a FILE block, the file name carries no size, which is what lets such a block grow under
  // the same name.
  EXPECT_THAT(ShmFiles(), ElementsAre("generation.shm"));
  struct stat info {};
  ASSERT_EQ(::stat((shmDir_ + "/generation.shm").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  {
    testing::HoldingChild child(ChildArgs({"--open-shm", name, "8", "2", "--print-shm"}));
    // The child must hold the block before the parent closes its own, or the parent would be the
    // last holder and the text would be lost.
    ASSERT_TRUE(child.ready());
    EXPECT_TRUE(block->Close());
    EXPECT_TRUE(block->Exists());  // the child still holds it
    auto other = SharedMemory::Make(name, 8, SharedMemory::PAGEFILE);
    ASSERT_TRUE(other->Open());
    EXPECT_EQ(ReadText(*other), "live");
    // Leaves the child as the last holder again, so that its exit is what removes the file.
    other->Close();
    const ProcessResult result = child.Release();
    EXPECT_EQ(result.stdoutText, "live\n");
  }
  EXPECT_FALSE(block->Exists());
  EXPECT_THAT(ShmFiles(), IsEmpty());
  ASSERT_TRUE(block->Create());
  EXPECT_EQ(ReadText(*block), "");  // a new block starts from zeroes
}

TEST_F(SharedMemoryTest, PageFileLeftByADeadHolderIsNotFoundAndStartsOverZeroed) {
  // What a holder that was killed leaves: a file nobody holds.
  ASSERT_TRUE(testing::WriteTextFile(shmDir_ + "/stale.shm", "old contents"));
  // Gives the leftover the same mode as a real block file, so that the missing holder is what
  // makes Exists and Open turn it down.
  ASSERT_EQ(::chmod((shmDir_ + "/stale.shm").c_str(), 0600), 0);
  auto block = SharedMemory::Make("stale", 64, SharedMemory::PAGEFILE);
  EXPECT_FALSE(block->Exists());
  EXPECT_FALSE(block->Open());
  // Puts the old text back, so that Create meets a leftover whatever the two calls above did to
  // the file. The empty read then shows that the old bytes were cleared.
  ASSERT_TRUE(testing::WriteTextFile(shmDir_ + "/stale.shm", "old contents"));
  ASSERT_TRUE(block->Create());
  EXPECT_EQ(ReadText(*block), "");
}

// Each name would leave the directory, name a directory itself or cut the path at a NUL if it were
// used as it stands. The path is taken from the block and its directory part compared, so the test
// does not depend on how the name is rewritten.
TEST_F(SharedMemoryTest, NamesStayInsideTheirDirectory) {
  for (const std::string& name : std::vector<std::string>{"..", ".", "../escape", std::string("a\0b", 3)}) {
    auto block = SharedMemory::Make(name, 16, SharedMemory::PAGEFILE);
    ASSERT_TRUE(block->Create()) << name;
    const std::string path = static_cast<SharedMemoryPosix&>(*block).BackingFilePath(kPage);
    EXPECT_EQ(GetDirectoryName(path), shmDir_ + "/") << name;
    EXPECT_TRUE(FileExists(path)) << name;
    block->Close();
  }
  EXPECT_THAT(ShmFiles(), IsEmpty());
}

// Uses one block object for three directories, which works because Create looks at the directory
// in force at that moment. Mode 0755 lets others read and is refused before any file is made.
TEST_F(SharedMemoryTest, SharedDirectoryMustBePrivate) {
  const std::string open = testing::MakeTempDir("open");
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  SetSharedMemoryDirectoryForTesting(open);
  auto block = SharedMemory::Make("exposed", 16, SharedMemory::PAGEFILE);
  EXPECT_FALSE(block->Create());
  EXPECT_THAT(Logged(), Contains(HasSubstr("is not private to this user")));
  EXPECT_THAT(ListDirectory(open), IsEmpty());

  const std::string link = testing::TestRoot() + "/link";
  // The target is the fixture's own directory, which other tests use successfully, so the refusal
  // comes from the link itself.
  ASSERT_EQ(::symlink(shmDir_.c_str(), link.c_str()), 0);
  SetSharedMemoryDirectoryForTesting(link);
  EXPECT_FALSE(block->Create());

  // Created when missing, mode 0700.
  const std::string fresh = testing::TestRoot() + "/fresh";
  SetSharedMemoryDirectoryForTesting(fresh);
  ASSERT_TRUE(block->Create());
  struct stat info {};
  ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// A second Create or Open on an open block counts as success and leaves the block as it is, text
// included; the only trace is one message per call.
TEST_F(SharedMemoryTest, CreateAndOpenTwice) {
  auto block = SharedMemory::Make("twice", 16, SharedMemory::FILE);
  ASSERT_TRUE(block->Create());
  WriteText(*block, "same");
  EXPECT_TRUE(block->Create());
  EXPECT_TRUE(block->Open());
  EXPECT_THAT(Logged(), ElementsAre("shared memory 'twice' already open", "shared memory 'twice' already open"));
  EXPECT_EQ(ReadText(*block), "same");
}

// Resize needs an open block without a view. A FILE block whose page count changes moves to
// another file, since the size is part of the name, and starts from zeroes; a PAGEFILE block keeps
// its file and its text.
TEST_F(SharedMemoryTest, Resize) {
  auto block = SharedMemory::Make("grow", 100, SharedMemory::FILE);
  EXPECT_FALSE(block->Resize(200));
  ASSERT_TRUE(block->Create());
  WriteText(*block, "small");

  ASSERT_TRUE(block->Attach(SharedMemory::Read));
  EXPECT_FALSE(block->Resize(200));
  block->Detach();
  EXPECT_THAT(Logged(), ElementsAre("Couldn't resize shared memory because it doesn't exist",
                                    "Couldn't resize shared memory because it was already attached"));

  ASSERT_TRUE(block->Resize(kPage));  // same page count: only the size changes
  EXPECT_EQ(block->GetSize(), kPage);
  EXPECT_EQ(ReadText(*block), "small");

  ASSERT_TRUE(block->Resize(kPage + 1));  // a new backing file, zero-filled
  EXPECT_EQ(block->GetAllocatedSize(), 2 * kPage);
  EXPECT_EQ(ReadText(*block), "");
  const std::string base = GetUserConfigDirectory() + "grow_";
  // The one-page file stays on disk beside the two-page one.
  EXPECT_TRUE(FileExists(base + std::to_string(kPage)));
  EXPECT_TRUE(FileExists(base + std::to_string(2 * kPage)));

  // A vanishing block grows in place and keeps its contents.
  auto page = SharedMemory::Make("pagegrow", 100, SharedMemory::PAGEFILE);
  ASSERT_TRUE(page->Create());
  WriteText(*page, "kept");
  ASSERT_TRUE(page->Resize(3 * kPage));
  EXPECT_EQ(page->GetAllocatedSize(), 3 * kPage);
  char* view = static_cast<char*>(page->Attach(SharedMemory::ReadWrite));
  ASSERT_NE(view, nullptr);
  EXPECT_STREQ(view, "kept");
  // Touches the very last byte. If the mapping still covered the old single page, this write would
  // crash the test.
  view[3 * kPage - 1] = 'x';  // the whole new size is mapped
}

// Touching mapped pages past the end of a file raises SIGBUS, so Attach has to compare the real
// file size with the block size before it hands out a view. Here 100 bytes remain of two pages.
// The path takes 0 as size because a PAGEFILE name does not contain one.
TEST_F(SharedMemoryTest, AttachRefusesABlockCutShort) {
  auto block = SharedMemory::Make("cut", 2 * kPage, SharedMemory::PAGEFILE);
  ASSERT_TRUE(block->Create());
  ASSERT_EQ(::truncate(static_cast<SharedMemoryPosix&>(*block).BackingFilePath(0).c_str(), 100), 0);
  EXPECT_EQ(block->Attach(SharedMemory::ReadWrite), nullptr);
  EXPECT_THAT(Logged(), Contains(HasSubstr("the block holds only 100 bytes")));
}

TEST_F(SharedMemoryTest, DeleteRemovesEveryAllocationOnly) {
  const std::string config = GetUserConfigDirectory();
  // Only suffixes accepted as a size mark an allocation of this block. "8192", " 42" and "-3" are
  // missing from the expected rest and so get deleted; "old", the empty suffix, "12x" and
  // "99999999999" stay.
  for (const char* suffix : {"8192", "old", "", "12x", " 42", "-3", "99999999999"}) {
    ASSERT_TRUE(testing::WriteTextFile(config + "probeblk.memory_" + suffix, "x"));
  }
  ASSERT_TRUE(testing::WriteTextFile(config + "probeblk.memoryX_8192", "x"));
  auto block = SharedMemory::Make("probeblk.memory", 1024, SharedMemory::FILE);
  ASSERT_TRUE(block->Create());
  EXPECT_TRUE(block->Delete());
  EXPECT_FALSE(block->Exists());
  std::vector<std::string> left;
  for (const std::string& entry : ListDirectory(config)) {
    // Compares the 9 characters of "probeblk.", which leaves out whatever else the config
    // directory contains but keeps the "memoryX" neighbour in view.
    if (entry.compare(0, 9, "probeblk.") == 0) left.push_back(entry);
  }
  EXPECT_THAT(left, UnorderedElementsAre("probeblk.memory_old", "probeblk.memory_",
                                         "probeblk.memory_12x", "probeblk.memory_99999999999",
                                         "probeblk.memoryX_8192"));

  // A block that another object still holds is not pulled from under it.
  auto held = SharedMemory::Make("held", 16, SharedMemory::FILE);
  ASSERT_TRUE(held->Create());
  // This object never opened the block, so the holder that stops the deletion is the other object
  // in the same process.
  auto deleter = SharedMemory::Make("held", 16, SharedMemory::FILE);
  EXPECT_FALSE(deleter->Delete());
  EXPECT_THAT(Logged(), Contains(HasSubstr("Failed to delete shared memory file " + config + "held_")));
  EXPECT_TRUE(held->Exists());

  // Vanishing blocks have no files to delete.
  auto page = SharedMemory::Make("page", 16, SharedMemory::PAGEFILE);
  ASSERT_TRUE(page->Create());
  EXPECT_TRUE(page->Delete());
  EXPECT_THAT(ShmFiles(), IsEmpty());
}

// A default-constructed block has no name. The log is compared before Open and Create are tried,
// so the exact match covers the message from Exists alone.
TEST_F(SharedMemoryTest, UnnamedBlocks) {
  SharedMemoryPosix unnamed;
  EXPECT_FALSE(unnamed.Exists());
  EXPECT_THAT(Logged(), ElementsAre("can't test existence of unnamed shared memory"));
  EXPECT_FALSE(unnamed.Open());
  EXPECT_FALSE(unnamed.Create());
}

}  // namespace
}  // namespace qv
