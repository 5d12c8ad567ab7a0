// Playback commands (playbackcommands.proto) and the finished-files report
// (playback.proto): type names, Reply and Error of each request, completeness,
// the playback status values and the exact encodings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messagefamily.h"
#include "playback.pb.h"
#include "playbackcommands.pb.h"

namespace qv {
namespace {

using prototest::Empty;
using prototest::Family;
using prototest::GoldenRow;
using prototest::Make;
using prototest::MessageFamily;
using prototest::Type;
using prototest::WireCase;

constexpr Empty C = Empty::kComplete;
constexpr Empty I = Empty::kIncomplete;

// The playback requests by name, each with the completeness of its empty messages in the order
// request, Reply, Error.
std::vector<MessageFamily> PlaybackFamilies() {
  using namespace sd;
  // A row with two marks has no Error type. FinishPlayback reverses the usual pattern: the request
  // needs a device name, while its reply needs nothing.
  return {
      Family<GetPlaybackArchivePath>("GetPlaybackArchivePath", C, I),
      Family<GetPlaybackStatus>("GetPlaybackStatus", C, I),
      Family<LoadPlaybackArchive>("LoadPlaybackArchive", I, I, I),
      Family<StartPlaybackArchive>("StartPlaybackArchive", I, I, I),
      Family<StopPlaybackArchive>("StopPlaybackArchive", C, I, I),
      Family<UnloadPlaybackArchive>("UnloadPlaybackArchive", C, I, I),
      Family<FinishPlayback>("FinishPlayback", I, C),
  };
}

TEST(PlaybackRoster, SevenRequestsWithRepliesFourErrors) {
  const auto families = PlaybackFamilies();
  prototest::CheckFamilyNames("qv.sd", families);
  prototest::CheckCounts(families, 7, 7, 4);
  // The six commands give 6 requests, 6 replies and 4 errors, which is 16; FinishPlayback and its
  // reply add the other 2.
  EXPECT_EQ(prototest::Count(families).total(), 16 + 2);
  prototest::CheckEmptyPayloads("qv.sd", families);
  prototest::CheckUnknownFieldsKept("qv.sd", families);
}

TEST(PlaybackStatus, OnlyOneToFourAreStatusValues) {
  // Tries -2 to 7 and both int extremes, so values just outside 1 to 4 must be rejected.
  prototest::CheckEnumRange(
      {"GetPlaybackStatus.PlaybackStatus", sd::GetPlaybackStatus_PlaybackStatus_IsValid, 1, 4});
  EXPECT_EQ(sd::GetPlaybackStatus::PLAYBACK_STATUS_PLAYING, 2);
  EXPECT_EQ(sd::GetPlaybackStatus::PLAYBACK_STATUS_NOT_PLAYING, 3);

  // An unset status reads as the first value but cannot be sent.
  sd::GetPlaybackStatus_Reply reply;
  EXPECT_EQ(reply.status(), sd::GetPlaybackStatus::PLAYBACK_STATUS_1);
  // Reading the getter does not set the field, so the reply still encodes to no bytes and the
  // checking parse refuses them.
  EXPECT_TRUE(prototest::IsRefusedAsIncomplete(reply));
}

// Sets both fields, since a pipe lacking either one makes the request that holds it incomplete.
void FillPipe(sd::SparseDeviceRequestReplyPipe& p, const char* name, const char* address) {
  p.set_device_name(name);
  p.set_address(address);
}

// Fields are written in field-number order. The closing flag says whether the message is complete;
// false also requires the checking parse to refuse the bytes.
std::vector<GoldenRow> GoldenRows() {
  using namespace sd;
  return {
      {"finished files", Make<FinishPlayback>([](FinishPlayback& m) {
         m.set_device_name("d");
         // Each element of a repeated string carries its own tag, so "f" and "g" become 12 01 66
         // and 12 01 67.
         m.add_files("f");
         m.add_files("g");
       }),
       "0A 01 64 12 01 66 12 01 67", true},
      {"finished nothing", Make<FinishPlayback>([](FinishPlayback& m) { m.set_device_name("d"); }),
       "0A 01 64", true},
      {"status playing", Make<GetPlaybackStatus_Reply>([](GetPlaybackStatus_Reply& m) {
         m.set_status(GetPlaybackStatus::PLAYBACK_STATUS_PLAYING);
       }),
       "08 02", true},
      {"archive path", Make<GetPlaybackArchivePath_Reply>([](GetPlaybackArchivePath_Reply& m) {
         m.set_archive_path("/a");
       }),
       "0A 02 2F 61", true},
      {"load keeps the current archive",
       Make<LoadPlaybackArchive>([](LoadPlaybackArchive& m) { m.set_recording_path(""); }), "0A 00",
       true},
      {"loaded", Make<LoadPlaybackArchive_Reply>([](LoadPlaybackArchive_Reply& m) {
         m.set_recording_path("/a");
         // 1000 is 0x3E8, which as a varint is E8 07; with its tag 08 the nested message is three
         // bytes long, hence 12 03.
         m.mutable_duration()->set_milliseconds(1000);
         // A field set to false is still written, as 18 00, because presence is tracked apart from
         // the value.
         m.set_was_loaded(false);
       }),
       "0A 02 2F 61 12 03 08 E8 07 18 00", true},
      {"loaded without duration value",
       Make<LoadPlaybackArchive_Reply>([](LoadPlaybackArchive_Reply& m) {
         m.set_recording_path("/a");
         // Touching the mutable accessor is enough to make the duration present, giving 12 00, but
         // its missing milliseconds leave the whole reply incomplete.
         m.mutable_duration();
         m.set_was_loaded(true);
       }),
       "0A 02 2F 61 12 00 18 01", false},
      {"start with two devices", Make<StartPlaybackArchive>([](StartPlaybackArchive& m) {
         m.set_recording_path("r");
         FillPipe(*m.add_active_devices(), "d", "IPC:x");
         // The address has 18 bytes (0x12); with its two-byte header and the three-byte name the
         // pipe takes 23, hence 12 17.
         FillPipe(*m.add_active_devices(), "e", "SOCKET:localhost:1");
       }),
       "0A 01 72 12 0A 0A 01 64 12 05 49 50 43 3A 78 12 17 0A 01 65 12 12 53 4F 43 4B 45 54 3A 6C "
       "6F 63 61 6C 68 6F 73 74 3A 31",
       true},
      {"start with a device without address",
       Make<StartPlaybackArchive>([](StartPlaybackArchive& m) {
         m.set_recording_path("r");
         // Completeness is checked inside repeated elements too, so one pipe without an address
         // spoils the request.
         m.add_active_devices()->set_device_name("d");
       }),
       "0A 01 72 12 03 0A 01 64", false},
      {"started", Make<StartPlaybackArchive_Reply>([](StartPlaybackArchive_Reply& m) {
         m.set_recording_path("/a");
         // An explicit zero is written as 08 00 and counts as set, unlike the empty duration
         // above.
         m.mutable_duration()->set_milliseconds(0);
         m.set_was_loaded(true);
       }),
       "0A 02 2F 61 12 02 08 00 18 01", true},
      {"stopped", Make<StopPlaybackArchive_Reply>([](StopPlaybackArchive_Reply& m) {
         m.set_was_playing(true);
       }),
       "08 01", true},
      {"unloaded", Make<UnloadPlaybackArchive_Reply>([](UnloadPlaybackArchive_Reply& m) {
         m.set_recording_path("/a");
         // Here was_loaded is field 2 (tag 10), whereas in the load and start replies it is field
         // 3 (tag 18).
         m.set_was_loaded(false);
       }),
       "0A 02 2F 61 10 00", true},
      {"unloaded without was_loaded",
       Make<UnloadPlaybackArchive_Reply>(
           [](UnloadPlaybackArchive_Reply& m) { m.set_recording_path("/a"); }),
       "0A 02 2F 61", false},
      {"refusal text", Make<StopPlaybackArchive_Error>([](StopPlaybackArchive_Error& m) {
         m.set_message("failed to stop playback");
       }),
       "0A 17 66 61 69 6C 65 64 20 74 6F 20 73 74 6F 70 20 70 6C 61 79 62 61 63 6B", true},
  };
}

class PlaybackGolden : public ::testing::TestWithParam<GoldenRow> {};

TEST_P(PlaybackGolden, EncodesAndDecodesExactly) { prototest::CheckGolden(GetParam()); }

// The row index leads each test name, as in 0_finished_files, so names stay unique even if two
// labels reduce to the same text.
INSTANTIATE_TEST_SUITE_P(Rows, PlaybackGolden, ::testing::ValuesIn(GoldenRows()),
                         prototest::GoldenRowName);

TEST(PlaybackWire, RawInput) {
  using namespace sd;
  // An undeclared enum value is kept as unknown data and leaves status unset. In "08 05 08 03" the
  // 3 sets it, and the kept 5 is written after the known fields. Likewise devices that arrive
  // before the path are re-encoded after it, in their own order.
  const std::vector<WireCase> cases = {
      {"status 1", Type<GetPlaybackStatus_Reply>(), "08 01", true},
      {"status 4", Type<GetPlaybackStatus_Reply>(), "08 04", true},
      {"status 5 is unknown data", Type<GetPlaybackStatus_Reply>(), "08 05", false},
      {"status 0 is unknown data", Type<GetPlaybackStatus_Reply>(), "08 00", false},
      {"status 5 then 3", Type<GetPlaybackStatus_Reply>(), "08 05 08 03", true, "08 03 08 05"},
      {"devices in order of arrival", Type<StartPlaybackArchive>(),
       "12 06 0A 01 64 12 01 61 0A 01 72 12 06 0A 01 64 12 01 62", true,
       "0A 01 72 12 06 0A 01 64 12 01 61 12 06 0A 01 64 12 01 62"},
      {"device without name", Type<StartPlaybackArchive>(), "0A 01 72 12 03 12 01 61", false},
      {"load error", Type<LoadPlaybackArchive_Error>(), "0A 01 78", true},
      {"start error", Type<StartPlaybackArchive_Error>(), "0A 01 78", true},
      {"unload error", Type<UnloadPlaybackArchive_Error>(), "0A 01 78", true},
      {"files without device", Type<FinishPlayback>(), "12 01 66", false},
  };
  prototest::CheckWireCases(cases);
}

}  // namespace
}  // namespace qv
