// The recording writer: recording archives for tests and for the sample
// recording, valid or deliberately broken in one chosen way.
//
// An archive is a zip file (ZipWriter, no external tool) holding
//   manifest.json   {"ManifestType": "RecordingArchive", "RecordingVersion": 2,
//                    "DataEventPath": "events.bin", "RecordingDuration": <ms>,
//                    "RecordingMap": [{"Device": ..., "File": ...}, ...]}
//                   (version 1: no "RecordingVersion" key)
//   events.bin      the data-event file (dataeventfile.h), in the header form
//                   of the version
//   any extra members a recording may hold (a peer device's recorded files).
//
// The archive's own file name is the caller's choice: tests that need a name
// holding '*', '?', '[' or nothing before ".recording" pass such a path.
//
//   standins::RecordingSpec spec;
//   spec.durationMs = 600;
//   spec.channels = {{"Rec_Int", "Integer"}};
//   spec.events = {{0, "Rec_Int", "\x08\x01"}};
//   ASSERT_TRUE(standins::WriteRecording(spec, dir + "/take.recording"));
//   standins::WriteRecording(spec, dir + "/bad.recording", standins::Breakage::VersionThree);
//
// Pure functions apart from WriteRecording's file; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dataeventfile.h"

namespace Json {
class Value;
}

namespace qv {
namespace standins {

struct RecordingSpec {
  int version = 2;  // 1 or 2
  uint64_t durationMs = 0;
  std::string dataEventPath = "events.bin";
  std::vector<std::pair<std::string, std::string>> recordingMap;  // (device, file)
  std::vector<std::pair<std::string, std::string>> members;       // extra (path, content)
  std::vector<RecordedChannel> channels;
  std::vector<RecordedEvent> events;
};

enum class Breakage {
  None,
  // The archive.
  NotAZip,
  NoManifest,
  ManifestNotJson,
  ManifestRootArray,
  ManifestTypeMissing,
  ManifestTypeWrongCase,
  ManifestTypeNumber,
  VersionZero,
  VersionThree,
  VersionString,
  VersionNegative,
  VersionObject,
  DataEventPathMissing,
  DataEventPathObject,
  DataEventFileNotInArchive,
  RecordingMapMissing,
  RecordingMapObject,
  RecordingMapPartialEntry,
  DurationNegative,
  DurationString,
  DurationAboveInt64Max,
  DurationUint64Max,
  // Unsafe archives.
  DataEventPathEscapes,
  RecordingFileEscapes,
  MemberParentPath,
  MemberAbsolutePath,
  SymlinkOutside,
  EncryptedMember,
  ZipBomb,
  LyingZipBomb,
  FatAttributes,
  MarkerNamedMember,
  NameFakesTotal,
  ManyEmptyFolders,
  LyingMemberUnderLimit,
  // The data-event file.
  EventsTruncated,
  EventsPayloadPastEnd,
  EventsNegativePayload,
  EventsMapOffsetBeyondEnd,
  EventsMapOffsetMidRecord,
  EventsMapOffsetNotANumber,
  EventsMapOffsetEmpty,
  EventsMapCountTooLarge,
  EventsMapEmptyName,
  EventsMapEmptyType,
  EventsMapUnknownType,
  EventsMapDuplicateWithOtherType,
  EventsUnmappedChannel,
  EventsOffsetsBackwards,
  EventsNameWithoutTerminator,
  EventsCurrentHeaderInVersion1,
  EventsOlderHeaderInVersion2,
};

struct BreakageInfo {
  Breakage breakage;
  const char* name;  // for the command line: "version-three", ...
  const char* what;
};

// Whether the breakage is one of the data-event file's (EventsTruncated and
// after): those leave the archive and its manifest valid.
bool IsDataEventBreakage(Breakage breakage);

// Every breakage but None, in declaration order.
const std::vector<BreakageInfo>& Breakages();
std::optional<Breakage> FindBreakage(const std::string& name);

// The member name of the absolute-path and parent-path breakages, and the
// symlink's target.
constexpr const char* kEscapedMemberName = "../escaped-member.txt";
constexpr const char* kAbsoluteMemberName = "/tmp/qv-standin-absolute-member.txt";
constexpr const char* kSymlinkTarget = "/tmp/outside";
constexpr const char* kEncryptionPassword = "standin";
constexpr uint64_t kZipBombSize = 64ull << 20;
// What the lying bomb's headers give as its member's size (it unpacks to
// kZipBombSize).
constexpr uint64_t kLyingZipBombListedSize = 1ull << 20;
// The FAT-made archive's member over 64 KiB.
constexpr uint64_t kFatLargeMemberSize = 200 * 1024;
// The name of the marker-named member (a playback extraction folder's
// marker) and the member whose name fakes unzip's listed total.
constexpr const char* kMarkerMemberName = ".rewindle-extraction";
constexpr const char* kFakeTotalMemberName = "notes 300000000 bytes uncompressed";
// How many empty folders the many-folders archive holds.
constexpr int kManyEmptyFolders = 10001;
// The honest member and each lying member of the lying archives: every
// lying one is listed as kLyingListedSize and unpacks to kLyingMemberSize,
// within the file-size limit the honest member sets.
constexpr uint64_t kLyingMemberSize = 8ull << 20;
constexpr uint64_t kLyingListedSize = 4096;
constexpr int kFakeTotalLyingMembers = 4;

// The manifest and data-event file of the recording with the breakage applied
// (breakages of other parts leave them as they are).
Json::Value Manifest(const RecordingSpec& spec, Breakage breakage = Breakage::None);
std::string ManifestText(const RecordingSpec& spec, Breakage breakage = Breakage::None);
std::string DataEventFile(const RecordingSpec& spec, Breakage breakage = Breakage::None);

// The archive's bytes.
std::string BuildRecording(const RecordingSpec& spec, Breakage breakage = Breakage::None);
// Writes the archive to `path` (replacing it); false with `error` set when
// the file cannot be written.
bool WriteRecording(const RecordingSpec& spec, const std::string& path, Breakage breakage = Breakage::None,
                    std::string* error = nullptr);

}  // namespace standins
}  // namespace qv
