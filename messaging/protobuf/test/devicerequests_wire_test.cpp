// Device requests on the wire: messages built through their accessors and
// the exact bytes they encode to, raw input with what it decodes to, and
// merging.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messagefamily.h"
#include "sparsedevicerequests.pb.h"

namespace qv {
namespace {

using prototest::GoldenRow;
using prototest::Make;
using prototest::Type;
using prototest::WireCase;

// Setting "s" with the text value "v", and setting "a" with no value kind.
const std::string kSettingSV = "0A 01 73 4A 03 0A 01 76";
// The value is present but empty, which is enough for the setting to be complete. This text is
// five bytes long and the one above eight; the rows write these lengths by hand as 05 and 08, so
// changing a setting means changing its prefixes as well.
const std::string kSettingA = "0A 01 61 4A 00";

// Builds the message whose bytes are kSettingSV. The two must be changed together, since the
// golden rows fill with one and compare with the other.
void FillSettingSV(cfg::ConfigurationSetting& s) {
  s.set_name("s");
  s.mutable_value()->set_string("v");
}

// Supplies the golden tests with a label, a built message, its exact bytes and whether all
// required fields are set. Many complete rows are followed by one that lacks a single field, which
// shows that this field is required.
std::vector<GoldenRow> GoldenRows() {
  using namespace sd;
  return {
      {"stop playback",
       Make<StopPlayback>([](StopPlayback& m) { m.set_playback_device_name("abc"); }),
       "0A 03 61 62 63", true},
      {"was not playing",
       Make<StopPlayback_Reply>([](StopPlayback_Reply& m) { m.set_was_playing(false); }), "08 00",
       true},
      {"stop playback reply without flag", Make<StopPlayback_Reply>([](StopPlayback_Reply&) {}), "",
       false},
      {"start playback, files first", Make<StartPlayback>([](StartPlayback& m) {
         // The name is set first but written last: the encoder goes by field number, and files are
         // field 1 while the name is field 2. Callers may set fields in whatever order suits them.
         m.set_playback_device_name("p");
         m.add_files("a");
         m.add_files("b");
       }),
       "0A 01 61 0A 01 62 12 01 70", true},
      {"start playback without files",
       Make<StartPlayback>([](StartPlayback& m) { m.set_playback_device_name("p"); }), "12 01 70",
       true},
      {"start playback without device name",
       Make<StartPlayback>([](StartPlayback& m) { m.add_files("a"); }), "0A 01 61", false},
      {"start recording", Make<StartRecording>([](StartRecording& m) {
         // Both strings are required. The next row drops the recorder device name, and the message
         // becomes incomplete.
         m.set_recording_path("a");
         m.set_recorder_device_name("r");
       }),
       "0A 01 61 12 01 72", true},
      {"start recording without device name",
       Make<StartRecording>([](StartRecording& m) { m.set_recording_path("a"); }), "0A 01 61",
       false},
      {"stop recording",
       Make<StopRecording>([](StopRecording& m) { m.set_recorder_device_name("r"); }), "0A 01 72",
       true},
      {"was not recording, no files",
       Make<StopRecording_Reply>([](StopRecording_Reply& m) { m.set_was_recording(false); }),
       "08 00", true},
      {"recorded files", Make<StopRecording_Reply>([](StopRecording_Reply& m) {
         // The flag is required and the files are not, so a reply can say that nothing was
         // recorded but cannot list files without the flag.
         m.set_was_recording(true);
         m.add_files("f");
       }),
       "08 01 12 01 66", true},
      {"files without was_recording",
       Make<StopRecording_Reply>([](StopRecording_Reply& m) { m.add_files("f"); }), "12 01 66",
       false},
      {"request pipe", Make<SparseDeviceRequestReplyPipe>([](SparseDeviceRequestReplyPipe& m) {
         // Name and address are both needed. The address is plain text on the wire, five
         // characters after the length 05.
         m.set_device_name("d");
         m.set_address("IPC:x");
       }),
       "0A 01 64 12 05 49 50 43 3A 78", true},
      {"request pipe without address",
       Make<SparseDeviceRequestReplyPipe>(
           [](SparseDeviceRequestReplyPipe& m) { m.set_device_name("d"); }),
       "0A 01 64", false},
      {"log words", Make<SetLogParameters>([](SetLogParameters& m) { m.add_arguments("-V4"); }),
       "0A 03 2D 56 34", true},
      {"current log words", Make<GetLogParameters_Reply>([](GetLogParameters_Reply& m) {
         // Each word is an element with its own length, 09 and 02 here. The words are not joined,
         // so a word containing spaces would survive.
         m.add_arguments("--logfile");
         m.add_arguments("/x");
       }),
       "0A 09 2D 2D 6C 6F 67 66 69 6C 65 0A 02 2F 78", true},
      {"update rate 30", Make<SetDeviceMaximumUpdateRate>([](SetDeviceMaximumUpdateRate& m) {
         // The rate is a float, so tag 0D announces four fixed bytes, lowest first. 30 is 1.875 *
         // 2^4, or 41F00000 in hexadecimal, which gives 00 00 F0 41.
         m.set_update_hertz(30);
       }),
       "0D 00 00 F0 41", true},
      {"current update rate 1",
       Make<GetDeviceMaximumUpdateRate_Reply>(
           [](GetDeviceMaximumUpdateRate_Reply& m) { m.set_update_hertz(1); }),
       "0D 00 00 80 3F", true},
      {"hard reset of a", Make<ResetDeviceConfiguration>([](ResetDeviceConfiguration& m) {
         // The names are a repeated field and the flag is optional, so an empty request would also
         // be complete.
         m.add_setting_names("a");
         m.set_hard_reset(true);
       }),
       "0A 01 61 10 01", true},
      {"soft reset of a, flag written",
       Make<ResetDeviceConfiguration>([](ResetDeviceConfiguration& m) {
         m.add_setting_names("a");
         // Setting false writes 10 00, so a receiver can tell it from a flag that was never set,
         // although both read as false.
         m.set_hard_reset(false);
       }),
       "0A 01 61 10 00", true},
      {"set configuration", Make<SetDeviceConfiguration>([](SetDeviceConfiguration& m) {
         // The settings are field 2 in this request, hence the tag 12. Settings sent under field 1
         // are not recognized, as one of the raw input cases shows.
         FillSettingSV(*m.add_settings());
       }),
       "12 08 " + kSettingSV, true},
      {"setting without value",
       Make<GetDeviceConfiguration_Reply>(
           [](GetDeviceConfiguration_Reply& m) { m.add_settings()->set_name("s"); }),
       "0A 03 0A 01 73", false},
      {"device record: label is field 2",
       Make<DeviceConfigurationData>([](DeviceConfigurationData& m) {
         // In this record the label directly follows the name as field 2, which gives tag 12.
         m.set_device_name("n");
         m.set_device_label("l");
       }),
       "0A 01 6E 12 01 6C", true},
      {"serialize: label is field 3",
       Make<SerializeDeviceConfiguration>([](SerializeDeviceConfiguration& m) {
         // Here field 2 belongs to the settings and the label is field 3, tag 1A. The bytes of the
         // record above are therefore not interchangeable with this request.
         m.set_device_name("n");
         m.set_device_label("l");
       }),
       "0A 01 6E 1A 01 6C", true},
      {"serialize: written in field order",
       Make<SerializeDeviceConfiguration>([](SerializeDeviceConfiguration& m) {
         // The calls run label, settings, name, while the bytes come out as fields 1, 2 and 3.
         m.set_device_label("l");
         FillSettingSV(*m.add_settings());
         m.set_device_name("n");
       }),
       "0A 01 6E 12 08 " + kSettingSV + " 1A 01 6C", true},
      {"serialize without label",
       Make<SerializeDeviceConfiguration>([](SerializeDeviceConfiguration& m) {
         // Settings do not make up for the missing label: name and label are both required.
         m.set_device_name("n");
         FillSettingSV(*m.add_settings());
       }),
       "0A 01 6E 12 08 " + kSettingSV, false},
      {"deserialized: written in field order",
       Make<DeserializeDeviceConfiguration_Reply>([](DeserializeDeviceConfiguration_Reply& m) {
         // The reply has the same layout as the serialize request, so the same calls give the same
         // bytes.
         m.set_device_label("l");
         FillSettingSV(*m.add_settings());
         m.set_device_name("n");
       }),
       "0A 01 6E 12 08 " + kSettingSV + " 1A 01 6C", true},
      {"deserialized without label",
       Make<DeserializeDeviceConfiguration_Reply>(
           [](DeserializeDeviceConfiguration_Reply& m) { m.set_device_name("n"); }),
       "0A 01 6E", false},
      {"several devices",
       Make<SerializeMultiDeviceConfiguration>([](SerializeMultiDeviceConfiguration& m) {
         // Elements keep the order in which they were added. With "b" before "a", sorting by name
         // would change the bytes.
         for (const char* name : {"b", "a"}) {
           // The request owns the new record; the pointer is used only to fill it before the next
           // one is added.
           DeviceConfigurationData* d = m.add_devices();
           d->set_device_name(name);
           d->set_device_label(name);
         }
       }),
       "0A 06 0A 01 62 12 01 62 0A 06 0A 01 61 12 01 61", true},
      {"manifest text",
       Make<SerializeMultiDeviceConfiguration_Reply>(
           [](SerializeMultiDeviceConfiguration_Reply& m) { m.set_manifest("{}"); }),
       "0A 02 7B 7D", true},
      {"empty schema",
       Make<GetConfigurationPropertyInfo_Reply>([](GetConfigurationPropertyInfo_Reply& m) {
         // The chained accessors create both levels, giving 0A 02 for the info and 0A 00 for the
         // empty message inside it. That inner message is required: the next row creates only the
         // info and is incomplete.
         m.mutable_info()->mutable_common_property_info();
       }),
       "0A 02 0A 00", true},
      {"schema without common definitions",
       Make<GetConfigurationPropertyInfo_Reply>(
           [](GetConfigurationPropertyInfo_Reply& m) { m.mutable_info(); }),
       "0A 00", false},
      {"no statistics", Make<RequestStats_Reply>([](RequestStats_Reply& m) { m.mutable_stats(); }),
       "0A 00", true},
      {"statistics record without id", Make<RequestStats_Reply>([](RequestStats_Reply& m) {
         // The counter has a name but no id. It lies two levels below the reply, yet its missing
         // field makes the whole reply incomplete. The lengths nest from the inside out: three
         // bytes of name, five with the counter's header.
         m.mutable_stats()->add_counters()->set_name("c");
       }),
       "0A 05 0A 03 0A 01 63", false},
      // The one error whose text field is named differently: the wire is the same.
      {"statistics error",
       Make<RequestStats_Error>([](RequestStats_Error& m) { m.set_error("x"); }), "0A 01 78", true},
      {"automatic statistics off",
       Make<EnableAutomaticStatsCollection>(
           [](EnableAutomaticStatsCollection& m) { m.set_enabled(false); }),
       "08 00", true},
      {"text error",
       Make<StartPlayback_Error>([](StartPlayback_Error& m) { m.set_message("busy"); }),
       "0A 04 62 75 73 79", true},
  };
}

// Carries no state of its own and only fixes the parameter type to a golden row.
class DeviceRequestsGolden : public ::testing::TestWithParam<GoldenRow> {};

// Checks one row per test, so a failure names the message concerned.
TEST_P(DeviceRequestsGolden, EncodesAndDecodesExactly) { prototest::CheckGolden(GetParam()); }

// The labels become part of the test names, which must not repeat within the suite. The raw input
// cases below run in one plain test and may share a label.
INSTANTIATE_TEST_SUITE_P(Rows, DeviceRequestsGolden, ::testing::ValuesIn(GoldenRows()),
                         prototest::GoldenRowName);

// Starts from bytes instead of accessors and so reaches input that the encoder would not write
// itself, such as fields out of order, wrong wire types and oversized varints.
TEST(DeviceRequestsWire, RawInput) {
  using namespace sd;
  // The optional last column is the normalized encoding. Known fields come back in field order
  // with unknown ones behind them, so 28 07 moves to the end. A nonzero bool is written as 01,
  // even from 80 01, which is 128. A field with the wrong wire type counts as unknown, so 08 01
  // leaves the required name unset. Repeated scalars keep the last value, while repeated
  // occurrences of a nested message merge: 0A 00 alone is incomplete, but a following 0A 02 0A 00
  // supplies the missing part.
  const std::vector<WireCase> cases = {
      {"fields in any order", Type<StartPlayback>(), "12 01 70 0A 01 61 0A 01 62", true,
       "0A 01 61 0A 01 62 12 01 70"},
      {"unknown field before field 1", Type<StopPlayback>(), "28 07 0A 03 61 62 63", true,
       "0A 03 61 62 63 28 07"},
      {"field 1 as a varint", Type<StopPlayback>(), "08 01", false},
      {"was_playing as 2", Type<StopPlayback_Reply>(), "08 02", true, "08 01"},
      {"recording path only", Type<StartRecording>(), "0A 01 61", false},
      {"recorder name only", Type<StartRecording>(), "12 01 72", false},
      {"setting under field 1 is unknown", Type<SetDeviceConfiguration>(),
       "0A 05 " + kSettingA + " 12 08 " + kSettingSV, true,
       "12 08 " + kSettingSV + " 0A 05 " + kSettingA},
      {"settings split around a name", Type<DeserializeDeviceConfiguration_Reply>(),
       "12 05 " + kSettingA + " 0A 01 6E 1A 01 6C 12 08 " + kSettingSV, true,
       "0A 01 6E 12 05 " + kSettingA + " 12 08 " + kSettingSV + " 1A 01 6C"},
      {"label before name", Type<DeserializeDeviceConfiguration_Reply>(), "1A 01 6C 0A 01 6E", true,
       "0A 01 6E 1A 01 6C"},
      {"hard_reset alone", Type<ResetDeviceConfiguration>(), "10 02", true, "10 01"},
      {"empty schema", Type<GetConfigurationPropertyInfo_Reply>(), "0A 02 0A 00", true},
      {"schema without common definitions", Type<GetConfigurationPropertyInfo_Reply>(), "0A 00",
       false},
      {"schema occurrences merge", Type<GetConfigurationPropertyInfo_Reply>(), "0A 00 0A 02 0A 00",
       true, "0A 02 0A 00"},
      {"empty statistics", Type<RequestStats_Reply>(), "0A 00", true},
      {"enabled as 5", Type<EnableAutomaticStatsCollection>(), "08 05", true, "08 01"},
      {"enabled as two-byte varint", Type<EnableAutomaticStatsCollection>(), "08 80 01", true,
       "08 01"},
      {"last enabled wins", Type<EnableAutomaticStatsCollection>(), "08 01 08 00", true, "08 00"},
      {"enabled as a string", Type<EnableAutomaticStatsCollection>(), "0A 01 01", false},
      {"update rate as a varint", Type<SetDeviceMaximumUpdateRate>(), "08 1E", false},
      {"text error", Type<QuitDevice_Error>(), "0A 01 78", true},
      {"text error", Type<QuitApplication_Error>(), "0A 01 78", true},
      {"text error", Type<NotifyServerStopping_Error>(), "0A 01 78", true},
      {"text error", Type<GetConfigurationPropertyInfo_Error>(), "0A 01 78", true},
      {"text error", Type<SetDeviceConfiguration_Error>(), "0A 01 78", true},
      {"text error", Type<ResetDeviceConfiguration_Error>(), "0A 01 78", true},
      {"text error", Type<GetDeviceConfiguration_Error>(), "0A 01 78", true},
      {"text error", Type<StartRecording_Error>(), "0A 01 78", true},
      {"text error", Type<StopRecording_Error>(), "0A 01 78", true},
      {"text error", Type<StopPlayback_Error>(), "0A 00", true},
      {"text error", Type<EnableAutomaticStatsCollection_Error>(), "0A 00", true},
      {"text bytes are not checked", Type<StartPlayback_Error>(), "0A 02 FF FE", true},
  };
  prototest::CheckWireCases(cases);
}

// Uses partial parsing, which does not check required fields, so a false result can only come from
// the malformed bytes.
TEST(DeviceRequestsWire, ZeroTagInThePayloadFailsTheDecode) {
  sd::StopPlayback m;
  // The zero byte after the first field is read as a tag, and field number 0 is not allowed.
  // Parsing stops there although a well-formed field follows.
  EXPECT_FALSE(m.ParsePartialFromString(prototest::HexToBytes("0A 01 61 00 12 01 62")));
  // 0C is field 1 with the wire type that ends a group. No group was opened, so this tag is an
  // error as well.
  EXPECT_FALSE(m.ParsePartialFromString(prototest::HexToBytes("0A 01 61 0C")));
}

// Follows one target through two merges and then checks that merging also carries over the mere
// presence of a nested message.
TEST(DeviceRequestsWire, MergeAppendsFilesAndTakesTheNameOnlyWhenSet) {
  sd::StartPlayback target;
  target.add_files("a");
  target.add_files("b");
  target.set_playback_device_name("p");

  sd::StartPlayback source;
  source.add_files("c");
  // The source has a file but no name. The file is appended, and the target keeps its "p" because
  // unset fields are skipped, not copied as empty.
  target.MergeFrom(source);
  EXPECT_EQ(prototest::EncodeHex(target), "0A 01 61 0A 01 62 0A 01 63 12 01 70");

  source.set_playback_device_name("q");
  // The source still holds "c", so this second merge appends it again: two files plus one plus one
  // makes four. Merging does not remove duplicates, but it replaces the name, now that one is set.
  target.MergeFrom(source);
  EXPECT_EQ(target.files_size(), 4);
  EXPECT_EQ(target.playback_device_name(), "q");

  sd::RequestStats_Reply stats_target;
  sd::RequestStats_Reply stats_source;
  // Only creates the nested message and sets nothing in it.
  stats_source.mutable_stats();
  // An empty but present message is carried over, and this alone makes the target complete.
  stats_target.MergeFrom(stats_source);
  EXPECT_TRUE(stats_target.has_stats());
  EXPECT_TRUE(stats_target.IsInitialized());
}

// Reading an unset field is harmless but says nothing about presence; code that needs to know has
// to ask the has_ accessor.
TEST(DeviceRequestsWire, UnsetMessageFieldsReadAsDefaultsButCountAsAbsent) {
  const sd::GetConfigurationPropertyInfo_Reply& info =
      sd::GetConfigurationPropertyInfo_Reply::default_instance();
  EXPECT_FALSE(info.has_info());
  // The getter returns the default instance of the nested type, so the chain works without a null
  // check. Unlike the mutable accessor it creates nothing, and the reply stays incomplete.
  EXPECT_EQ(info.info().properties_size(), 0);
  EXPECT_FALSE(info.IsInitialized());

  const sd::RequestStats_Reply& stats = sd::RequestStats_Reply::default_instance();
  EXPECT_FALSE(stats.has_stats());
  // An absent statistics message reads the same as an empty one, with zero counters. Only presence
  // separates this incomplete reply from the valid one encoded as 0A 00.
  EXPECT_EQ(stats.stats().counters_size(), 0);
  EXPECT_FALSE(stats.IsInitialized());

  // The flag is optional, in contrast to the two fields above: it is absent and reads as false,
  // and the request is complete all the same.
  sd::ResetDeviceConfiguration reset;
  EXPECT_FALSE(reset.has_hard_reset());
  EXPECT_FALSE(reset.hard_reset());
  EXPECT_TRUE(reset.IsInitialized());
}

}  // namespace
}  // namespace qv
