#include "recordingarchive.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archivefolder.h"
#include "archivelisting.h"
#include "dataeventfile.h"
#include "dataeventplayer.h"
#include "fakeplayerowner.h"
#include "logcapture.h"
#include "osutils.h"
#include "process.h"
#include "recordingwriter.h"
#include "rewindleprocess.h"
#include "zipbytes.h"
#include "zipwriter.h"
#include "sparsedeviceevents.pb.h"
#include "testenv.h"

namespace qv {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using standins::BuildZip;
using standins::kZipLinkMode;
using standins::ZipMember;

struct QueuedEvent {
  std::string type;
  std::string path;
  uint64_t durationMs = 0;
};

class FakeArchiveOwner : public RecordingArchiveOwner {
 public:
  bool QueueSparseDeviceEvent(const google::protobuf::MessageLite& event) override {
    QueuedEvent queued;
    queued.type = event.GetTypeName();
    const std::string bytes = event.SerializeAsString();
    if (queued.type == "qv.sd.PlaybackArchiveLoadedEvent") {
      sd::PlaybackArchiveLoadedEvent loaded;
      EXPECT_TRUE(loaded.ParseFromString(bytes));
      queued.path = loaded.recording_path();
      queued.durationMs = loaded.duration().milliseconds();
    } else {
      sd::PlaybackArchiveUnloadedEvent unloaded;
      EXPECT_TRUE(unloaded.ParseFromString(bytes));
      queued.path = unloaded.recording_path();
    }
    events.push_back(queued);
    return true;
  }
  std::vector<std::string> Types() const {
    std::vector<std::string> types;
    for (const QueuedEvent& e : events) types.push_back(e.type);
    return types;
  }
  std::vector<QueuedEvent> events;
};

const char* const kLoaded = "qv.sd.PlaybackArchiveLoadedEvent";
const char* const kUnloaded = "qv.sd.PlaybackArchiveUnloadedEvent";

const std::string kManifestV2 =
    R"({"ManifestType":"RecordingArchive","RecordingVersion":2,"DataEventPath":"events.bin",)"
    R"("RecordingDuration":600,"RecordingMap":[{"Device":"PeerA","File":"PeerA/a1.bin"},)"
    R"({"Device":"PeerA","File":"PeerA/a2.bin"}]})";

// A data-event file of one record on one channel.
std::string OneRecordEvents(int version = 2) {
  return standins::EncodeDataEventFile({{0, "Rec_Int", std::string("\x08\x01", 2)}}, {{"Rec_Int", "Integer"}},
                                       version);
}

std::vector<ZipMember> ArchiveMembers(const std::string& manifest, int eventsVersion = 2) {
  return {{"manifest.json", manifest},
          {"events.bin", OneRecordEvents(eventsVersion)},
          {"PeerA/a1.bin", "a1"},
          {"PeerA/a2.bin", "a2"}};
}

// The archive the stand-in recorder breaks: one record on one channel,
// PeerA with two files, 600 ms long.
standins::RecordingSpec RecorderSpec() {
  standins::RecordingSpec spec;
  spec.durationMs = 600;
  spec.recordingMap = {{"PeerA", "PeerA/a1.bin"}, {"PeerA", "PeerA/a2.bin"}};
  spec.members = {{"PeerA/a1.bin", "a1"}, {"PeerA/a2.bin", "a2"}};
  spec.channels = {{"Rec_Int", "Integer"}};
  spec.events = {{0, "Rec_Int", std::string("\x08\x01", 2)}};
  return spec;
}

// How many records the archive's data-event file publishes, played to its end.
size_t PlayedRecords(const RecordingArchive& archive) {
  testing::FakePlayerOwner owner;
  DataEventPlayer player(&owner);
  std::string error;
  const int fd = archive.OpenDataEventFile(error);
  if (fd < 0 || !player.StartPlayback(fd, archive.GetDataEventPath(), archive.GetRecordingVersion())) return 0;
  owner.Update(player);
  owner.SetClockMs(INT32_MAX);
  owner.Update(player);
  return owner.published.size();
}

// Reads `fd` to its end and closes it.
bool ReadFileDescriptor(int fd, std::string& text) {
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  ::close(fd);
  return got == 0;
}

class RecordingArchiveTest : public ::testing::Test {
 protected:
  RecordingArchiveTest() : dir_(testing::MakeTempDir("archives")), archive_(&owner_) {}

  std::string WriteArchive(const std::string& name, const std::vector<ZipMember>& members) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(testing::WriteTextFile(path, BuildZip(members)));
    return path;
  }

  // A stand-in unzip: it notes its arguments, the UNZIP variable, its
  // standard input, its working directory, its nice value and whether it
  // leads its own session in `log`, prints to both streams and exits with `code`.
  std::string FakeUnzip(int code) {
    const std::string script = dir_ + "/fake-unzip";
    const std::string log = dir_ + "/fake-unzip.log";
    const std::string text = "#!/bin/sh\n"
                             "echo \"args $*\" >> " + log + "\n"
                             "echo \"UNZIP=${UNZIP-unset}\" >> " + log + "\n"
                             "echo \"stdin $(readlink /proc/self/fd/0)\" >> " + log + "\n"
                             "echo \"cwd $(pwd -P)\" >> " + log + "\n"
                             "echo \"nice $(cut -d' ' -f19 /proc/$$/stat)\" >> " + log + "\n"
                             "if [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ]; then echo leader >> " + log +
                             "; fi\n"
                             "echo OUT; echo ERR >&2; exit " + std::to_string(code) + "\n";
    EXPECT_TRUE(testing::WriteTextFile(script, text));
    EXPECT_EQ(::chmod(script.c_str(), 0700), 0);
    return script;
  }
  std::string FakeUnzipLog() { return testing::ReadTextFile(dir_ + "/fake-unzip.log"); }

  std::string dir_;
  FakeArchiveOwner owner_;
  RecordingArchive archive_;
};

TEST_F(RecordingArchiveTest, LoadsAndClosesACurrentArchive) {
  const std::string path = WriteArchive("take.recording", ArchiveMembers(kManifestV2));
  const std::string folder = dir_ + "/take";
  ASSERT_TRUE(archive_.LoadArchive(path));

  EXPECT_EQ(archive_.GetExtractionPath(), folder);
  EXPECT_EQ(archive_.GetManifestFilePath(), folder + "/manifest.json");
  EXPECT_EQ(archive_.GetDataEventPath(), folder + "/events.bin");
  EXPECT_EQ(archive_.GetRecordingVersion(), 2u);
  EXPECT_EQ(archive_.GetRecordingDuration(), 600u);
  EXPECT_THAT(archive_.GetRecordings("PeerA"), ElementsAre(folder + "/PeerA/a1.bin", folder + "/PeerA/a2.bin"));
  EXPECT_TRUE(archive_.IsLoaded());
  EXPECT_TRUE(archive_.HasPendingRecordings());
  EXPECT_EQ(archive_.GetSupportedVersion(), 2u);
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(owner_.events.size(), 1u);
  EXPECT_EQ(owner_.events[0].type, kLoaded);
  EXPECT_EQ(owner_.events[0].path, path);
  EXPECT_EQ(owner_.events[0].durationMs, 600u);

  // The unpacked data-event file plays.
  EXPECT_EQ(PlayedRecords(archive_), 1u);

  const std::string archiveBytes = testing::ReadTextFile(path);
  EXPECT_TRUE(archive_.CloseArchive());
  EXPECT_FALSE(EntryExists(folder));
  EXPECT_EQ(testing::ReadTextFile(path), archiveBytes);
  EXPECT_THAT(owner_.Types(), ElementsAre(kLoaded, kUnloaded));
  EXPECT_EQ(owner_.events[1].path, path);
  EXPECT_FALSE(archive_.HasLoadedArchive());
  EXPECT_EQ(archive_.GetRecordingVersion(), 0u);
  EXPECT_EQ(archive_.GetRecordingDuration(), 0u);
  EXPECT_EQ(archive_.GetArchivePath(), path);
  EXPECT_FALSE(archive_.HasPendingRecordings());

  EXPECT_TRUE(archive_.CloseArchive());  // nothing loaded: no event
  EXPECT_EQ(owner_.events.size(), 2u);
}

TEST_F(RecordingArchiveTest, AnOldArchiveIsUpgradedAndKeepsItsVersionAsRead) {
  const std::string manifest =
      R"({"ManifestType":"RecordingArchive","DataEventPath":"events.bin","RecordingDuration":600,"RecordingMap":[]})";
  const std::string path = WriteArchive("old.recording", ArchiveMembers(manifest, 1));
  ASSERT_TRUE(archive_.LoadArchive(path));
  EXPECT_EQ(archive_.GetRecordingVersion(), 1u);
  EXPECT_EQ(archive_.GetRecordingDuration(), 0u);
  EXPECT_FALSE(archive_.HasPendingRecordings());

  // Its data-event file has the older header form.
  EXPECT_EQ(PlayedRecords(archive_), 1u);
}

TEST_F(RecordingArchiveTest, ManifestFaultsFailTheLoadAndLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::string manifest;
    const char* error;  // null: the load succeeds
  };
  const std::string head = R"({"ManifestType":"RecordingArchive",)";
  const std::string tail = R"("DataEventPath":"events.bin","RecordingMap":[]})";
  const std::string map = R"("DataEventPath":"events.bin","RecordingMap":)";
  // The faults the stand-in recorder writes are refused in
  // TheRecordersBrokenArchivesAreRefusedWithTheirOwnErrors.
  const std::vector<Case> cases = {
      {"version 1 given", head + R"("RecordingVersion":1,)" + tail, nullptr},
      {"version 2 given", head + R"("RecordingVersion":2,)" + tail, nullptr},
      {"Device as object", head + map + R"([{"Device":{},"File":"a"}]})", "RecordingMap should be an array"},
      {"element not an object", head + map + R"([[1]]})", "RecordingMap should be an array"},
      {"an include from outside", head + R"("Includes":["/etc/hostname"],)" + tail,
       "Failed to parse recording archive manifest file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture capture;
    FakeArchiveOwner owner;
    RecordingArchive archive(&owner);
    const std::string stem = "m" + std::to_string(++n);
    const std::string path = WriteArchive(stem + ".recording", ArchiveMembers(c.manifest));
    const bool loaded = archive.LoadArchive(path);
    EXPECT_EQ(loaded, c.error == nullptr);
    if (c.error != nullptr) {
      EXPECT_THAT(capture.Errors(), Contains(HasSubstr(c.error)));
      EXPECT_FALSE(EntryExists(dir_ + "/" + stem)) << "the partly unpacked folder stays";
      EXPECT_TRUE(owner.events.empty());
      EXPECT_FALSE(archive.HasLoadedArchive());
      EXPECT_EQ(archive.GetDataEventPath(), "");
    }
  }
}

// Every way the stand-in recorder breaks an archive, its manifest or its
// members (its broken data-event files are the player's to refuse) fails
// the load with its own error and leaves no folder behind; an archive whose
// data-event file is missing loads with nothing to play. The free space
// is given as 16 MiB, so the honest bomb is refused before it unpacks.
TEST_F(RecordingArchiveTest, TheRecordersBrokenArchivesAreRefusedWithTheirOwnErrors) {
  using B = standins::Breakage;
  // "": the load succeeds without a data-event file; "+": the load succeeds
  // and plays.
  const std::map<B, std::string> refusals = {
      {B::NotAZip, "Failed to load archive " + dir_ + "/broken-not-a-zip.recording"},
      {B::NoManifest, "Failed to parse recording archive manifest file"},
      {B::ManifestNotJson, "Failed to parse recording archive manifest file"},
      {B::ManifestRootArray, "its root is not a JSON object"},
      {B::ManifestTypeMissing,
       "Recording archive manifest file does not contain a ManifestType field which is required"},
      {B::ManifestTypeWrongCase, "Invalid Manifest type for recording archive manifest recordingarchive"},
      {B::ManifestTypeNumber, "Invalid Manifest type for recording archive manifest 5"},
      {B::VersionZero, "Failed to upgrade recording archive"},
      {B::VersionThree, "Failed to upgrade recording archive"},
      {B::VersionString, "RecordingVersion \"2\" is not"},
      {B::VersionNegative, "RecordingVersion -1 is not"},
      {B::VersionObject, "RecordingVersion {} is not"},
      {B::DataEventPathMissing, "Recording archive manifest file does not contain a DataEventPath which is required"},
      {B::DataEventPathObject, "DataEventPath {} is not"},
      {B::DataEventFileNotInArchive, ""},
      {B::RecordingMapMissing,
       "Recording archive manifest file does not contain a RecordingMap array which is required"},
      {B::RecordingMapObject, "RecordingMap should be an array of Device/File object pairs"},
      {B::RecordingMapPartialEntry, "RecordingMap should be an array of Device/File object pairs"},
      {B::DurationNegative, "RecordingDuration -5 is not"},
      {B::DurationString, "RecordingDuration \"600\" is not"},
      {B::DurationAboveInt64Max, "RecordingDuration 9223372036854775808 is too large"},
      {B::DurationUint64Max, "RecordingDuration 18446744073709551615 is too large"},
      {B::DataEventPathEscapes, "lies outside the extraction folder"},
      {B::RecordingFileEscapes, "lies outside the extraction folder"},
      {B::MemberParentPath, "its member " + std::string(standins::kEscapedMemberName)},
      {B::MemberAbsolutePath, "its member " + std::string(standins::kAbsoluteMemberName)},
      {B::SymlinkOutside, "its member link is a link, not a file or folder"},
      // Refused as listed: unzip is never asked for a password.
      {B::EncryptedMember, "its member events.bin is encrypted; encrypted recordings are not supported"},
      {B::ZipBomb, "bytes but only 16777216 bytes are free"},
      {B::LyingZipBomb, "Failed to unpack recording archive"},
      {B::FatAttributes, "+"},
      {B::MarkerNamedMember, "its member .rewindle-extraction takes the name of the extraction marker"},
      {B::NameFakesTotal,
       "Failed to unpack recording archive " + dir_ + "/broken-name-fakes-total.recording, it unpacks to more than the"},
      {B::ManyEmptyFolders, "it unpacks to more than 10000 entries"},
      {B::LyingMemberUnderLimit, "Failed to unpack recording archive " + dir_ +
                                     "/broken-lying-member-under-limit.recording, it unpacks to more than the"},
  };
  for (const standins::BreakageInfo& info : standins::Breakages()) {
    if (standins::IsDataEventBreakage(info.breakage)) continue;
    SCOPED_TRACE(info.name);
    const auto refusal = refusals.find(info.breakage);
    ASSERT_NE(refusal, refusals.end()) << "no refusal for " << info.name;
    const std::string stem = std::string("broken-") + info.name;
    const std::string path = dir_ + "/" + stem + ".recording";
    ASSERT_TRUE(standins::WriteRecording(RecorderSpec(), path, info.breakage));
    testing::LogCapture capture;
    FakeArchiveOwner owner;
    RecordingArchive archive(&owner);
    archive.SetFreeSpaceProbe([](const std::string&, uint64_t& bytes) {
      bytes = 16 << 20;
      return true;
    });
    const bool loaded = archive.LoadArchive(path);
    if (refusal->second == "+") {
      ASSERT_TRUE(loaded);
      EXPECT_TRUE(archive.IsLoaded());
      EXPECT_EQ(PlayedRecords(archive), 1u);
      EXPECT_TRUE(archive.CloseArchive());
    } else if (refusal->second.empty()) {
      ASSERT_TRUE(loaded);
      EXPECT_TRUE(archive.HasLoadedArchive());
      EXPECT_FALSE(archive.IsLoaded());
      EXPECT_EQ(PlayedRecords(archive), 0u);
      EXPECT_TRUE(archive.CloseArchive());
    } else {
      EXPECT_FALSE(loaded);
      EXPECT_THAT(capture.Errors(), Contains(HasSubstr(refusal->second)));
      EXPECT_TRUE(owner.events.empty());
      EXPECT_FALSE(archive.HasLoadedArchive());
      EXPECT_EQ(archive.GetDataEventPath(), "");
    }
    EXPECT_FALSE(EntryExists(dir_ + "/" + stem)) << "the partly unpacked folder stays";
  }
  // The members named to leave the folder were written nowhere.
  EXPECT_FALSE(EntryExists(dir_ + "/" + std::string(standins::kEscapedMemberName).substr(3)));
  EXPECT_FALSE(EntryExists(standins::kAbsoluteMemberName));

  // The element fault names what it clears.
  testing::LogCapture capture;
  RecordingArchive archive(&owner_);
  EXPECT_FALSE(archive.LoadArchive(dir_ + "/broken-recording-map-partial-entry.recording"));
  EXPECT_THAT(capture.Warnings(), ElementsAre("Clearing parital recording file mappings"));
  EXPECT_TRUE(archive.GetRecordings("PeerA").empty());
}

// Texts the recording supplies (its type, file paths, include names) reach
// the log escaped: a terminal reading the log runs no control sequence and
// no line is forged.
TEST_F(RecordingArchiveTest, RecordedTextsReachTheLogEscaped) {
  const std::string hostile = R"(\u001b]0;owned\u0007\r\nforged)";
  const std::string tail = R"("DataEventPath":"events.bin","RecordingMap":[]})";
  const std::string manifests[] = {
      R"({"ManifestType":")" + hostile + "\"," + tail,
      R"({"ManifestType":"RecordingArchive","DataEventPath":"../)" + hostile + R"(","RecordingMap":[]})",
      R"({"ManifestType":"RecordingArchive","RecordingMap":[{"Device":"A","File":"../)" + hostile + R"("}],
          "DataEventPath":"events.bin"})",
      R"({"ManifestType":"RecordingArchive","Includes":[")" + hostile + "\"]," + tail,
  };
  int n = 0;
  for (const std::string& manifest : manifests) {
    SCOPED_TRACE(manifest);
    testing::LogCapture capture;
    RecordingArchive archive(&owner_);
    const std::string path = WriteArchive("t" + std::to_string(++n) + ".recording", ArchiveMembers(manifest));
    EXPECT_FALSE(archive.LoadArchive(path));
    const std::vector<std::string> errors = capture.Errors();
    EXPECT_THAT(errors, Contains(HasSubstr("owned")));
    for (const std::string& line : errors) {
      EXPECT_EQ(line.find_first_of("\x1b\x07\r"), std::string::npos) << line;
      EXPECT_EQ(line.find("\nforged"), std::string::npos) << line;
    }
  }
}

TEST_F(RecordingArchiveTest, RecordingListsAndTheDataEventFile) {
  ASSERT_TRUE(archive_.LoadArchive(WriteArchive("take.recording", ArchiveMembers(kManifestV2))));
  const std::vector<std::string> files = archive_.GetRecordings("PeerA");
  const size_t devices = archive_.GetRecordedDeviceCount();
  archive_.RemoveRecording("PeerA", files[0] + "x");  // not in the list: nothing changes
  // A device the map does not name changes nothing and adds nothing, also
  // when asked for its files.
  archive_.RemoveRecording("Nobody", files[0]);
  EXPECT_TRUE(archive_.GetRecordings("Nobody").empty());
  EXPECT_EQ(archive_.GetRecordedDeviceCount(), devices);
  archive_.RemoveRecording("PeerA", files[0]);
  EXPECT_THAT(archive_.GetRecordings("PeerA"), ElementsAre(files[1]));
  EXPECT_TRUE(archive_.HasPendingRecordings());
  archive_.RemoveRecording("PeerA", files[1]);
  EXPECT_FALSE(archive_.HasPendingRecordings());

  ASSERT_TRUE(archive_.LoadArchive(archive_.GetArchivePath()));  // a reload brings the lists back
  archive_.FilterDevices({"PeerB"});
  EXPECT_FALSE(archive_.HasPendingRecordings());
  EXPECT_TRUE(archive_.GetRecordings("PeerA").empty());

  ASSERT_TRUE(RemoveFile(archive_.GetDataEventPath()));
  EXPECT_FALSE(archive_.IsLoaded());
  EXPECT_TRUE(archive_.HasLoadedArchive());
}

TEST_F(RecordingArchiveTest, LoadingTheLoadedArchiveReloadsItInItsFolderAndAnotherClosesItFirst) {
  const std::string first = WriteArchive("one.recording", ArchiveMembers(kManifestV2));
  const std::string second = WriteArchive("two.recording", ArchiveMembers(kManifestV2));
  const std::string folder = dir_ + "/one";
  const std::string marker = folder + "/" + RecordingArchive::kExtractionMarkerName;
  const auto inode = [](const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
  };
  ASSERT_TRUE(archive_.LoadArchive(first));
  const ino_t folderInode = inode(folder);
  const ino_t markerInode = inode(marker);

  // The same archive again, after its data-event file went and a stray file
  // came: unpacked afresh into the folder held for it, marker kept, and
  // only the loaded event.
  ASSERT_EQ(::unlink((folder + "/events.bin").c_str()), 0);
  ASSERT_TRUE(testing::WriteTextFile(folder + "/stray.txt", "x"));
  EXPECT_FALSE(archive_.IsLoaded());
  ASSERT_TRUE(archive_.LoadArchive(first));
  EXPECT_TRUE(archive_.IsLoaded());
  EXPECT_EQ(inode(folder), folderInode);
  EXPECT_EQ(inode(marker), markerInode);
  EXPECT_FALSE(EntryExists(folder + "/stray.txt"));
  EXPECT_THAT(owner_.Types(), ElementsAre(kLoaded, kLoaded));

  // The folder removed by hand: a new one is made, again only loaded.
  ASSERT_TRUE(testing::RemoveTree(folder));
  ASSERT_TRUE(archive_.LoadArchive(first));
  EXPECT_TRUE(archive_.IsLoaded());
  EXPECT_THAT(owner_.Types(), ElementsAre(kLoaded, kLoaded, kLoaded));

  // Another archive closes the loaded one first.
  ASSERT_TRUE(archive_.LoadArchive(second));
  EXPECT_THAT(owner_.Types(), ElementsAre(kLoaded, kLoaded, kLoaded, kUnloaded, kLoaded));
  EXPECT_FALSE(EntryExists(folder));
  EXPECT_TRUE(EntryExists(dir_ + "/two"));
  {
    RecordingArchive scoped(nullptr);
    ASSERT_TRUE(scoped.LoadArchive(WriteArchive("three.recording", ArchiveMembers(kManifestV2))));
  }
  EXPECT_FALSE(EntryExists(dir_ + "/three")) << "destroying the archive removes its folder";

  // A reload that fails closes the archive: nothing half-loaded stays
  // loaded, the folder goes and the unloaded event tells it.
  ASSERT_TRUE(testing::WriteTextFile(second, "not a zip"));
  EXPECT_FALSE(archive_.LoadArchive(second));
  EXPECT_FALSE(archive_.HasLoadedArchive());
  EXPECT_FALSE(EntryExists(dir_ + "/two"));
  EXPECT_THAT(owner_.Types(), ElementsAre(kLoaded, kLoaded, kLoaded, kUnloaded, kLoaded, kUnloaded));
}

TEST_F(RecordingArchiveTest, NamesThatAreRefusedBeforeUnzipRuns) {
  archive_.SetUnzipProgram(FakeUnzip(0));
  struct Case {
    std::string name;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"take", "no extension provided"},
      {".recording", "no stem"},
      {"..recording", "no stem"},
      {"...recording", "no stem"},
      {"ta*ke.recording", "wildcard"},
      {"ta?ke.recording", "wildcard"},
      {"ta[k]e.recording", "wildcard"},
      {"missing.recording", "not an existing regular file"},
      {"adir.recording", "not an existing regular file"},
  };
  ASSERT_TRUE(CreateDirectoryIfMissing(dir_ + "/adir.recording"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name != "missing.recording" && c.name != "adir.recording") {
      ASSERT_TRUE(testing::WriteTextFile(dir_ + "/" + c.name, BuildZip(ArchiveMembers(kManifestV2))));
    }
    testing::LogCapture capture;
    EXPECT_FALSE(archive_.LoadArchive(dir_ + "/" + c.name));
    EXPECT_THAT(capture.Errors(), Contains(HasSubstr(c.error)));
  }
  EXPECT_EQ(testing::ReadTextFile(dir_ + "/fake-unzip.log"), "");
  EXPECT_FALSE(EntryExists(dir_ + "/ta*ke"));
  EXPECT_TRUE(owner_.events.empty());

  testing::LogCapture capture;
  EXPECT_FALSE(archive_.LoadArchive(dir_ + "/take"));
  EXPECT_THAT(capture.Errors(), ElementsAre("Failed to load archive " + dir_ + "/take, no extension provided"));
}

TEST_F(RecordingArchiveTest, UnzipRunsWithoutShellTerminalInputOrOptionVariables) {
  ASSERT_EQ(::setenv("UNZIP", "-:", 1), 0);
  archive_.SetUnzipProgram(FakeUnzip(7));
  const std::string path = WriteArchive("odd name $(x);.recording", ArchiveMembers(kManifestV2));
  testing::LogCapture capture;
  EXPECT_FALSE(archive_.LoadArchive(path));
  ::unsetenv("UNZIP");
  const std::string folder = dir_ + "/odd name $(x);";
  // The archive is listed here; unzip only unpacks, inside the staging
  // folder it was given by descriptor, from the archive's open file.
  const std::string log = FakeUnzipLog();
  const size_t firstLine = log.find('\n');
  EXPECT_THAT(log.substr(0, firstLine), ::testing::MatchesRegex("args -o /dev/fd/[0-9]+ -d \\."));
  EXPECT_EQ(log.substr(firstLine + 1), "UNZIP=unset\nstdin /dev/null\ncwd " + folder + "/" +
                                           ArchiveExtraction::kStagingName + "\nnice 19\nleader\n");
  // Standard error comes before standard output.
  EXPECT_THAT(capture.Errors(), Contains("Failed to unpack recording archive, unzip failed with exit code 7\nERR\nOUT\n"));
  EXPECT_FALSE(EntryExists(folder));

  archive_.SetUnzipProgram(dir_ + "/no-such-unzip");
  testing::LogCapture missing;
  EXPECT_FALSE(archive_.LoadArchive(path));
  EXPECT_THAT(missing.Errors(), Contains("Failed to unpack recording archive, Failed to execute: No such file or directory"));
}

// (An archive unzip cannot list is among the recorder's broken archives.)
TEST_F(RecordingArchiveTest, TooLittleFreeSpaceRefusesBeforeExtraction) {
  const std::vector<ZipMember> members = ArchiveMembers(kManifestV2);
  // Each member in whole blocks, the folder PeerA its names imply and the
  // marker one block each.
  uint64_t total = 2 * kChargedBlockBytes;
  for (const ZipMember& member : members) total += ChargedBytes(member.content.size());
  const std::string path = WriteArchive("big.recording", members);
  std::string probed;
  archive_.SetFreeSpaceProbe([&](const std::string& where, uint64_t& bytes) {
    probed = where;
    bytes = total - 1;
    return true;
  });
  testing::LogCapture capture;
  EXPECT_FALSE(archive_.LoadArchive(path));
  EXPECT_EQ(probed, dir_ + "/");
  EXPECT_THAT(capture.Errors(), Contains(HasSubstr("it unpacks to " + std::to_string(total) + " bytes but only " +
                                                   std::to_string(total - 1) + " bytes are free")));
  EXPECT_FALSE(EntryExists(dir_ + "/big"));

  archive_.SetFreeSpaceProbe([&](const std::string&, uint64_t& bytes) {
    bytes = total;
    return true;
  });
  EXPECT_TRUE(archive_.LoadArchive(path));
}

TEST_F(RecordingArchiveTest, HostileArchivesTouchNothingOutsideTheirFolder) {
  const std::string outside = testing::MakeTempDir("outside");
  ASSERT_TRUE(testing::WriteTextFile(outside + "/f", "precious"));
  ASSERT_TRUE(testing::WriteTextFile(outside + "/manifest.json", kManifestV2));
  auto withEvents = [](const std::string& dataEventPath, const std::string& map = "[]") {
    return R"({"ManifestType":"RecordingArchive","RecordingVersion":2,"DataEventPath":")" + dataEventPath +
           R"(","RecordingMap":)" + map + "}";
  };
  auto plus = [](std::vector<ZipMember> members, const std::vector<ZipMember>& more) {
    members.insert(members.end(), more.begin(), more.end());
    return members;
  };
  struct Case {
    const char* what;
    std::vector<ZipMember> members;
    const char* error;  // null: the load succeeds
  };
  std::string deep, deepest;
  for (int level = 1; level < RecordingArchive::kMaxMemberDepth; ++level) deep += "d/";
  deepest = deep + "d/";
  const std::string laterTarget = dir_ + "/filled-later";
  const std::vector<Case> cases = {
      {"a link member leading outside",
       {{"manifest.json", withEvents("link/f")}, {"link", outside, kZipLinkMode}},
       "its member link is a link, not a file or folder; re-pack the recording without `zip -y`, so that the file "
       "itself is stored"},
      {"a manifest that is a link to one outside", {{"manifest.json", outside + "/manifest.json", kZipLinkMode}},
       "its member manifest.json is a link"},
      {"a FIFO member", plus(ArchiveMembers(kManifestV2), {{"fifo", "", 010644}}), "its member fifo is a special file"},
      {"a member named like the marker behind a backslash",
       plus(ArchiveMembers(kManifestV2), {{".\\.rewindle-extraction", "x"}}), "takes the name of the extraction marker"},
      {"an empty data-event path", ArchiveMembers(withEvents("")), "it names the folder itself"},
      {"'.' as data-event path", ArchiveMembers(withEvents(".")), "it names the folder itself"},
      {"a sub-folder as data-event path", ArchiveMembers(withEvents("PeerA")), "not a regular file"},
      {"a sub-folder as recording file",
       ArchiveMembers(withEvents("events.bin", R"([{"Device":"PeerA","File":"PeerA"}])")), "not a regular file"},
      {"a link inside the folder, named by nothing",
       plus(ArchiveMembers(kManifestV2), {{"PeerA/ln", "a1.bin", kZipLinkMode}}), "its member PeerA/ln is a link"},
      {"a dangling link", plus(ArchiveMembers(kManifestV2), {{"ln", laterTarget, kZipLinkMode}}),
       "its member ln is a link"},
      {"an include inside the folder",
       plus(ArchiveMembers(R"({"ManifestType":"RecordingArchive","Includes":["PeerA/inc.json"],"RecordingMap":[]})"),
            {{"PeerA/inc.json", R"({"RecordingVersion":2,"DataEventPath":"events.bin"})"}}),
       nullptr},
      {"a member named like the extraction marker",
       plus(ArchiveMembers(kManifestV2), {{"./.rewindle-extraction", "x"}}), "takes the name of the extraction marker"},
      {"a folder listed twice",
       plus(ArchiveMembers(kManifestV2),
            {{"PeerB/", "", standins::kZipFolderMode}, {"./PeerB/", "", standins::kZipFolderMode}}),
       nullptr},
      {"a member as deep as allowed", plus(ArchiveMembers(kManifestV2), {{deep + "f", "x"}}), nullptr},
      {"a member one level deeper", plus(ArchiveMembers(kManifestV2), {{deepest + "f", "x"}}),
       "lies deeper than 64 levels"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture capture;
    FakeArchiveOwner owner;
    RecordingArchive archive(&owner);
    const std::string stem = "hostile" + std::to_string(++n);
    EXPECT_EQ(archive.LoadArchive(WriteArchive(stem + ".recording", c.members)), c.error == nullptr);
    if (c.error == nullptr) {
      EXPECT_TRUE(archive.IsLoaded());
      EXPECT_TRUE(archive.CloseArchive());
    } else {
      EXPECT_THAT(capture.Errors(), Contains(HasSubstr(c.error)));
      EXPECT_TRUE(owner.events.empty());
    }
    EXPECT_FALSE(EntryExists(dir_ + "/" + stem));
  }
  EXPECT_FALSE(EntryExists(laterTarget));
  EXPECT_EQ(testing::ReadTextFile(outside + "/f"), "precious");
  EXPECT_EQ(testing::ReadTextFile(outside + "/manifest.json"), kManifestV2);
}

// (Link members are refused when listed: this one appears in the folder
// after the load.)
TEST_F(RecordingArchiveTest, ALinkInsideTheFolderIsRemovedNotFollowedAtClose) {
  const std::string outside = testing::MakeTempDir("outside");
  ASSERT_TRUE(testing::WriteTextFile(outside + "/f", "precious"));
  ASSERT_TRUE(archive_.LoadArchive(WriteArchive("take.recording", ArchiveMembers(kManifestV2))));
  ASSERT_EQ(::symlink(outside.c_str(), (dir_ + "/take/PeerA/link").c_str()), 0);
  EXPECT_TRUE(archive_.CloseArchive());
  EXPECT_FALSE(EntryExists(dir_ + "/take"));
  EXPECT_EQ(testing::ReadTextFile(outside + "/f"), "precious");
}

TEST_F(RecordingArchiveTest, AnExistingFolderIsNeitherUsedNorRemoved) {
  const std::string folder = dir_ + "/take";
  ASSERT_TRUE(CreateDirectoryIfMissing(folder));
  ASSERT_TRUE(testing::WriteTextFile(folder + "/mine.txt", "user data"));
  testing::LogCapture capture;
  EXPECT_FALSE(archive_.LoadArchive(WriteArchive("take.recording", ArchiveMembers(kManifestV2))));
  EXPECT_THAT(capture.Errors(), Contains(HasSubstr("its extraction folder " + folder + " exists already")));
  EXPECT_EQ(testing::ReadTextFile(folder + "/mine.txt"), "user data");
  EXPECT_FALSE(EntryExists(folder + "/manifest.json"));
  EXPECT_TRUE(archive_.CloseArchive());
  EXPECT_EQ(testing::ReadTextFile(folder + "/mine.txt"), "user data");
}

// Folder operations whose removal steps can be made to fail, and which
// note how much the folder held when its removal began.
class ScriptedFolderOps : public ArchiveFolderOps {
 public:
  bool RemoveContents(int folderFd, const std::string& displayPath, const std::string& keep,
                      std::ostream& report) override {
    uint64_t bytes = 0;
    if (SumFolderSize(folderFd, RecordingArchive::kMaxMemberDepth, bytes)) heldAtRemoval = std::max(heldAtRemoval, bytes);
    if (failContents) {
      report << displayPath << " (made to fail)\n";
      return false;
    }
    return ArchiveFolderOps::RemoveContents(folderFd, displayPath, keep, report);
  }
  bool failContents = false;
  uint64_t heldAtRemoval = 0;
};

TEST_F(RecordingArchiveTest, AFolderThatCannotBeRemovedStillUnloads) {
  ScriptedFolderOps ops;
  archive_.SetFolderOps(&ops);
  ASSERT_TRUE(archive_.LoadArchive(WriteArchive("take.recording", ArchiveMembers(kManifestV2))));
  ops.failContents = true;
  testing::LogCapture capture;
  EXPECT_FALSE(archive_.CloseArchive());
  EXPECT_THAT(capture.Errors(), Contains(HasSubstr("artifacts may be present in your recording extraction folder " +
                                                   dir_ + "/take")));
  EXPECT_THAT(owner_.Types(), ElementsAre(kLoaded, kUnloaded));
  EXPECT_FALSE(archive_.HasLoadedArchive());
  EXPECT_TRUE(EntryExists(dir_ + "/take/events.bin"));

  // The folder it left has the marker and a free lock: the next load clears it.
  ops.failContents = false;
  testing::LogCapture again;
  ASSERT_TRUE(archive_.LoadArchive(dir_ + "/take.recording"));
  EXPECT_THAT(again.AtLevel(LOG_LEVEL_INFO), Contains(HasSubstr("Removed the extraction folder " + dir_ + "/take left by an earlier run")));
  EXPECT_TRUE(archive_.CloseArchive());
  EXPECT_FALSE(EntryExists(dir_ + "/take"));
  archive_.SetFolderOps(nullptr);
}

TEST_F(RecordingArchiveTest, TheUnloadRemovesOnlyTheFolderItMade) {
  struct Case {
    const char* what;
    bool swapParent;  // the archive's folder is swapped, not the extraction folder
  };
  for (const Case& c : {Case{"the extraction folder swapped for a link", false},
                        Case{"the archive's folder swapped for a link", true}}) {
    SCOPED_TRACE(c.what);
    const std::string base = testing::MakeTempDir("base");
    const std::string outside = testing::MakeTempDir("outside");
    ASSERT_TRUE(CreateDirectoryIfMissing(outside + "/take") && CreateDirectoryIfMissing(outside + "/take/PeerA"));
    ASSERT_TRUE(testing::WriteTextFile(outside + "/take/manifest.json", "precious"));
    ASSERT_TRUE(testing::WriteTextFile(outside + "/take/PeerA/a1.bin", "precious"));
    ASSERT_TRUE(CreateDirectoryIfMissing(base + "/in"));
    const std::string archivePath = base + "/in/take.recording";
    ASSERT_TRUE(testing::WriteTextFile(archivePath, BuildZip(ArchiveMembers(kManifestV2))));
    FakeArchiveOwner owner;
    RecordingArchive archive(&owner);
    ASSERT_TRUE(archive.LoadArchive(archivePath));
    if (c.swapParent) {
      ASSERT_EQ(::rename((base + "/in").c_str(), (base + "/away").c_str()), 0);
      ASSERT_EQ(::symlink(outside.c_str(), (base + "/in").c_str()), 0);
    } else {
      ASSERT_EQ(::rename((base + "/in/take").c_str(), (base + "/in/away").c_str()), 0);
      ASSERT_EQ(::symlink((outside + "/take").c_str(), (base + "/in/take").c_str()), 0);
    }
    testing::LogCapture capture;
    // The folder made is removed through the descriptors held (its folder's
    // included); one moved away from its name is left as it is, and what
    // its name gives now is left alone and named.
    EXPECT_TRUE(archive.CloseArchive());
    EXPECT_EQ(testing::ReadTextFile(outside + "/take/manifest.json"), "precious");
    EXPECT_EQ(testing::ReadTextFile(outside + "/take/PeerA/a1.bin"), "precious");
    EXPECT_THAT(owner.Types(), ElementsAre(kLoaded, kUnloaded));
    if (c.swapParent) {
      EXPECT_FALSE(EntryExists(base + "/away/take"));
    } else {
      EXPECT_THAT(capture.Warnings(), Contains(HasSubstr("another entry at its name " + base + "/in/take")));
      EXPECT_TRUE(EntryExists(base + "/in/away/manifest.json"));
      EXPECT_TRUE(EntryExists(base + "/in/take"));
    }
  }
}

TEST_F(RecordingArchiveTest, AFolderSwappedForALinkAsItIsCreatedIsNeverWrittenThrough) {
  const std::string outside = testing::MakeTempDir("outside");
  const std::string path = WriteArchive("race.recording", ArchiveMembers(kManifestV2));
  // Swaps the new folder for a link to `outside` the moment it appears.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir_.c_str(), IN_CREATE), 0);
  std::atomic<bool> stop{false};
  std::atomic<bool> swapped{false};
  std::thread racer([&] {
    alignas(struct inotify_event) char buffer[4096];
    while (!stop.load() && !swapped.load()) {
      struct pollfd ready {watch, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const ssize_t got = ::read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        if (event->len > 0 && std::string(event->name) == "race" && (event->mask & IN_ISDIR) != 0) {
          ::rename((dir_ + "/race").c_str(), (dir_ + "/race-moved").c_str());
          ::symlink(outside.c_str(), (dir_ + "/race").c_str());
          swapped.store(true);
        }
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
  });
  testing::LogCapture capture;
  const bool loaded = archive_.LoadArchive(path);
  stop.store(true);
  racer.join();
  ::close(watch);
  EXPECT_TRUE(swapped.load());
  EXPECT_TRUE(ListDirectory(outside).empty()) << "unzip wrote through the link";
  if (loaded) {
    // It unpacked into the folder it made, wherever that now is.
    EXPECT_TRUE(EntryExists(dir_ + "/race-moved/manifest.json"));
    std::string error, events;
    const int fd = archive_.OpenDataEventFile(error);
    ASSERT_GE(fd, 0) << error;
    ASSERT_TRUE(ReadFileDescriptor(fd, events));
    EXPECT_EQ(events, testing::ReadTextFile(dir_ + "/race-moved/events.bin"));
  }
  archive_.CloseArchive();
  EXPECT_TRUE(ListDirectory(outside).empty());
  // A failed load empties the folder it made wherever it is; a loaded one
  // moved away from its name is left as it is at the unload.
  EXPECT_EQ(EntryExists(dir_ + "/race-moved/manifest.json"), loaded);
}

TEST_F(RecordingArchiveTest, ADataEventFileSwappedAfterTheLoadIsNotOpened) {
  const std::string outside = testing::MakeTempDir("outside");
  const std::string events = OneRecordEvents();
  ASSERT_TRUE(testing::WriteTextFile(outside + "/events.bin", events));
  const std::string path = WriteArchive("take.recording", ArchiveMembers(kManifestV2));
  const std::string file = dir_ + "/take/events.bin";
  struct Case {
    const char* what;
    std::function<int()> replace;
  };
  const std::vector<Case> cases = {
      {"a link to a file outside", [&] { return ::symlink((outside + "/events.bin").c_str(), file.c_str()); }},
      {"a link filled after the load",
       [&] {
         const int made = ::symlink((dir_ + "/later").c_str(), file.c_str());
         return made == 0 && testing::WriteTextFile(dir_ + "/later", events) ? 0 : -1;
       }},
      {"a FIFO", [&] { return ::mkfifo(file.c_str(), 0600); }},
      {"a folder", [&] { return ::mkdir(file.c_str(), 0700); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(archive_.LoadArchive(path));
    std::string error;
    const int fd = archive_.OpenDataEventFile(error);
    ASSERT_GE(fd, 0) << error;
    std::string read;
    ASSERT_TRUE(ReadFileDescriptor(fd, read));
    EXPECT_EQ(read, events);
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(c.replace(), 0);
    EXPECT_EQ(archive_.OpenDataEventFile(error), -1);
    EXPECT_THAT(error, HasSubstr(file));
    EXPECT_FALSE(archive_.IsLoaded());
    EXPECT_TRUE(archive_.CloseArchive());
    ::unlink((dir_ + "/later").c_str());
  }
  std::string error;
  EXPECT_EQ(archive_.OpenDataEventFile(error), -1) << "nothing loaded";
  EXPECT_EQ(testing::ReadTextFile(outside + "/events.bin"), events);
}

TEST_F(RecordingArchiveTest, AnArchiveThatUnpacksToMoreThanItListsIsStopped) {
  ScriptedFolderOps ops;
  archive_.SetFolderOps(&ops);
  standins::RecordingSpec spec;
  spec.channels = {{"Rec_Int", "Integer"}};
  spec.events = {{0, "Rec_Int", std::string("\x08\x01", 2)}};
  // One member lies about its own size: the file-size limit stops it.
  const std::string lying = dir_ + "/lying.recording";
  ASSERT_TRUE(standins::WriteRecording(spec, lying, standins::Breakage::LyingZipBomb));
  {
    testing::LogCapture capture;
    EXPECT_FALSE(archive_.LoadArchive(lying));
    EXPECT_THAT(capture.Errors(), Contains(HasSubstr("Failed to unpack recording archive")));
    EXPECT_GT(ops.heldAtRemoval, 0u);
    EXPECT_LE(ops.heldAtRemoval, 2 * standins::kLyingZipBombListedSize);
    EXPECT_FALSE(EntryExists(dir_ + "/lying"));
  }
  // Many members each within the largest listed size, lying together, some
  // in folders made as they unpack: the watch on the folder's total stops
  // them.
  {
    std::vector<std::string> names;
    standins::ZipWriter zip;
    zip.AddZeros("big.bin", 4 << 20);
    for (int i = 0; i < 64; ++i) {
      const std::string folder = i % 2 == 0 ? "" : "n" + std::to_string(i % 8) + "/deeper/";
      zip.AddZeros(folder + "small" + std::to_string(i) + ".bin", 1 << 20, 1);
    }
    const std::string many = dir_ + "/many.recording";
    ASSERT_TRUE(testing::WriteTextFile(many, zip.Finish()));
    testing::LogCapture capture;
    EXPECT_FALSE(archive_.LoadArchive(many));
    EXPECT_THAT(capture.Errors(), Contains(HasSubstr("it unpacks to more than the")));
    EXPECT_FALSE(EntryExists(dir_ + "/many"));
  }
  EXPECT_TRUE(owner_.events.empty());
  archive_.SetFolderOps(nullptr);
}

TEST_F(RecordingArchiveTest, AFolderLeftBehindIsClearedOnlyWhenItIsOursAndUnlocked) {
  const std::string path = WriteArchive("take.recording", ArchiveMembers(kManifestV2));
  const std::string folder = dir_ + "/take";
  const std::string marker = folder + "/" + RecordingArchive::kExtractionMarkerName;
  const std::string elsewhere = dir_ + "/elsewhere";
  const uid_t other = 65534;  // nobody
  struct Case {
    const char* what;
    std::function<void()> arrange;  // from a folder as a load leaves it
    const char* refusal;            // null: cleared
  };
  int lockFd = -1;
  const auto replaceMarker = [&](const std::function<void()>& make) {
    ASSERT_EQ(::unlink(marker.c_str()), 0);
    make();
  };
  const std::vector<Case> cases = {
      {"our marker, lock free", [] {}, nullptr},
      {"our marker, lock held by a live load",
       [&] {
         lockFd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_EQ(::flock(lockFd, LOCK_EX | LOCK_NB), 0);
       },
       "a running load holds it"},
      {"no marker", [&] { replaceMarker([] {}); }, "it holds no extraction marker"},
      {"a marker that is a link",
       [&] { replaceMarker([&] { ASSERT_EQ(::symlink(elsewhere.c_str(), marker.c_str()), 0); }); },
       "it holds no extraction marker"},
      {"a marker that is a folder", [&] { replaceMarker([&] { ASSERT_EQ(::mkdir(marker.c_str(), 0700), 0); }); },
       "it holds no extraction marker"},
      {"a marker that is a hard link to a file elsewhere",
       [&] { replaceMarker([&] { ASSERT_EQ(::link(elsewhere.c_str(), marker.c_str()), 0); }); },
       "its marker is not one a load made: it has further links"},
      {"a marker of mode 0644", [&] { ASSERT_EQ(::chmod(marker.c_str(), 0644), 0); },
       "its marker is not one a load made: its mode is 0644"},
      {"a marker of another user", [&] { ASSERT_EQ(::lchown(marker.c_str(), other, other), 0); },
       "its marker is not one a load made: it belongs to another user"},
      {"a folder of mode 0755", [&] { ASSERT_EQ(::chmod(folder.c_str(), 0755), 0); },
       "the folder is not one a load made: its mode is 0755"},
      {"a folder of another user", [&] { ASSERT_EQ(::lchown(folder.c_str(), other, other), 0); },
       "the folder is not one a load made: it belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(testing::WriteTextFile(elsewhere, "precious"));
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    ASSERT_TRUE(CreateDirectoryIfMissing(folder + "/sub"));
    ASSERT_TRUE(testing::WriteTextFile(folder + "/sub/mine.txt", "user data"));
    ASSERT_TRUE(testing::WriteTextFile(marker, ""));
    ASSERT_EQ(::chmod(marker.c_str(), 0600), 0);
    c.arrange();
    testing::LogCapture capture;
    EXPECT_EQ(archive_.LoadArchive(path), c.refusal == nullptr);
    if (c.refusal == nullptr) {
      EXPECT_THAT(capture.AtLevel(LOG_LEVEL_INFO), Contains(HasSubstr("Removed the extraction folder " + folder)));
      EXPECT_FALSE(EntryExists(folder + "/sub"));
      EXPECT_TRUE(archive_.CloseArchive());
      EXPECT_FALSE(EntryExists(folder));
    } else {
      EXPECT_THAT(capture.Errors(), Contains(HasSubstr("its extraction folder " + folder + " exists already (" +
                                                       c.refusal + "); remove it")));
      EXPECT_EQ(testing::ReadTextFile(folder + "/sub/mine.txt"), "user data");
      EXPECT_FALSE(EntryExists(folder + "/manifest.json"));
      std::ostringstream report;
      ASSERT_TRUE(RemoveRecursively(folder, report));
    }
    EXPECT_EQ(testing::ReadTextFile(elsewhere), "precious");
    if (lockFd >= 0) ::close(lockFd);
    lockFd = -1;
  }

  // A second archive object cannot take over a folder a first one holds.
  ASSERT_TRUE(archive_.LoadArchive(path));
  RecordingArchive second(nullptr);
  EXPECT_FALSE(second.LoadArchive(path));
  EXPECT_TRUE(archive_.IsLoaded());
  EXPECT_EQ(PlayedRecords(archive_), 1u);
}

// Folder operations that end this process in the middle of a removal:
// right after the folder's contents are gone (before the marker and the
// folder itself), or wherever a kill from outside finds it once the
// removal has begun (told through `startedFd`).
class DyingRemoval : public ArchiveFolderOps {
 public:
  bool RemoveContents(int folderFd, const std::string& displayPath, const std::string& keep,
                      std::ostream& report) override {
    const char started = 1;
    if (startedFd >= 0 && ::write(startedFd, &started, 1) != 1) std::_Exit(5);
    const bool removed = ArchiveFolderOps::RemoveContents(folderFd, displayPath, keep, report);
    if (dieAfterContents) ::raise(SIGKILL);
    return removed;
  }
  bool dieAfterContents = false;
  int startedFd = -1;
};

TEST_F(RecordingArchiveTest, AProcessKilledWhileItRemovesItsFolderLeavesOneTheNextProcessClears) {
  // The children are forked before this process has started any thread.
  ASSERT_EQ(ListDirectory("/proc/self/task").size(), 1u);
  std::vector<ZipMember> large = ArchiveMembers(kManifestV2);
  for (int i = 0; i < 3000; ++i) large.push_back({"PeerA/f" + std::to_string(i), "x"});
  struct Case {
    const char* what;
    std::string path;
    bool dieAfterContents;  // else killed from here once the removal has begun
  };
  const std::vector<Case> cases = {
      {"killed right after the contents went", WriteArchive("small.recording", ArchiveMembers(kManifestV2)), true},
      {"killed while it removes a large folder", WriteArchive("large.recording", large), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int started[2];
    ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(started[0]);
      DyingRemoval ops;
      ops.dieAfterContents = c.dieAfterContents;
      ops.startedFd = started[1];
      RecordingArchive archive(nullptr);
      archive.SetFolderOps(&ops);
      if (!archive.LoadArchive(c.path)) std::_Exit(3);
      archive.CloseArchive();
      std::_Exit(4);
    }
    ::close(started[1]);
    if (!c.dieAfterContents) {
      pollfd ready{started[0], POLLIN, 0};
      char byte = 0;
      EXPECT_EQ(::poll(&ready, 1, 30000), 1);
      EXPECT_EQ(::read(started[0], &byte, 1), 1);
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(started[0]);
    // A kill from outside may come when the removal is already over.
    EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
                (!c.dieAfterContents && WIFEXITED(status) && WEXITSTATUS(status) == 4))
        << "status " << status;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = c.path.substr(0, c.path.rfind('.'));
    FakeArchiveOwner owner;
    RecordingArchive next(&owner);
    testing::LogCapture capture;
    ASSERT_TRUE(next.LoadArchive(c.path));
    if (c.dieAfterContents) {
      EXPECT_THAT(capture.AtLevel(LOG_LEVEL_INFO), Contains(HasSubstr("Removed the extraction folder " + folder)));
    }
    EXPECT_TRUE(next.CloseArchive());
    EXPECT_FALSE(EntryExists(folder));
  }
}

// Only a folder still at its name is ours to empty: one moved away is left
// as it is, and an entry that took its name is left and named; the unload
// succeeds either way.
TEST_F(RecordingArchiveTest, AFolderRemovedOrMovedByHandUnloadsAndAnEntryInItsPlaceIsLeft) {
  const std::string path = WriteArchive("take.recording", ArchiveMembers(kManifestV2));
  const std::string folder = dir_ + "/take";
  const std::string moved = dir_ + "/moved";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string left;     // what stays, with its file "mine.txt" or "PeerA/a1.bin"; "": nothing
    std::string warning;  // "": no warning line
    std::string error;    // "": no error line
  };
  const std::vector<Case> cases = {
      {"the folder removed by hand", [&] { ASSERT_TRUE(testing::RemoveTree(folder)); }, "", "", ""},
      {"another folder made in its place",
       [&] {
         ASSERT_TRUE(testing::RemoveTree(folder));
         ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
         ASSERT_TRUE(testing::WriteTextFile(folder + "/mine.txt", "user data"));
       },
       folder, "another entry at its name " + folder + " is left as it is", ""},
      {"the folder moved away", [&] { ASSERT_EQ(::rename(folder.c_str(), moved.c_str()), 0); }, moved, "", ""},
      {"a manifest that cannot be removed as a file",
       [&] {
         ASSERT_EQ(::unlink((folder + "/manifest.json").c_str()), 0);
         ASSERT_EQ(::mkdir((folder + "/manifest.json").c_str(), 0700), 0);
         ASSERT_TRUE(testing::WriteTextFile(folder + "/manifest.json/x", ""));
       },
       "", "", "Failed to cleanup manifest file " + folder + "/manifest.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeArchiveOwner owner;
    RecordingArchive archive(&owner);
    ASSERT_TRUE(archive.LoadArchive(path));
    c.arrange();
    testing::LogCapture capture;
    EXPECT_TRUE(archive.CloseArchive());
    EXPECT_THAT(owner.Types(), ElementsAre(kLoaded, kUnloaded));
    EXPECT_FALSE(archive.HasLoadedArchive());
    for (const auto& expected : {std::make_pair(capture.Errors(), c.error), std::make_pair(capture.Warnings(), c.warning)}) {
      if (expected.second.empty()) {
        EXPECT_THAT(expected.first, ElementsAre());
      } else {
        EXPECT_THAT(expected.first, Contains(HasSubstr(expected.second)));
      }
    }
    if (c.left.empty()) {
      EXPECT_FALSE(EntryExists(folder));
    } else {
      EXPECT_TRUE(EntryExists(c.left + (c.left == moved ? "/PeerA/a1.bin" : "/mine.txt")));
      ASSERT_TRUE(testing::RemoveTree(c.left));
    }
  }
  // A reload or the end of the archive's life leaves a folder moved away as it is too.
  {
    RecordingArchive archive(nullptr);
    ASSERT_TRUE(archive.LoadArchive(path));
    ASSERT_EQ(::rename(folder.c_str(), moved.c_str()), 0);
    ASSERT_TRUE(archive.LoadArchive(path));
    EXPECT_TRUE(archive.IsLoaded());
    EXPECT_TRUE(EntryExists(moved + "/PeerA/a1.bin"));
    ASSERT_TRUE(testing::RemoveTree(moved));
    ASSERT_EQ(::rename(folder.c_str(), moved.c_str()), 0);
  }
  EXPECT_TRUE(EntryExists(moved + "/PeerA/a1.bin"));
  EXPECT_FALSE(EntryExists(folder));
}

TEST_F(RecordingArchiveTest, AFileSystemMountedInAFolderLeftBehindStaysWithAllUnderIt) {
  const std::string path = WriteArchive("take.recording", ArchiveMembers(kManifestV2));
  const std::string folder = dir_ + "/take";
  const std::string marker = folder + "/" + RecordingArchive::kExtractionMarkerName;
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((folder + "/mnt").c_str(), 0700), 0);
  ASSERT_TRUE(testing::WriteTextFile(folder + "/left.txt", "left"));
  ASSERT_TRUE(testing::WriteTextFile(marker, ""));
  ASSERT_EQ(::chmod(marker.c_str(), 0600), 0);
  std::string why;
  if (!testing::MountPrivateTmpfs(folder + "/mnt", why)) GTEST_SKIP() << why;
  ASSERT_TRUE(testing::WriteTextFile(folder + "/mnt/under", "precious"));
  struct stat above {}, mounted {};
  ASSERT_EQ(::stat(folder.c_str(), &above), 0);
  ASSERT_EQ(::stat((folder + "/mnt").c_str(), &mounted), 0);
  ASSERT_NE(above.st_dev, mounted.st_dev) << "the mount is not seen here";
  testing::LogCapture capture;
  EXPECT_FALSE(archive_.LoadArchive(path));
  EXPECT_THAT(capture.Errors(), Contains(HasSubstr("Failed to remove the extraction folder " + folder +
                                                   " left by an earlier run:\n" + folder +
                                                   "/mnt/ (a mount point, left as it is)")));
  EXPECT_EQ(testing::ReadTextFile(folder + "/mnt/under"), "precious");
  EXPECT_FALSE(EntryExists(folder + "/left.txt"));
  EXPECT_TRUE(EntryExists(marker));  // still marked: cleared once the mount is gone
  testing::UnmountPrivate(folder + "/mnt");
  EXPECT_TRUE(archive_.LoadArchive(path));
  EXPECT_TRUE(archive_.CloseArchive());
  EXPECT_FALSE(EntryExists(folder));
}

TEST(ArchiveFolder, AMarkerIsLockedWhenItsNameAppearsEitherWayItIsMade) {
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed, then linked" : "a temporary name, then linked");
    const std::string dir = testing::MakeTempDir("marker");
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    // Another instance that tries the lock the moment the name appears.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    std::atomic<int> lockedBySomeoneElse{-1};
    std::thread other([&] {
      pollfd ready{watch, POLLIN, 0};
      for (;;) {
        if (::poll(&ready, 1, 30000) != 1) return;
        alignas(struct inotify_event) char buffer[4096];
        const ssize_t got = ::read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; at < got;) {
          const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
          if (event->len > 0 && std::string(event->name) == "m") {
            const int fd = ::open((dir + "/m").c_str(), O_RDONLY | O_CLOEXEC);
            lockedBySomeoneElse = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 ? 1 : 0;
            if (fd >= 0) ::close(fd);
            return;
          }
          at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
      }
    });
    std::string error;
    const int fd = CreateLockedFileAt(dirFd, "m", unnamed, error);
    other.join();
    ::close(watch);
    ASSERT_GE(fd, 0) << error;
    EXPECT_EQ(lockedBySomeoneElse.load(), 1) << "the name appeared with its lock free";
    struct stat info {};
    ASSERT_EQ(::fstatat(dirFd, "m", &info, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_nlink, 1u);
    EXPECT_THAT(ListDirectory(dir), ElementsAre("m"));  // no temporary name stays
    EXPECT_EQ(CreateLockedFileAt(dirFd, "m", unnamed, error), -1);
    EXPECT_THAT(error, HasSubstr("exists"));
    ::close(fd);
    ::close(dirFd);
  }
}

TEST_F(RecordingArchiveTest, FoldersBeyondTheCapRefuseTheLoadBeforeAnythingIsUnpacked) {
  // The test archive's own members imply one folder (PeerA/).
  const auto withFolders = [&](const std::string& name, int count) {
    std::vector<ZipMember> members = ArchiveMembers(kManifestV2);
    for (int i = 0; i < count; ++i) members.push_back({"d" + std::to_string(i) + "/", "", standins::kZipFolderMode});
    return WriteArchive(name, members);
  };
  const std::string atCap = withFolders("atcap.recording", RecordingArchive::kMaxFolders - 1);
  const std::string overCap = withFolders("overcap.recording", RecordingArchive::kMaxFolders);
  {
    testing::LogCapture capture;
    EXPECT_FALSE(archive_.LoadArchive(overCap));
    EXPECT_THAT(capture.Errors(), Contains(HasSubstr("it unpacks to more than 256 folders")));
    EXPECT_FALSE(EntryExists(dir_ + "/overcap"));
  }
  ASSERT_TRUE(archive_.LoadArchive(atCap));
  EXPECT_TRUE(EntryExists(dir_ + "/atcap/d254"));
  EXPECT_TRUE(archive_.CloseArchive());
  EXPECT_FALSE(EntryExists(dir_ + "/atcap"));
}

// An archive replaced after it was checked (between the listing and the
// unpacking) is not what gets unpacked: unzip reads the file that was
// listed, through the descriptor it inherits.
TEST_F(RecordingArchiveTest, AnArchiveReplacedAfterItsCheckIsNotWhatIsUnpacked) {
  const std::string path = WriteArchive("take.recording", ArchiveMembers(kManifestV2));
  std::vector<ZipMember> swapped = ArchiveMembers(kManifestV2);
  swapped[0].content = R"({"ManifestType":"RecordingArchive","DataEventPath":"events.bin","RecordingDuration":9,)"
                       R"("RecordingMap":[]})";
  swapped.push_back({".rewindle-extraction", "unchecked"});
  const std::string other = WriteArchive("other.zip", swapped);
  // A wrapper that renames the other archive over the checked one, then runs unzip.
  const std::string script = dir_ + "/swapping-unzip";
  ASSERT_TRUE(testing::WriteTextFile(script, "#!/bin/sh\nmv '" + other + "' '" + path + "' && exec unzip \"$@\"\n"));
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  archive_.SetUnzipProgram(script);
  ASSERT_TRUE(archive_.LoadArchive(path));
  EXPECT_FALSE(EntryExists(other)) << "the wrapper did not run";
  EXPECT_EQ(archive_.GetRecordingDuration(), 600u);
  EXPECT_EQ(PlayedRecords(archive_), 1u);
  EXPECT_EQ(testing::ReadTextFile(dir_ + "/take/" + RecordingArchive::kExtractionMarkerName), "");
  EXPECT_TRUE(archive_.CloseArchive());
}

TEST_F(RecordingArchiveTest, AnAbandonedUnpackEndsUnzipAndEverythingItStarted) {
  // A stand-in unzip that lists like the real one and then never ends,
  // with a child of its own.
  const std::string script = dir_ + "/slow-unzip";
  const std::string pids = dir_ + "/slow-unzip.pids";
  ASSERT_TRUE(testing::WriteTextFile(script, "#!/bin/sh\n"
                                             "sleep 600 & echo \"$$ $!\" > " + pids + ".tmp\n"
                                             "mv " + pids + ".tmp " + pids + "\n"
                                             "wait\n"));
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  archive_.SetUnzipProgram(script);
  archive_.SetAbandonCheck([&] { return EntryExists(pids); });
  testing::LogCapture capture;
  EXPECT_FALSE(archive_.LoadArchive(WriteArchive("take.recording", ArchiveMembers(kManifestV2))));
  EXPECT_THAT(capture.Errors(), Contains(HasSubstr("the load was abandoned")));
  EXPECT_FALSE(EntryExists(dir_ + "/take"));
  std::istringstream in(testing::ReadTextFile(pids));
  pid_t shell = 0, sleeper = 0;
  ASSERT_TRUE(in >> shell >> sleeper);
  testing::WaitUntil([&] { return testing::ProcessEnded(shell) && testing::ProcessEnded(sleeper); }, 30000);
  EXPECT_TRUE(testing::ProcessEnded(shell));
  EXPECT_TRUE(testing::ProcessEnded(sleeper)) << "the child of unzip outlived the load";
}

// What ends unzip is named, and leaves no folder: the processor time it
// spends writing nothing (a stand-in that spins; a bzip2 member cut short,
// which unzip spins on, however large it is listed), or a signal from
// elsewhere. A run that writes now and then is not stopped, however much
// processor time it takes in all; a quit ends a spinning run at once.
TEST_F(RecordingArchiveTest, WhatEndsUnzipIsNamedAndAQuitEndsItAtOnce) {
  const std::string started = dir_ + "/unzip.started";
  const auto standIn = [&](const std::string& name, const std::string& body) {
    const std::string script = dir_ + "/" + name;
    EXPECT_TRUE(testing::WriteTextFile(script, "#!/bin/sh\n: > " + started + "\n" + body + "\n"));
    EXPECT_EQ(::chmod(script.c_str(), 0700), 0);
    return script;
  };
  // Its processor time (its own and its reaped children's) in clock ticks.
  const std::string spin =
      "ticks() { set -- $(cut -d' ' -f14-17 /proc/$$/stat); echo $(($1 + $2 + $3 + $4)); }\n"
      "spin() { from=$(ticks); while [ $(($(ticks) - from)) -lt $1 ]; do :; done; }\n";
  const std::string good = WriteArchive("take.recording", ArchiveMembers(kManifestV2));
  // A bzip2 member of nothing but its stream header, listed as `listed`
  // bytes in both headers.
  const auto cutShort = [&](const std::string& name, uint64_t listed) {
    testing::RawZipMember events{"events.bin", "BZh9", testing::kHostUnix, 0, 12};
    events.size = listed;
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(testing::WriteTextFile(path, testing::RawZip({{"manifest.json", kManifestV2}, events})));
    return path;
  };
  archive_.SetFreeSpaceProbe([](const std::string&, uint64_t& bytes) {
    bytes = uint64_t{1} << 40;
    return true;
  });
  archive_.SetUnpackStallCpuSeconds(1);
  const std::string stalled =
      "unzip was stopped after 1 s of processor time without writing anything (the archive may be damaged)";
  struct Case {
    const char* what;
    std::string program;
    std::string path;
    std::string error;  // "": it loads
  };
  const std::vector<Case> cases = {
      {"a stand-in that spins", standIn("spins", "while :; do :; done"), good, stalled},
      {"a bzip2 member cut short, listed as 64 KiB", "unzip", cutShort("short.recording", 64 * 1024), stalled},
      {"a bzip2 member cut short, listed as 3.75 GiB", "unzip", cutShort("long.recording", 0xF0000000u), stalled},
      {"killed from elsewhere", standIn("killed", "kill -KILL $$"), good, "unzip was ended by signal 9 (SIGKILL)"},
      {"another signal", standIn("segv", "kill -SEGV $$"), good, "unzip was ended by signal 11 (SIGSEGV)"},
      {"its file-size limit", standIn("xfsz", "kill -XFSZ $$"), good, "unzip was stopped as a file grew past the "},
      {"a run that writes now and then", standIn("writes", spin + "for i in 1 2 3 4; do spin 60; printf x >> "
                                                          "manifest.json; done\nexec unzip \"$@\""),
       good, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    archive_.SetUnzipProgram(c.program);
    testing::LogCapture capture;
    if (c.error.empty()) {
      EXPECT_TRUE(archive_.LoadArchive(c.path));
      EXPECT_TRUE(archive_.CloseArchive());
      continue;
    }
    EXPECT_FALSE(archive_.LoadArchive(c.path));
    EXPECT_THAT(capture.Errors(), Contains(HasSubstr("Failed to unpack recording archive " + c.path + ", " + c.error)));
    EXPECT_FALSE(EntryExists(c.path.substr(0, c.path.rfind('.'))));
  }
  // The bound a quit does not wait for.
  ::unlink(started.c_str());
  archive_.SetUnzipProgram(standIn("spins", "while :; do :; done"));
  archive_.SetUnpackStallCpuSeconds(3600);
  archive_.SetAbandonCheck([&] { return EntryExists(started); });
  testing::LogCapture capture;
  EXPECT_FALSE(archive_.LoadArchive(good));
  EXPECT_THAT(capture.Errors(), Contains(HasSubstr("the load was abandoned")));
  EXPECT_FALSE(EntryExists(dir_ + "/take"));
}

// Runs `command` with the shell in `folder`; true when it exits 0.
bool RunIn(const std::string& folder, const std::string& command) {
  ProcessFactory factory({"/bin/sh", "-c", command});
  factory.SetWorkingDirectory(folder).CaptureOutput().InputFromNull();
  const ProcessResult result = factory.Run();
  EXPECT_EQ(result.exitCode, 0) << command << "\n" << result.stderrText;
  return result.exitCode == 0;
}

bool HasProgram(const std::string& name) {
  std::string found;
  return FindExecutable(GetSearchPaths(), name, true, found);
}

// The members of ArchiveMembers, as made on a Unix host.
std::vector<testing::RawZipMember> RawRecording() {
  std::vector<testing::RawZipMember> members;
  for (const ZipMember& member : ArchiveMembers(kManifestV2)) members.push_back({member.name, member.content});
  return members;
}

TEST_F(RecordingArchiveTest, ArchivesOfEverydayZipToolsLoadAndPlay) {
  const std::string source = testing::MakeTempDir("source");
  for (const ZipMember& member : ArchiveMembers(kManifestV2)) {
    ::mkdir((source + "/PeerA").c_str(), 0755);
    ASSERT_TRUE(testing::WriteTextFile(source + "/" + member.name, member.content));
  }
  // A name beyond ASCII, which each writer stores its own way.
  const std::string accented = "PeerA/M\xc3\xbcller \xc3\x9f.bin";
  ASSERT_TRUE(testing::WriteTextFile(source + "/" + accented, "accented"));
  const std::string files = "manifest.json events.bin PeerA";
  struct Case {
    const char* what;
    const char* tool;
    std::string command;  // run in the source folder, writes ../<stem>.zip
  };
  const std::vector<Case> cases = {
      {"zip", "zip", "zip -q -r ../zip.zip " + files},
      {"zip writing to a pipe", "zip", "zip -q -r - " + files + " | cat > ../pipe.zip"},
      {"zip64 records", "zip", "zip -q -fz -r ../zip64.zip " + files},
      {"bsdtar, deflated", "bsdtar", "bsdtar -a -cf ../bsdtar.zip " + files},
      {"bsdtar, stored", "bsdtar", "bsdtar --options zip:compression=store -a -cf ../stored.zip " + files},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!HasProgram(c.tool)) GTEST_SKIP() << c.tool << " is not installed";
    ASSERT_TRUE(RunIn(source, c.command));
    const std::string stem = c.command.substr(c.command.rfind("../") + 3, c.command.rfind(".zip") - c.command.rfind("../") - 3);
    const std::string moved = dir_ + "/" + stem + ".zip";
    ASSERT_EQ(::rename((GetDirectoryName(source) + stem + ".zip").c_str(), moved.c_str()), 0);
    testing::LogCapture capture;
    FakeArchiveOwner owner;
    RecordingArchive archive(&owner);
    ASSERT_TRUE(archive.LoadArchive(moved)) << ::testing::PrintToString(capture.Errors());
    EXPECT_EQ(PlayedRecords(archive), 1u);
    EXPECT_EQ(testing::ReadTextFile(dir_ + "/" + stem + "/PeerA/a2.bin"), "a2");
    EXPECT_EQ(testing::ReadTextFile(dir_ + "/" + stem + "/" + accented), "accented");
    EXPECT_TRUE(archive.CloseArchive());
    EXPECT_FALSE(EntryExists(dir_ + "/" + stem));
  }
  // As Windows' own writer makes them: FAT host, '\' separators, a CP437
  // name the recording map gives in UTF-8.
  const std::string mueller = "PeerB/M\xc3\xbcller.bin";
  std::vector<testing::RawZipMember> members = {
      {"manifest.json",
       R"({"ManifestType":"RecordingArchive","RecordingVersion":2,"DataEventPath":"events.bin","RecordingMap":[)"
       R"({"Device":"PeerA","File":"PeerA/a1.bin"},{"Device":"PeerB","File":")" + mueller + R"("}]})",
       testing::kHostFat},
      {"events.bin", OneRecordEvents(), testing::kHostFat},
      {"PeerA\\a1.bin", "a1", testing::kHostFat},
      {"PeerB\\M\x81ller.bin", "mueller", testing::kHostFat},
      // A name given in UTF-8 by a Unicode Path field, as other writers add:
      // unzip writes it in its locale's character set, whatever the
      // program's own locale is.
      {"PeerB\\caf_.bin", "cafe", testing::kHostFat, 0, 0, 20, std::nullopt,
       testing::UnicodePathField("PeerB\\caf_.bin", "PeerB/caf\xc3\xa9.bin")}};
  const std::string windows = dir_ + "/windows.zip";
  ASSERT_TRUE(testing::WriteTextFile(windows, testing::RawZip(members)));
  testing::LogCapture capture;
  RecordingArchive archive(nullptr);
  ASSERT_TRUE(archive.LoadArchive(windows)) << ::testing::PrintToString(capture.Errors());
  EXPECT_EQ(PlayedRecords(archive), 1u);
  EXPECT_THAT(archive.GetRecordings("PeerB"), ElementsAre(dir_ + "/windows/" + mueller));
  EXPECT_EQ(testing::ReadTextFile(dir_ + "/windows/" + mueller), "mueller");
  EXPECT_EQ(testing::ReadTextFile(dir_ + "/windows/PeerA/a1.bin"), "a1");
  EXPECT_EQ(testing::ReadTextFile(dir_ + "/windows/PeerB/caf\xc3\xa9.bin"), "cafe");
  EXPECT_THAT(capture.Warnings(), Contains(HasSubstr("backslashes")));
  EXPECT_TRUE(archive.CloseArchive());
  EXPECT_FALSE(EntryExists(dir_ + "/windows"));
}

// As JSZip writes them with its default platform (DOS): FAT host, every
// non-ASCII name flagged UTF-8 with a Unicode Path field in both headers,
// which unzip writes as they are. One was made by JSZip itself
// (test/data/jszip-recording.js), the other is built byte by byte.
TEST_F(RecordingArchiveTest, ArchivesAsJSZipWritesThemLoadUnderTheirNames) {
  const std::string mueller = "PeerB/M\xc3\xbcller.txt";
  const std::string manifest =
      R"({"ManifestType":"RecordingArchive","RecordingVersion":2,"DataEventPath":"events.bin","RecordingMap":[)"
      R"({"Device":"PeerA","File":"PeerA/a1.bin"},{"Device":"PeerB","File":")" + mueller + R"("}]})";
  const std::vector<testing::RawZipMember> members = {
      {"manifest.json", manifest, testing::kHostFat},
      {"events.bin", OneRecordEvents(), testing::kHostFat},
      {"PeerA/", "", testing::kHostFat, 0, 0, 10, 0x10},
      {"PeerB/", "", testing::kHostFat, 0, 0, 10, 0x10},
      {"PeerA/a1.bin", "a1", testing::kHostFat},
      {mueller, "mueller", testing::kHostFat, testing::kFlagUtf8, 0, 20, std::nullopt,
       testing::UnicodePathField(mueller, mueller)}};
  const std::vector<std::pair<std::string, std::string>> archives = {
      {"jszip", testing::ReadTextFile(std::string(QV_REWINDLE_TEST_DATA) + "/jszip-recording.zip")},
      {"built", testing::RawZip(members)}};
  for (const auto& [stem, bytes] : archives) {
    SCOPED_TRACE(stem);
    ASSERT_FALSE(bytes.empty());
    ASSERT_TRUE(testing::WriteTextFile(dir_ + "/" + stem + ".zip", bytes));
    testing::LogCapture capture;
    RecordingArchive archive(nullptr);
    ASSERT_TRUE(archive.LoadArchive(dir_ + "/" + stem + ".zip")) << ::testing::PrintToString(capture.Errors());
    EXPECT_EQ(PlayedRecords(archive), 1u);
    EXPECT_THAT(archive.GetRecordings("PeerB"), ElementsAre(dir_ + "/" + stem + "/" + mueller));
    EXPECT_EQ(testing::ReadTextFile(dir_ + "/" + stem + "/" + mueller), "mueller");
    EXPECT_TRUE(archive.CloseArchive());
    EXPECT_FALSE(EntryExists(dir_ + "/" + stem));
  }
}

// A peer's capture stored as a zip file holds an end record of its own,
// which is that member's bytes, first or last in the archive; zip stores
// such a file as it is.
TEST_F(RecordingArchiveTest, ARecordingHoldingAStoredZipFileLoads) {
  const std::string stored = testing::RawZip({{"c.bin", std::string(3000, 'c')}}, {"", false, "capture"});
  std::vector<testing::RawZipMember> last = RawRecording();
  last.push_back({"PeerB/capture.zip", stored});
  std::vector<testing::RawZipMember> first = {last.back()};
  first.insert(first.end(), last.begin(), last.end() - 1);
  std::vector<std::pair<std::string, std::string>> archives = {{"last", testing::RawZip(last)},
                                                               {"first", testing::RawZip(first)}};
  if (HasProgram("zip")) {
    const std::string source = testing::MakeTempDir("capture");
    ::mkdir((source + "/PeerA").c_str(), 0755);
    ::mkdir((source + "/PeerB").c_str(), 0755);
    for (const ZipMember& member : ArchiveMembers(kManifestV2)) {
      ASSERT_TRUE(testing::WriteTextFile(source + "/" + member.name, member.content));
    }
    ASSERT_TRUE(testing::WriteTextFile(source + "/PeerB/capture.zip", stored));
    ASSERT_TRUE(RunIn(source, "zip -q -r ../zipped.zip manifest.json events.bin PeerA PeerB"));
    archives.push_back({"zipped", testing::ReadTextFile(GetDirectoryName(source) + "zipped.zip")});
  }
  for (const auto& [stem, bytes] : archives) {
    SCOPED_TRACE(stem);
    ASSERT_TRUE(testing::WriteTextFile(dir_ + "/" + stem + ".recording", bytes));
    testing::LogCapture capture;
    RecordingArchive archive(nullptr);
    ASSERT_TRUE(archive.LoadArchive(dir_ + "/" + stem + ".recording")) << ::testing::PrintToString(capture.Errors());
    EXPECT_EQ(PlayedRecords(archive), 1u);
    EXPECT_EQ(testing::ReadTextFile(dir_ + "/" + stem + "/PeerB/capture.zip"), stored);
    EXPECT_TRUE(archive.CloseArchive());
  }
}

// Archives packed amiss are refused with a sentence that says what to do:
// the folder zipped instead of its contents, one volume of an archive
// split by size, the last part of a split zip archive.
TEST_F(RecordingArchiveTest, ArchivesPackedAmissAreRefusedSayingWhatToDo) {
  if (!HasProgram("zip")) GTEST_SKIP() << "zip is not installed";
  const std::string source = testing::MakeTempDir("amiss");
  ASSERT_EQ(::mkdir((source + "/take").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((source + "/take/PeerA").c_str(), 0755), 0);
  for (const ZipMember& member : ArchiveMembers(kManifestV2)) {
    ASSERT_TRUE(testing::WriteTextFile(source + "/take/" + member.name, member.content));
  }
  std::string noise(200000, '\0');
  uint32_t state = 1;
  for (char& c : noise) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  ASSERT_TRUE(testing::WriteTextFile(source + "/take/PeerA/noise.bin", noise));
  ASSERT_TRUE(RunIn(source, "zip -q -r folder.zip take"));
  ASSERT_TRUE(RunIn(source + "/take", "zip -q -r ../whole.zip . && zip -q -s 64k -r ../split.zip ."));
  const std::string whole = testing::ReadTextFile(source + "/whole.zip");
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the folder zipped", testing::ReadTextFile(source + "/folder.zip"),
       "every member lies under one folder take/ and there is no manifest.json at the top: the folder was zipped "
       "instead of its contents; zip what is inside it (`cd './take' && zip -r '../take.zip' .`)"},
      {"the first volume of a split archive", whole.substr(0, whole.size() / 2),
       "it is one volume of a split archive, or an archive cut short: it starts as a zip archive but has no "
       "end-of-central-directory record; join the volumes into one file first (`cat take.zip.0* > take.zip`)"},
      {"the last part of a split zip archive", testing::ReadTextFile(source + "/split.zip"),
       "it cannot be read as a zip archive: Multi-disk zip archives not supported; it is the last part of a split "
       "archive, to be joined into one file first (`zip -s 0 take.zip --out whole.zip`)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string stem = "amiss" + std::to_string(++n);
    ASSERT_TRUE(testing::WriteTextFile(dir_ + "/" + stem + ".recording", c.bytes));
    testing::LogCapture capture;
    RecordingArchive archive(&owner_);
    EXPECT_FALSE(archive.LoadArchive(dir_ + "/" + stem + ".recording"));
    EXPECT_THAT(capture.Errors(), ElementsAre("Failed to load archive " + dir_ + "/" + stem + ".recording, " + c.error));
    EXPECT_FALSE(EntryExists(dir_ + "/" + stem));
  }
  EXPECT_TRUE(owner_.events.empty());
}

// The command a refusal suggests is pasted into a shell: whatever the
// folder is named, it zips that folder's contents beside it and does
// nothing else; a name that cannot be shown as it is stays out of it.
TEST_F(RecordingArchiveTest, TheSuggestedCommandDoesWhatItSaysWhateverTheFolderIsNamed) {
  if (!HasProgram("zip")) GTEST_SKIP() << "zip is not installed";
  struct Case {
    const char* what;
    std::string folder;
    std::string zipped;  // what the command makes, beside the folder
  };
  const std::vector<Case> cases = {
      {"a blank", "Take 1", "Take 1.zip"},
      {"a command substitution", "take$(touch PWNED)", "take$(touch PWNED).zip"},
      {"quotes, a backquote and a leading dash", "-it's `touch PWNED` \"x\"", "-it's `touch PWNED` \"x\".zip"},
      {"a byte that is no UTF-8, named nowhere", "take\xff", "recording.zip"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ZipMember> members;
    for (const ZipMember& member : ArchiveMembers(kManifestV2)) members.push_back({c.folder + "/" + member.name, member.content});
    const std::string path = WriteArchive("named" + std::to_string(++n) + ".recording", members);
    testing::LogCapture capture;
    ASSERT_FALSE(archive_.LoadArchive(path));
    ASSERT_EQ(capture.Errors().size(), 1u);
    const std::string error = capture.Errors()[0];
    const size_t from = error.find("(`");
    const size_t to = error.rfind('`');
    ASSERT_TRUE(from != std::string::npos && to > from + 2) << error;
    const std::string command = error.substr(from + 2, to - from - 2);
    // Run where the user has the folder (for the command naming none:
    // inside it).
    const std::string place = testing::MakeTempDir("place");
    ASSERT_EQ(::mkdir((place + "/" + c.folder).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((place + "/" + c.folder + "/PeerA").c_str(), 0755), 0);
    for (const ZipMember& member : ArchiveMembers(kManifestV2)) {
      ASSERT_TRUE(testing::WriteTextFile(place + "/" + c.folder + "/" + member.name, member.content));
    }
    const bool named = command.find("cd ") == 0;
    EXPECT_EQ(named, c.zipped != "recording.zip") << command;
    ASSERT_TRUE(RunIn(named ? place : place + "/" + c.folder, command));
    const std::vector<std::string> made = ListDirectory(place);
    EXPECT_EQ(std::set<std::string>(made.begin(), made.end()), (std::set<std::string>{c.folder, c.zipped}));
    EXPECT_EQ(ListDirectory(place + "/" + c.folder).size(), 3u);  // manifest.json, events.bin, PeerA
    // What it made is a recording that loads.
    const std::string remade = dir_ + "/remade" + std::to_string(n) + ".recording";
    ASSERT_EQ(::rename((place + "/" + c.zipped).c_str(), remade.c_str()), 0);
    RecordingArchive archive(nullptr);
    EXPECT_TRUE(archive.LoadArchive(remade)) << ::testing::PrintToString(capture.Errors());
    EXPECT_EQ(PlayedRecords(archive), 1u);
    EXPECT_TRUE(archive.CloseArchive());
  }
}

// Makes `dir` a place where `uid` may work: it becomes that user's, and
// the folders right above it that others may not pass through (the test
// roots, private to root) let them pass, not read, up to the first that
// does (the system's temporary folder). "" or what failed.
std::string HandOver(const std::string& dir, uid_t uid, gid_t gid) {
  if (::chown(dir.c_str(), uid, gid) != 0) return "cannot hand " + dir + " over: " + GetErrorString(errno);
  for (std::string up = GetDirectoryName(dir); up.size() > 1; up = GetDirectoryName(up.substr(0, up.size() - 1))) {
    struct stat info {};
    if (::stat(up.c_str(), &info) != 0) return "cannot look at " + up + ": " + GetErrorString(errno);
    if ((info.st_mode & S_IXOTH) != 0) break;
    if (::chmod(up.c_str(), (info.st_mode & 07777) | S_IXOTH) != 0) {
      return "cannot open the way through " + up + ": " + GetErrorString(errno);
    }
  }
  return "";
}

// Runs `cases` (given a folder of their own; they return what failed, ""
// when nothing did) as a user who is not root, where modes bind: in this
// process when it is not root, otherwise in a child that hands its folder
// to `nobody` and becomes that user (an exit test: a fresh process, as the
// change of user cannot be taken back).
void RunAsAUserWhoIsNotRoot(const std::function<std::string(const std::string&)>& cases) {
  if (::geteuid() != 0) {
    EXPECT_EQ(cases(testing::MakeTempDir("user")), "");
    return;
  }
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "this test runs as root and there is no user nobody to run its cases as";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  EXPECT_EXIT(
      {
        const std::string dir = testing::MakeTempDir("user");
        std::string failures = HandOver(dir, uid, gid);
        if (failures.empty() && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
          failures = "cannot become nobody: " + GetErrorString(errno);
        }
        if (failures.empty()) {
          ::setenv("TMPDIR", dir.c_str(), 1);
          failures = cases(dir);
        }
        std::fputs(failures.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Unix external attributes of a folder entry of mode `mode`.
uint32_t FolderMode(uint32_t mode) { return (040000u | mode) << 16; }
// DOS attributes: a folder, and one marked read-only.
constexpr uint32_t kDosFolder = 0x10;
constexpr uint32_t kDosReadOnlyFolder = 0x11;

// unzip gives each folder its stored mode once it is filled; the folder is
// still the program's to move and to empty. As a user who is not root
// (where modes bind), read-only folders (as zip stores them after
// `chmod -R a-w`, as unzip makes a Windows folder marked read-only) at the
// top, inside a folder made anew and inside one that moves whole, and
// folders and files of mode 0000, load, load again in place, and go whole
// at the unload; a folder an earlier run left holding such folders is
// cleared.
TEST_F(RecordingArchiveTest, EntriesOfAnyModeLoadAndGoWholeAsAUserWhoIsNotRoot) {
  RunAsAUserWhoIsNotRoot([](const std::string& dir) {
    std::ostringstream failures;
    struct Case {
      const char* what;
      std::string bytes;
      std::vector<std::pair<std::string, std::string>> files;  // unpacked: relative path, content
    };
    std::vector<testing::RawZipMember> top = RawRecording();
    top.insert(top.begin() + 2, {"PeerA/", "", testing::kHostFat, 0, 0, 20, kDosReadOnlyFolder});
    for (size_t i = 3; i < top.size(); ++i) top[i].host = testing::kHostFat;
    std::vector<testing::RawZipMember> renamed = RawRecording();
    renamed.push_back({"PeerA/", "", testing::kHostFat, 0, 0, 20, kDosFolder});
    renamed.push_back({"PeerA/ro/", "", testing::kHostFat, 0, 0, 20, kDosReadOnlyFolder});
    renamed.push_back({"PeerA/ro/x.bin", "x", testing::kHostFat});
    renamed.push_back({"PeerA/M\x81ller.bin", "mueller", testing::kHostFat});
    std::vector<testing::RawZipMember> whole = RawRecording();
    whole.push_back({"PeerA/sub/", "", testing::kHostUnix, 0, 0, 20, FolderMode(0555)});
    whole.push_back({"PeerA/sub/deeper/", "", testing::kHostUnix, 0, 0, 20, FolderMode(0555)});
    whole.push_back({"PeerA/sub/deeper/x.bin", "x"});
    std::vector<testing::RawZipMember> closed = RawRecording();
    closed.push_back({"PeerA/", "", testing::kHostUnix, 0, 0, 20, FolderMode(0)});
    closed.push_back({"PeerA/shut/", "", testing::kHostUnix, 0, 0, 20, FolderMode(0)});
    closed.push_back({"PeerA/shut/x.bin", "x"});
    std::vector<testing::RawZipMember> unreadable = RawRecording();
    for (testing::RawZipMember& member : unreadable) member.attributes = 0100000u << 16;
    std::vector<Case> cases = {
        {"files of mode 0000", testing::RawZip(unreadable), {{"PeerA/a2.bin", "a2"}}},
        {"a read-only Windows folder at the top", testing::RawZip(top), {{"PeerA/a2.bin", "a2"}}},
        {"a read-only folder inside a folder made anew", testing::RawZip(renamed),
         {{"PeerA/ro/x.bin", "x"}, {"PeerA/M\xc3\xbcller.bin", "mueller"}}},
        {"read-only folders inside a folder that moves whole", testing::RawZip(whole),
         {{"PeerA/sub/deeper/x.bin", "x"}}},
        {"folders of mode 0000", testing::RawZip(closed), {{"PeerA/shut/x.bin", "x"}}},
    };
    // As zip stores a tree made read-only.
    const std::string source = dir + "/source";
    std::string found;
    if (FindExecutable(GetSearchPaths(), "zip", true, found)) {
      bool made = ::mkdir(source.c_str(), 0755) == 0 && ::mkdir((source + "/PeerA").c_str(), 0755) == 0 &&
                  ::mkdir((source + "/PeerA/sub").c_str(), 0755) == 0 &&
                  testing::WriteTextFile(source + "/PeerA/sub/x.bin", "x");
      for (const ZipMember& member : ArchiveMembers(kManifestV2)) {
        made = made && testing::WriteTextFile(source + "/" + member.name, member.content);
      }
      ProcessFactory zip({"/bin/sh", "-c", "chmod -R a-w PeerA && zip -q -r ../zipped.zip manifest.json events.bin PeerA"});
      zip.SetWorkingDirectory(source).CaptureOutput().InputFromNull();
      const ProcessResult zipped = made ? zip.Run() : ProcessResult{};
      if (!made || zipped.exitCode != 0) failures << "cannot zip a read-only tree: " << zipped.stderrText << "\n";
      cases.push_back({"zip's read-only folders", testing::ReadTextFile(dir + "/zipped.zip"),
                       {{"PeerA/a2.bin", "a2"}, {"PeerA/sub/x.bin", "x"}}});
    }
    int n = 0;
    for (const Case& c : cases) {
      const std::string stem = dir + "/take" + std::to_string(++n);
      const std::string path = stem + ".recording";
      if (!testing::WriteTextFile(path, c.bytes)) failures << c.what << ": cannot write the archive\n";
      for (int round = 1; round <= 2; ++round) {  // the second loads it again in its folder
        testing::LogCapture capture;
        RecordingArchive archive(nullptr);
        const bool loaded = archive.LoadArchive(path) && (round == 1 || archive.LoadArchive(path));
        if (!loaded) failures << c.what << ": not loaded: " << ::testing::PrintToString(capture.Errors()) << "\n";
        if (loaded && PlayedRecords(archive) != 1) failures << c.what << ": its records do not play\n";
        for (const auto& file : c.files) {
          if (loaded && testing::ReadTextFile(stem + "/" + file.first) != file.second) {
            failures << c.what << ": " << file.first << " cannot be read\n";
          }
        }
        if (loaded && !archive.CloseArchive()) {
          failures << c.what << ": the unload failed: " << ::testing::PrintToString(capture.Errors()) << "\n";
        }
        if (EntryExists(stem)) failures << c.what << ": its folder stays\n";
      }
    }

    // A folder an earlier run left, its folders read-only or closed.
    const std::string left = dir + "/left";
    const std::string marker = left + "/" + RecordingArchive::kExtractionMarkerName;
    bool made = ::mkdir(left.c_str(), 0700) == 0 && ::mkdir((left + "/PeerA").c_str(), 0755) == 0 &&
                ::mkdir((left + "/PeerA/ro").c_str(), 0755) == 0 && ::mkdir((left + "/shut").c_str(), 0755) == 0 &&
                testing::WriteTextFile(left + "/PeerA/ro/x.bin", "x") && testing::WriteTextFile(left + "/shut/y", "y") &&
                testing::WriteTextFile(marker, "") && ::chmod(marker.c_str(), 0600) == 0 &&
                ::chmod((left + "/PeerA/ro").c_str(), 0555) == 0 && ::chmod((left + "/PeerA").c_str(), 0555) == 0 &&
                ::chmod((left + "/shut").c_str(), 0) == 0 &&
                testing::WriteTextFile(dir + "/left.recording", BuildZip(ArchiveMembers(kManifestV2)));
    if (!made) failures << "cannot make a folder as an earlier run leaves it\n";
    testing::LogCapture capture;
    RecordingArchive archive(nullptr);
    if (!archive.LoadArchive(dir + "/left.recording") || !archive.CloseArchive()) {
      failures << "the archive of a folder left by an earlier run does not load and unload: "
               << ::testing::PrintToString(capture.Errors()) << "\n";
    }
    if (EntryExists(left)) failures << "a folder left by an earlier run stays\n";
    // What the test made read-only goes with its folder.
    ProcessFactory back({"/bin/chmod", "-R", "u+w", source});
    back.CaptureOutput().InputFromNull();
    if (EntryExists(source)) back.Run();
    return failures.str();
  });
}

// Each entry moves from where unzip wrote it to its name in another tree,
// so names that cross (one entry's name is another's written name) land
// whatever the members' order, in folders renamed as well; and a folder
// listed twice is one folder.
TEST_F(RecordingArchiveTest, NamesThatCrossLandInEitherOrderAndAFolderListedTwiceIsOne) {
  // "\x81.txt" is written "\xfc.txt" and means "\xc3\xbc.txt"; "\xc7\xac.txt"
  // is written "\xc3\xbc.txt" and means U+255F U+00BC.
  const testing::RawZipMember meansU{"M\x81ller\\\x81.txt", "u", testing::kHostFat};
  const testing::RawZipMember writtenU{"M\x81ller\\\xc7\xac.txt", "c7ac", testing::kHostFat};
  const testing::RawZipMember topMeansU{"\x81.txt", "top u", testing::kHostFat};
  const testing::RawZipMember topWrittenU{"\xc7\xac.txt", "top c7ac", testing::kHostFat};
  const std::vector<std::vector<testing::RawZipMember>> orders = {{meansU, writtenU, topMeansU, topWrittenU},
                                                                  {topWrittenU, writtenU, meansU, topMeansU}};
  for (const auto& order : orders) {
    std::vector<testing::RawZipMember> members = RawRecording();
    members.insert(members.end(), order.begin(), order.end());
    const std::string path = dir_ + "/crossed.zip";
    ASSERT_TRUE(testing::WriteTextFile(path, testing::RawZip(members)));
    testing::LogCapture capture;
    ASSERT_TRUE(archive_.LoadArchive(path)) << ::testing::PrintToString(capture.Errors());
    const std::string folder = dir_ + "/crossed/M\xc3\xbcller/";
    EXPECT_EQ(testing::ReadTextFile(folder + "\xc3\xbc.txt"), "u");
    EXPECT_EQ(testing::ReadTextFile(folder + "\xe2\x95\x9f\xc2\xbc.txt"), "c7ac");
    EXPECT_EQ(testing::ReadTextFile(dir_ + "/crossed/\xc3\xbc.txt"), "top u");
    EXPECT_EQ(testing::ReadTextFile(dir_ + "/crossed/\xe2\x95\x9f\xc2\xbc.txt"), "top c7ac");
    EXPECT_EQ(testing::ReadTextFile(dir_ + "/crossed/PeerA/a1.bin"), "a1");
    EXPECT_FALSE(EntryExists(dir_ + "/crossed/" + ArchiveExtraction::kStagingName));
    EXPECT_TRUE(archive_.CloseArchive());
    EXPECT_FALSE(EntryExists(dir_ + "/crossed"));
  }

  // A folder listed twice (as some writers do) lands once.
  const std::string path = WriteArchive("twice.zip", {{"PeerA/", ""}, {"PeerA/a1.bin", "a1"}, {"PeerA/", ""}});
  ListedArchive listed;
  listed.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  listed.entries = {{"PeerA", "PeerA", ArchiveEntryKind::Folder, 0, false},
                    {"PeerA/a1.bin", "PeerA/a1.bin", ArchiveEntryKind::File, 2, false},
                    {"PeerA", "PeerA", ArchiveEntryKind::Folder, 0, false}};
  listed.total = 4 * kChargedBlockBytes;
  listed.largest = 2;
  ArchiveExtraction extraction;
  ASSERT_TRUE(extraction.Prepare(path, "twice"));
  ASSERT_TRUE(extraction.Create(path));
  UnpackOptions options;
  options.slackBytes = RecordingArchive::kUnpackSlackBytes;
  testing::LogCapture capture;
  EXPECT_TRUE(extraction.Unpack(path, listed, options)) << ::testing::PrintToString(capture.Errors());
  EXPECT_EQ(testing::ReadTextFile(dir_ + "/twice/PeerA/a1.bin"), "a1");
  std::string report;
  std::string left;
  EXPECT_TRUE(extraction.Remove(report, left)) << report;
}

// Archives two readers read two ways, built byte by byte: what lands is
// what was listed, or nothing; and a second load racing the first over
// such an archive leaves the first one loaded with its folder and marker.
TEST_F(RecordingArchiveTest, ArchivesReadTwoWaysAreRefusedAndLeaveALoadedOneAlone) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  std::vector<Case> cases;
  {
    // Two end records: the first one's comment holds a second central
    // directory, which lists a member named like the marker, and its end
    // record, nearer the end of the file.
    std::vector<testing::RawZipMember> members = RawRecording();
    const testing::RawZipParts clean = testing::RawZipBody(members);
    members.push_back({ArchiveExtraction::kMarkerName, "not a marker"});
    const testing::RawZipParts other = testing::RawZipBody(members);
    const size_t hiddenAt = other.local.size() + clean.central.size() + 22;
    cases.push_back({"two end records",
                     other.local + clean.central +
                         testing::EndRecord(members.size() - 1, clean.central.size(), other.local.size(),
                                            other.central + testing::EndRecord(members.size(), other.central.size(),
                                                                               hiddenAt)),
                     "it holds more than one end-of-central-directory record"});
  }
  for (const bool countsApart : {false, true}) {
    // The same, the hidden end record's comment running past the end of
    // the file, or its entry counts apart: unzip takes it all the same.
    std::vector<testing::RawZipMember> members = RawRecording();
    const testing::RawZipParts clean = testing::RawZipBody(members);
    members.push_back({ArchiveExtraction::kMarkerName, "not a marker"});
    const testing::RawZipParts other = testing::RawZipBody(members);
    const size_t hiddenAt = other.local.size() + clean.central.size() + 22;
    std::string hidden = testing::EndRecord(members.size(), other.central.size(), hiddenAt);
    if (countsApart) {
      hidden[8] = 1;
    } else {
      hidden[20] = 0x40;
    }
    cases.push_back({countsApart ? "a hidden end record whose entry counts differ"
                                 : "a hidden end record whose comment runs past the end",
                     other.local + clean.central +
                         testing::EndRecord(members.size() - 1, clean.central.size(), other.local.size(),
                                            other.central + hidden),
                     "it holds more than one end-of-central-directory record"});
  }
  {
    // A member with two Unicode Path fields: the first gives its stored
    // name, the last a chain of folders.
    std::vector<testing::RawZipMember> members = RawRecording();
    std::string chain;
    for (int level = 0; level < 60; ++level) chain += "c/";
    for (int i = 0; i < 20; ++i) {
      const std::string name = "f" + std::to_string(i) + ".bin";
      testing::RawZipMember member{name, "x"};
      member.localExtra = testing::UnicodePathField(name, name) + testing::UnicodePathField(name, chain + name);
      members.push_back(member);
    }
    cases.push_back({"two Unicode Path fields", testing::RawZip(members),
                     "its member f0.bin has more than one Unicode path field"});
  }
  {
    // A zip64 end record whose directory is not the one the 32-bit end
    // record gives (whose fields are not saturated).
    std::vector<testing::RawZipMember> members = RawRecording();
    const testing::RawZipParts clean = testing::RawZipBody(members);
    members.push_back({"extra.bin", "not listed"});
    const testing::RawZipParts other = testing::RawZipBody(members);
    const size_t at = other.local.size();
    cases.push_back({"zip64 and 32-bit end records apart",
                     other.local + clean.central + other.central +
                         testing::Zip64EndRecord(members.size() - 1, clean.central.size(), at) +
                         testing::Zip64Locator(at + clean.central.size() + other.central.size()) +
                         testing::EndRecord(members.size(), other.central.size(), at + clean.central.size()),
                     "give different directories"});
  }
  // Loaded first, from a clean archive, at the folder every hostile one
  // below names.
  const std::string folder = dir_ + "/take";
  const std::string marker = folder + "/" + RecordingArchive::kExtractionMarkerName;
  ASSERT_TRUE(archive_.LoadArchive(WriteArchive("take.recording", ArchiveMembers(kManifestV2))));
  FolderIdentity markerBefore;
  ASSERT_TRUE(GetIdentityAt(AT_FDCWD, marker, markerBefore));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string stem = "twoways" + std::to_string(++n);
    ASSERT_TRUE(testing::WriteTextFile(dir_ + "/" + stem + ".recording", c.bytes));
    {
      testing::LogCapture capture;
      RecordingArchive alone(nullptr);
      EXPECT_FALSE(alone.LoadArchive(dir_ + "/" + stem + ".recording"));
      EXPECT_THAT(capture.Errors(), Contains(HasSubstr(c.error)));
      EXPECT_FALSE(EntryExists(dir_ + "/" + stem));
    }
    // The same bytes under the loaded archive's stem.
    ASSERT_TRUE(testing::WriteTextFile(dir_ + "/take.zip", c.bytes));
    testing::LogCapture capture;
    RecordingArchive second(nullptr);
    EXPECT_FALSE(second.LoadArchive(dir_ + "/take.zip"));
    EXPECT_THAT(capture.Errors(), Contains(HasSubstr("(a running load holds it)")));
  }
  EXPECT_TRUE(archive_.IsLoaded());
  EXPECT_EQ(PlayedRecords(archive_), 1u);
  FolderIdentity markerAfter;
  ASSERT_TRUE(GetIdentityAt(AT_FDCWD, marker, markerAfter));
  EXPECT_EQ(markerAfter.inode, markerBefore.inode);
  const int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the loaded archive's marker is not locked";
  ::close(fd);
  EXPECT_TRUE(archive_.CloseArchive());
  EXPECT_FALSE(EntryExists(folder));
}

// unzip's warnings (status 1) are logged and the load goes on; a failure
// fails it; both name the archive by its path.
TEST_F(RecordingArchiveTest, UnzipWarningsAreLoggedAndItsFailuresNameTheArchive) {
  const std::string script = dir_ + "/warning-unzip";
  ASSERT_TRUE(testing::WriteTextFile(script, "#!/bin/sh\n"
                                             "unzip -q \"$@\" || exit 3\n"
                                             "echo \"$2: a warning\" >&2\n"
                                             "exit \"$(cat " + dir_ + "/status)\"\n"));
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  archive_.SetUnzipProgram(script);
  const std::string path = WriteArchive("take.recording", ArchiveMembers(kManifestV2));
  for (const int status : {1, 2}) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(testing::WriteTextFile(dir_ + "/status", std::to_string(status)));
    testing::LogCapture capture;
    FakeArchiveOwner owner;
    RecordingArchive archive(&owner);
    archive.SetUnzipProgram(script);
    EXPECT_EQ(archive.LoadArchive(path), status == 1);
    const std::vector<std::string> lines = status == 1 ? capture.Warnings() : capture.Errors();
    EXPECT_THAT(lines, Contains(HasSubstr(path + ": a warning")));
    EXPECT_THAT(lines, ::testing::Not(Contains(HasSubstr("/dev/fd/"))));
    if (status == 1) {
      EXPECT_EQ(PlayedRecords(archive), 1u);
      EXPECT_TRUE(archive.CloseArchive());
    }
    EXPECT_FALSE(EntryExists(dir_ + "/take"));
  }
}

TEST_F(RecordingArchiveTest, AFileTheRecordingMapNamesThatIsMissingIsNamedInAWarning) {
  const std::string manifest =
      R"({"ManifestType":"RecordingArchive","RecordingVersion":2,"DataEventPath":"events.bin",)"
      R"("RecordingMap":[{"Device":"PeerA","File":"PeerA/a1.bin"},{"Device":"PeerB","File":"PeerB/gone.bin"}]})";
  testing::LogCapture capture;
  ASSERT_TRUE(archive_.LoadArchive(WriteArchive("take.recording", ArchiveMembers(manifest))));
  EXPECT_THAT(capture.Warnings(), Contains(HasSubstr(dir_ + "/take/PeerB/gone.bin")));
  EXPECT_TRUE(archive_.IsLoaded());
  EXPECT_TRUE(archive_.CloseArchive());
}

// Whatever takes the marker's name while a load runs, the failed load
// removes its whole folder.
TEST_F(RecordingArchiveTest, AFailedLoadRemovesItsFolderWhateverTookTheMarkersName) {
  const std::string folder = dir_ + "/take";
  const std::string marker = folder + "/" + RecordingArchive::kExtractionMarkerName;
  standins::ZipWriter zip;
  for (const ZipMember& member : ArchiveMembers(kManifestV2)) zip.Add(member);
  zip.AddZeros("big.bin", 64 << 20);
  const std::string path = dir_ + "/take.recording";
  ASSERT_TRUE(testing::WriteTextFile(path, zip.Finish()));
  archive_.SetAbandonCheck([&] {
    if (::unlink(marker.c_str()) != 0) return false;
    EXPECT_TRUE(testing::WriteTextFile(marker, "someone else's"));
    return true;
  });
  testing::LogCapture capture;
  EXPECT_FALSE(archive_.LoadArchive(path));
  EXPECT_THAT(capture.Errors(), Contains(HasSubstr("the load was abandoned")));
  EXPECT_FALSE(EntryExists(folder));
}

}  // namespace
}  // namespace qv
