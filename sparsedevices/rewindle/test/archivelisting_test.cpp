/*
 * Builds zip archives byte by byte, lists them through ReadArchiveListing and compares the result
 * with expected text lines. Bytes go through a temporary file, because the lister works on an open
 * descriptor, and the entries come back as short strings that a failure message can show. The
 * table-driven tests go further: where unzip is installed, ExpectListings unpacks the same bytes
 * with it and compares the paths on disk with the `written` names of the listing. An expected
 * value there has to agree with both the lister and the real tool. Tests share no files, since
 * each listing gets a directory of its own.
 */
#include "archivelisting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dataeventfile.h"
#include "testenv.h"
#include "zipbytes.h"
#include "zipwriter.h"

namespace qv {
namespace {

using standins::ZipMember;
using standins::ZipWriter;

// The fixed part of a central directory entry.
constexpr uint64_t kCentralEntryFixedBytes = 46;

// What one ReadArchiveListing call gave back. Reaching the entry cap is not a failure: `ok` stays
// true, `tooMany` is set and `entries` is empty. On a refusal `ok` is false, `error` says why, and
// `entries` is empty as well.
struct Listed {
  bool ok = false;
  bool tooMany = false;
  std::string error;
  std::vector<ArchiveEntry> entries;
};

// The default cap of 100 lies above what the small fixtures hold, implied folders included, so a
// test that is about the cap passes its own.
Listed ListBytes(const std::string& bytes, uint64_t maxEntries = 100) {
  const std::string path = testing::MakeTempDir("listing") + "/a.zip";
  EXPECT_TRUE(testing::WriteTextFile(path, bytes));
  Listed listed;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so needs a
  // void function. After a failed open the call below still runs, on -1.
  EXPECT_GE(fd, 0);
  listed.ok = ReadArchiveListing(fd, maxEntries, listed.entries, listed.tooMany, listed.error);
  ::close(fd);
  return listed;
}

// Gives name, kind, size and, for a folder that no member names itself, "implied": the folder `a`
// known just from `a/b/c.bin` reads "a folder 0 implied".
std::string Describe(const ArchiveEntry& entry) {
  // Indexed by the number behind the entry's kind, so the order has to follow that enum; Landing
  // holds the same table.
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
  // The octal modes carry the file type in their upper bits: 010644 is a fifo and 020644 a
  // character device, and both become "other". "plain/" gives no mode and is a folder through its
  // slash alone, while a mode of 0 falls back to a file. A link's size is the length of its
  // target, 10 for "/elsewhere".
  const Listed unix = ListBytes(standins::BuildZip({{"a.txt", "abc"},
                                                    {"dir/", "", standins::kZipFolderMode},
                                                    {"plain/", ""},
                                                    {"ln", "/elsewhere", standins::kZipLinkMode},
                                                    {"fifo", "", 010644},
                                                    {"dev", "", 020644},
                                                    {"nomode", "x", 0}}));
  ASSERT_TRUE(unix.ok) << unix.error;
  EXPECT_THAT(Described(unix), ::testing::ElementsAre("a.txt file 3", "dir folder 0", "plain folder 0",
                                                      "ln link 10", "fifo other 0", "dev other 0", "nomode file 1"));

  // The same question for a FAT host, where the kind has to come from the DOS attribute byte.
  // "folder" has no trailing slash here, so nothing but its 0x10 bit makes it a folder.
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
  // `a/b/c.bin` needs the folders `a` and `a/b`. The last member lists `a/b/` itself, so that one
  // is an ordinary entry although files below it came first, and just `a` is implied. On a Unix
  // host the backslash belongs to the name, so `a\e.bin` asks for no folder. Implied folders
  // follow the listed entries.
  const Listed listed =
      ListBytes(standins::BuildZip({{"a/b/c.bin", "x"}, {"a/b/d.bin", "y"}, {"a\\e.bin", "z"}, {"a/b/", ""}}));
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_THAT(Described(listed), ::testing::ElementsAre("a/b/c.bin file 1", "a/b/d.bin file 1", "a\\e.bin file 1",
                                                        "a/b folder 0", "a folder 0 implied"));
  // Sizes are charged in whole blocks, rounded up, with one block as the least: 0 and 1 byte both
  // cost a block, a block plus one byte costs two. Near the top of the range the result stays at
  // UINT64_MAX, since rounding up would wrap to a small number and make a huge size look cheap.
  EXPECT_EQ(ChargedBytes(0), kChargedBlockBytes);
  EXPECT_EQ(ChargedBytes(1), kChargedBlockBytes);
  EXPECT_EQ(ChargedBytes(kChargedBlockBytes), kChargedBlockBytes);
  EXPECT_EQ(ChargedBytes(kChargedBlockBytes + 1), 2 * kChargedBlockBytes);
  EXPECT_EQ(ChargedBytes(UINT64_MAX), UINT64_MAX);
  // Both slashes separate here, whatever the host, and empty and "." components drop out, leaving
  // a, b and c.
  EXPECT_THAT(MemberNameComponents("./a//b\\.\\c/"), ::testing::ElementsAre("a", "b", "c"));
}

TEST(ArchiveListingTest, TooManyEntriesAndUnreadableArchives) {
  std::vector<ZipMember> members;
  for (int i = 0; i < 5; ++i) members.push_back({"f" + std::to_string(i), ""});
  const std::string five = standins::BuildZip(members);
  // The cap is inclusive: five entries pass a cap of 5 and exceed a cap of 4.
  EXPECT_FALSE(ListBytes(five, 5).tooMany);
  EXPECT_TRUE(ListBytes(five, 4).tooMany);
  // Four members in their own folders: with the implied folders, eight.
  const Listed nested = ListBytes(standins::BuildZip({{"a/1", ""}, {"b/2", ""}, {"c/3", ""}, {"d/4", ""}}), 7);
  // The end record's count of 4 is within the cap of 7, so it takes the folders a, b, c and d,
  // counted as entries, to reach 8 and go over. The entries gathered until then are dropped.
  EXPECT_TRUE(nested.ok);
  EXPECT_TRUE(nested.tooMany);
  EXPECT_TRUE(nested.entries.empty());

  struct Case {
    const char* what;
    std::string bytes;
  };
  // Taking 40 bytes off the end removes the 22-byte end record and the tail of the directory in
  // front of it.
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


// The end record's count and the directory's size are held against the
// caps before anything reads the directory, so a huge one costs nothing;
// a quit ends the listing.
TEST(ArchiveListingTest, TheEndRecordIsHeldAgainstTheCapsAndAQuitEndsTheListing) {
  const testing::RawZipParts one = testing::RawZipBody({{"a.bin", "x"}});
  // The count of a zip64 end record: a million entries, only one there.
  const uint64_t directoryEnd = one.local.size() + one.central.size();
  // 0xFFFF and 0xFFFFFFFF in the end record are the zip64 markers that send a reader to the zip64
  // record for the real values. With one entry in the directory, `tooMany` can come from nothing
  // but the claimed count of 1000000 against the cap of 10000.
  const std::string million = one.local + one.central +
                              testing::Zip64EndRecord(1000000, one.central.size(), one.local.size()) +
                              testing::Zip64Locator(directoryEnd) + testing::EndRecord(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
  const Listed counted = ListBytes(million, 10000);
  EXPECT_TRUE(counted.ok) << counted.error;
  EXPECT_TRUE(counted.tooMany);

  // One entry whose extra fields take more than an entry may.
  testing::RawZipMember bloated{"a.bin", "x"};
  // The payload alone is as large as a whole entry may be, so the entry's fixed part, name and
  // field header all lie above the limit.
  bloated.centralExtra = testing::ExtraField(0xCAFE, std::string(kMostCentralEntryBytes, 'e'));
  const std::string big = testing::RawZip({bloated});
  // 46 fixed bytes, 5 for "a.bin", 4 for the extra field's id and length, then its payload: 55
  // bytes more than one entry may take.
  const uint64_t bigSize = kCentralEntryFixedBytes + 5 + 4 + kMostCentralEntryBytes;
  const Listed sized = ListBytes(big);
  EXPECT_FALSE(sized.ok);
  EXPECT_EQ(sized.error, "its central directory takes " + std::to_string(bigSize) + " bytes, more than the " +
                             std::to_string(kMostCentralEntryBytes) + " its 1 entries may take");

  // The quit is asked before the directory is read and as the entries go.
  std::vector<ZipMember> members;
  // 600 entries are enough for the lister to ask a second time while it goes through them, and the
  // cap of 1000 below keeps `tooMany` from ending the listing first.
  for (int i = 0; i < 600; ++i) members.push_back({"f" + std::to_string(i), ""});
  const std::string many = standins::BuildZip(members);
  const std::string path = testing::MakeTempDir("listing") + "/a.zip";
  ASSERT_TRUE(testing::WriteTextFile(path, many));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Quitting at the first question stops before the directory is read, at the second while entries
  // are being gathered. Both rounds use one descriptor, so a listing that gives up must leave it
  // open and usable.
  for (const int quitAt : {1, 2}) {
    SCOPED_TRACE(quitAt);
    int asked = 0;
    std::vector<ArchiveEntry> entries;
    bool tooMany = false;
    std::string error;
    EXPECT_FALSE(ReadArchiveListing(fd, 1000, entries, tooMany, error, [&] { return ++asked >= quitAt; }));
    EXPECT_EQ(error, kListingAbandoned);
    EXPECT_TRUE(entries.empty());
    // The callback is not asked again once it has said yes.
    EXPECT_EQ(asked, quitAt);
  }
  ::close(fd);
}

// The name as listed, what unzip writes when that differs, the kind.
std::string Landing(const ArchiveEntry& entry) {
  // The arrow appears when the two names differ: "Müller/x" in UTF-8, which unzip would write with
  // a single 0xFC byte, gives the meant name, " <- " and the written one.
  const char* kinds[] = {"file", "folder", "link", "other"};
  return entry.name + (entry.written != entry.name ? " <- " + entry.written : "") + " " +
         kinds[static_cast<int>(entry.kind)] + (entry.implied ? " implied" : "");
}

// A case expects a listing or a refusal. A non-empty `error` decides: ExpectListings then ignores
// `landing` and does not run unzip.
struct ListingCase {
  const char* what;
  std::string bytes;
  std::vector<std::string> landing{};  // or
  std::string error{};
};

// What unzip makes of `bytes`, every path below its folder; the tests
// that use it hold the written paths against it.
std::vector<std::string> Unpacked(const std::string& bytes) {
  const std::string dir = testing::MakeTempDir("unpacked");
  EXPECT_TRUE(testing::WriteTextFile(dir + "/a.zip", bytes));
  // Status 1: warnings (a stub, backslashes, skipped components).
  const int status = std::system(("LC_ALL=C.UTF-8 unzip -qq -o '" + dir + "/a.zip' -d '" + dir + "/out' >/dev/null 2>&1").c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << status;
  std::vector<std::string> paths;
  const std::string top = dir + "/out";
  // With an error code the iterator turns into the end iterator instead of throwing, so if unzip
  // made no output folder the result is an empty list.
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(top, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    // The extra 1 drops the slash after the top folder, which leaves a relative path like the
    // entry's `written`.
    paths.push_back(it->path().string().substr(top.size() + 1));
  }
  // Directory order is unspecified; ExpectListings sorts its own list in the same way before
  // comparing.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Without unzip the tests still hold the listings against the expected lines and leave out the
// comparison with the files on disk.
bool HaveUnzip() { return std::system("command -v unzip >/dev/null 2>&1") == 0; }

// Runs each case through the lister, and an accepted one through unzip as well. A case meant to be
// accepted but refused ends this function at its ASSERT, so the cases after it are not run, while
// the calling test goes on.
void ExpectListings(const std::vector<ListingCase>& cases) {
  for (const ListingCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Listed listed = ListBytes(c.bytes);
    if (!c.error.empty()) {
      EXPECT_FALSE(listed.ok);
      EXPECT_EQ(listed.error, c.error);
      EXPECT_TRUE(listed.entries.empty());
      continue;
    }
    ASSERT_TRUE(listed.ok) << listed.error;
    std::vector<std::string> landing;
    std::vector<std::string> written;
    for (const ArchiveEntry& entry : listed.entries) {
      landing.push_back(Landing(entry));
      written.push_back(entry.written);
    }
    // Order counts in this comparison: members as the directory lists them, then implied folders.
    // The comparison with unzip below is of sorted paths.
    EXPECT_EQ(landing, c.landing);
    // Holds the names unzip writes, not the meant ones. This is what proves a " <- " expectation:
    // "M++ller.bin" has to be there on disk.
    std::sort(written.begin(), written.end());
    if (HaveUnzip()) {
      EXPECT_EQ(Unpacked(c.bytes), written);
    }
  }
}

using testing::kFlagEncrypted;
using testing::kFlagUtf8;
using testing::kHostFat;
using testing::kHostHpfs;
using testing::kHostNtfs;
using testing::RawZip;
using testing::RawZipMember;

// Moves the zip data back by its own length, so offsets counted from the start of the zip data are
// short by that much unless they are adjusted. It contains no "PK", so no zip signature can be
// found in it by chance.
const std::string kStub = "#!/bin/sh\necho a stub that unpacks what follows\nexit 0\n" + std::string(300, '\x7f');

// Each entry has two names. `name` is what the archive means, decoded from CP437, UTF-8 or a
// Unicode Path field; `written` is what unzip puts on disk, which depends on host, flags, the
// version that made the entry and its extra fields. Byte 0x81 from FAT means "ü", kept as C3 BC in
// `name` and written as FC. The same letter flagged UTF-8 from FAT has two bytes, and unzip turns
// each into a '+'.
TEST(ArchiveListingTest, NamesAsUnzipWritesThemAndAsTheArchiveMeansThem) {
  const std::string one = RawZip({{"manifest.json", "{}"}});
  // A RawZipMember is filled in order: name, data, host, flags, method, version needed,
  // attributes, local extra field, central extra field, version made by. An unset central field
  // repeats the local one, while an empty string there means none. Literals such as "c\xff"
  // "d.bin" are split because a hex escape would otherwise swallow the following letter as another
  // digit.
  ExpectListings({
      {"FAT separators", RawZip({{"PeerA\\take1.bin", "x", kHostFat}}), {"PeerA/take1.bin file", "PeerA folder implied"}},
      {"a backslash is a character elsewhere",
       RawZip({{"a\\b.bin", "x"}, {"c\\d.bin", "x", kHostNtfs}, {"e\\f.bin", "x", kHostHpfs}}),
       {"a\\b.bin file", "c\\d.bin file", "e\\f.bin file"}},
      {"CP437 from FAT", RawZip({{"M\x81ller\\", "", kHostFat, 0, 0, 20, 0x10}, {"M\x81ller\\x", "y", kHostFat}}),
       {"M\xc3\xbcller <- M\xfcller folder", "M\xc3\xbcller/x <- M\xfcller/x file"}},
      {"UTF-8 from FAT", RawZip({{"M\xc3\xbcller.bin", "x", kHostFat, kFlagUtf8}}),
       {"M\xc3\xbcller.bin <- M++ller.bin file"}},
      {"CP437 from NTFS", RawZip({{"M\x81ller.bin", "x", kHostNtfs}}), {"M\xc3\xbcller.bin <- M\x81ller.bin file"}},
      {"0xFF dropped from a Unix name", RawZip({{"c\xff" "d.bin", "x"}}), {"c\xff" "d.bin <- cd.bin file"}},
      {"dots, empty components and a version suffix", RawZip({{"./d/.//e.bin;1", "x"}, {"d;2/", ""}}),
       {"d/e.bin;1 <- d/e.bin file", "d;2 folder", "d folder implied"}},
      {"the top folder's entry", RawZip({{"./", "", testing::kHostUnix, 0, 0, 20, 040755u << 16}, {"./a", "x"}}),
       {"a file"}},
      {"a Unicode Path field",
       RawZip({{"plain.bin", "x", testing::kHostUnix, 0, 0, 20, {},
                testing::UnicodePathField("plain.bin", "\xc3\x9cn\xc3\xafs.bin")}}),
       {"\xc3\x9cn\xc3\xafs.bin file"}},
      {"a Unicode Path field made for another name",
       RawZip({{"plain.bin", "x", testing::kHostUnix, 0, 0, 20, {}, testing::UnicodePathField("other", "u.bin")}}),
       {"plain.bin file"}},
      {"a Unicode Path field in the central header only",
       RawZip({{"plain.bin", "x", testing::kHostUnix, 0, 0, 20, {}, "", testing::UnicodePathField("plain.bin", "u.bin")}}),
       {"u.bin file"}},
      {"a Unicode Path field beside the UTF-8 flag, which unzip ignores",
       RawZip({{"plain.bin", "x", testing::kHostUnix, kFlagUtf8, 0, 20, {},
                testing::UnicodePathField("plain.bin", "\xc3\x9cn\xc3\xafs.bin")}}),
       {"plain.bin file"}},
      {"a FAT name holding '/' keeps its backslashes", RawZip({{"d/a\\b.bin", "x", kHostFat}, {"e\\f.bin", "y", kHostFat}}),
       {"d/a\\b.bin file", "e/f.bin file", "d folder implied", "e folder implied"}},
      {"CP437 from NTFS made as 5.0, written through the OEM table",
       RawZip({{"M\x81ller.bin", "x", kHostNtfs, 0, 0, 20, {}, "", {}, 50}}), {"M\xc3\xbcller.bin <- M\xfcller.bin file"}},
      {"FAT made as 2.5, 2.6 or 4.0 with Unix attributes, written raw",
       RawZip({{"a\x81.bin", "x", kHostFat, 0, 0, 20, 0100644u << 16, "", {}, 25},
               {"b\x81.bin", "x", kHostFat, 0, 0, 20, 0100644u << 16, "", {}, 26},
               {"c\x81.bin", "x", kHostFat, 0, 0, 20, 0100644u << 16, "", {}, 40},
               {"d\xc3\xbc.bin", "x", kHostFat, kFlagUtf8, 0, 20, 0100644u << 16, "", {}, 40}}),
       {"a\xc3\xbc.bin <- a\x81.bin file", "b\xc3\xbc.bin <- b\x81.bin file", "c\xc3\xbc.bin <- c\x81.bin file",
        "d\xc3\xbc.bin file"}},
      {"FAT made as 4.0 without Unix attributes, or as 2.0 with them, through the OEM table",
       RawZip({{"a\x81.bin", "x", kHostFat, 0, 0, 20, {}, "", {}, 40},
               {"b\x81.bin", "x", kHostFat, 0, 0, 20, 0100644u << 16, "", {}, 20}}),
       {"a\xc3\xbc.bin <- a\xfc.bin file", "b\xc3\xbc.bin <- b\xfc.bin file"}},
      {"a folder listed twice is made once", RawZip({{"x/", ""}, {"./x/", ""}, {"x/", ""}, {"x/a", "y"}}),
       {"x folder", "x/a file"}},
      {"a stored zip file holding its own end record, first or last",
       RawZip({{"PeerB/capture.zip", RawZip({{"c.bin", "c"}})}, {"m.json", "{}"},
               {"PeerC/capture.zip", RawZip({{"d.bin", "d"}}, {"", false, "its comment"})}}),
       {"PeerB/capture.zip file", "m.json file", "PeerC/capture.zip file", "PeerB folder implied",
        "PeerC folder implied"}},
      {"a stub in front", RawZip({{"a.bin", "x"}}, {kStub}), {"a.bin file"}},
      {"a stub in front, offsets adjusted", RawZip({{"a.bin", "x"}}, {kStub, true}), {"a.bin file"}},
      {"a comment", RawZip({{"a.bin", "x"}}, {"", false, "made by hand"}), {"a.bin file"}},
  });
  EXPECT_FALSE(one.empty());
}

// A name flagged UTF-8 from a host whose names unzip rewrites through its
// OEM table is written as it is once its central header has an extra
// field of any kind, as JSZip writes every non-ASCII name (FAT host, a
// Unicode Path field in both headers); a field in the local header alone,
// or none, leaves it to the table, and without the flag only a Unicode
// Path field made for the name counts.
TEST(ArchiveListingTest, AUtf8NameWithACentralExtraFieldIsWrittenAsItIs) {
  const std::string mueller = "M\xc3\xbcller.txt";
  const auto upath = [](const std::string& name, const std::string& meant) {
    return testing::UnicodePathField(name, meant);
  };
  // The last argument replaces the checksum that ties the field to its name. Such a field says
  // nothing about the name, so "other.txt" is not used, yet it still counts as an extra field in
  // the central header.
  const std::string badCrc = testing::UnicodePathField(mueller, "other.txt", 0x12345678u);
  // The length of 5 is given because the payload holds zero bytes; without it the string would end
  // after the first byte.
  const std::string timestamps = testing::ExtraField(0x5455, std::string("\x03\x00\x00\x00\x00", 5));
  // `central` left unset copies `local` into the central header, and an empty string keeps that
  // header bare, which is the difference the test turns on. `made` matters for NTFS, where names
  // go through the OEM table when it is 50.
  const auto utf8 = [&](uint8_t host, const std::string& name, const std::string& local,
                        std::optional<std::string> central, uint8_t made = 20) {
    return RawZipMember{name, "x", host, kFlagUtf8, 0, 20, {}, local, central, made};
  };
  // What counts is that the central extra area has bytes at all. Two zero bytes are too short for
  // even a field's 4-byte header and still let the name through as it is, whereas the same
  // timestamp field in the local header alone leaves "M++ller.txt".
  ExpectListings({
      {"as JSZip writes it", RawZip({utf8(kHostFat, "PeerB/" + mueller, upath("PeerB/" + mueller, "PeerB/" + mueller), {})}),
       {"PeerB/" + mueller + " file", "PeerB folder implied"}},
      {"a Unicode Path field whose CRC does not match",
       RawZip({utf8(kHostFat, mueller, "", badCrc)}), {mueller + " file"}},
      {"a field of another kind", RawZip({utf8(kHostFat, mueller, timestamps, {})}), {mueller + " file"}},
      {"bytes that hold no field", RawZip({utf8(kHostFat, mueller, "", std::string(2, '\0'))}), {mueller + " file"}},
      {"a field in the local header alone", RawZip({utf8(kHostFat, mueller, timestamps, std::string())}),
       {mueller + " <- M++ller.txt file"}},
      {"HPFS and NTFS made as 5.0",
       RawZip({utf8(kHostHpfs, "h" + mueller, timestamps, {}), utf8(kHostNtfs, "n" + mueller, timestamps, {}, 50)}),
       {"h" + mueller + " file", "n" + mueller + " file"}},
      {"backslashes still separate", RawZip({utf8(kHostFat, "d\\" + mueller, timestamps, {})}),
       {"d/" + mueller + " file", "d folder implied"}},
      {"without the flag, a CP437 name beside a field made for another name",
       RawZip({{"M\x81ller.txt", "x", kHostFat, 0, 0, 20, {}, "", upath("other", "u.txt")}}),
       {mueller + " <- M\xfcller.txt file"}},
  });
}

// One bad member refuses the whole archive: ExpectListings checks that no entries come back beside
// the error. The expected messages are complete, so a change of wording in the lister has to be
// made here too.
TEST(ArchiveListingTest, RefusesWhatCannotLandAsListed) {
  const auto upath = [](const std::string& name, const std::string& meant) {
    return testing::UnicodePathField(name, meant);
  };
  // With `central` unset both headers carry `local`, so two fields joined in `local` appear twice
  // in each header.
  const auto withFields = [](const std::string& local, std::optional<std::string> central) {
    return RawZip({{"p.bin", "x", testing::kHostUnix, 0, 0, 20, {}, local, central}});
  };
  // AES version 2, strength 256 bits, deflated.
  const std::string aes = testing::ExtraField(0x9901, std::string("\x02\x00" "AE\x03\x08\x00", 7));
  const auto method = [](uint16_t m) { return RawZip({{"events.bin", "x", testing::kHostUnix, 0, m}}); };
  const auto compressed = [](const std::string& with) {
    return "its member events.bin is compressed with " + with +
           ", which unzip cannot unpack; re-pack the recording with Deflate";
  };
  // A clean member, then an end record whose comment holds a second
  // directory (another member) and end record.
  const testing::RawZipParts clean = testing::RawZipBody({{"events.bin", "x"}});
  // Only the hidden member's central entry goes into the file; its local header and data are left
  // out, which is enough to offer a second directory.
  const testing::RawZipParts hidden = testing::RawZipBody({{".rewindle-extraction", "x"}});
  // Where the hidden directory starts: the first end record takes 22 bytes before its comment, and
  // the comment opens with that directory. A reader that settles on the first record sees
  // events.bin, one that searches from the end of the file sees the marker file.
  const uint64_t hiddenAt = clean.local.size() + clean.central.size() + 22;
  const std::string twoEnds =
      clean.local + clean.central +
      testing::EndRecord(1, clean.central.size(), clean.local.size(),
                         hidden.central + testing::EndRecord(1, hidden.central.size(), hiddenAt));
  // The same, the hidden record's comment running past the end of the
  // file, or its two entry counts apart (unzip takes it all the same).
  const std::string hiddenEnd = testing::EndRecord(1, hidden.central.size(), hiddenAt);
  // The last two bytes of an end record are its comment length. They are replaced by 0x40, a
  // comment of 64 bytes, where the file ends at once. A reader that skips such a record would fall
  // back to the first one.
  const std::string pastTheEnd =
      clean.local + clean.central +
      testing::EndRecord(1, clean.central.size(), clean.local.size(),
                         hidden.central + hiddenEnd.substr(0, 20) + std::string("\x40\x00", 2));
  // Byte 8 of the end record is the low byte of the entry count for this disk, and the total count
  // follows at byte 10. rfind picks the last record, which in these files is the one to be
  // changed.
  const auto withCounts = [](std::string bytes, char thisDisk) {
    bytes[bytes.rfind("PK\x05\x06") + 8] = thisDisk;
    return bytes;
  };
  const auto withCommentPastTheEnd = [](std::string bytes) {
    // Byte 20 is the low byte of the comment length: it claims one byte after the record, and the
    // file has none.
    bytes[bytes.rfind("PK\x05\x06") + 20] = 1;
    return bytes;
  };
  const auto withDisk = [](std::string bytes) {
    // Bytes 4 and 6 hold the number of this disk and of the disk where the directory starts.
    bytes[bytes.rfind("PK\x05\x06") + 4] = 2;
    bytes[bytes.rfind("PK\x05\x06") + 6] = 2;
    return bytes;
  };
  const std::string countsApart =
      withCounts(clean.local + clean.central +
                     testing::EndRecord(1, clean.central.size(), clean.local.size(), hidden.central + hiddenEnd),
                 2);
  // The hidden directory of the same shape: the same name and size, other
  // bytes (unzip unpacks "y").
  const testing::RawZipParts same = testing::RawZipBody({{"events.bin", "y"}}, clean.local.size());
  // Offset of the second directory: both members' local parts, the first directory and the 22
  // fixed bytes of the first end record lie before it. The second member was built with the first
  // one's local size as its base, so its central entry points at its own data.
  const uint64_t sameAt = clean.local.size() + same.local.size() + clean.central.size() + 22;
  const std::string sameShape =
      clean.local + same.local + clean.central +
      testing::EndRecord(1, clean.central.size(), clean.local.size() + same.local.size(),
                         same.central + testing::EndRecord(1, same.central.size(), sameAt));
  // A zip64 end record for the first directory, an end record for a second.
  const testing::RawZipParts other = testing::RawZipBody({{"other.bin", "x"}});
  // The zip64 record describes the directory of events.bin and the end record that of other.bin,
  // which lies right after it. The locator has to count both directories to find the zip64 record,
  // so each record is valid taken alone and just their disagreement is tested.
  const std::string zip64Split =
      clean.local + clean.central + other.central +
      testing::Zip64EndRecord(1, clean.central.size(), clean.local.size()) +
      testing::Zip64Locator(clean.local.size() + clean.central.size() + other.central.size()) +
      testing::EndRecord(1, other.central.size(), clean.local.size() + clean.central.size());
  // A zip64 end record lying 16 bytes after the directory it gives: unzip
  // takes them for bytes in front of the zip data, libzip does not.
  const std::string gap(16, 'g');
  // Here both records give the same directory and the locator counts the gap, so the 16 stray
  // bytes are the only irregularity.
  const std::string zip64Apart =
      clean.local + clean.central + gap + testing::Zip64EndRecord(1, clean.central.size(), clean.local.size()) +
      testing::Zip64Locator(clean.local.size() + clean.central.size() + gap.size()) +
      testing::EndRecord(1, clean.central.size(), clean.local.size());
  // Messages show control characters and bytes that are not UTF-8 as \x escapes, and keep valid
  // UTF-8. Names collide if they are equal as written or as meant: "a.bin;1" loses its version
  // suffix and meets "a.bin", while \x81.txt and the flagged UTF-8 name would be written
  // differently but both mean "ü.txt". Folders count too, even implied ones, so `a` as a file
  // rules out `a/b`.
  ExpectListings({
      {"parent components", RawZip({{"a/../../x", "x"}}), {}, "its member a/../../x has a '..' component in its name"},
      {"parent of the marker", RawZip({{"../.rewindle-extraction", ""}}), {},
       "its member ../.rewindle-extraction has a '..' component in its name"},
      {"absolute", RawZip({{"/etc/x", "x"}}), {}, "its member /etc/x has an absolute name"},
      {"absolute from FAT", RawZip({{"\\x", "x", kHostFat}}), {}, "its member \\x has an absolute name"},
      {"control characters", RawZip({{"a\nb", "x"}}), {}, "its member a\\x0Ab has a control character in its name"},
      {"a trailing dot", RawZip({{"z/.", "x"}}), {}, "its member z/. ends in '.'"},
      {"nothing left of it", RawZip({{";1", "x"}}), {}, "its member ;1 has a name that unzip would write as \"\""},
      {"cut short", RawZip({{"a\x98" "b", "x", kHostFat}}), {},
       "its member a\\x98b has a name that unzip would cut short (byte 0x98)"},
      {"written the same", RawZip({{"a.bin", "x"}, {"a.bin;1", "y"}}), {},
       "its members a.bin and a.bin;1 land at the same path"},
      {"a file where a folder is", RawZip({{"a", "x"}, {"a/b", "y"}}), {}, "its members a and a/b land at the same path"},
      {"a file twice", RawZip({{"x", ""}, {"x", ""}}), {}, "its member x is listed twice"},
      {"one folder written two ways", RawZip({{"M\x81ller/x", "x", kHostFat}, {"M\xc3\xbcller/y", "y"}}), {},
       "its members M\\x81ller/x and M\xc3\xbcller/y land at the same path"},
      {"two names meaning one", RawZip({{"\x81.txt", "x", kHostFat}, {"\xc3\xbc.txt", "y", kHostFat, kFlagUtf8}}), {},
       "its members \\x81.txt and \xc3\xbc.txt land at the same path"},
      {"two Unicode Path fields", withFields(upath("p.bin", "a") + upath("p.bin", "b"), {}), {},
       "its member p.bin has more than one Unicode path field"},
      {"Unicode Path fields that differ", withFields(upath("p.bin", "a"), upath("p.bin", "b")), {},
       "its member p.bin gives different Unicode paths in its local and central headers"},
      {"a Unicode Path that is not UTF-8", withFields(upath("p.bin", "\xff"), {}), {},
       "its member p.bin has a Unicode path field that is not UTF-8"},
      {"LZMA", method(14), {}, compressed("LZMA")},
      {"PPMd", method(98), {}, compressed("PPMd")},
      {"XZ", method(95), {}, compressed("XZ")},
      {"Zstandard", method(93), {}, compressed("Zstandard")},
      {"reduce", method(3), {}, compressed("Reduce")},
      {"an unknown method", method(77), {}, compressed("method 77")},
      {"ZipCrypto", RawZip({{"events.bin", "x", testing::kHostUnix, kFlagEncrypted, 8}}), {},
       "its member events.bin is encrypted; encrypted recordings are not supported"},
      {"AES", RawZip({{"events.bin", "x", testing::kHostUnix, kFlagEncrypted, 99, 51, {}, aes}}), {},
       "its member events.bin is encrypted; encrypted recordings are not supported"},
      {"a later zip version", RawZip({{"events.bin", "x", testing::kHostUnix, 0, 8, 63}}), {},
       "its member events.bin needs zip version 6.3 to unpack, above the 4.6 unzip can do; re-pack the recording "
       "with Deflate"},
      {"two end records", twoEnds, {}, "it holds more than one end-of-central-directory record"},
      {"a hidden directory of the same shape", sameShape, {}, "it holds more than one end-of-central-directory record"},
      {"a last end record whose comment runs past the end", pastTheEnd, {},
       "it holds more than one end-of-central-directory record"},
      {"a last end record whose entry counts differ", countsApart, {},
       "it holds more than one end-of-central-directory record"},
      {"an empty last end record", clean.local + clean.central +
           testing::EndRecord(1, clean.central.size(), clean.local.size(), testing::EndRecord(0, 0, 0)), {},
       "it holds more than one end-of-central-directory record"},
      {"one end record whose comment runs past the end", withCommentPastTheEnd(testing::RawZip({{"a.bin", "x"}})), {},
       "its end-of-central-directory record's comment runs past the end of the file (was it cut short?)"},
      {"one end record whose entry counts differ", withCounts(testing::RawZip({{"a.bin", "x"}}), 0), {},
       "its end-of-central-directory record gives two different entry counts"},
      {"the last part of a split archive", withDisk(testing::RawZip({{"a.bin", "x"}})), {},
       "it cannot be read as a zip archive: Multi-disk zip archives not supported; it is the last part of a split "
       "archive, to be joined into one file first (`zip -s 0 take.zip --out whole.zip`)"},
      {"the first volume of a split archive", testing::RawZip({{"a.bin", std::string(100, 'a')}}).substr(0, 90), {},
       "it is one volume of a split archive, or an archive cut short: it starts as a zip archive but has no "
       "end-of-central-directory record; join the volumes into one file first (`cat take.zip.0* > take.zip`)"},
      {"zip64 and 32-bit records apart", zip64Split, {},
       "its zip64 end-of-central-directory record and its end-of-central-directory record give different "
       "directories"},
      {"a zip64 record apart from its directory", zip64Apart, {},
       "its zip64 end-of-central-directory record does not follow the central directory it gives"},
  });
}

// A member's data must lie where both its headers say, apart from the
// others': unzip takes a local header's sizes when it has no data
// descriptor, and its bzip2 reader never ends on a size past the end.
// (Local sizes after the data, as `zip` writes to a pipe, and zip64 ones,
// are among the everyday tools' archives below.)
TEST(ArchiveListingTest, RefusesMemberDataThatCannotBeWhereItsHeadersSay) {
  constexpr uint16_t kBzip2 = 12;
  RawZipMember pastTheEnd{"events.bin", "BZh9", testing::kHostUnix, 0, kBzip2};
  // The local header claims nearly 2 GiB for 4 bytes of data. The central directory keeps the true
  // size, so comparing the two headers is enough to refuse it.
  pastTheEnd.localCompressedSize = 0x7FFFFFF0;
  RawZipMember otherSize{"events.bin", "abc"};
  // One byte too many, in the uncompressed size alone: both sizes have to agree, not just the
  // compressed one.
  otherSize.localSize = 4;
  RawZipMember otherMethod{"events.bin", "abc"};
  otherMethod.localMethod = 8;
  // With a data descriptor the sizes move after the data, not the method:
  // unzip takes the local one (bzip2 here, where it spins).
  constexpr uint16_t kDataDescriptor = 0x0008;
  RawZipMember otherMethodDescribed{"events.bin", "BZh9", testing::kHostUnix, kDataDescriptor, 8};
  otherMethodDescribed.localMethod = kBzip2;
  // Zero sizes are normal in a local header when a descriptor follows the data. Setting them
  // leaves the method as the one thing the headers disagree on.
  otherMethodDescribed.localCompressedSize = 0;
  otherMethodDescribed.localSize = 0;
  // zip64 local sizes, as `zip -fz` writes them.
  const std::string sizes64 = standins::LittleEndian64(3) + standins::LittleEndian64(3);
  RawZipMember zip64{"events.bin", "abc"};
  zip64.localCompressedSize = 0xFFFFFFFF;
  zip64.localSize = 0xFFFFFFFF;
  zip64.localExtra = testing::ExtraField(0x0001, sizes64);
  // An empty string, not unset: the central header would otherwise repeat the local field, though
  // its own 32-bit sizes are real and need none.
  zip64.centralExtra = "";
  // The same behind a name longer than a first read of its header takes.
  RawZipMember zip64Long = zip64;
  // Six nested folders of 100 letters each, with five slashes between them and "/events.bin"
  // after, make a name of 616 bytes, which pushes the zip64 field that far back in the local
  // header. Each prefix is expected as an implied folder, outermost first, and the file goes in
  // front of them.
  std::vector<std::string> longLanding;
  std::string folder;
  for (int i = 0; i < 6; ++i) {
    folder += (i == 0 ? "" : "/") + std::string(100, static_cast<char>('a' + i));
    longLanding.push_back(folder + " folder implied");
  }
  zip64Long.name = folder + "/events.bin";
  longLanding.insert(longLanding.begin(), zip64Long.name + " file");
  RawZipMember zip64Short = zip64;
  // Half a field: the first size is there, the second, which the 0xFFFFFFFF marker also promises,
  // is missing.
  zip64Short.localExtra = testing::ExtraField(0x0001, sizes64.substr(0, 8));
  // Both headers agreeing on more data than lies before the next member or
  // the directory.
  const testing::RawZipParts one = testing::RawZipBody({{"a.bin", "abcd"}});
  const testing::RawZipParts two = testing::RawZipBody({{"a.bin", "abcd"}, {"b.bin", "efgh"}});
  // The first member's sizes set to `size` in both its headers.
  const auto grown = [&](const testing::RawZipParts& parts, uint32_t size) {
    std::string local = parts.local;
    std::string central = parts.central;
    for (int i = 0; i < 4; ++i) {
      // The compressed and uncompressed sizes sit at 18 and 22 in a local header and at 20 and 24
      // in a central one, low byte first. Writing all four alike keeps the headers in agreement,
      // so the refusal must come from where the data would end.
      local[18 + i] = local[22 + i] = central[20 + i] = central[24 + i] = static_cast<char>(size >> (8 * i));
    }
    return local + central;
  };
  // The first member has 4 bytes of data but claims 40, which reaches 36 bytes into what follows.
  const std::string intoNext = grown(two, 40) + testing::EndRecord(2, two.central.size(), two.local.size());
  // A claim of 5 for 4 bytes is one byte over, the smallest overlap with the directory.
  const std::string intoDirectory = grown(one, 5) + testing::EndRecord(1, one.central.size(), one.local.size());
  // Two entries of one local header.
  const testing::RawZipParts shared = testing::RawZipBody({{"a.bin", "abcd"}, {"a.bin", "abcd"}});
  std::string sharedCentral = shared.central;
  // The second central entry starts after the first, which is as long as the one in `one`. Byte 42
  // of an entry is the offset of its local header; zero points it at the first member's. The new
  // name at byte 46 has the same 5 letters' length, so no size changes.
  sharedCentral.replace(one.central.size() + 42, 4, std::string(4, '\0'));
  sharedCentral.replace(one.central.size() + 46, 5, "c.bin");
  // The second local header is cut away, so the directory starts right after the first member, at
  // the size of `one`.
  const std::string sharing = shared.local.substr(0, one.local.size()) + sharedCentral +
                              testing::EndRecord(2, sharedCentral.size(), one.local.size());
  ExpectListings({
      {"a bzip2 size past the end of the file", RawZip({pastTheEnd}), {},
       "its member events.bin gives other sizes in its local header than in the central directory"},
      {"another size", RawZip({otherSize}), {},
       "its member events.bin gives other sizes in its local header than in the central directory"},
      {"another method", RawZip({otherMethod}), {},
       "its member events.bin gives another compression method in its local header than in the central directory"},
      {"another method beside a data descriptor", RawZip({otherMethodDescribed}), {},
       "its member events.bin gives another compression method in its local header than in the central directory"},
      {"a zip64 local field too short", RawZip({zip64Short}), {},
       "its member events.bin gives other sizes in its local header than in the central directory"},
      {"into the next member", intoNext, {}, "the data of its member a.bin runs past the local header of its member "
                                             "b.bin"},
      {"into the directory", intoDirectory, {}, "the data of its member a.bin runs past the start of the central "
                                                "directory"},
      {"one local header for two members", sharing, {},
       "the data of its member a.bin runs past the local header of its member c.bin"},
      {"zip64 local sizes", RawZip({zip64}), {"events.bin file"}},
      {"zip64 local sizes behind a long name", RawZip({zip64Long}), longLanding},
  });
}

// Archives as zip and bsdtar make them, to a file and to a pipe, zip64,
// stored, and behind a stub.
TEST(ArchiveListingTest, ReadsArchivesAsEverydayToolsWriteThem) {
  if (std::system("command -v zip >/dev/null 2>&1 && command -v bsdtar >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "zip or bsdtar is not installed";
  }
  const std::string dir = testing::MakeTempDir("tools");
  ASSERT_EQ(::mkdir((dir + "/take").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir + "/take/PeerA").c_str(), 0755), 0);
  ASSERT_TRUE(testing::WriteTextFile(dir + "/take/manifest.json", "{}\n"));
  ASSERT_TRUE(testing::WriteTextFile(dir + "/take/PeerA/a1.bin", std::string(5000, 'a')));
  ASSERT_TRUE(testing::WriteTextFile(dir + "/stub", kStub));
  // The commands run inside "take" and write to its parent, so that an archive does not pack
  // itself. Writing to a pipe leaves zip unable to go back and fill in the local sizes. The last
  // maker runs `zip -A`, which corrects the offsets for the stub in front; the two before it leave
  // them short by the stub's length.
  const std::vector<std::pair<std::string, std::string>> makers = {
      {"zip", "zip -qr ../out.zip ."},
      {"zip to a pipe", "zip -qr - . | cat > ../out.zip"},
      {"zip64", "zip -qfz -r ../out.zip ."},
      {"bsdtar", "bsdtar -a -cf ../out.zip ."},
      {"bsdtar stored", "bsdtar --options zip:compression=store -a -cf ../out.zip manifest.json PeerA"},
      {"behind a stub", "zip -qr ../inner.zip . && cat ../stub ../inner.zip > ../out.zip"},
      {"zip64 behind a stub", "zip -qfz -r ../inner.zip . && cat ../stub ../inner.zip > ../out.zip"},
      {"behind a stub, adjusted", "zip -qr ../inner.zip . && cat ../stub ../inner.zip > ../out.zip && zip -qA ../out.zip"},
  };
  // The outputs of the round before are removed first, because zip adds to an archive that already
  // exists instead of starting afresh.
  for (const auto& maker : makers) {
    SCOPED_TRACE(maker.first);
    ::unlink((dir + "/out.zip").c_str());
    ::unlink((dir + "/inner.zip").c_str());
    ASSERT_EQ(std::system(("cd '" + dir + "/take' && " + maker.second).c_str()), 0);
    const Listed listed = ListBytes(testing::ReadTextFile(dir + "/out.zip"));
    ASSERT_TRUE(listed.ok) << listed.error;
    std::vector<std::string> landing;
    for (const ArchiveEntry& entry : listed.entries) landing.push_back(Landing(entry) + " " + std::to_string(entry.size));
    // The order differs between tools, hence the unordered match. It must still be complete, so
    // names given as "./manifest.json" have to come out without the "./", and an entry for the top
    // folder itself must not be listed.
    EXPECT_THAT(landing, ::testing::UnorderedElementsAre("manifest.json file 3", "PeerA folder 0",
                                                         "PeerA/a1.bin file 5000"));
  }
}

}  // namespace
}  // namespace qv
