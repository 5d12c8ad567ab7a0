// Device events (sparsedeviceevents.proto): type names of all 33 events,
// which are complete with no field set, unknown-field retention, the enum
// fields' accepted values and the exact encodings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base_samples.h"
#include "messagefamily.h"
#include "sparsedeviceevents.pb.h"

namespace qv {
namespace {

using prototest::Empty;
using prototest::Family;
using prototest::GoldenRow;
using prototest::Make;
using prototest::MessageFamily;
using prototest::Type;
using prototest::WireCase;
using samples::kQuat1234Hex;
using samples::kVec3Hex;

constexpr Empty C = Empty::kComplete;
constexpr Empty I = Empty::kIncomplete;

// Every event, in declaration order. Events have no nested Reply or Error.
std::vector<MessageFamily> EventFamilies() {
  using namespace sd;
  // Each row pairs a generated type with its name as text, so a renamed or moved message shows up
  // as a mismatch. Repeated fields never make a message incomplete: AddChannelsEvent holds only a
  // list and is C, while AddRecordingsEvent also needs a device name and is I. A new event needs a
  // row here and a new total in the roster test.
  return {
      Family<ConfigurationChangedEvent>("ConfigurationChangedEvent", C),
      Family<RecordingSessionStartedEvent>("RecordingSessionStartedEvent", I),
      Family<RecordingSessionStoppingEvent>("RecordingSessionStoppingEvent", I),
      Family<RecordingSessionStoppedEvent>("RecordingSessionStoppedEvent", I),
      Family<PlaybackArchiveLoadedEvent>("PlaybackArchiveLoadedEvent", I),
      Family<PlaybackArchiveUnloadedEvent>("PlaybackArchiveUnloadedEvent", I),
      Family<PlaybackSessionStartedEvent>("PlaybackSessionStartedEvent", I),
      Family<PlaybackSessionStoppingEvent>("PlaybackSessionStoppingEvent", I),
      Family<PlaybackSessionStoppedEvent>("PlaybackSessionStoppedEvent", I),
      Family<ManipulationModeChangedEvent>("ManipulationModeChangedEvent", I),
      Family<ReferenceModeChangedEvent>("ReferenceModeChangedEvent", I),
      Family<AnchorModeChangedEvent>("AnchorModeChangedEvent", I),
      Family<SceneViewCameraModeChangedEvent>("SceneViewCameraModeChangedEvent", I),
      Family<SceneViewCameraTransformChangedEvent>("SceneViewCameraTransformChangedEvent", I),
      Family<DeviceViewCameraModeChangedEvent>("DeviceViewCameraModeChangedEvent", I),
      Family<SelectedNodesChangedEvent>("SelectedNodesChangedEvent", C),
      Family<SelectedNodesDataChangedEvent>("SelectedNodesDataChangedEvent", C),
      Family<NodeParentChangedEvent>("NodeParentChangedEvent", I),
      Family<NodesDeletedEvent>("NodesDeletedEvent", C),
      Family<RoomLoadCompletedEvent>("RoomLoadCompletedEvent", I),
      Family<SessionLoadCompletedEvent>("SessionLoadCompletedEvent", I),
      Family<SceneClearedEvent>("SceneClearedEvent", C),
      Family<PcfsClearedEvent>("PcfsClearedEvent", C),
      Family<ModelLoadCompletedEvent>("ModelLoadCompletedEvent", I),
      Family<SceneViewCameraResetEvent>("SceneViewCameraResetEvent", I),
      Family<HeadposeResetEvent>("HeadposeResetEvent", I),
      Family<InputControllerResetEvent>("InputControllerResetEvent", I),
      Family<HandCenterResetEvent>("HandCenterResetEvent", I),
      Family<UserMessageEvent>("UserMessageEvent", I),
      Family<CancelUserMessageEvent>("CancelUserMessageEvent", I),
      Family<AddChannelsEvent>("AddChannelsEvent", C),
      Family<AddRecordingsEvent>("AddRecordingsEvent", I),
      Family<ImageTargetRemovedEvent>("ImageTargetRemovedEvent", I),
  };
}

// Runs the shared schema checks over the whole table: names, completeness of an empty payload, and
// retention of unknown fields.
TEST(DeviceEventsRoster, ThirtyThreeEventsWithoutNestedMessages) {
  const auto families = EventFamilies();
  prototest::CheckFamilyNames("qv.sd", families);
  // The total also counts Reply and Error messages. No row lists either, so it equals the number
  // of rows, and adding or dropping a row breaks this line.
  EXPECT_EQ(prototest::Count(families).total(), 33);
  prototest::CheckEmptyPayloads("qv.sd", families);
  prototest::CheckUnknownFieldsKept("qv.sd", families);
}

TEST(DeviceEventsEnums, UserMessageCategoryIsZeroToThree) {
  // The generated validity function is passed along with the lowest and highest accepted values, 0
  // and 3.
  prototest::CheckEnumRange({"UserMessageCategory", sd::UserMessageCategory_IsValid, 0, 3});
  // Ties the enumerator to its number as well; the range check alone would still pass if two
  // enumerators traded values.
  EXPECT_EQ(sd::USER_MESSAGE_CATEGORY_3, 3);
}

// Position (1, 2, 3) and rotation (1, 2, 3, 4).
void FillPose(math::QVVec3f& p, math::QVQuaternionf& q) {
  // All three components are set to nonzero values. Each takes a tag byte and four float bytes, so
  // the vector is 3 * 5 = 15 bytes long, the 0F in front of it in the golden rows.
  samples::SetVec3(&p, 1, 2, 3);
  // Four components of five bytes make 20 bytes, the length 14 in hexadecimal that precedes the
  // quaternion in the rows.
  samples::SetQuat(&q, 1, 2, 3, 4);
}

// Builds the table for the golden tests. A row holds a label, a message filled by a lambda, its
// exact bytes, and whether the message is complete. Incomplete rows list bytes too, since a
// message with missing fields can still be encoded partially. Varints store the low seven bits
// first: handle 300 is 2 * 128 + 44, so it becomes AC (44 plus the continuation bit) and then 02.
std::vector<GoldenRow> GoldenRows() {
  using namespace sd;
  return {
      {"configuration changed", Make<ConfigurationChangedEvent>([](ConfigurationChangedEvent& m) {
         // The event owns the added setting, so the pointer is only borrowed. It stays valid while
         // an element is added to the other list, which then receives its own copy; that is why
         // the same eight bytes appear once under tag 0A and once under tag 12.
         cfg::ConfigurationSetting* s = m.add_settings();
         s->set_name("a");
         s->mutable_value()->set_string("v");
         *m.add_changed_settings() = *s;
       }),
       "0A 08 0A 01 61 4A 03 0A 01 76 12 08 0A 01 61 4A 03 0A 01 76", true},
      {"configuration removed: integer 0",
       Make<ConfigurationChangedEvent>([](ConfigurationChangedEvent& m) {
         // Removed settings are a list of their own, field 3, hence the tag 1A.
         cfg::ConfigurationSetting* s = m.add_removed_settings();
         s->set_name("a");
         // The zero is written out as 10 00 inside the value, so a setting holding integer 0
         // differs from one whose value is empty.
         s->mutable_value()->set_integer(0);
       }),
       "1A 07 0A 01 61 4A 02 10 00", true},
      {"recording stopped", Make<RecordingSessionStoppedEvent>([](RecordingSessionStoppedEvent& m) {
         m.set_recording_path("r");
         // False is set, not left out, and so reaches the wire as 10 00.
         m.set_recording_succeeded(false);
       }),
       "0A 01 72 10 00", true},
      {"archive loaded", Make<PlaybackArchiveLoadedEvent>([](PlaybackArchiveLoadedEvent& m) {
         m.set_recording_path("/a");
         // The duration is a nested message: 12 02 opens field 2 with two bytes, and 08 05 inside
         // it is the five milliseconds.
         m.mutable_duration()->set_milliseconds(5);
       }),
       "0A 02 2F 61 12 02 08 05", true},
      {"archive loaded, duration without value",
       Make<PlaybackArchiveLoadedEvent>([](PlaybackArchiveLoadedEvent& m) {
         m.set_recording_path("/a");
         // Calling the mutable accessor is enough to make the duration present, written as 12 00.
         // Its own required value is missing, and completeness is checked through nested messages,
         // so the whole event is incomplete.
         m.mutable_duration();
       }),
       "0A 02 2F 61 12 00", false},
      {"playback started", Make<PlaybackSessionStartedEvent>([](PlaybackSessionStartedEvent& m) {
         m.set_recording_path("/a");
       }),
       "0A 02 2F 61", true},
      {"manipulation mode 3",
       Make<ManipulationModeChangedEvent>(
           [](ManipulationModeChangedEvent& m) { m.set_manipulation_mode(MANIPULATION_MODE_3); }),
       "08 03", true},
      {"scene view camera mode 1",
       Make<SceneViewCameraModeChangedEvent>(
           [](SceneViewCameraModeChangedEvent& m) { m.set_mode(SCENE_VIEW_CAMERA_MODE_1); }),
       "08 01", true},
      {"device view camera flag",
       Make<DeviceViewCameraModeChangedEvent>(
           [](DeviceViewCameraModeChangedEvent& m) { m.set_state(false); }),
       "08 00", true},
      {"camera transform",
       Make<SceneViewCameraTransformChangedEvent>([](SceneViewCameraTransformChangedEvent& m) {
         // The mutable accessors create both nested messages, and FillPose then fills them in
         // place. Nothing has to be assigned back to the event.
         FillPose(*m.mutable_position(), *m.mutable_rotation());
       }),
       "0A 0F " + kVec3Hex + " 12 14 " + kQuat1234Hex, true},
      {"selected nodes", Make<SelectedNodesChangedEvent>([](SelectedNodesChangedEvent& m) {
         // Each id is wrapped in a message of its own, so "a" takes the five bytes 0A 03 0A 01 61.
         // The order of the add calls is the order on the wire.
         m.add_node_ids()->set_value("a");
         m.add_node_ids()->set_value("b");
       }),
       "0A 03 0A 01 61 0A 03 0A 01 62", true},
      {"parent changed", Make<NodeParentChangedEvent>([](NodeParentChangedEvent& m) {
         // Three ids of the same type differ only by field number, so the distinct values a, b and
         // c would reveal a swapped pair.
         m.mutable_node_id()->set_value("a");
         m.mutable_parent_id()->set_value("b");
         m.mutable_previous_parent_id()->set_value("c");
       }),
       "0A 03 0A 01 61 12 03 0A 01 62 1A 03 0A 01 63", true},
      {"previous parent without value", Make<NodeParentChangedEvent>([](NodeParentChangedEvent& m) {
         m.mutable_node_id()->set_value("a");
         m.mutable_parent_id()->set_value("b");
         // The previous parent is present but has no value, as 1A 00 shows. A nested id without
         // its value makes the event incomplete even though the other two are filled.
         m.mutable_previous_parent_id();
       }),
       "0A 03 0A 01 61 12 03 0A 01 62 1A 00", false},
      {"model loaded without nodes", Make<ModelLoadCompletedEvent>([](ModelLoadCompletedEvent& m) {
         // No node is added, and the event is still complete because the node list is repeated.
         m.set_model_path("m");
         m.set_loaded(true);
       }),
       "0A 01 6D 10 01", true},
      {"model loaded with a node", Make<ModelLoadCompletedEvent>([](ModelLoadCompletedEvent& m) {
         m.set_model_path("m");
         m.set_loaded(true);
         // One node adds field 3 behind the two scalar fields and leaves their bytes as they were
         // in the row before.
         m.add_node_ids()->set_value("a");
       }),
       "0A 01 6D 10 01 1A 03 0A 01 61", true},
      {"room loaded", Make<RoomLoadCompletedEvent>([](RoomLoadCompletedEvent& m) {
         m.set_room_path("r");
         // A failed load must be stated: the flag is written as 10 00 and is part of the complete
         // message.
         m.set_loaded(false);
       }),
       "0A 01 72 10 00", true},
      {"head pose reset", Make<HeadposeResetEvent>([](HeadposeResetEvent& m) {
         // The bytes are the same as for the camera transform, since field names do not travel on
         // the wire. Only the message type tells the two events apart.
         FillPose(*m.mutable_reset_position(), *m.mutable_reset_orientation());
       }),
       "0A 0F " + kVec3Hex + " 12 14 " + kQuat1234Hex, true},
      {"controller reset", Make<InputControllerResetEvent>([](InputControllerResetEvent& m) {
         // The id takes field 1, so position and orientation move to fields 2 and 3 and their tags
         // become 12 and 1A.
         m.set_controller_id(1);
         FillPose(*m.mutable_reset_position(), *m.mutable_reset_orientation());
       }),
       "08 01 12 0F " + kVec3Hex + " 1A 14 " + kQuat1234Hex, true},
      {"hand reset without orientation", Make<HandCenterResetEvent>([](HandCenterResetEvent& m) {
         m.set_hand(0);
         // FillPose always fills both parts. The local quaternion takes the rotation and is
         // dropped, so the event never gets an orientation and stays incomplete.
         math::QVQuaternionf unused;
         FillPose(*m.mutable_reset_position(), unused);
       }),
       "08 00 12 0F " + kVec3Hex, false},
      {"user message", Make<UserMessageEvent>([](UserMessageEvent& m) {
         m.set_message("m");
         m.set_category(USER_MESSAGE_CATEGORY_2);
         // A delay of zero is still a set field and is written as 18 00.
         m.set_delay(0);
         m.set_message_id(7);
       }),
       "0A 01 6D 10 02 18 00 20 07", true},
      {"user message cancelled",
       Make<CancelUserMessageEvent>([](CancelUserMessageEvent& m) { m.set_message_id(7); }),
       "08 07", true},
      {"channel list", Make<AddChannelsEvent>([](AddChannelsEvent& m) {
         // The entry is two strings of three bytes each, hence the length 06. The list may be
         // empty, but an entry that has been added must be complete: the next row leaves out the
         // type and is refused for it.
         RecorderChannelEntry* e = m.add_channels();
         e->set_channel_name("a");
         e->set_channel_type("b");
       }),
       "0A 06 0A 01 61 12 01 62", true},
      {"channel without type",
       Make<AddChannelsEvent>([](AddChannelsEvent& m) { m.add_channels()->set_channel_name("a"); }),
       "0A 03 0A 01 61", false},
      {"recordings", Make<AddRecordingsEvent>([](AddRecordingsEvent& m) {
         // The device name is required and the files are repeated, so the name comes first here as
         // field 1. StartPlayback in the request schema has the two the other way round.
         m.set_device_name("d");
         m.add_files("f");
       }),
       "0A 01 64 12 01 66", true},
      {"image target removed",
       Make<ImageTargetRemovedEvent>([](ImageTargetRemovedEvent& m) { m.set_handle(300); }),
       "08 AC 02", true},
  };
}

// The fixture holds no state; it only gives the tests the row type as their parameter.
class DeviceEventsGolden : public ::testing::TestWithParam<GoldenRow> {};

// Each row runs as a separate test, so one wrong encoding does not hide the result of the others.
TEST_P(DeviceEventsGolden, EncodesAndDecodesExactly) { prototest::CheckGolden(GetParam()); }

// The row label goes into the test name. googletest requires these names to be unique within the
// suite, so labels have to stay distinct.
INSTANTIATE_TEST_SUITE_P(Rows, DeviceEventsGolden, ::testing::ValuesIn(GoldenRows()),
                         prototest::GoldenRowName);

// Covers the boundary of each mode enum and of the message category: the highest accepted value
// and the one just above it.
TEST(DeviceEventsWire, EnumValuesOutsideTheirRangeLeaveTheFieldUnset) {
  using namespace sd;
  // Columns are the label, the type, the input, whether the decoded message is complete and, where
  // given, the bytes expected when it is encoded again. A value above the range does not break the
  // parse; it goes to the unknown fields and the required field stays unset. With category 4 the
  // pair 10 04 therefore moves from second place to the end, behind 18 00 and 20 07.
  const std::vector<WireCase> cases = {
      {"manipulation 3", Type<ManipulationModeChangedEvent>(), "08 03", true},
      {"manipulation 4", Type<ManipulationModeChangedEvent>(), "08 04", false},
      {"reference 1", Type<ReferenceModeChangedEvent>(), "08 01", true},
      {"reference 2", Type<ReferenceModeChangedEvent>(), "08 02", false},
      {"anchor 1", Type<AnchorModeChangedEvent>(), "08 01", true},
      {"anchor 2", Type<AnchorModeChangedEvent>(), "08 02", false},
      {"camera mode 1", Type<SceneViewCameraModeChangedEvent>(), "08 01", true},
      {"camera mode 2", Type<SceneViewCameraModeChangedEvent>(), "08 02", false},
      {"category 3", Type<UserMessageEvent>(), "0A 01 6D 10 03 18 00 20 07", true},
      {"category 4 kept after the known fields", Type<UserMessageEvent>(),
       "0A 01 6D 10 04 18 00 20 07", false, "0A 01 6D 18 00 20 07 10 04"},
  };
  prototest::CheckWireCases(cases);
}

}  // namespace
}  // namespace qv
