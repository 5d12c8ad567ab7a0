/*
 * Drives a DataEventPlayer through whole playbacks, with a FakePlayerOwner standing in for the
 * device, and checks what reaches that owner and the log. A test composes a file's bytes, writes
 * them out with WriteFile, and starts the player on the path or on an open descriptor. It then
 * sets the owner's clock and calls Update. The first update after a start or a channel reset makes
 * and maps the channels without publishing, so a test that expects records needs a second one. The
 * owner's lists grow across updates unless a test clears them.
 */
#include "dataeventplayer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dataeventfile.h"
#include "fakeplayerowner.h"
#include "logcapture.h"
#include "recordingwriter.h"
#include "testenv.h"

namespace qv {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using standins::DataEventChannelMap;
using standins::DataEventHeaderFor;
using standins::EncodeDataEvent;
using standins::EncodeDataEventFile;
using standins::LittleEndian32;
using standins::LittleEndian64;
using standins::RecordedChannel;
using standins::RecordedEvent;
using testing::FakePlayerOwner;
using testing::Publication;

// The tests compare payloads as raw bytes and never parse them. Their lengths, 2, 4, 2 and 2,
// enter the file size worked out in the layout test.
const std::string kInt1("\x08\x01", 2);
const std::string kTs100("\x0a\x02\x08\x64", 4);
const std::string kInt2("\x08\x02", 2);
const std::string kInt3("\x08\x03", 2);

// The four records at 0, 100, 100 and 350 on two channels.
const std::vector<RecordedEvent> kRecords = {
    {0, "Rec_Int", kInt1}, {100, "Rec_Ts", kTs100}, {100, "Rec_Int", kInt2}, {350, "Rec_Int", kInt3}};
// Rec_Int sorts before Rec_Ts, so the order here is also the order in which the channels are
// expected to be requested.
const std::vector<RecordedChannel> kMap = {{"Rec_Int", "Integer"}, {"Rec_Ts", "Timestamp"}};

// The counter gives each file its own name, so a test can write several without one replacing
// another. The write is checked with EXPECT because gtest's ASSERT macros return without a value
// and don't compile in a function that returns a string.
std::string WriteFile(const std::string& bytes) {
  static int counter = 0;
  const std::string path = testing::MakeTempDir("events") + "/events" + std::to_string(++counter) + ".bin";
  EXPECT_TRUE(testing::WriteTextFile(path, bytes));
  return path;
}

// A record takes 8 bytes of time offset, a zero byte, the name and '|', 4 bytes of size, a zero
// byte and the payload. That makes 24 bytes for Rec_Int with 2 payload bytes and 25 for Rec_Ts
// with 4, so the four records take 97.
TEST(DataEventPlayerTest, WorkedExampleHasTheDocumentedLayout) {
  const std::string bytes = EncodeDataEventFile(kRecords, kMap);
  // 4 header bytes, 97 record bytes and 38 map bytes. The map is a 4-byte count and a zero byte,
  // then 16 bytes for the Rec_Int entry and 17 for Rec_Ts.
  EXPECT_EQ(bytes.size(), 139u);
  // The offset counts the header itself: 97 + 4 = 101.
  EXPECT_EQ(bytes.substr(0, 4), "101|");
  EXPECT_EQ(bytes.substr(101), std::string("\x02\0\0\0\0", 5) + "Rec_Int|Integer|Rec_Ts|Timestamp|");
  // The version-1 header is 10 bytes long, so the same records end at 97 + 10 = 107.
  EXPECT_EQ(EncodeDataEventFile(kRecords, kMap, 1).substr(0, 10), "v1hdr|107|");
}

// Both header forms must lead to the same playback, so the whole sequence runs once for each
// version with a fresh owner and player.
TEST(DataEventPlayerTest, RecordsGoOutAtTheFirstUpdateStrictlyPastTheirOffsetInFileOrder) {
  for (uint32_t version : {1u, 2u}) {
    SCOPED_TRACE(version);
    FakePlayerOwner owner;
    DataEventPlayer player(&owner);
    ASSERT_TRUE(player.StartPlayback(WriteFile(EncodeDataEventFile(kRecords, kMap, version)), version));
    EXPECT_TRUE(player.IsPlaying());
    // Starting only opens and checks the file. Channels are requested from inside an update, so
    // nothing has been asked of the owner yet.
    EXPECT_FALSE(player.AreChannelsReady());
    EXPECT_TRUE(owner.requested.empty());

    // The first update only makes and maps the channels, even when records are due.
    owner.SetClockMs(200);
    EXPECT_TRUE(owner.Update(player));
    EXPECT_THAT(owner.requested, ElementsAre(std::pair<std::string, std::string>("Rec_Int", "Integer"),
                                             std::pair<std::string, std::string>("Rec_Ts", "Timestamp")));
    EXPECT_THAT(owner.mappings, ElementsAre(ElementsAre("Rec_Int", "Rec_Ts")));
    // At 200 the records at 0, 100 and 100 are already due, so an empty list shows that channel
    // creation takes up the whole update.
    EXPECT_TRUE(owner.published.empty());
    EXPECT_TRUE(player.AreChannelsReady());

    struct Step {
      int64_t clockMs;
      std::vector<Publication> expected;
      bool playingAfter;
    };
    // The clock goes back from 200 to 0 here. That the record at 0 still comes out at step 100
    // shows the first update consumed nothing. A record needs a clock greater than its offset: 0
    // does not release the record at 0, and 350 does not release the one at 350.
    const std::vector<Step> steps = {
        {0, {}, true},
        {100, {{"Rec_Int", kInt1}}, true},  // the records at exactly 100 wait
        {100, {}, true},
        {101, {{"Rec_Ts", kTs100}, {"Rec_Int", kInt2}}, true},
        {350, {}, true},
        {351, {{"Rec_Int", kInt3}}, false},  // the last one, and the player stops in the same update
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.clockMs);
      // Cleared at each step so that the comparison sees this update's records alone.
      owner.published.clear();
      owner.SetClockMs(step.clockMs);
      EXPECT_TRUE(owner.Update(player));
      EXPECT_EQ(owner.published, step.expected);
      EXPECT_EQ(player.IsPlaying(), step.playingAfter);
    }
    // An update after the end still returns true, but it publishes nothing and maps no channels a
    // second time.
    owner.published.clear();
    owner.SetClockMs(10000);
    EXPECT_TRUE(owner.Update(player));
    EXPECT_TRUE(owner.published.empty());
    EXPECT_EQ(owner.mappings.size(), 1u);
  }
}

// 101 is the first clock value that releases the leading record at 100. The records at 50 and 60
// behind it are then long past due, so all three leave in the same update, unsorted.
TEST(DataEventPlayerTest, ALateClockPublishesEverythingDueInOneUpdate) {
  // Offsets that go backwards keep their file order.
  const std::vector<RecordedEvent> records = {{100, "Rec_Int", kInt1}, {50, "Rec_Int", kInt2}, {60, "Rec_Int", kInt3}};
  FakePlayerOwner owner;
  DataEventPlayer player(&owner);
  ASSERT_TRUE(player.StartPlayback(WriteFile(EncodeDataEventFile(records, kMap)), 2));
  owner.Update(player);
  owner.SetClockMs(101);
  owner.Update(player);
  EXPECT_EQ(owner.published, (std::vector<Publication>{{"Rec_Int", kInt1}, {"Rec_Int", kInt2}, {"Rec_Int", kInt3}}));
  EXPECT_FALSE(player.IsPlaying());
}

TEST(DataEventPlayerTest, ChannelMapVariants) {
  struct Case {
    const char* what;
    std::vector<RecordedChannel> map;
    std::vector<RecordedEvent> records;
    std::vector<std::string> mapped;
    std::vector<Publication> published;
    // Null means that the case makes no demand on warnings; errors must be absent in every case.
    const char* warning;
  };
  // With no channels the owner still receives one mapping, an empty one. In the last case 'B'
  // (0x42) comes before 'a' (0x61) and 'b' (0x62), so the expected order differs from both the
  // file's order and an alphabetical one that ignores case.
  const std::vector<Case> cases = {
      {"no channels: plays nothing, still runs to the end", {}, kRecords, {}, {}, nullptr},
      {"a name listed twice keeps its last type",
       {{"Rec_Int", "Bogus"}, {"Rec_Int", "Integer"}},
       {{0, "Rec_Int", kInt1}},
       {"Rec_Int"},
       {{"Rec_Int", kInt1}},
       nullptr},
      {"an unknown type gets no producer; the other channels play",
       {{"Rec_Int", "Integer"}, {"Rec_Odd", "Bogus"}},
       {{0, "Rec_Odd", kInt1}, {1, "Rec_Int", kInt2}},
       {"Rec_Int"},
       {{"Rec_Int", kInt2}},
       "Failed to retrieve producer channel Rec_Odd for playback"},
      {"a record of a channel missing from the map is dropped",
       {{"Rec_Int", "Integer"}},
       {{0, "Elsewhere", kInt1}, {1, "Rec_Int", kInt2}},
       {"Rec_Int"},
       {{"Rec_Int", kInt2}},
       nullptr},
      {"channels are made in byte order of their names",
       {{"b", "Integer"}, {"B", "Integer"}, {"a", "Integer"}},
       {{0, "a", kInt1}},
       {"B", "a", "b"},
       {{"a", kInt1}},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture capture;
    FakePlayerOwner owner;
    DataEventPlayer player(&owner);
    ASSERT_TRUE(player.StartPlayback(WriteFile(EncodeDataEventFile(c.records, c.map)), 2));
    owner.Update(player);
    // 1000 lies past every offset in the table, so one update has to reach the end of the file and
    // stop the player.
    owner.SetClockMs(1000);
    owner.Update(player);
    // An ASSERT, because the next line reads the first element.
    ASSERT_EQ(owner.mappings.size(), 1u);
    EXPECT_EQ(owner.mappings[0], c.mapped);
    EXPECT_EQ(owner.published, c.published);
    EXPECT_FALSE(player.IsPlaying());
    if (c.warning != nullptr) {
      EXPECT_THAT(capture.Warnings(), Contains(c.warning));
    }
    EXPECT_TRUE(capture.Errors().empty());
  }
}

// These starts succeed, unlike those in the failure test below, yet leave the player idle: an
// offset that is zero, negative or not a number counts as a file with nothing to play, not as an
// error.
TEST(DataEventPlayerTest, FilesWithoutRecordsStartButDoNotPlay) {
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t version;
  };
  const std::string map = DataEventChannelMap(kMap);
  const std::vector<Case> cases = {
      {"the header ends at the offset", DataEventHeaderFor(0) + map, 2},
      {"offset text 0", "0|" + map, 2},
      {"offset text that is no number", "abc|" + map, 2},
      {"the older form's first field read as the offset", "x|120|" + map, 2},
      {"a negative offset", "-5|" + map, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlayerOwner owner;
    DataEventPlayer player(&owner);
    EXPECT_TRUE(player.StartPlayback(WriteFile(c.bytes), c.version));
    EXPECT_FALSE(player.IsPlaying());
    // An idle player ignores updates, so even the channels listed in the map are not requested.
    owner.Update(player);
    EXPECT_TRUE(owner.requested.empty());
  }
}

TEST(DataEventPlayerTest, TheOlderHeaderFormSkipsItsFirstField) {
  // "x|<offset>|" read as version 1 takes the second field as the offset.
  const std::string body = EncodeDataEvent({5, "Rec_Int", kInt1});
  // The record is 24 bytes long, so the offset is 5 + 24 = 29 and the header reads "x|29|".
  const std::string header = "x|" + std::to_string(5 + body.size()) + "|";
  // The 5 added above holds only while the offset has two digits; a longer record would make the
  // header longer and the offset wrong.
  ASSERT_EQ(header.size(), 5u);
  FakePlayerOwner owner;
  DataEventPlayer player(&owner);
  ASSERT_TRUE(player.StartPlayback(WriteFile(header + body + DataEventChannelMap(kMap)), 1));
  owner.Update(player);
  owner.SetClockMs(6);
  owner.Update(player);
  EXPECT_EQ(owner.published, (std::vector<Publication>{{"Rec_Int", kInt1}}));
}

// Starting reads the header, the channel map and the first record's time offset, so damage in any
// of these makes the start itself fail. Damage further on shows up only during updates.
TEST(DataEventPlayerTest, StartFailuresCloseTheFile) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  const std::string record = EncodeDataEvent({0, "Rec_Int", kInt1});
  const std::string header = DataEventHeaderFor(record.size());
  // The oversized count of 1 << 30 comes with no entries at all, so the expected limit error shows
  // that the count is judged before any name is read. In the last case the records span 4 bytes,
  // while a time offset needs 8.
  const std::vector<Case> cases = {
      // The recorder's broken files below cover an empty offset, empty
      // names and types, a count beyond the entries and an offset past the end.
      {"no '|' at all", "12345", "Failed to read channel map offset"},
      {"an offset that overflows", "99999999999999|" + record, "lies beyond the end of the file"},
      {"a map without its count", header + record + "\x01", "the file ends in its channel count"},
      {"too many channels", header + record + DataEventChannelMap({}, 1 << 30), "exceed the limit"},
      {"a first record shorter than its time offset", DataEventHeaderFor(4) + "abcd" + DataEventChannelMap(kMap),
       "runs past the channel map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture capture;
    FakePlayerOwner owner;
    DataEventPlayer player(&owner);
    const std::string path = WriteFile(c.bytes);
    EXPECT_FALSE(player.StartPlayback(path, 2));
    EXPECT_THAT(capture.Errors(), Contains(HasSubstr(c.error)));
    EXPECT_FALSE(player.IsPlaying());
    owner.Update(player);
    EXPECT_TRUE(owner.requested.empty());
  }

  // These two failures have no file contents to vary, and one message holds a path known only at
  // run time. ElementsAre also requires that each refused start logs exactly one error.
  testing::LogCapture capture;
  FakePlayerOwner owner;
  DataEventPlayer player(&owner);
  const std::string missing = testing::MakeTempDir("none") + "/missing.bin";
  EXPECT_FALSE(player.StartPlayback("", 2));
  EXPECT_FALSE(player.StartPlayback(missing, 2));
  EXPECT_THAT(capture.Errors(), ElementsAre("Failed to start playback, data event recording file path is empty",
                                            "Failed to open data event playback file " + missing + ": " +
                                                std::strerror(ENOENT)));
}

// The first record is intact, so the start succeeds and the damage is met only when the player
// moves on to the next record.
TEST(DataEventPlayerTest, DamagedRecordsStopThePlayerAfterTheGoodOnes) {
  struct Case {
    const char* what;
    std::string damaged;  // the bytes after one good record
  };
  const std::string good = EncodeDataEvent({0, "Rec_Int", kInt1});
  // A sound beginning for the second record: time offset 1 and the zero byte after it. Damage in
  // the cases built on it therefore lies in the name or the size.
  const std::string next = LittleEndian64(1) + '\0';
  // A declared size of 3 with 2 payload bytes present would take one byte from the channel map.
  // The name without its '|' is similar: the next '|' in the file belongs to the map, so the
  // search has to end where the map begins.
  const std::vector<Case> cases = {
      {"a payload size of 0x7FFFFFFF", next + "Rec_Int|" + LittleEndian32(0x7FFFFFFF) + '\0' + kInt2},
      {"a negative payload size", next + "Rec_Int|" + LittleEndian32(-2) + '\0' + kInt2},
      {"a payload running into the map", next + "Rec_Int|" + LittleEndian32(3) + '\0' + kInt2},
      {"a name without '|' before the map", next + "Rec_Int_and_more"},
      {"a record cut inside its size", next + "Rec_Int|" + "\x02"},
      {"a record cut inside its time offset", "\x01\x02\x03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture capture;
    // The header is computed from the damaged body's full length, so its offset still points at
    // the map and the map loads normally.
    const std::string body = good + c.damaged;
    FakePlayerOwner owner;
    DataEventPlayer player(&owner);
    const bool started = player.StartPlayback(WriteFile(DataEventHeaderFor(body.size()) + body +
                                                        DataEventChannelMap(kMap)), 2);
    ASSERT_TRUE(started);
    owner.Update(player);
    owner.SetClockMs(1000);
    // Damage ends the playback but does not make the update fail.
    EXPECT_TRUE(owner.Update(player));
    EXPECT_EQ(owner.published, (std::vector<Publication>{{"Rec_Int", kInt1}}));
    EXPECT_FALSE(player.IsPlaying());
    EXPECT_THAT(capture.Errors(), Contains(HasSubstr("its data event file is damaged")));
  }

}

// The stand-in recorder's broken data-event files, each read in the version
// its archive's manifest gives: a file the player cannot start is refused
// with its error and makes no channel; one it starts plays what it can read
// and stops.
TEST(DataEventPlayerTest, TheRecordersBrokenDataEventFilesAreRefusedOrPlayWhatTheyCan) {
  using B = standins::Breakage;
  // What one broken file must lead to after a start, an update that makes the channels, and an
  // update at 1000 ms.
  struct Outcome {
    bool starts;
    size_t published;
    const char* logged;  // an error or warning logged; null: none
  };
  // An undamaged file publishes 4 records. A current header read as version 1 loses "101|" as its
  // first field, and the first record's bytes up to the next '|' are taken as the offset. They
  // form no number, so the file starts but plays nothing. The older header read as version 2 ends
  // the same way, with its leading text as the offset.
  const std::map<B, Outcome> outcomes = {
      {B::EventsTruncated, {false, 0, "lies beyond the end of the file"}},
      {B::EventsPayloadPastEnd, {true, 3, "its data event file is damaged"}},
      {B::EventsNegativePayload, {true, 3, "its data event file is damaged"}},
      {B::EventsMapOffsetBeyondEnd, {false, 0, "lies beyond the end of the file"}},
      {B::EventsMapOffsetMidRecord, {false, 0, "exceed the limit"}},
      {B::EventsMapOffsetNotANumber, {true, 0, nullptr}},
      {B::EventsMapOffsetEmpty, {false, 0, "Failed to read channel map offset"}},
      {B::EventsMapCountTooLarge, {false, 0, "Failed to read channel name from channel header"}},
      {B::EventsMapEmptyName, {false, 0, "Failed to read channel name from channel header"}},
      {B::EventsMapEmptyType, {false, 0, "Failed to read channel type from channel header"}},
      {B::EventsMapUnknownType, {true, 4, "Failed to retrieve producer channel Rec_Bogus for playback"}},
      // The name's last type wins: Rec_Int becomes a type without a producer.
      {B::EventsMapDuplicateWithOtherType, {true, 1, "Failed to retrieve producer channel Rec_Int for playback"}},
      {B::EventsUnmappedChannel, {true, 4, nullptr}},
      {B::EventsOffsetsBackwards, {true, 4, nullptr}},
      {B::EventsNameWithoutTerminator, {false, 0, "Failed to read channel name from channel header"}},
      {B::EventsCurrentHeaderInVersion1, {true, 0, nullptr}},
      {B::EventsOlderHeaderInVersion2, {true, 0, nullptr}},
  };
  standins::RecordingSpec spec;
  spec.channels = kMap;
  spec.events = kRecords;
  for (const standins::BreakageInfo& info : standins::Breakages()) {
    if (!standins::IsDataEventBreakage(info.breakage)) continue;
    SCOPED_TRACE(info.name);
    const auto found = outcomes.find(info.breakage);
    // A data-event breakage added to the recorder without an entry in the table fails here instead
    // of going untested.
    ASSERT_NE(found, outcomes.end()) << "no outcome for " << info.name;
    const Outcome& expected = found->second;
    // Just one breakage is read as version 1; the older header in the wrong version is read as 2,
    // like the rest.
    const uint32_t version = info.breakage == B::EventsCurrentHeaderInVersion1 ? 1 : 2;
    testing::LogCapture capture;
    FakePlayerOwner owner;
    DataEventPlayer player(&owner);
    EXPECT_EQ(player.StartPlayback(WriteFile(standins::DataEventFile(spec, info.breakage)), version), expected.starts);
    // The updates run even after a refused start, to show that the player then asks nothing of its
    // owner.
    owner.Update(player);
    owner.SetClockMs(1000);
    EXPECT_TRUE(owner.Update(player));
    EXPECT_EQ(owner.published.size(), expected.published);
    EXPECT_FALSE(player.IsPlaying());
    if (!expected.starts) {
      EXPECT_TRUE(owner.requested.empty());
    }
    // The table does not say whether its text is an error or a warning, so both are searched
    // together. For a null entry both must be empty.
    std::vector<std::string> logged = capture.Errors();
    for (const std::string& warning : capture.Warnings()) logged.push_back(warning);
    if (expected.logged != nullptr) {
      EXPECT_THAT(logged, Contains(HasSubstr(expected.logged)));
    } else {
      EXPECT_THAT(logged, ::testing::IsEmpty());
    }
  }
}

// All four records are due at 500, but the update after the reset only makes the channels again,
// which gives the second mapping. The update after that publishes all four, so a reset loses no
// records and does not move the place in the file.
TEST(DataEventPlayerTest, ResetChannelsMakesThemAgainBeforeTheNextPublish) {
  FakePlayerOwner owner;
  DataEventPlayer player(&owner);
  ASSERT_TRUE(player.StartPlayback(WriteFile(EncodeDataEventFile(kRecords, kMap)), 2));
  owner.Update(player);
  player.ResetChannels();
  owner.channels.clear();  // what a device that clears its channels does
  EXPECT_FALSE(player.AreChannelsReady());
  owner.SetClockMs(500);
  owner.Update(player);
  EXPECT_TRUE(owner.published.empty());
  EXPECT_EQ(owner.mappings.size(), 2u);
  owner.Update(player);
  EXPECT_EQ(owner.published.size(), 4u);
}

TEST(DataEventPlayerTest, StartWhilePlayingStartsOverAndStopEndsThePlayback) {
  FakePlayerOwner owner;
  DataEventPlayer player(&owner);
  const std::string path = WriteFile(EncodeDataEventFile(kRecords, kMap));
  ASSERT_TRUE(player.StartPlayback(path, 2));
  owner.Update(player);
  owner.SetClockMs(101);
  owner.Update(player);
  // The records at 0, 100 and 100; the one at 350 is still waiting.
  EXPECT_EQ(owner.published.size(), 3u);

  owner.published.clear();
  ASSERT_TRUE(player.StartPlayback(path, 2));
  EXPECT_FALSE(player.AreChannelsReady());
  // The clock still stands at 101. The first of these updates makes the channels again and the
  // second publishes the same three records from the top of the file.
  owner.Update(player);
  owner.Update(player);
  EXPECT_EQ(owner.published.size(), 3u);
  EXPECT_EQ(owner.published.front(), (Publication{"Rec_Int", kInt1}));

  EXPECT_TRUE(player.StopPlayback());
  EXPECT_FALSE(player.IsPlaying());
  // The record at 350 would be due now, so an unchanged count shows that the stop holds.
  owner.SetClockMs(1000);
  owner.Update(player);
  EXPECT_EQ(owner.published.size(), 3u);
}

// F_GETFD on a closed number fails with EBADF; any other result counts as open. The system may
// hand a closed number to the next open, so ask before anything else opens a file.
bool IsOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(DataEventPlayerTest, OnlyARegularFileIsPlayedAndNothingBlocksOrThrows) {
  const std::string dir = testing::MakeTempDir("kinds");
  const std::string good = WriteFile(EncodeDataEventFile(kRecords, kMap));
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);  // no writer: an open that waits would hang here
  // The link leads to a file that plays, so a refusal can only be due to the link itself. ELOOP is
  // what open reports for a link when told not to follow one.
  ASSERT_EQ(::symlink(good.c_str(), (dir + "/link").c_str()), 0);
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"", "data event recording file path is empty"},
      {".", "playback file ., it is not a regular file"},
      {dir + "/sub", "/sub, it is not a regular file"},
      {dir + "/fifo", "/fifo, it is not a regular file"},
      {dir + "/link", "/link: " + std::string(std::strerror(ELOOP))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testing::LogCapture capture;
    FakePlayerOwner owner;
    DataEventPlayer player(&owner);
    ASSERT_TRUE(player.StartPlayback(good, 2));  // a refused start also ends this one
    // Starts as true so that a call that throws, and so never assigns it, also fails the check
    // below.
    bool started = true;
    EXPECT_NO_THROW(started = player.StartPlayback(c.path, 2));
    EXPECT_FALSE(started);
    // The good file was playing before this call, so this covers the earlier playback as well as
    // the refused one.
    EXPECT_FALSE(player.IsPlaying());
    EXPECT_THAT(capture.Errors(), Contains(HasSubstr(c.error)));
    EXPECT_NO_THROW(owner.Update(player));
    EXPECT_TRUE(owner.requested.empty());
  }
}

// Passing a descriptor hands over its ownership, whether the start succeeds or not, so the test
// closes none of those it passes.
TEST(DataEventPlayerTest, ADescriptorIsTakenOverReadFromItsStartAndClosed) {
  const std::string good = WriteFile(EncodeDataEventFile(kRecords, kMap));
  {
    FakePlayerOwner owner;
    DataEventPlayer player(&owner);
    const int fd = ::open(good.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Leaves the position inside the first record, past the 4-byte header. A player that read on
    // from there would not find the offset.
    ASSERT_EQ(::lseek(fd, 10, SEEK_SET), 10);
    // The name is for messages only; the bytes come from the descriptor, and no file called
    // shown.bin is needed.
    ASSERT_TRUE(player.StartPlayback(fd, "shown.bin", 2));
    owner.Update(player);
    owner.SetClockMs(1000);
    owner.Update(player);
    EXPECT_EQ(owner.published.size(), 4u);
    EXPECT_FALSE(player.IsPlaying());
    // The player is still alive here, so its destructor cannot be what closed the descriptor.
    EXPECT_FALSE(IsOpenDescriptor(fd)) << "the player stopped at the end and closed the descriptor";
  }

  // Refused descriptors are closed too, and the errors name the display
  // path, its control characters escaped.
  const std::string dir = testing::MakeTempDir("fds");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  // A hex escape runs on for as long as hex digits follow. Here ']' and '.' end the two escapes,
  // so each stays a single byte.
  const std::string shown = "take\x1b]0;owned\x07.bin";
  // The descriptors are opened while the table is built, and each is used up by one pass of the
  // loop. O_NONBLOCK lets the FIFO open for reading without waiting for a writer.
  const struct {
    const char* what;
    int fd;
    const char* error;
  } cases[] = {
      {"a folder", ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), "it is not a regular file"},
      {"a FIFO", ::open((dir + "/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), "it is not a regular file"},
      {"a damaged file", ::open(WriteFile("12345").c_str(), O_RDONLY | O_CLOEXEC),
       "Failed to read channel map offset"},
      {"no descriptor", -1, "it has no file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture capture;
    FakePlayerOwner owner;
    DataEventPlayer player(&owner);
    EXPECT_FALSE(player.StartPlayback(c.fd, shown, 2));
    if (c.fd >= 0) {
      EXPECT_FALSE(IsOpenDescriptor(c.fd));
    }
    EXPECT_THAT(capture.Errors(), Contains(HasSubstr(c.error)));
    // The error expected for the damaged file is about its contents and is not required to name
    // the path.
    if (std::string(c.what) != "a damaged file") {
      EXPECT_THAT(capture.Errors(), Contains(HasSubstr("take\\x1B]0;owned\\x07.bin")));
    }
    for (const std::string& error : capture.Errors()) EXPECT_THAT(error, Not(HasSubstr("\x1b")));
  }
}

// Names come from the file and may hold any byte but '|', so the log must show them escaped and
// shortened while the mapping keeps the exact bytes.
TEST(DataEventPlayerTest, ChannelNamesReachTheLogEscapedAndCut) {
  const std::string title = "\x1b]0;owned\x07";
  // Written raw, the line break would make the rest look like a log line of its own.
  const std::string fake = "Rec\r\n[ERROR] fake";
  // Below the reader's limit of 1024 bytes for a name, so the map is accepted and the shortening
  // happens in the log alone.
  const std::string wide(1000, 'w');
  // The second entry's type has no producer, so that name appears in the warning but not in the
  // final mapping.
  const std::vector<RecordedChannel> map = {{title, "Integer"}, {fake, "Bogus"}, {wide, "Integer"}};
  // Captures from the verbose level up, so that the loop below also checks the most detailed
  // messages.
  testing::LogCapture capture(LOG_LEVEL_VERBOSE);
  FakePlayerOwner owner;
  DataEventPlayer player(&owner);
  ASSERT_TRUE(player.StartPlayback(WriteFile(EncodeDataEventFile({{0, title, kInt1}}, map)), 2));
  owner.Update(player);
  EXPECT_THAT(capture.AtLevel(LOG_LEVEL_INFO), Contains("Inserting a channel \\x1B]0;owned\\x07"));
  EXPECT_THAT(capture.Warnings(),
              Contains("Failed to retrieve producer channel Rec\\x0D\\x0A[ERROR] fake for playback"));
  EXPECT_THAT(capture.AtLevel(LOG_LEVEL_INFO),
              Contains("Inserting a channel " + std::string(64, 'w') + "...(1000 bytes)"));
  for (const LogRecord& record : capture.Records()) {
    SCOPED_TRACE(record.message);
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // control characters. Line breaks are below 0x20, so a message may not contain one either.
    EXPECT_EQ(std::count_if(record.message.begin(), record.message.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
              0);
    EXPECT_LT(record.message.size(), 200u);
  }
  // The names themselves are kept as they are.
  EXPECT_EQ(owner.mappings, (std::vector<std::vector<std::string>>{{title, wide}}));
}

}  // namespace
}  // namespace qv
