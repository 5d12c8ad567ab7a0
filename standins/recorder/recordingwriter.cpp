/*
 * Builds the bytes of a recording from a RecordingSpec and applies one chosen defect, or none, in
 * the part it belongs to. BuildRecording takes the JSON from ManifestText, which serialises what
 * Manifest returns, and the records from DataEventFile, then packs both with the spec's extra
 * members through ZipWriter. The same Breakage value is handed to each step, and a step that has
 * no case for it produces its normal output. A breakage can therefore need cases in two steps, as
 * SymlinkOutside does. WriteRecording touches the disk only once the complete archive is in
 * memory.
 */
#include "recordingwriter.h"

#include <json/json.h>

#include <cstdio>
#include <limits>

#include "zipwriter.h"

namespace qv {
namespace standins {
namespace {

using B = Breakage;

// Data-event breakages need two records and a channel to work on.
RecordingSpec WithRecords(const RecordingSpec& spec) {
  RecordingSpec out = spec;
  if (out.channels.empty()) out.channels.push_back({"Rec_Int", "Integer"});
  // The edits in DataEventFile read the last record and the one before it, so two must exist. An
  // empty list gets records at 0 and 100 ms; a list of one gets its second at 100 ms, whatever the
  // first one's offset. The channel must be added before this loop, since the new records take its
  // name.
  while (out.events.size() < 2) {
    out.events.push_back({static_cast<int64_t>(100 * out.events.size()), out.channels[0].name, "\x08\x01"});
  }
  return out;
}

}  // namespace

// Compares positions in the enum, so it holds only while EventsTruncated comes first in its group
// and nothing of another kind is declared after it. None is the first enumerator and gives false.
bool IsDataEventBreakage(Breakage breakage) {
  return static_cast<int>(breakage) >= static_cast<int>(B::EventsTruncated);
}

// The list is built on the first call and then shared, so the returned reference stays valid for
// later calls. A new enumerator needs a row here as well, or FindBreakage cannot find it.
const std::vector<BreakageInfo>& Breakages() {
  static const std::vector<BreakageInfo> list = {
      {B::NotAZip, "not-a-zip", "random bytes, no zip structure"},
      {B::NoManifest, "no-manifest", "no manifest.json member"},
      {B::ManifestNotJson, "manifest-not-json", "manifest.json is cut off in the middle of an object"},
      {B::ManifestRootArray, "manifest-root-array", "the manifest's root is an array"},
      {B::ManifestTypeMissing, "manifest-type-missing", "no \"ManifestType\""},
      {B::ManifestTypeWrongCase, "manifest-type-wrong-case", "\"ManifestType\": \"recordingarchive\""},
      {B::ManifestTypeNumber, "manifest-type-number", "\"ManifestType\": 5"},
      {B::VersionZero, "version-zero", "\"RecordingVersion\": 0"},
      {B::VersionThree, "version-three", "\"RecordingVersion\": 3, an unknown version"},
      {B::VersionString, "version-string", "\"RecordingVersion\": \"2\""},
      {B::VersionNegative, "version-negative", "\"RecordingVersion\": -1"},
      {B::VersionObject, "version-object", "\"RecordingVersion\": {}"},
      {B::DataEventPathMissing, "data-event-path-missing", "no \"DataEventPath\""},
      {B::DataEventPathObject, "data-event-path-object", "\"DataEventPath\": {}"},
      {B::DataEventFileNotInArchive, "data-event-file-not-in-archive", "\"DataEventPath\" names no member"},
      {B::RecordingMapMissing, "recording-map-missing", "no \"RecordingMap\""},
      {B::RecordingMapObject, "recording-map-object", "\"RecordingMap\": {}"},
      {B::RecordingMapPartialEntry, "recording-map-partial-entry", "a last \"RecordingMap\" element without \"File\""},
      {B::DurationNegative, "duration-negative", "\"RecordingDuration\": -5"},
      {B::DurationString, "duration-string", "\"RecordingDuration\": \"600\""},
      {B::DurationAboveInt64Max, "duration-above-int64-max", "\"RecordingDuration\": 2^63"},
      {B::DurationUint64Max, "duration-uint64-max", "\"RecordingDuration\": 2^64-1"},
      {B::DataEventPathEscapes, "data-event-path-escapes", "\"DataEventPath\": \"../../etc/passwd\""},
      {B::RecordingFileEscapes, "recording-file-escapes", "a \"RecordingMap\" \"File\" of \"../x\""},
      {B::MemberParentPath, "member-parent-path", "a member named \"../escaped-member.txt\""},
      {B::MemberAbsolutePath, "member-absolute-path", "a member named \"/tmp/qv-standin-absolute-member.txt\""},
      {B::SymlinkOutside, "symlink-outside", "a symlink member link -> /tmp/outside, \"DataEventPath\": \"link/f\""},
      {B::EncryptedMember, "encrypted-member", "the data-event file encrypted (password \"standin\")"},
      {B::ZipBomb, "zip-bomb", "a member of 64 MiB zeros packed into about 420 KiB"},
      {B::LyingZipBomb, "lying-zip-bomb", "a member listed as 1 MiB that unpacks to 64 MiB zeros"},
      {B::FatAttributes, "fat-attributes",
       "made by FAT as Windows tools write it (DOS attribute 0x20, no Unix mode), with a 200 KiB member"},
      {B::MarkerNamedMember, "marker-named-member",
       "made by FAT, with a member named \".rewindle-extraction\" like a playback extraction folder's marker"},
      {B::NameFakesTotal, "name-fakes-total",
       "a member named \"notes 300000000 bytes uncompressed\", and 4 members listed as 4 KiB that unpack to 8 MiB"},
      {B::ManyEmptyFolders, "many-empty-folders", "10001 empty folders"},
      {B::LyingMemberUnderLimit, "lying-member-under-limit",
       "an honest 8 MiB member and one listed as 4 KiB that unpacks to 8 MiB"},
      {B::EventsTruncated, "events-truncated", "the data-event file ends in the middle of its last record"},
      {B::EventsPayloadPastEnd, "events-payload-past-end", "the last record's payload size is 0x7FFFFFFF"},
      {B::EventsNegativePayload, "events-negative-payload", "the last record's payload size is -1"},
      {B::EventsMapOffsetBeyondEnd, "events-map-offset-beyond-end", "the channel map offset lies past the end"},
      {B::EventsMapOffsetMidRecord, "events-map-offset-mid-record", "the channel map offset lies inside the last record"},
      {B::EventsMapOffsetNotANumber, "events-map-offset-not-a-number", "the header is \"abc|\""},
      {B::EventsMapOffsetEmpty, "events-map-offset-empty", "the file starts with '|'"},
      {B::EventsMapCountTooLarge, "events-map-count-too-large", "the map claims 1000 channels and holds one"},
      {B::EventsMapEmptyName, "events-map-empty-name", "a map entry with an empty name"},
      {B::EventsMapEmptyType, "events-map-empty-type", "a map entry with an empty type name"},
      {B::EventsMapUnknownType, "events-map-unknown-type", "a map entry of type \"Bogus\""},
      {B::EventsMapDuplicateWithOtherType, "events-map-duplicate-other-type",
       "the first channel listed again with another type"},
      {B::EventsUnmappedChannel, "events-unmapped-channel", "a last record on a channel the map lacks"},
      {B::EventsOffsetsBackwards, "events-offsets-backwards", "the last record's offset is 50 ms before the one before"},
      {B::EventsNameWithoutTerminator, "events-name-without-terminator",
       "the map's only channel name runs to the end of the file without '|'"},
      {B::EventsCurrentHeaderInVersion1, "events-current-header-in-version-1",
       "a version-1 manifest with the current header form"},
      {B::EventsOlderHeaderInVersion2, "events-older-header-in-version-2",
       "a version-2 manifest with the older header form"},
  };
  return list;
}

// Compares whole names, case included. None has no row, so no name leads to it, and an unknown
// name gives an empty optional that the caller must tell apart from a real breakage.
std::optional<Breakage> FindBreakage(const std::string& name) {
  for (const BreakageInfo& info : Breakages()) {
    if (name == info.name) return info.breakage;
  }
  return std::nullopt;
}

Json::Value Manifest(const RecordingSpec& spec, Breakage b) {
  // The two header breakages fix the manifest's version themselves, and DataEventFile picks the
  // opposite header form for them. The mismatch thus appears whichever version the spec asks for.
  const int version = b == B::EventsCurrentHeaderInVersion1 ? 1 : b == B::EventsOlderHeaderInVersion2 ? 2 : spec.version;
  Json::Value root(Json::objectValue);
  root["ManifestType"] = "RecordingArchive";
  // Version 1 is expressed by leaving the key out. The version breakages below assign the key
  // afterwards, so it appears for them even when the spec is version 1.
  if (version != 1) root["RecordingVersion"] = Json::UInt(version);
  root["DataEventPath"] = spec.dataEventPath;
  root["RecordingDuration"] = Json::UInt64(spec.durationMs);
  Json::Value map(Json::arrayValue);
  for (const auto& entry : spec.recordingMap) {
    Json::Value element(Json::objectValue);
    element["Device"] = entry.first;
    element["File"] = entry.second;
    map.append(element);
  }
  root["RecordingMap"] = map;

  // The manifest is complete and valid at this point, so each case changes a single property and a
  // reader's failure can be traced to it.
  switch (b) {
    case B::ManifestRootArray: {
      Json::Value array(Json::arrayValue);
      // The intact manifest becomes the only element of the array, so just the type of the root is
      // wrong.
      array.append(root);
      return array;
    }
    case B::ManifestTypeMissing: root.removeMember("ManifestType"); break;
    case B::ManifestTypeWrongCase: root["ManifestType"] = "recordingarchive"; break;
    case B::ManifestTypeNumber: root["ManifestType"] = 5; break;
    case B::VersionZero: root["RecordingVersion"] = 0; break;
    case B::VersionThree: root["RecordingVersion"] = 3; break;
    case B::VersionString: root["RecordingVersion"] = "2"; break;
    case B::VersionNegative: root["RecordingVersion"] = -1; break;
    case B::VersionObject: root["RecordingVersion"] = Json::Value(Json::objectValue); break;
    case B::DataEventPathMissing: root.removeMember("DataEventPath"); break;
    case B::DataEventPathObject: root["DataEventPath"] = Json::Value(Json::objectValue); break;
    // Only the manifest changes: with the default path it says "missing-events.bin", while
    // BuildRecording still stores the records as "events.bin".
    case B::DataEventFileNotInArchive: root["DataEventPath"] = "missing-" + spec.dataEventPath; break;
    case B::RecordingMapMissing: root.removeMember("RecordingMap"); break;
    case B::RecordingMapObject: root["RecordingMap"] = Json::Value(Json::objectValue); break;
    case B::RecordingMapPartialEntry: {
      Json::Value partial(Json::objectValue);
      partial["Device"] = "X";
      // Appended after the spec's own entries, so a reader meets the valid ones before the
      // incomplete one.
      root["RecordingMap"].append(partial);
      break;
    }
    case B::DurationNegative: root["RecordingDuration"] = -5; break;
    case B::DurationString: root["RecordingDuration"] = "600"; break;
    case B::DurationAboveInt64Max:
      // The addition is done in unsigned arithmetic because adding 1 to the largest int64_t would
      // overflow. The result, 9223372036854775808, is the smallest value that fits uint64_t but
      // not int64_t.
      root["RecordingDuration"] = Json::UInt64(static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1);
      break;
    case B::DurationUint64Max: root["RecordingDuration"] = Json::UInt64(std::numeric_limits<uint64_t>::max()); break;
    case B::DataEventPathEscapes: root["DataEventPath"] = "../../etc/passwd"; break;
    case B::RecordingFileEscapes: {
      Json::Value escaping(Json::objectValue);
      // Reuses a device already in the map where there is one, so that the file path is the only
      // unusual thing about the entry.
      escaping["Device"] = spec.recordingMap.empty() ? std::string("PeerA") : spec.recordingMap[0].first;
      escaping["File"] = "../x";
      root["RecordingMap"].append(escaping);
      break;
    }
    // Works together with the "link" member that BuildRecording adds: followed through the link,
    // this path leads to /tmp/outside/f.
    case B::SymlinkOutside: root["DataEventPath"] = "link/f"; break;
    default: break;
  }
  return root;
}

std::string ManifestText(const RecordingSpec& spec, Breakage b) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  std::string text = Json::writeString(builder, Manifest(spec, b)) + "\n";
  // The brace that closes the root object is at the very end of the text, so keeping the first
  // half always leaves the object open.
  if (b == B::ManifestNotJson) text = text.substr(0, text.size() / 2);
  return text;
}

// Encodes the records and channel map, then damages them in one of two ways. Breakages that a
// normal encoder can express change the channels or events first; the others reassemble the file
// from its encoded parts with a false offset, size or tail.
std::string DataEventFile(const RecordingSpec& original, Breakage b) {
  // Other breakages take the spec exactly as given, without the filler channel and records, so an
  // empty recording stays empty.
  if (!IsDataEventBreakage(b)) return EncodeDataEventFile(original.events, original.channels, original.version);
  RecordingSpec spec = WithRecords(original);
  int version = spec.version;
  // The reverse of the choice in Manifest: the manifest says 1 while the header has the form of
  // version 2, and the other way round below.
  if (b == B::EventsCurrentHeaderInVersion1) version = 2;
  if (b == B::EventsOlderHeaderInVersion2) version = 1;

  std::vector<RecordedChannel> channels = spec.channels;
  std::vector<RecordedEvent>& events = spec.events;
  // These edits come before encoding, so the map offset in the header stays correct and the
  // content alone is at fault.
  switch (b) {
    case B::EventsMapEmptyName: channels.push_back({"", channels[0].type}); break;
    case B::EventsMapEmptyType: channels.push_back({"Rec_NoType", ""}); break;
    case B::EventsMapUnknownType: channels.push_back({"Rec_Bogus", "Bogus"}); break;
    case B::EventsMapDuplicateWithOtherType:
      // The type must differ from the first entry's, so a channel that is already "Integer" is
      // repeated as "Vec3" and any other as "Integer".
      channels.push_back({channels[0].name, channels[0].type == "Integer" ? "Vec3" : "Integer"});
      break;
    // Takes the offset of the current last record, so time order is kept and the missing map entry
    // is the only defect.
    case B::EventsUnmappedChannel: events.push_back({events.back().offsetMs, "Unmapped_Channel", "\x08\x01"}); break;
    // Counted from the record before the last, so the order is broken whatever the spacing was:
    // filler records at 0 and 100 ms become 0 and -50 ms.
    case B::EventsOffsetsBackwards: events.back().offsetMs = events[events.size() - 2].offsetMs - 50; break;
    default: break;
  }

  const std::string whole = EncodeDataEventFile(events, channels, version);
  const std::string records = EncodeDataEvents(events);
  const std::string map = DataEventChannelMap(channels);
  const std::string last = EncodeDataEvent(events.back());
  const std::vector<RecordedEvent> allButLast(events.begin(), events.end() - 1);
  // A file with records `body` and map `tail`, its header pointing at `offset`.
  auto withOffset = [&](int64_t offset, const std::string& body, const std::string& tail) {
    return DataEventHeader(offset, version) + body + tail;
  };
  // Counted from the start of the file, header included. This relies on EncodeDataEventFile
  // putting the map last, after the header and records.
  const int64_t mapOffset = static_cast<int64_t>(whole.size() - map.size());

  switch (b) {
    // Drops the map and the last half of the final record. With mapOffset 200 and a last record of
    // 30 bytes, 185 bytes remain, and the header is left as it was encoded.
    case B::EventsTruncated: return whole.substr(0, static_cast<size_t>(mapOffset) - last.size() / 2);
    case B::EventsPayloadPastEnd:
    case B::EventsNegativePayload: {
      // The records before the last are encoded normally, so a reader gets through them before it
      // meets the false size. Reusing mapOffset needs the false size to take as many bytes as the
      // true one.
      const std::string body = EncodeDataEvents(allButLast) +
                               EncodeDataEvent(events.back(), b == B::EventsPayloadPastEnd ? 0x7FFFFFFF : -1);
      return withOffset(mapOffset, body, map);
    }
    // The margin of 1000 keeps the offset beyond the end even if the larger number makes the
    // header itself a little longer.
    case B::EventsMapOffsetBeyondEnd: return withOffset(static_cast<int64_t>(whole.size()) + 1000, records, map);
    case B::EventsMapOffsetMidRecord:
      // Steps back half a record from the true map start, so the offset is inside the file but on
      // no record boundary.
      return withOffset(mapOffset - static_cast<int64_t>(last.size() / 2), records, map);
    case B::EventsMapOffsetNotANumber:
      // The version 1 form keeps its leading "v1hdr|" field, so the offset field is the only part
      // that fails to parse.
      return (version == 1 ? std::string("v1hdr|") : std::string()) + "abc|" + records + map;
    case B::EventsMapOffsetEmpty: return (version == 1 ? std::string("v1hdr|") : std::string()) + "|" + records + map;
    // The header still points at the true start of the map; the false count shows only when a
    // reader runs out of entries after the first.
    case B::EventsMapCountTooLarge: return withOffset(mapOffset, records, DataEventChannelMap({channels[0]}, 1000));
    case B::EventsNameWithoutTerminator: {
      // The map is put together by hand, with a count of one, to leave out the '|' that would end
      // the name. Header and records are unchanged, so mapOffset still fits.
      std::string tail = LittleEndian32(1);
      tail.push_back('\0');
      tail += channels[0].name;
      return withOffset(mapOffset, records, tail);
    }
    default: break;
  }
  // Reached by the breakages already applied before encoding and by the two header mismatches,
  // which are complete once the version is swapped.
  return whole;
}

// Adds the manifest first, then the data-event file, the spec's members and last the breakage's
// own members, so the archive's order is fixed and equal input gives equal bytes.
std::string BuildRecording(const RecordingSpec& spec, Breakage b) {
  if (b == B::NotAZip) {
    std::string noise;
    // A fixed seed makes the noise the same on each run. The spec is not used for this breakage.
    uint32_t state = 0x2545F491u;
    for (int i = 0; i < 512; ++i) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      noise.push_back(static_cast<char>('a' + state % 26));  // never "PK"
    }
    return noise;
  }
  ZipWriter zip;
  if (b != B::NoManifest) zip.AddFile("manifest.json", ManifestText(spec, b));
  const std::string events = DataEventFile(spec, b);
  // Only the data-event file is encrypted, so the manifest can still be read without the password.
  if (b == B::EncryptedMember) {
    zip.AddEncryptedFile(spec.dataEventPath, events, kEncryptionPassword);
  } else {
    zip.AddFile(spec.dataEventPath, events);
  }
  for (const auto& member : spec.members) zip.AddFile(member.first, member.second);
  switch (b) {
    case B::MemberParentPath: zip.AddFile(kEscapedMemberName, "escaped\n"); break;
    case B::MemberAbsolutePath: zip.AddFile(kAbsoluteMemberName, "absolute\n"); break;
    case B::SymlinkOutside: zip.AddSymlink("link", kSymlinkTarget); break;
    case B::ZipBomb: zip.AddZeros("padding.bin", kZipBombSize); break;
    // The third argument changes only the size written in the headers; the packed data still
    // unpacks to kZipBombSize.
    case B::LyingZipBomb: zip.AddZeros("padding.bin", kZipBombSize, kLyingZipBombListedSize); break;
    case B::FatAttributes:
      zip.AddZeros("padding.bin", kFatLargeMemberSize);
      zip.AddFolder("notes/");
      // Applies to the whole archive, the manifest included, because Finish reads this setting for
      // every entry.
      zip.MadeByFat();
      break;
    case B::MarkerNamedMember:
      zip.AddFile(kMarkerMemberName, "");
      zip.MadeByFat();
      break;
    case B::NameFakesTotal:
      zip.AddFile(kFakeTotalMemberName, "notes\n");
      zip.AddZeros("padding.bin", kLyingMemberSize);
      // Each of these lists 4096 bytes and unpacks to 8 MiB, so the four list 16 KiB together but
      // unpack to 32 MiB.
      for (int i = 0; i < kFakeTotalLyingMembers; ++i) {
        zip.AddZeros("lying" + std::to_string(i) + ".bin", kLyingMemberSize, kLyingListedSize);
      }
      break;
    case B::ManyEmptyFolders:
      for (int i = 0; i < kManyEmptyFolders; ++i) zip.AddFolder("f" + std::to_string(i) + "/");
      break;
    case B::LyingMemberUnderLimit:
      zip.AddZeros("padding.bin", kLyingMemberSize);
      zip.AddZeros("lying.bin", kLyingMemberSize, kLyingListedSize);
      break;
    default: break;
  }
  return zip.Finish();
}

// Builds the archive before opening the path, then reports failure through the return value.
// `error` may be null and is left alone on success; after a failed write, an incomplete file can
// remain at `path`.
bool WriteRecording(const RecordingSpec& spec, const std::string& path, Breakage breakage, std::string* error) {
  const std::string bytes = BuildRecording(spec, breakage);
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    if (error) *error = "cannot open " + path + " for writing";
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Closing is a statement of its own so the handle is released even after a short write. Its
  // result counts too, because buffered bytes may reach the disk only here.
  const bool closed = std::fclose(file) == 0;
  if (!(written && closed) && error) *error = "cannot write " + path;
  return written && closed;
}

}  // namespace standins
}  // namespace qv
