// The recording writer's archives, read back by unzip and by a reader of the
// data-event file written here from the byte layout alone.
#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <map>

#include "channeltypetable.h"
#include "osutils.h"
#include "process.h"
#include "recordingwriter.h"
#include "samplerecording.h"
#include "stringutils.h"
#include "testenv.h"
#include "zipwriter.h"

namespace qv {
namespace standins {
namespace {

// ---- An independent reader of the data-event file -------------------------

struct ParsedFile {
  std::string error;  // "" when the whole file parsed
  // Counted from the start of the file, header included; -1 until the header has been read.
  int64_t mapOffset = -1;
  std::vector<RecordedEvent> records;
  // The count the map claims. It can exceed channels.size() when the map ends early.
  int32_t channelCount = 0;
  std::vector<RecordedChannel> channels;
};

// Reads `bytes` little-endian bytes at `pos`; the caller must have checked that they exist. Each
// goes through unsigned char, as a plain char of 0xFF could widen to a negative number and set all
// the higher bits.
int64_t ReadLe(const std::string& b, size_t pos, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(b[pos + i])) << (8 * i);
  // A 4-byte value is signed: FF FF FF FF is collected as 4294967295 and returned as -1, which is
  // how a negative payload size becomes visible.
  return bytes == 4 ? static_cast<int32_t>(static_cast<uint32_t>(v)) : static_cast<int64_t>(v);
}

// Walks header, records and channel map in file order and stops at the first fault, returning its
// text along with what was read so far. The broken-variant test compares these texts exactly, so
// changing one, or the order of the checks, changes what that test expects.
ParsedFile ReadDataEventFile(const std::string& b, int version) {
  ParsedFile f;
  size_t pos = 0;
  // Version 1 has one more field before the offset. In "v1hdr|107|" the first bar is at 5, so the
  // offset starts at 6.
  if (version == 1) {
    pos = b.find('|');
    if (pos == std::string::npos) return f.error = "no legacy field", f;
    ++pos;
  }
  const size_t bar = b.find('|', pos);
  // A missing bar and a bar with nothing before it are reported alike.
  if (bar == std::string::npos || bar == pos) return f.error = "empty offset", f;
  const std::string digits = b.substr(pos, bar - pos);
  // Tested before the conversion, so a sign, a space or a letter is reported here and does not
  // reach stoll.
  if (digits.find_first_not_of("0123456789") != std::string::npos) return f.error = "offset not a number", f;
  f.mapOffset = std::stoll(digits);
  pos = bar + 1;
  // Keeps the record loop inside the text. An offset equal to the size passes and is then reported
  // as a map cut short.
  if (f.mapOffset > static_cast<int64_t>(b.size())) return f.error = "offset beyond end", f;
  const size_t end = static_cast<size_t>(f.mapOffset);
  while (pos < end) {
    // Eight bytes of time offset and one separator byte, whose value is not checked.
    if (pos + 9 > end) return f.error = "record cut short", f;
    RecordedEvent record;
    record.offsetMs = ReadLe(b, pos, 8);
    pos += 9;
    const size_t nameEnd = b.find('|', pos);
    // A bar found at or after the map's start belongs to the map, so this record has no end to its
    // name. The search starts behind the nine fixed bytes, which may themselves hold the code of a
    // bar.
    if (nameEnd == std::string::npos || nameEnd >= end) return f.error = "record cut short", f;
    record.channel = b.substr(pos, nameEnd - pos);
    pos = nameEnd + 1;
    // Four bytes of payload size and one separator byte.
    if (pos + 5 > end) return f.error = "record cut short", f;
    const int64_t size = ReadLe(b, pos, 4);
    pos += 5;
    // Must come before the cast to size_t below, where -1 would become a huge number and the sum
    // could wrap past the bounds check.
    if (size < 0) return f.error = "negative payload size", f;
    if (pos + static_cast<size_t>(size) > end) return f.error = "payload past the map", f;
    record.payload = b.substr(pos, static_cast<size_t>(size));
    pos += static_cast<size_t>(size);
    f.records.push_back(record);
  }
  // Also catches an offset that points into the header: for "0|" pos is 2 and end 0, so the loop
  // above does not run at all.
  if (pos != end) return f.error = "records overrun the map offset", f;
  // Four bytes of channel count and one separator byte.
  if (pos + 5 > b.size()) return f.error = "map cut short", f;
  f.channelCount = static_cast<int32_t>(ReadLe(b, pos, 4));
  pos += 5;
  for (int32_t i = 0; i < f.channelCount; ++i) {
    RecordedChannel channel;
    // Name and type alternate, each closed by its own bar, so an empty one is still readable as
    // "".
    for (std::string* field : {&channel.name, &channel.type}) {
      const size_t fieldEnd = b.find('|', pos);
      // With nothing left the count promised more than the map holds; with text left, that text
      // lacks its closing bar.
      if (fieldEnd == std::string::npos) return f.error = pos >= b.size() ? "map shorter than its count" : "map name without '|'", f;
      *field = b.substr(pos, fieldEnd - pos);
      pos = fieldEnd + 1;
    }
    f.channels.push_back(channel);
  }
  // A count that is too small shows up here, as entries left unread.
  if (pos != b.size()) return f.error = "bytes after the map", f;
  return f;
}

// ---- unzip, as the player's unpacking would run it ------------------------

ProcessResult Unzip(const std::vector<std::string>& args) {
  std::vector<std::string> command = {"unzip"};
  command.insert(command.end(), args.begin(), args.end());
  return ProcessFactory(command).CaptureOutput().Spawn().Wait(30000);
}

// Extracts one member to standard output. A failure, such as a missing member or a wrong password,
// gives a marker text instead of an empty string, so it cannot be mistaken for an empty member;
// the encryption check compares against that marker.
std::string Member(const std::string& archive, const std::string& name, const std::string& password = "") {
  std::vector<std::string> args;
  if (!password.empty()) args = {"-P", password};
  args.insert(args.end(), {"-p", archive, name});
  const ProcessResult result = Unzip(args);
  return result.exitCode == 0 ? result.stdoutText : std::string("<unzip failed>");
}

// The names in archive order, one per output line. The exit code is not looked at, so an archive
// unzip cannot list gives an empty or short list.
std::vector<std::string> Names(const std::string& archive) {
  const ProcessResult result = Unzip({"-Z1", archive});
  std::vector<std::string> names;
  size_t start = 0;
  for (size_t nl; (nl = result.stdoutText.find('\n', start)) != std::string::npos; start = nl + 1) {
    names.push_back(result.stdoutText.substr(start, nl - start));
  }
  return names;
}

// A failed parse still returns a value, so a caller that must tell the difference passes `ok`.
Json::Value ParseJson(const std::string& text, bool* ok = nullptr) {
  Json::Value root;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  const bool parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  if (ok) *ok = parsed;
  return root;
}

// The valid recording that the broken variants start from. Two events share offset 100, so equal
// offsets count as in order. The payloads are protobuf bytes: 08 01 is field 1 with the value 1,
// and 0a 02 08 64 is a two-byte field 1 that itself holds field 1 with the value 100.
RecordingSpec TwoChannelSpec(int version) {
  RecordingSpec spec;
  spec.version = version;
  spec.durationMs = 600;
  spec.recordingMap = {{"PeerA", "PeerA/a1.bin"}, {"PeerA", "PeerA/a2.bin"}};
  spec.members = {{"PeerA/a1.bin", "one"}, {"PeerA/a2.bin", "two"}};
  spec.channels = {{"Rec_Int", "Integer"}, {"Rec_Ts", "Timestamp"}};
  spec.events = {{0, "Rec_Int", "\x08\x01"},
                 {100, "Rec_Ts", "\x0a\x02\x08\x64"},
                 {100, "Rec_Int", "\x08\x02"},
                 {350, "Rec_Int", "\x08\x03"}};
  return spec;
}

TEST(DataEventFileTest, EncodesTheWorkedExampleByteForByteInBothHeaderForms) {
  const RecordingSpec spec = TwoChannelSpec(2);
  // Builds a record by hand, so the encoder is not tested against itself. The size is 15 fixed
  // bytes plus name plus payload: 15 + 7 + 2 = 24 for a Rec_Int record and 15 + 6 + 4 = 25 for the
  // Rec_Ts one.
  auto record = [](int64_t offset, const std::string& name, const std::string& payload) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((offset >> (8 * i)) & 0xFF));
    out.push_back('\0');
    out += name + "|";
    // Only the lowest byte of the size is written from the payload and the other three are zeros,
    // so this helper holds for payloads up to 255 bytes.
    out.push_back(static_cast<char>(payload.size()));
    out += std::string(3, '\0') + std::string(1, '\0') + payload;
    return out;
  };
  const std::string records = record(0, "Rec_Int", "\x08\x01") + record(100, "Rec_Ts", "\x0a\x02\x08\x64") +
                              record(100, "Rec_Int", "\x08\x02") + record(350, "Rec_Int", "\x08\x03");
  // The length 5 is needed because the text would otherwise end at its first zero byte. These are
  // the count 2 in four bytes and a separator.
  const std::string map = std::string("\x02\0\0\0\0", 5) + "Rec_Int|Integer|Rec_Ts|Timestamp|";
  // Three records of 24 bytes and one of 25.
  ASSERT_EQ(records.size(), 97u);
  // The offset counts its own header: "101|" is 4 bytes, and 4 + 97 = 101.
  EXPECT_EQ(EncodeDataEventFile(spec.events, spec.channels, 2), "101|" + records + map);
  // 4 bytes of header, 97 of records and 38 of map, of which 5 are the count and 33 the names.
  EXPECT_EQ(EncodeDataEventFile(spec.events, spec.channels, 2).size(), 139u);
  // Here "v1hdr|" and "107|" take 10 bytes, and 10 + 97 = 107.
  EXPECT_EQ(EncodeDataEventFile(spec.events, spec.channels, 1), "v1hdr|107|" + records + map);
  // The offset's own digits count: 96 bytes of records need "99|", 97 need "101|".
  EXPECT_EQ(EncodeDataEventFile({}, {}, 2).substr(0, 2), "2|");
}

TEST(RecordingWriterTest, WritesEveryChannelTypeInBothVersionsReadableByUnzipAndTheReader) {
  const std::string dir = testing::MakeTempDir("rec");
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    RecordingSpec spec = TwoChannelSpec(version);
    spec.channels.clear();
    spec.events.clear();
    int64_t offset = 0;
    for (const ChannelTypeBinding& binding : ChannelTypeBindings()) {
      const std::string name = std::string("Rec_") + binding.name;
      spec.channels.push_back({name, binding.name});
      // The partial form serializes even when required fields are unset. The two bytes added keep
      // the payload from being empty.
      spec.events.push_back({offset, name, binding.prototype->SerializePartialAsString() + "\x08\x01"});
      // With 25 channels the offsets run from 0 to 24 * 37 = 888, past the 600 ms duration; the
      // writer is expected to keep both as given.
      offset += 37;
    }
    // Fixed on purpose as a number: a new channel type must be counted here and in the checks at
    // the end of this loop.
    ASSERT_EQ(spec.channels.size(), 25u);
    const std::string archive = dir + "/take" + std::to_string(version) + ".recording";
    ASSERT_TRUE(WriteRecording(spec, archive));

    // Makes unzip unpack each member and compare its CRC, without writing files.
    const ProcessResult tested = Unzip({"-t", archive});
    EXPECT_EQ(tested.exitCode, 0u) << tested.stdoutText << tested.stderrText;
    // The manifest comes first, then the data-event file, then the recorded files in the order of
    // the spec.
    EXPECT_EQ(Names(archive), (std::vector<std::string>{"manifest.json", "events.bin", "PeerA/a1.bin", "PeerA/a2.bin"}));
    // The -o lets unzip overwrite without asking, since a question would have nobody to answer it.
    const ProcessResult unpacked = Unzip({"-o", archive, "-d", dir + "/take" + std::to_string(version)});
    EXPECT_EQ(unpacked.exitCode, 0u);
    EXPECT_EQ(testing::ReadTextFile(dir + "/take" + std::to_string(version) + "/PeerA/a2.bin"), "two");

    bool ok = false;
    const Json::Value manifest = ParseJson(Member(archive, "manifest.json"), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(manifest["ManifestType"].asString(), "RecordingArchive");
    // A version 1 manifest is recognized by having no version key at all.
    EXPECT_EQ(manifest.isMember("RecordingVersion"), version == 2);
    if (version == 2) {
      EXPECT_TRUE(manifest["RecordingVersion"].isUInt());
    }
    EXPECT_EQ(manifest["DataEventPath"].asString(), "events.bin");
    EXPECT_EQ(manifest["RecordingDuration"].asUInt64(), 600u);
    ASSERT_EQ(manifest["RecordingMap"].size(), 2u);
    EXPECT_EQ(manifest["RecordingMap"][1]["Device"].asString(), "PeerA");
    EXPECT_EQ(manifest["RecordingMap"][1]["File"].asString(), "PeerA/a2.bin");

    const ParsedFile parsed = ReadDataEventFile(Member(archive, "events.bin"), version);
    ASSERT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.records.size(), spec.events.size());
    for (size_t i = 0; i < spec.events.size(); ++i) {
      EXPECT_EQ(parsed.records[i].offsetMs, spec.events[i].offsetMs);
      EXPECT_EQ(parsed.records[i].channel, spec.events[i].channel);
      EXPECT_EQ(parsed.records[i].payload, spec.events[i].payload);
    }
    ASSERT_EQ(parsed.channels.size(), 25u);
    // The last entry shows that the map kept its order and was read to the end.
    EXPECT_EQ(parsed.channels[24].type, spec.channels[24].type);
  }
}

TEST(RecordingWriterTest, TheSampleRecordingHoldsRealisticRatesOfParseablePayloads) {
  const RecordingSpec spec = SampleRecording(2);
  std::map<std::string, int> counts;
  int64_t last = 0;
  for (const RecordedEvent& event : spec.events) {
    ++counts[event.channel];
    // Equal offsets are allowed, only a step back is not.
    EXPECT_GE(event.offsetMs, last);
    last = event.offsetMs;
  }
  // Over two seconds this is 1000 events a second, against 200 for the controller and 60 for the
  // hands.
  EXPECT_EQ(counts["HeadPose"], 2000);
  EXPECT_EQ(counts["Controller"], 400);
  EXPECT_EQ(counts["Hands"], 120);
  std::map<std::string, std::string> typeOf;
  for (const RecordedChannel& channel : spec.channels) typeOf[channel.name] = channel.type;
  for (const RecordedEvent& event : {spec.events.front(), spec.events.back()}) {
    // New() hands over a heap object of the prototype's own type, which the unique_ptr frees. Only
    // the first and the last event are parsed.
    std::unique_ptr<google::protobuf::MessageLite> message(FindChannelDataPrototype(typeOf[event.channel])->New());
    EXPECT_TRUE(message->ParseFromString(event.payload)) << event.channel;
  }
#ifdef QV_SAMPLE_RECORDING_PATH
  // Built only when the build names a sample path; the archive there must already exist when the
  // test runs.
  const ProcessResult tested = Unzip({"-t", QV_SAMPLE_RECORDING_PATH});
  EXPECT_EQ(tested.exitCode, 0u) << "the build writes " << QV_SAMPLE_RECORDING_PATH;
#endif
}

// ---- Each broken variant, broken in exactly the intended way --------------

struct Archive {
  std::string path;
  std::vector<std::string> names;
  std::string manifestText;
  Json::Value manifest;
  // Kept apart from `manifest`, which holds some value even after a failed parse.
  bool manifestParses = false;
  // Always the member events.bin, also when the manifest's DataEventPath names something else.
  std::string events;
  ParsedFile parsed;  // events read with the manifest's version
};

// Writes one archive per breakage from the same valid spec, reads it back into an Archive and
// hands it to the check registered for that breakage. The helpers below build those checks, and
// most also compare the untouched parts with the valid recording, so a breakage that damages more
// than it should fails as well.
TEST(RecordingWriterTest, EachBrokenVariantIsBrokenInTheIntendedWayOnly) {
  using B = Breakage;
  const std::string dir = testing::MakeTempDir("broken");
  const RecordingSpec spec = TwoChannelSpec(2);
  // The manifest as a reader sees it (numbers come back as signed integers).
  const Json::Value valid = ParseJson(ManifestText(spec));
  const std::vector<std::string> validNames = {"manifest.json", "events.bin", "PeerA/a1.bin", "PeerA/a2.bin"};
  // Returns a changed copy, as breakages that add a member put it after the valid ones.
  auto plus = [&](const std::string& name) {
    auto names = validNames;
    names.push_back(name);
    return names;
  };
  // Goes through the keys of the valid manifest, so a lost or altered key is found but an
  // additional one is not.
  auto unchangedManifestBut = [&](const Archive& a, const std::string& key) {
    for (const std::string& k : valid.getMemberNames()) {
      if (k != key) {
        EXPECT_EQ(a.manifest[k], valid[k]) << k;
      }
    }
  };
  auto key = [&](const char* name, const Json::Value& value) {
    // Captured by copy because the check runs long after this call, when a temporary such as the
    // Json::Value made from 5 is gone.
    return [=](const Archive& a) {
      EXPECT_TRUE(a.manifestParses);
      EXPECT_EQ(a.manifest[name], value);
      // The kind of value is the whole point of some variants, such as the version "2" as text in
      // place of the number 2.
      EXPECT_EQ(a.manifest[name].type(), value.type());
      unchangedManifestBut(a, name);
      // The loop reads the events as version 2 whenever the manifest has a version key, whatever
      // its value, so an odd version still leaves a parseable file.
      EXPECT_EQ(a.parsed.error, "");
    };
  };
  auto missing = [&](const char* name) {
    return [=](const Archive& a) {
      EXPECT_FALSE(a.manifest.isMember(name));
      unchangedManifestBut(a, name);
    };
  };
  auto eventsError = [&](const std::string& error) {
    return [=](const Archive& a) {
      // The whole manifest must be untouched, which places the fault in the data-event file alone.
      EXPECT_EQ(a.manifest, valid);
      EXPECT_EQ(a.parsed.error, error);
    };
  };
  auto eventsParse = [&](const std::function<void(const ParsedFile&)>& check) {
    return [=](const Archive& a) {
      EXPECT_EQ(a.manifest, valid);
      // These variants keep the byte layout intact and are wrong only in what they say, so the
      // reader accepts them and `check` looks for the oddity.
      EXPECT_EQ(a.parsed.error, "");
      check(a.parsed);
    };
  };
  const Json::Value object(Json::objectValue);
  // Ordered by breakage and holding one check for each; the loop fails on a breakage without an
  // entry, and the size comparison at the end finds entries that no listed breakage uses.
  std::map<Breakage, std::function<void(const Archive&)>> checks = {
      {B::NotAZip, [](const Archive& a) { EXPECT_NE(Unzip({"-t", a.path}).exitCode, 0u); }},
      {B::NoManifest,
       [&](const Archive& a) { EXPECT_EQ(a.names, (std::vector<std::string>(validNames.begin() + 1, validNames.end()))); }},
      {B::ManifestNotJson,
       [&](const Archive& a) {
         EXPECT_FALSE(a.manifestParses);
         // Comparing with the start of the valid text shows that the manifest was cut off and not
         // garbled in some other way.
         EXPECT_EQ(a.manifestText, ManifestText(spec).substr(0, a.manifestText.size()));
       }},
      {B::ManifestRootArray,
       [&](const Archive& a) {
         // The valid manifest is still there, one level down.
         ASSERT_TRUE(a.manifest.isArray());
         EXPECT_EQ(a.manifest[0], valid);
       }},
      {B::ManifestTypeMissing, missing("ManifestType")},
      {B::ManifestTypeWrongCase, key("ManifestType", "recordingarchive")},
      {B::ManifestTypeNumber, key("ManifestType", 5)},
      {B::VersionZero, key("RecordingVersion", 0)},
      {B::VersionThree, key("RecordingVersion", 3)},
      {B::VersionString, key("RecordingVersion", "2")},
      {B::VersionNegative, key("RecordingVersion", -1)},
      {B::VersionObject, key("RecordingVersion", object)},
      {B::DataEventPathMissing, missing("DataEventPath")},
      {B::DataEventPathObject, key("DataEventPath", object)},
      {B::DataEventFileNotInArchive,
       [&](const Archive& a) {
         // Only the path in the manifest changes. The archive keeps all its members, including the
         // events.bin that is no longer referred to.
         EXPECT_EQ(a.manifest["DataEventPath"].asString(), "missing-events.bin");
         EXPECT_EQ(a.names, validNames);
       }},
      {B::RecordingMapMissing, missing("RecordingMap")},
      {B::RecordingMapObject, key("RecordingMap", object)},
      {B::RecordingMapPartialEntry,
       [&](const Archive& a) {
         // The two valid entries are followed by a third that names a device but no file.
         ASSERT_EQ(a.manifest["RecordingMap"].size(), 3u);
         EXPECT_EQ(a.manifest["RecordingMap"][1], valid["RecordingMap"][1]);
         EXPECT_EQ(a.manifest["RecordingMap"][2]["Device"].asString(), "X");
         EXPECT_FALSE(a.manifest["RecordingMap"][2].isMember("File"));
       }},
      {B::DurationNegative, key("RecordingDuration", -5)},
      {B::DurationString, key("RecordingDuration", "600")},
      {B::DurationAboveInt64Max,
       [&](const Archive& a) {
         // 2^63, one more than a signed 64-bit number can hold. Looked for in the text so that no
         // number conversion in the JSON reader can affect the result; the spaces around the colon
         // are part of how the writer lays out the manifest.
         EXPECT_NE(a.manifestText.find("\"RecordingDuration\" : 9223372036854775808"), std::string::npos);
       }},
      {B::DurationUint64Max,
       [&](const Archive& a) {
         // 2^64 - 1, the largest unsigned 64-bit number, also compared as text.
         EXPECT_NE(a.manifestText.find("\"RecordingDuration\" : 18446744073709551615"), std::string::npos);
       }},
      {B::DataEventPathEscapes, key("DataEventPath", "../../etc/passwd")},
      {B::RecordingFileEscapes,
       [&](const Archive& a) {
         ASSERT_EQ(a.manifest["RecordingMap"].size(), 3u);
         EXPECT_EQ(a.manifest["RecordingMap"][2]["File"].asString(), "../x");
       }},
      {B::MemberParentPath, [&](const Archive& a) { EXPECT_EQ(a.names, plus(kEscapedMemberName)); }},
      {B::MemberAbsolutePath, [&](const Archive& a) { EXPECT_EQ(a.names, plus(kAbsoluteMemberName)); }},
      {B::SymlinkOutside,
       [&](const Archive& a) {
         EXPECT_EQ(a.names, plus("link"));
         // The path leads through the link, so following it ends up outside the folder the archive
         // is unpacked to.
         EXPECT_EQ(a.manifest["DataEventPath"].asString(), "link/f");
         // The first ten characters of a listing line are type and permissions; the leading "l"
         // and full permissions come from mode 0120777.
         EXPECT_EQ(Unzip({"-Z", a.path, "link"}).stdoutText.substr(0, 10), "lrwxrwxrwx");
         EXPECT_EQ(Member(a.path, "link"), kSymlinkTarget);
       }},
      {B::EncryptedMember,
       [&](const Archive& a) {
         // The general read of events.bin gives no password and so must fail; the right password
         // brings back the valid bytes, a wrong one fails again.
         EXPECT_EQ(a.events, "<unzip failed>");
         EXPECT_EQ(Member(a.path, "events.bin", kEncryptionPassword), DataEventFile(spec));
         EXPECT_EQ(Member(a.path, "events.bin", "wrong"), "<unzip failed>");
       }},
      {B::ZipBomb,
       [&](const Archive& a) {
         EXPECT_EQ(a.names, plus("padding.bin"));
         // Deflated zeros shrink to about 1/160, so a bound of 1/100 leaves room for the other
         // members and the headers.
         EXPECT_LT(testing::ReadTextFile(a.path).size(), kZipBombSize / 100);
         const ProcessResult listed = Unzip({"-l", a.path, "padding.bin"});
         EXPECT_NE(listed.stdoutText.find(std::to_string(kZipBombSize)), std::string::npos);
         EXPECT_EQ(Unzip({"-t", a.path}).exitCode, 0u) << "a valid zip, only large";
       }},
      {B::LyingZipBomb,
       [&](const Archive& a) {
         EXPECT_EQ(a.names, plus("padding.bin"));
         const ProcessResult listed = Unzip({"-l", a.path, "padding.bin"});
         // The headers give the small size and the real one appears nowhere in the listing, so
         // only unpacking reveals it.
         EXPECT_NE(listed.stdoutText.find(std::to_string(kLyingZipBombListedSize)), std::string::npos);
         EXPECT_EQ(listed.stdoutText.find(std::to_string(kZipBombSize)), std::string::npos);
         EXPECT_GT(Member(a.path, "padding.bin").size(), 2 * kLyingZipBombListedSize) << "it unpacks to more than it lists";
       }},
      {B::FatAttributes,
       [&](const Archive& a) {
         // The large file is added first and the folder after it, and the names must come back in
         // that order.
         auto names = plus("padding.bin");
         names.push_back("notes/");
         EXPECT_EQ(a.names, names);
         // Eight characters are the attributes and the space after them. A FAT host has no Unix
         // permissions to show, so the "a" stands for the archive attribute, and a folder starts
         // with "d".
         EXPECT_EQ(Unzip({"-Z", a.path, "padding.bin"}).stdoutText.substr(0, 8), "-rw-a-- ");
         EXPECT_EQ(Unzip({"-Z", a.path, "notes/"}).stdoutText.substr(0, 8), "drwx--- ");
         EXPECT_EQ(Member(a.path, "padding.bin").size(), kFatLargeMemberSize);
       }},
      {B::MarkerNamedMember,
       [&](const Archive& a) {
         EXPECT_EQ(a.names, plus(kMarkerMemberName));
         EXPECT_EQ(Unzip({"-Z", a.path, kMarkerMemberName}).stdoutText.substr(0, 8), "-rw-a-- ");
       }},
      {B::NameFakesTotal,
       [&](const Archive& a) {
         // The four valid members, two single ones and the lying ones; the first addition is the
         // member whose name matters.
         ASSERT_EQ(a.names.size(), validNames.size() + 2 + kFakeTotalLyingMembers);
         EXPECT_EQ(a.names[validNames.size()], kFakeTotalMemberName);
         // In this listing the name ends the line, so the newline shows that it was printed whole.
         EXPECT_NE(Unzip({"-Z", "-l", a.path}).stdoutText.find(std::string(kFakeTotalMemberName) + "\n"),
                   std::string::npos);
         // The spaces on both sides keep the number from matching inside a longer one.
         EXPECT_NE(Unzip({"-l", a.path, "lying0.bin"}).stdoutText.find(" " + std::to_string(kLyingListedSize) + " "),
                   std::string::npos);
         EXPECT_EQ(Member(a.path, "lying0.bin").size(), kLyingMemberSize);
       }},
      {B::ManyEmptyFolders,
       [&](const Archive& a) {
         ASSERT_EQ(a.names.size(), validNames.size() + kManyEmptyFolders);
         // The folders are numbered from 0, so the last number is one below the count.
         EXPECT_EQ(a.names.back(), "f" + std::to_string(kManyEmptyFolders - 1) + "/");
       }},
      {B::LyingMemberUnderLimit,
       [&](const Archive& a) {
         auto names = plus("padding.bin");
         names.push_back("lying.bin");
         EXPECT_EQ(a.names, names);
         EXPECT_NE(Unzip({"-l", a.path, "lying.bin"}).stdoutText.find(" " + std::to_string(kLyingListedSize) + " "),
                   std::string::npos);
         // Both members unpack to the same size, but lying.bin lists a different one.
         EXPECT_EQ(Member(a.path, "lying.bin").size(), kLyingMemberSize);
         EXPECT_EQ(Member(a.path, "padding.bin").size(), kLyingMemberSize);
       }},
      {B::EventsTruncated, eventsError("offset beyond end")},
      {B::EventsPayloadPastEnd, eventsError("payload past the map")},
      {B::EventsNegativePayload, eventsError("negative payload size")},
      {B::EventsMapOffsetBeyondEnd, eventsError("offset beyond end")},
      {B::EventsMapOffsetMidRecord, eventsError("record cut short")},
      {B::EventsMapOffsetNotANumber, eventsError("offset not a number")},
      {B::EventsMapOffsetEmpty, eventsError("empty offset")},
      {B::EventsMapCountTooLarge, eventsError("map shorter than its count")},
      {B::EventsMapEmptyName,
       eventsParse([](const ParsedFile& f) { EXPECT_EQ(f.channels.back().name, ""); })},
      {B::EventsMapEmptyType,
       eventsParse([](const ParsedFile& f) { EXPECT_EQ(f.channels.back().type, ""); })},
      {B::EventsMapUnknownType,
       eventsParse([](const ParsedFile& f) { EXPECT_EQ(f.channels.back().type, "Bogus"); })},
      {B::EventsMapDuplicateWithOtherType,
       eventsParse([](const ParsedFile& f) {
         // The two valid entries come first; the third repeats the name of the first with another
         // type.
         ASSERT_EQ(f.channels.size(), 3u);
         EXPECT_EQ(f.channels[2].name, f.channels[0].name);
         EXPECT_NE(f.channels[2].type, f.channels[0].type);
       })},
      {B::EventsUnmappedChannel,
       eventsParse([](const ParsedFile& f) {
         // Four valid records and one more, on a channel the map does not have.
         ASSERT_EQ(f.records.size(), 5u);
         EXPECT_EQ(f.records[4].channel, "Unmapped_Channel");
       })},
      {B::EventsOffsetsBackwards,
       eventsParse([](const ParsedFile& f) {
         ASSERT_EQ(f.records.size(), 4u);
         // The valid spec goes from 100 to 350 here; this variant instead steps back by 50 ms.
         EXPECT_EQ(f.records[3].offsetMs, f.records[2].offsetMs - 50);
       })},
      {B::EventsNameWithoutTerminator, eventsError("map name without '|'")},
      {B::EventsCurrentHeaderInVersion1,
       [&](const Archive& a) {
         EXPECT_FALSE(a.manifest.isMember("RecordingVersion"));
         // The bytes are a valid version 2 file, without the older header field, beside a manifest
         // that has no version and so means version 1.
         EXPECT_EQ(a.events, EncodeDataEventFile(spec.events, spec.channels, 2));
       }},
      {B::EventsOlderHeaderInVersion2,
       [&](const Archive& a) {
         EXPECT_EQ(a.manifest["RecordingVersion"].asUInt(), 2u);
         // The reverse: the header with the older field, beside a manifest that says version 2.
         EXPECT_EQ(a.events, EncodeDataEventFile(spec.events, spec.channels, 1));
       }},
  };

  for (const BreakageInfo& info : Breakages()) {
    SCOPED_TRACE(info.name);
    // The name must lead back to the same breakage, as names are how the command line picks one.
    ASSERT_EQ(FindBreakage(info.name), info.breakage);
    Archive a;
    a.path = dir + "/" + info.name + ".recording";
    ASSERT_TRUE(WriteRecording(spec, a.path, info.breakage));
    // There are no members to list in a file that is not a zip.
    if (info.breakage != B::NotAZip) a.names = Names(a.path);
    a.manifestText = Member(a.path, "manifest.json");
    a.manifest = ParseJson(a.manifestText, &a.manifestParses);
    a.events = Member(a.path, "events.bin");
    // isObject() is asked first because isMember() may only be called on an object or null, and
    // one variant has an array as its root. Version 0, 3 or "2" all read as 2 here, since the
    // events were written for a version 2 spec.
    const int version = a.manifest.isObject() && a.manifest.isMember("RecordingVersion") ? 2 : 1;
    a.parsed = ReadDataEventFile(a.events, version);
    const auto check = checks.find(info.breakage);
    // Stops the test before the missing entry would be called below.
    ASSERT_NE(check, checks.end()) << "no check for " << info.name;
    check->second(a);
    // Breakages of the archive and manifest leave the data-event file valid.
    if (!IsDataEventBreakage(info.breakage) && info.breakage != B::NotAZip &&
        info.breakage != B::EncryptedMember && info.breakage != B::SymlinkOutside) {
      // The encrypted events are compared by their own check, with the password.
      EXPECT_EQ(a.events, DataEventFile(spec));
    }
  }
  // Map keys are unique, so this also finds a breakage listed twice.
  EXPECT_EQ(checks.size(), Breakages().size());
}

TEST(RecordingWriterTest, ArchivesMayHaveNamesWithPatternCharactersOrNoStem) {
  const std::string dir = testing::MakeTempDir("names");
  // The characters *, ? and [ ] are wildcards to a shell and to unzip, and the last name has
  // nothing before its dot.
  for (const char* name : {"take*.recording", "take?.recording", "take[1].recording", ".recording"}) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + name;
    ASSERT_TRUE(WriteRecording(TwoChannelSpec(2), path));
    // Read directly, because unzip would take such a name as a pattern. Equal bytes also show that
    // building the same spec twice gives the same archive.
    EXPECT_EQ(testing::ReadTextFile(path), BuildRecording(TwoChannelSpec(2)));
  }
}

TEST(ZipWriterTest, MembersKeepTheNamesAndModesGiven) {
  const std::string dir = testing::MakeTempDir("zip");
  const std::string archive = dir + "/members.zip";
  // The first member takes the default mode 0644. 0100000 is a regular file with no permission
  // bits at all, which must be kept as it is and not replaced by the default.
  ASSERT_TRUE(testing::WriteTextFile(archive, BuildZip({{"../up.txt", "up"},
                                                        {"bin/run", "#!/bin/sh\n", 0100755},
                                                        {"locked", "x", 0100000},
                                                        {"link", "bin/run", kZipLinkMode}})));
  EXPECT_EQ(Names(archive), (std::vector<std::string>{"../up.txt", "bin/run", "locked", "link"}));
  const std::vector<std::pair<std::string, std::string>> modes = {
      {"../up.txt", "-rw-r--r--"}, {"bin/run", "-rwxr-xr-x"}, {"locked", "----------"}, {"link", "lrwxrwxrwx"}};
  for (const auto& [name, mode] : modes) {
    EXPECT_EQ(Unzip({"-Z", archive, name}).stdoutText.substr(0, 10), mode) << name;
  }
  EXPECT_EQ(Member(archive, "bin/run"), "#!/bin/sh\n");
  EXPECT_EQ(Member(archive, "link"), "bin/run");
}

#ifdef QV_RECORD_STANDIN_PATH
// ---- record-standin, the program ------------------------------------------

ProcessResult RecordTool(const std::vector<std::string>& args) {
  std::vector<std::string> command = {QV_RECORD_STANDIN_PATH};
  command.insert(command.end(), args.begin(), args.end());
  // With empty input the program cannot hang waiting for the terminal, and the wait is limited to
  // 60 seconds.
  return ProcessFactory(command).CaptureOutput().InputFromNull().Spawn().Wait(60000);
}

TEST(RecordStandInToolTest, EachOptionWritesTheArchiveItNames) {
  const std::string dir = testing::MakeTempDir("tool");
  // Three seconds is the sample length expected when --seconds is not given.
  const std::string events3s = DataEventFile(SampleRecording(3));
  struct Case {
    std::vector<std::string> args;
    int version;        // the manifest's "RecordingVersion", 0 for none
    // 0 is also what a manifest without the key gives, as a missing value reads as 0.
    int64_t durationMs;
    std::string events;  // the data-event member, when checked ("" otherwise)
  };
  const std::vector<Case> cases = {
      {{}, 2, 500, ""},
      {{"--version", "1"}, 0, 0, ""},
      {{"--version", "2"}, 2, 500, ""},
      {{"--sample"}, 2, 3000, events3s},
      {{"--sample", "--seconds", "2"}, 2, 2000, DataEventFile(SampleRecording(2))},
      {{"--seconds", "7", "--sample", "--version", "1"}, 0, 0, ""},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& arg : c.args) joined += " " + arg;
    SCOPED_TRACE("record-standin" + joined);
    // The same path for each case, so a run must replace the archive the one before it left there.
    const std::string out = dir + "/take.recording";
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--out", out});
    const ProcessResult result = RecordTool(args);
    ASSERT_EQ(result.exitCode, 0u) << result.stderrText;
    EXPECT_EQ(Unzip({"-tq", out}).exitCode, 0u);
    bool parsed = false;
    const Json::Value manifest = ParseJson(Member(out, "manifest.json"), &parsed);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(manifest["ManifestType"].asString(), "RecordingArchive");
    EXPECT_EQ(manifest.isMember("RecordingVersion") ? manifest["RecordingVersion"].asInt() : 0, c.version);
    EXPECT_EQ(manifest["RecordingDuration"].asInt64(), c.durationMs);
    if (!c.events.empty()) {
      // Compared inside EXPECT_TRUE so that a failure prints the message and not two whole binary
      // files.
      EXPECT_TRUE(Member(out, "events.bin") == c.events) << "the data-event file is not the sample's";
    }
  }
}

TEST(RecordStandInToolTest, EveryListedBreakageWritesItsOwnBrokenArchive) {
  const ProcessResult listed = RecordTool({"--list-broken"});
  ASSERT_EQ(listed.exitCode, 0u);
  std::vector<std::string> names;
  for (const std::string& line : SplitLines(listed.stdoutText, false)) {
    // A line is the name, spaces and a description; the name ends at the first space and something
    // other than spaces must follow it.
    names.push_back(line.substr(0, line.find(' ')));
    EXPECT_NE(line.find_first_not_of(' ', names.back().size()), std::string::npos) << "no description: " << line;
  }
  std::vector<std::string> known;
  for (const BreakageInfo& info : Breakages()) known.push_back(info.name);
  // Compares the order as well as the names.
  EXPECT_EQ(names, known);

  const std::string dir = testing::MakeTempDir("toolbroken");
  ASSERT_EQ(RecordTool({"--out", dir + "/valid.recording"}).exitCode, 0u);
  // Keyed by the archive's bytes and started with the valid one. An insertion that fails therefore
  // means the breakage changed nothing or wrote the same as an earlier one, and the entry already
  // there tells which.
  std::map<std::string, std::string> archives = {{testing::ReadTextFile(dir + "/valid.recording"), "(valid)"}};
  for (const std::string& name : names) {
    const std::string out = dir + "/" + name + ".recording";
    const ProcessResult result = RecordTool({"--broken", name, "--out", out});
    ASSERT_EQ(result.exitCode, 0u) << name << ": " << result.stderrText;
    const auto added = archives.emplace(testing::ReadTextFile(out), name);
    EXPECT_TRUE(added.second) << name << " wrote the same archive as " << added.first->second;
  }
  // Two representatives read back: the breakage named is the one applied.
  EXPECT_NE(Unzip({"-tq", dir + "/not-a-zip.recording"}).exitCode, 0u);
  EXPECT_EQ(ParseJson(Member(dir + "/version-three.recording", "manifest.json"))["RecordingVersion"].asInt(), 3);
}

TEST(RecordStandInToolTest, RefusesABadCommandLineWithTheUsageAndWritesNothing) {
  const std::string dir = testing::MakeTempDir("toolbad");
  const std::string out = dir + "/take.recording";
  const ProcessResult help = RecordTool({"--help"});
  EXPECT_EQ(help.exitCode, 0u);
  // rfind with position 0 looks only at the start of the text, so this is a prefix test.
  EXPECT_EQ(help.stdoutText.rfind("Usage: record-standin --out <archive>", 0), 0u) << help.stdoutText;
  struct Case {
    std::vector<std::string> args;
    // 2 for a command line that is refused, 1 for one that is accepted but whose archive cannot be
    // written.
    uint32_t exitCode;
    std::string error;
  };
  // The seconds 0 and 601 are both refused, and 601 even without --sample. The last case names a
  // folder that does not exist; only the start of its message is compared, as the error text is a
  // prefix.
  const std::vector<Case> cases = {
      {{"--bogus", "--out", out}, 2, "record-standin: bad argument '--bogus' (see --help)"},
      {{"--out", out, "--version", "3"}, 2, "record-standin: bad argument '--version' (see --help)"},
      {{"--out", out, "--broken", "no-such-way"}, 2, "record-standin: bad argument '--broken' (see --help)"},
      {{"--out", out, "--sample", "--seconds", "0"}, 2, "record-standin: bad argument '--seconds' (see --help)"},
      {{"--out", out, "--seconds", "601"}, 2, "record-standin: bad argument '--seconds' (see --help)"},
      {{"--sample"}, 2, "record-standin: --out is required (see --help)"},
      {{"--out"}, 2, "record-standin: bad argument '--out' (see --help)"},
      {{"--out", dir + "/missing/take.recording"}, 1, "record-standin: "},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& arg : c.args) joined += " " + arg;
    SCOPED_TRACE("record-standin" + joined);
    const ProcessResult result = RecordTool(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.stderrText.rfind(c.error, 0), 0u) << result.stderrText;
    EXPECT_EQ(result.stdoutText, "");
    // The folder is new and no case may create this file, so one refused run that wrote it would
    // also fail the cases after it.
    EXPECT_FALSE(FileExists(out)) << "a refused command line wrote the archive";
  }
}
#endif

}  // namespace
}  // namespace standins
}  // namespace qv
