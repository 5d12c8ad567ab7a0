// Channel data events: type names, the channel type table, declared defaults,
// golden bytes (field numbers, wire types, widths, packing), completeness,
// enum ranges on decoding, the two oneofs and unknown-field round trips.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base_samples.h"
#include "channels.pb.h"
#include "channeltypetable.h"
#include "prototest.h"

namespace qv {
namespace {

using google::protobuf::MessageLite;
using prototest::CompletenessRow;
using prototest::DecodeHex;
using prototest::EncodesTo;
using prototest::GoldenRow;
using prototest::HexToBytes;
using prototest::Make;
using prototest::ReencodeHex;

// Floats as they travel (little-endian IEEE 754).
#define F0 "00 00 00 00"
// These are macros, not constants, so that they join neighbouring string literals at compile time:
// "15 " F_HALF " 08 03" becomes one literal. 0.5 is 0x3F000000, and with the low byte first the 3F
// comes last.
#define F_HALF "00 00 00 3F"
// 1.0 is 0x3F800000.
#define F1 "00 00 80 3F"
// 2.0 is 0x40000000.
#define F2 "00 00 00 40"
// 3.0 is 0x40400000.
#define F3 "00 00 40 40"

// Identity rotation, position (1, 2, 3).
void FillTransform(math::QVTransform& t) {
  // The zeros are set on purpose. A field that was explicitly set is written even when its value
  // is zero, so the encoding below has all four components. mutable_rotation() also creates the
  // submessage and marks it present.
  samples::SetQuat(t.mutable_rotation(), 0, 0, 0, 1);
  samples::SetVec3(t.mutable_position(), 1, 2, 3);
}
// Each float takes five bytes, a tag and four bytes of data. The rotation is 4 * 5 = 20 bytes
// (0x14) and the position 3 * 5 = 15 (0x0F). With the two-byte header of each, the whole is 22 +
// 17 = 39 bytes, which is the 0x27 placed in front of it wherever a row embeds a transform. It is
// a char array, so an expression that appends to it has to start from a std::string.
const char kTransformHex[] = "0A 14 0D " F0 " 15 " F0 " 1D " F0 " 25 " F1
                             " 12 0F 0D " F1 " 15 " F2 " 1D " F3;

using samples::FillVec3;

// Nested messages have two spellings: the generated C++ class joins the names with an underscore,
// as in MeshDataEvent_Block, while the type name uses a dot, "qv.ch.MeshDataEvent.Block".
TEST(ChannelsSchema, EveryMessageHasItsFullTypeName) {
  const prototest::TypeNameTable table = {
      {&ch::NamedChannelData::default_instance(), "qv.ch.NamedChannelData"},
      {&ch::IntegerChannelDataEvent::default_instance(), "qv.ch.IntegerChannelDataEvent"},
      {&ch::TimestampChannelDataEvent::default_instance(), "qv.ch.TimestampChannelDataEvent"},
      {&ch::ContributorInfo::default_instance(), "qv.ch.ContributorInfo"},
      {&ch::Vec3ChannelDataEvent::default_instance(), "qv.ch.Vec3ChannelDataEvent"},
      {&ch::QuatChannelDataEvent::default_instance(), "qv.ch.QuatChannelDataEvent"},
      {&ch::TransformChannelDataEvent::default_instance(), "qv.ch.TransformChannelDataEvent"},
      {&ch::IndexedTransformChannelDataEvent::default_instance(),
       "qv.ch.IndexedTransformChannelDataEvent"},
      {&ch::AudioBufferChannelDataEvent::default_instance(), "qv.ch.AudioBufferChannelDataEvent"},
      {&ch::AudioOutputStatusChannelDataEvent::default_instance(),
       "qv.ch.AudioOutputStatusChannelDataEvent"},
      {&ch::GraphicsContractChannelDataEvent::default_instance(),
       "qv.ch.GraphicsContractChannelDataEvent"},
      {&ch::HeadTrackingStateDataEvent::default_instance(), "qv.ch.HeadTrackingStateDataEvent"},
      {&ch::EyeTrackingStateDataEvent::default_instance(), "qv.ch.EyeTrackingStateDataEvent"},
      {&ch::HandTrackingDataEvent::default_instance(), "qv.ch.HandTrackingDataEvent"},
      {&ch::HandTrackingKeypoint::default_instance(), "qv.ch.HandTrackingKeypoint"},
      {&ch::HandTrackingKeypointDataEvent::default_instance(),
       "qv.ch.HandTrackingKeypointDataEvent"},
      {&ch::PcfDataEvent::default_instance(), "qv.ch.PcfDataEvent"},
      {&ch::InputControllerDataEvent::default_instance(), "qv.ch.InputControllerDataEvent"},
      {&ch::FeatureChannelDataEvent::default_instance(), "qv.ch.FeatureChannelDataEvent"},
      {&ch::ImageTargetResultDataEvent::default_instance(), "qv.ch.ImageTargetResultDataEvent"},
      {&ch::RaycastResultsDataEvent::default_instance(), "qv.ch.RaycastResultsDataEvent"},
      {&ch::LifecycleDataEvent::default_instance(), "qv.ch.LifecycleDataEvent"},
      {&ch::MeshInfoDataEvent::default_instance(), "qv.ch.MeshInfoDataEvent"},
      {&ch::MeshInfoDataEvent_BlockInfo::default_instance(), "qv.ch.MeshInfoDataEvent.BlockInfo"},
      {&ch::MeshDataEvent::default_instance(), "qv.ch.MeshDataEvent"},
      {&ch::MeshDataEvent_Block::default_instance(), "qv.ch.MeshDataEvent.Block"},
      {&ch::PlaneDataEvent::default_instance(), "qv.ch.PlaneDataEvent"},
      {&ch::PlaneDataEvent_Polygon::default_instance(), "qv.ch.PlaneDataEvent.Polygon"},
      {&ch::PlaneDataEvent_PlaneBoundary::default_instance(), "qv.ch.PlaneDataEvent.PlaneBoundary"},
      {&ch::PlaneDataEvent_PlaneBoundaries::default_instance(),
       "qv.ch.PlaneDataEvent.PlaneBoundaries"},
      {&ch::PlaneDataEvent_Plane::default_instance(), "qv.ch.PlaneDataEvent.Plane"},
      {&ch::SharedBufferChannelDataUpdatedEvent::default_instance(),
       "qv.ch.SharedBufferChannelDataUpdatedEvent"},
      {&ch::HelloDataEvent::default_instance(), "qv.ch.HelloDataEvent"},
      {&ch::ControllerSystemStateDataEvent::default_instance(),
       "qv.ch.ControllerSystemStateDataEvent"},
      {&ch::KeyboardDataEvent::default_instance(), "qv.ch.KeyboardDataEvent"},
      {&ch::KeyboardDataEvent_KeyUpDownData::default_instance(),
       "qv.ch.KeyboardDataEvent.KeyUpDownData"},
  };
  // The count catches a row that was dropped by accident, which the name check alone would not
  // notice. Adding a message means adding its row and raising this number.
  EXPECT_EQ(table.size(), 36u);
  prototest::CheckTypeNames(table);

  // The declared roles are 0 and 1, and 2 is the first number past them. The observer constant is
  // pinned separately because the validity checks cannot tell the two roles apart.
  EXPECT_TRUE(ch::ChannelRole_IsValid(0));
  EXPECT_TRUE(ch::ChannelRole_IsValid(1));
  EXPECT_FALSE(ch::ChannelRole_IsValid(2));
  EXPECT_EQ(ch::CHANNEL_ROLE_OBSERVER, 1);
}

// The channel type names are pinned as literals because they do not follow from the message names:
// "Planes" maps to PlaneDataEvent and "Shared Buffer Data" to SharedBufferChannelDataUpdatedEvent.
// Rows are compared by position, so the order of the bindings is fixed too, and inserting a type
// in the middle of the table means inserting it at the same place here.
TEST(ChannelTypeTable, BindsEachChannelTypeToItsDataEvent) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Integer", "qv.ch.IntegerChannelDataEvent"},
      {"Timestamp", "qv.ch.TimestampChannelDataEvent"},
      {"Vec3", "qv.ch.Vec3ChannelDataEvent"},
      {"Quat", "qv.ch.QuatChannelDataEvent"},
      {"Transform", "qv.ch.TransformChannelDataEvent"},
      {"Indexed Transform", "qv.ch.IndexedTransformChannelDataEvent"},
      {"Lifecycle Event", "qv.ch.LifecycleDataEvent"},
      {"Feature", "qv.ch.FeatureChannelDataEvent"},
      {"Keyboard Data", "qv.ch.KeyboardDataEvent"},
      {"Head Tracking State", "qv.ch.HeadTrackingStateDataEvent"},
      {"Eye Tracking State", "qv.ch.EyeTrackingStateDataEvent"},
      {"Hand Tracking Keypoint Data", "qv.ch.HandTrackingKeypointDataEvent"},
      {"Hand Tracking Data", "qv.ch.HandTrackingDataEvent"},
      {"Input Controller", "qv.ch.InputControllerDataEvent"},
      {"Controller System State", "qv.ch.ControllerSystemStateDataEvent"},
      {"Audio Buffer Data", "qv.ch.AudioBufferChannelDataEvent"},
      {"Audio Output Status", "qv.ch.AudioOutputStatusChannelDataEvent"},
      {"Shared Buffer Data", "qv.ch.SharedBufferChannelDataUpdatedEvent"},
      {"Graphics Contract", "qv.ch.GraphicsContractChannelDataEvent"},
      {"Image Target Result", "qv.ch.ImageTargetResultDataEvent"},
      {"Raycast Results", "qv.ch.RaycastResultsDataEvent"},
      {"Pcf", "qv.ch.PcfDataEvent"},
      {"Mesh", "qv.ch.MeshDataEvent"},
      {"Mesh Info", "qv.ch.MeshInfoDataEvent"},
      {"Planes", "qv.ch.PlaneDataEvent"},
  };
  const std::vector<ChannelTypeBinding>& bindings = ChannelTypeBindings();
  // This has to be an ASSERT, because the loop indexes bindings with positions taken from expected
  // and would run past the end of a shorter table.
  ASSERT_EQ(bindings.size(), expected.size());
  std::set<std::string> events;
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(bindings[i].name, expected[i].first);
    // The lookup goes by name and not through bindings[i], so the search function is tested along
    // with the table's contents.
    const MessageLite* prototype = FindChannelDataPrototype(expected[i].first);
    // Stops the test before the null pointer would be dereferenced on the next line.
    ASSERT_NE(prototype, nullptr);
    EXPECT_EQ(prototype->GetTypeName(), expected[i].second);
    events.insert(prototype->GetTypeName());
  }
  // A set drops duplicates, so its size equals the row count only if each of the 25 channel types
  // resolves to a data event of its own.
  EXPECT_EQ(events.size(), expected.size()) << "two channel types share a data event";
}

TEST(ChannelTypeTable, NamesMatchExactlyOrNotAtAll) {
  // The near misses cover letter case, leading, trailing, doubled and missing spaces, and the
  // empty string. The full message name is refused as well, since the lookup key is the channel
  // type and not the event it maps to. "Hello" has a data event, HelloDataEvent, but no channel
  // type.
  for (const char* name : {"vec3", "VEC3", "Vec3 ", " Vec3", "Indexed  Transform", "IndexedTransform",
                           "", "Hello", "qv.ch.Vec3ChannelDataEvent", "Shared Buffer Data Updated"}) {
    EXPECT_EQ(FindChannelDataPrototype(name), nullptr) << "'" << name << "'";
  }
}

TEST(ChannelDefaults, UnsetFieldsReadTheirDeclaredDefaults) {
  ch::Vec3ChannelDataEvent vec;
  // The getter returns the declared default, true, while the field is unset. Only has_absolute()
  // tells an unset field from one that was sent as true.
  EXPECT_TRUE(vec.absolute());
  // Tags 0D, 15 and 1D are fields 1, 2 and 3 as four-byte values. Field 4 is left out, and the
  // message is complete without it because absolute is optional.
  vec = DecodeHex<ch::Vec3ChannelDataEvent>("0D " F1 " 15 " F2 " 1D " F3);
  EXPECT_TRUE(vec.IsInitialized());
  EXPECT_FALSE(vec.has_absolute());
  EXPECT_TRUE(vec.absolute());
  // 20 is the tag of field 4 as a varint, and the 00 after it is an explicit false that overrides
  // the default.
  vec = DecodeHex<ch::Vec3ChannelDataEvent>("0D " F1 " 15 " F2 " 1D " F3 " 20 00");
  EXPECT_FALSE(vec.absolute());

  // A new quaternion holds the identity but is not complete until all four
  // components are set; Clear brings the identity back.
  ch::QuatChannelDataEvent quat;
  EXPECT_EQ(quat.x(), 0.0f);
  EXPECT_EQ(quat.y(), 0.0f);
  EXPECT_EQ(quat.z(), 0.0f);
  EXPECT_EQ(quat.w(), 1.0f);
  EXPECT_TRUE(quat.absolute());
  // The values read so far are defaults. Completeness depends on whether a required field was set,
  // not on what its getter returns.
  EXPECT_FALSE(quat.IsInitialized());
  // Setting a component to the value it already reads as still marks it as set. After these three
  // calls w is the only one outstanding.
  quat.set_x(0);
  quat.set_y(0);
  quat.set_z(0);
  EXPECT_FALSE(quat.IsInitialized());
  // Both values differ from their defaults, so the checks after Clear show a real reset and not
  // values that never changed.
  quat.set_w(0.5f);
  quat.set_absolute(false);
  EXPECT_TRUE(quat.IsInitialized());
  quat.Clear();
  EXPECT_EQ(quat.w(), 1.0f);
  EXPECT_TRUE(quat.absolute());

  ch::TransformChannelDataEvent transform;
  // Absent flags mean an absolute position and orientation with no prediction. A sender has to
  // write a flag only when it departs from that, and changing a default would alter the meaning of
  // messages that leave the flag out.
  EXPECT_TRUE(transform.absolute_position());
  EXPECT_TRUE(transform.absolute_orientation());
  EXPECT_FALSE(transform.translate_predicted());
  EXPECT_FALSE(transform.rotate_predicted());

  ch::LifecycleDataEvent lifecycle;
  // The default is the value 1 because the enum has no 0; the decode test below refuses "08 00".
  // Reading a default does not make the required event present, hence the incomplete message.
  EXPECT_EQ(lifecycle.event(), ch::LifecycleDataEvent::LIFECYCLE_EVENT_TYPE_1);
  EXPECT_FALSE(lifecycle.IsInitialized());

  ch::HeadTrackingStateDataEvent head;
  // The mode defaults to 1 although 0 is also a declared mode, so code that assumes an unset enum
  // reads as zero would be wrong here.
  EXPECT_EQ(head.mode(), sd::QV_HEAD_TRACKING_MODE_1);
  EXPECT_EQ(head.confidence(), 1.0f);
  EXPECT_EQ(head.error(), sd::QV_HEAD_TRACKING_ERROR_NONE);
  EXPECT_EQ(head.mask(), 0u);
  // Both fields are moved off their defaults first, so that Clear has something to undo.
  head.set_mode(sd::QV_HEAD_TRACKING_MODE_0);
  head.set_confidence(0.25f);
  head.Clear();
  EXPECT_EQ(head.mode(), sd::QV_HEAD_TRACKING_MODE_1);
  EXPECT_EQ(head.confidence(), 1.0f);
}

TEST(ChannelGolden, EncodesToExactlyTheseBytes) {
  // To read the bytes, take a tag as field number * 8 + wire type, where type 0 is a varint, 2 is
  // length-delimited and 5 is four fixed bytes. So 08 is field 1 as a varint, 0A is field 1 with a
  // length, and 15 is field 2 as a float (2 * 8 + 5 = 21 = 0x15). Changing a field's number or
  // wire type in the schema changes its tag and fails the row.
  const std::vector<GoldenRow> rows = {
      {"integer -1 is a ten-byte varint (int32, not sint32)",
       Make<ch::IntegerChannelDataEvent>([](auto& m) { m.set_value(-1); }),
       "08 FF FF FF FF FF FF FF FF FF 01", true},
      {"timestamp 100 ms", Make<ch::TimestampChannelDataEvent>([](auto& m) {
         // 100 is 0x64 and fits in one varint byte, so the inner record is the two bytes 08 64,
         // and the outer header 0A 02 carries that length.
         m.mutable_timestamp()->set_milliseconds(100);
       }),
       "0A 02 08 64", true},
      {"hello with an empty call sign", Make<ch::HelloDataEvent>([](auto& m) { m.set_call_sign(""); }),
       "0A 00", true},
      {"device hello", Make<ch::HelloDataEvent>([](auto& m) {
         m.set_call_sign("ab");
         m.set_device_id(5);
       }),
       "0A 02 61 62 10 05", true},
      {"named channel data", Make<ch::NamedChannelData>([](auto& m) {
         m.set_channel("c");
         m.set_data_type("t");
         // The length is passed explicitly because a std::string built from the bare literal would
         // stop at the NUL and be empty. The field would then encode as 1A 00 instead of 1A 01 00.
         m.set_data(std::string("\0", 1));
       }),
       "0A 01 63 12 01 74 1A 01 00", true},
      {"vec3 with absolute false", Make<ch::Vec3ChannelDataEvent>([](auto& m) {
         m.set_x(1);
         m.set_y(2);
         m.set_z(3);
         // An explicit false is written as 20 00. If it were left out, the receiver would read the
         // default, true.
         m.set_absolute(false);
       }),
       "0D " F1 " 15 " F2 " 1D " F3 " 20 00", true},
      {"quat identity", Make<ch::QuatChannelDataEvent>([](auto& m) {
         // All four components equal their defaults and are still written, since a proto2 field is
         // encoded whenever it has been set.
         m.set_x(0);
         m.set_y(0);
         m.set_z(0);
         m.set_w(1);
       }),
       "0D " F0 " 15 " F0 " 1D " F0 " 25 " F1, true},
      {"transform alone writes none of fields 2 to 6",
       Make<ch::TransformChannelDataEvent>([](auto& m) { FillTransform(*m.mutable_transform()); }),
       std::string("0A 27 ") + kTransformHex, true},
      {"transform with flags and a contributor", Make<ch::TransformChannelDataEvent>([](auto& m) {
         FillTransform(*m.mutable_transform());
         // Field 2 is written as 10 00 because it was set, and rotate_predicted is field 5, 28 01.
         // Fields 3 and 4 stay unset and leave no bytes between them.
         m.set_absolute_position(false);
         m.set_rotate_predicted(true);
         // A contributor is four bytes, 08 04 10 02, behind the header 32 04 for field 6. The
         // pointer returned by add_contributors() belongs to m.
         auto* c = m.add_contributors();
         c->set_device_id(4);
         c->set_mode(2);
       }),
       std::string("0A 27 ") + kTransformHex + " 10 00 28 01 32 04 08 04 10 02", true},
      {"indexed transform with an empty frame id",
       Make<ch::IndexedTransformChannelDataEvent>([](auto& m) {
         // The inner event is the 39-byte transform plus its own two-byte header 0A 27, which
         // makes 41 bytes, or 0x29.
         FillTransform(*m.mutable_transform_event()->mutable_transform());
         // Calling the mutable accessor is enough to make the submessage present, and it is then
         // written as 12 00. Without this call the required id would be missing, as a row of the
         // completeness test shows.
         m.mutable_transform_uid();
       }),
       std::string("0A 29 0A 27 ") + kTransformHex + " 12 00", true},
      {"lifecycle 9", Make<ch::LifecycleDataEvent>([](auto& m) {
         m.set_event(ch::LifecycleDataEvent::LIFECYCLE_EVENT_TYPE_9);
       }),
       "08 09", true},
      {"feature", Make<ch::FeatureChannelDataEvent>([](auto&) {}), "", true},
      {"keyboard: no member", Make<ch::KeyboardDataEvent>([](auto&) {}), "", true},
      {"keyboard character", Make<ch::KeyboardDataEvent>([](auto& m) { m.set_character(65); }),
       "08 41", true},
      {"keyboard key 280 down", Make<ch::KeyboardDataEvent>([](auto& m) {
         auto* k = m.mutable_key_up_down();
         // 280 needs two varint bytes. Its low seven bits are 24 (0x18), which with the
         // continuation bit becomes 98, and 280 >> 7 leaves 02. The inner record is therefore
         // seven bytes long.
         k->set_key_code(sd::QV_KEY_CODE_280);
         k->set_key_down(true);
         k->set_modifiers(3);
       }),
       "12 07 08 98 02 10 01 18 03", true},
      {"head tracking: varint, float, varint, varint",
       Make<ch::HeadTrackingStateDataEvent>([](auto& m) {
         m.set_mode(sd::QV_HEAD_TRACKING_MODE_1);
         m.set_confidence(0.5f);
         m.set_error(sd::QV_HEAD_TRACKING_ERROR_3);
         m.set_mask(7);
       }),
       "08 01 15 " F_HALF " 18 03 20 07", true},
      {"keypoints: one length-delimited element each",
       Make<ch::HandTrackingKeypointDataEvent>([](auto& m) {
         // The length 2B is 43: two bytes for the index, two for the transform's header and 39 for
         // the transform. The keypoint list is field 3, hence the tag 1A.
         auto* k = m.add_keypoints();
         k->set_index(2);
         FillTransform(*k->mutable_transform());
       }),
       std::string("1A 2B 08 02 12 27 ") + kTransformHex, true},
      {"no keypoints", Make<ch::HandTrackingKeypointDataEvent>([](auto&) {}), "", true},
      {"empty audio buffer", Make<ch::AudioBufferChannelDataEvent>([](auto&) {}), "", true},
      {"audio frames are field 2", Make<ch::AudioBufferChannelDataEvent>([](auto& m) {
         m.set_frames(std::string("\x01\x02", 2));
       }),
       "12 02 01 02", true},
      {"audio status: no member", Make<ch::AudioOutputStatusChannelDataEvent>([](auto&) {}), "", true},
      {"audio status: event", Make<ch::AudioOutputStatusChannelDataEvent>([](auto& m) {
         // The event, the volume and the output device share one oneof, so this row and the two
         // after it each set a single member, and only that member is written.
         m.set_audio_event(sd::QV_AUDIO_EVENT_6);
       }),
       "08 06", true},
      {"audio status: volume is a float",
       Make<ch::AudioOutputStatusChannelDataEvent>([](auto& m) { m.set_master_volume(0.5f); }),
       "15 " F_HALF, true},
      {"audio status: output device", Make<ch::AudioOutputStatusChannelDataEvent>([](auto& m) {
         m.set_current_output_device(sd::QV_AUDIO_OUTPUT_DEVICE_1);
       }),
       "18 01", true},
      {"graphics contract without clip extents", Make<ch::GraphicsContractChannelDataEvent>([](auto& m) {
         m.set_contract_id(1);
         auto* cameras = m.mutable_virtual_cameras();
         // A count of zero still goes out as 08 00. With the viewport's header and its four
         // floats, the cameras record is 2 + 2 + 20 = 24 bytes, or 0x18.
         cameras->set_num_virtual_cameras(0);
         auto* viewport = cameras->mutable_viewport();
         viewport->set_x(0);
         viewport->set_y(0);
         viewport->set_w(0);
         viewport->set_h(0);
         // The generated setter ends in an underscore because the field is called protected, a C++
         // keyword. The name has no effect on the bytes.
         m.set_protected_(true);
       }),
       "08 01 12 18 08 00 12 14 0D " F0 " 15 " F0 " 1D " F0 " 25 " F0 " 18 01", true},
      {"pcf with no frames is field 3", Make<ch::PcfDataEvent>([](auto& m) { m.mutable_pcf(); }),
       "1A 00", true},
      {"shared buffer update of size 0", Make<ch::SharedBufferChannelDataUpdatedEvent>([](auto& m) {
         m.set_server_memory_id("m");
         m.mutable_descriptor()->set_value_6(5);
         m.set_generation(1);
         // An offset and a size of zero must still be set explicitly. They are written as 20 00
         // and 28 00, and a message with no size at all is incomplete.
         m.set_update_offset(0);
         m.set_update_size(0);
       }),
       "0A 01 6D 12 02 30 05 18 01 20 00 28 00", true},
      {"mesh without blocks", Make<ch::MeshDataEvent>([](auto& m) {
         m.set_result(0);
         m.mutable_request_handle()->set_handle(1);
         m.set_meshing_result(sd::QV_MESHING_RESULT_3);
         // 300 is a two-byte varint: its low seven bits are 0x2C, which with the continuation bit
         // gives AC, followed by 300 >> 7 = 2.
         m.set_timestamp(300);
       }),
       "08 00 12 02 08 01 18 03 20 AC 02", true},
      {"mesh info without blocks", Make<ch::MeshInfoDataEvent>([](auto& m) {
         m.set_result(2);
         m.mutable_request_handle()->set_handle(1);
         m.set_timestamp(0);
       }),
       "08 02 12 02 08 01 18 00", true},
      {"planes: an empty outer polygon is enough", Make<ch::PlaneDataEvent>([](auto& m) {
         m.set_result(0);
         m.mutable_request_handle()->set_handle(1);
         // One boundary set takes eight bytes: 0A 02 08 09 for the id and 12 02 0A 00 for a
         // boundary whose polygon is present but has no points. Presence of the polygon is what
         // counts, not its contents.
         auto* boundaries = m.add_plane_boundaries();
         boundaries->mutable_id()->set_handle(9);
         boundaries->add_boundaries()->mutable_polygon();
       }),
       "08 00 12 02 08 01 22 08 0A 02 08 09 12 02 0A 00", true},
  };
  for (const GoldenRow& row : rows) prototest::CheckGolden(row);
}

// In proto2 the completeness check descends into each submessage that is present and into the
// elements of repeated fields, so one missing required field deep inside makes the outermost
// message incomplete. An absent optional submessage is not checked. Several rows start from a
// record like those in the golden test and leave out one thing.
TEST(ChannelValidity, MissingRequiredFieldAtAnyDepthIsRefused) {
  const std::vector<CompletenessRow> rows = {
      {"hello without call sign", Make<ch::HelloDataEvent>([](auto& m) { m.set_device_id(1); })},
      {"named data without channel",
       Make<ch::NamedChannelData>([](auto& m) { m.set_data_type("qv.ch.FeatureChannelDataEvent"); })},
      {"quat without w", Make<ch::QuatChannelDataEvent>([](auto& m) {
         m.set_x(0);
         m.set_y(0);
         m.set_z(0);
       })},
      {"timestamp without milliseconds",
       Make<ch::TimestampChannelDataEvent>([](auto& m) { m.mutable_timestamp(); })},
      {"transform whose position lacks z", Make<ch::TransformChannelDataEvent>([](auto& m) {
         FillTransform(*m.mutable_transform());
         // clear_z() removes the field's presence. The getter would still return a number, but the
         // position no longer counts as complete.
         m.mutable_transform()->mutable_position()->clear_z();
       })},
      {"transform with a contributor lacking mode", Make<ch::TransformChannelDataEvent>([](auto& m) {
         FillTransform(*m.mutable_transform());
         // Contributors are optional, yet one that has been added must itself be complete.
         m.add_contributors()->set_device_id(1);
       })},
      {"indexed transform without frame id", Make<ch::IndexedTransformChannelDataEvent>([](auto& m) {
         FillTransform(*m.mutable_transform_event()->mutable_transform());
       })},
      {"indexed transform whose event lacks its transform",
       Make<ch::IndexedTransformChannelDataEvent>([](auto& m) {
         // The id is supplied here, so the only gap is the transform one level down, inside an
         // event that is present.
         m.mutable_transform_event()->set_absolute_position(true);
         m.mutable_transform_uid();
       })},
      {"key up/down without key_down", Make<ch::KeyboardDataEvent>([](auto& m) {
         m.mutable_key_up_down()->set_key_code(sd::QV_KEY_CODE_0);
         // The second mutable call returns the same record as the first, because the oneof already
         // holds that member, so the key code is kept.
         m.mutable_key_up_down()->set_modifiers(0);
       })},
      {"head tracking with only the mask",
       Make<ch::HeadTrackingStateDataEvent>([](auto& m) { m.set_mask(1); })},
      {"one keypoint without index", Make<ch::HandTrackingKeypointDataEvent>([](auto& m) {
         // A complete keypoint comes first, so a check that looked only at the first element would
         // miss the gap in the second.
         auto* good = m.add_keypoints();
         good->set_index(0);
         FillTransform(*good->mutable_transform());
         FillTransform(*m.add_keypoints()->mutable_transform());
       })},
      {"graphics contract without virtual cameras",
       Make<ch::GraphicsContractChannelDataEvent>([](auto& m) { m.set_contract_id(1); })},
      {"shared buffer update without size", Make<ch::SharedBufferChannelDataUpdatedEvent>([](auto& m) {
         m.set_server_memory_id("m");
         m.mutable_descriptor()->set_value_6(5);
         m.set_generation(1);
         m.set_update_offset(0);
       })},
      {"mesh vertex without z", Make<ch::MeshDataEvent>([](auto& m) {
         m.set_result(0);
         m.mutable_request_handle()->set_handle(1);
         m.set_meshing_result(sd::QV_MESHING_RESULT_0);
         m.set_timestamp(0);
         // The block has its own required fields set, an empty id included, so that the refusal
         // comes from the vertices.
         auto* block = m.add_blocks();
         block->set_meshing_result(sd::QV_MESHING_RESULT_0);
         block->mutable_id();
         block->set_level(0);
         block->set_first_index(0);
         FillVec3(*block->add_vertices());
         // The first vertex is complete and the second has only x, so the gap lies two repeated
         // levels down.
         block->add_vertices()->set_x(1);
       })},
      {"plane boundary without polygon", Make<ch::PlaneDataEvent>([](auto& m) {
         m.set_result(0);
         m.mutable_request_handle()->set_handle(1);
         auto* boundaries = m.add_plane_boundaries();
         boundaries->mutable_id()->set_handle(9);
         // A hole is added but no outer polygon, which shows that a hole does not stand in for the
         // required polygon.
         boundaries->add_boundaries()->add_holes();
       })},
  };
  for (const CompletenessRow& row : rows) prototest::CheckCompleteness(row);
}

// Raw bytes through the checking parse: enum ranges (an out-of-range value of
// a required enum counts as missing), present-but-incomplete records, and
// messages that are valid with nothing set.
TEST(ChannelDecode, CheckingParseOfRawBytes) {
  struct Row {
    const MessageLite* prototype;
    const char* hex;
    bool accepted;
  };
  // The enum rows sit at the edges of the declared ranges: lifecycle events run from 1 to 9, so 00
  // and 0A are refused. The parser moves an undeclared enum value to the unknown fields, the
  // required field remains unset, and the parse fails for that reason. Bytes 99 02 decode to 281,
  // one past the key code 280 that is accepted.
  const std::vector<Row> rows = {
      {&ch::LifecycleDataEvent::default_instance(), "08 00", false},
      {&ch::LifecycleDataEvent::default_instance(), "08 01", true},
      {&ch::LifecycleDataEvent::default_instance(), "08 09", true},
      {&ch::LifecycleDataEvent::default_instance(), "08 0A", false},
      {&ch::KeyboardDataEvent::default_instance(), "12 07 08 98 02 10 00 18 00", true},
      {&ch::KeyboardDataEvent::default_instance(), "12 07 08 99 02 10 00 18 00", false},  // key 281
      {&ch::KeyboardDataEvent::default_instance(), "", true},
      {&ch::HeadTrackingStateDataEvent::default_instance(), "08 00 15 " F1 " 18 00", true},
      {&ch::HeadTrackingStateDataEvent::default_instance(), "08 02 15 " F1 " 18 00", false},
      {&ch::HeadTrackingStateDataEvent::default_instance(), "08 00 15 " F1 " 18 04", false},
      {&ch::MeshDataEvent::default_instance(), "08 00 12 02 08 01 18 04 20 00", false},
      {&ch::FeatureChannelDataEvent::default_instance(), "", true},
      {&ch::AudioBufferChannelDataEvent::default_instance(), "", true},
      {&ch::AudioOutputStatusChannelDataEvent::default_instance(), "", true},
      {&ch::HandTrackingKeypointDataEvent::default_instance(), "", true},
      {&ch::PcfDataEvent::default_instance(), "", false},
      {&ch::IndexedTransformChannelDataEvent::default_instance(), "", false},
      // Field 1 present but holding an incomplete platform record.
      {&ch::EyeTrackingStateDataEvent::default_instance(), "0A 00", false},
      {&ch::HandTrackingDataEvent::default_instance(), "0A 00", false},
      {&ch::InputControllerDataEvent::default_instance(), "0A 00", false},
      {&ch::ControllerSystemStateDataEvent::default_instance(), "0A 00", false},
      {&ch::ImageTargetResultDataEvent::default_instance(), "0A 00 12 00", false},
      {&ch::RaycastResultsDataEvent::default_instance(), "0A 02 08 01 12 00", false},
      {&ch::SharedBufferChannelDataUpdatedEvent::default_instance(),
       "0A 01 6D 12 00 18 01 20 00 28 00", false},  // descriptor without its common value
  };
  for (const Row& row : rows) {
    // Several rows share a message type, so the trace adds the input bytes to show which row
    // failed.
    SCOPED_TRACE(row.prototype->GetTypeName() + " [" + row.hex + "]");
    // New() allocates an empty message of the prototype's own class and hands it to the caller, so
    // the unique_ptr has to own it. The shared default instance itself is never parsed into.
    std::unique_ptr<MessageLite> message(row.prototype->New());
    // ParseFromString returns false both for malformed bytes and for well-formed bytes that leave
    // a required field unset. The partial variants of the parse skip the second check and would
    // accept the incomplete rows.
    EXPECT_EQ(message->ParseFromString(HexToBytes(row.hex)), row.accepted);
  }
}

TEST(ChannelOneofs, KeyboardKeepsOnlyTheLaterMember) {
  // Field 1, the character 65, comes first and field 2, the key record, second. Reading the second
  // member discards the first, so order on the wire decides which one survives.
  auto keyboard = DecodeHex<ch::KeyboardDataEvent>("08 41 12 07 08 98 02 10 01 18 03");
  EXPECT_EQ(keyboard.press_case(), ch::KeyboardDataEvent::kKeyUpDown);
  EXPECT_FALSE(keyboard.has_character());
  EXPECT_EQ(keyboard.key_up_down().key_code(), sd::QV_KEY_CODE_280);
  // Setting the character destroys the key record held by the oneof, so a reference or pointer to
  // it must not be used after this. Only 08 42 is left to encode.
  keyboard.set_character(66);
  EXPECT_FALSE(keyboard.has_key_up_down());
  EXPECT_TRUE(EncodesTo(keyboard, "08 42"));

  // The same two members in the opposite order give the opposite result, which shows that position
  // decides and not the field number.
  keyboard = DecodeHex<ch::KeyboardDataEvent>("12 07 08 98 02 10 01 18 03 08 41");
  EXPECT_EQ(keyboard.press_case(), ch::KeyboardDataEvent::kCharacter);
  EXPECT_EQ(keyboard.character(), 65u);
}

TEST(ChannelOneofs, AudioStatusTakesOnlyValidEnumsIntoTheOneof) {
  // The volume is read first and then replaced by event 3, a declared value.
  auto status = DecodeHex<ch::AudioOutputStatusChannelDataEvent>("15 " F_HALF " 08 03");
  EXPECT_EQ(status.property_case(), ch::AudioOutputStatusChannelDataEvent::kAudioEvent);
  EXPECT_EQ(status.audio_event(), sd::QV_AUDIO_EVENT_3);
  status.set_master_volume(0.25f);
  EXPECT_FALSE(status.has_audio_event());

  // An event value outside 0..6 stays with the unknown fields: the member read
  // before it is kept, the message is still valid and re-encodes the value.
  status = DecodeHex<ch::AudioOutputStatusChannelDataEvent>("15 " F_HALF " 08 07");
  // The enum value is checked before the oneof is touched, so a refused event does not clear the
  // volume already stored there.
  EXPECT_EQ(status.property_case(), ch::AudioOutputStatusChannelDataEvent::kMasterVolume);
  EXPECT_EQ(status.master_volume(), 0.5f);
  EXPECT_TRUE(status.IsInitialized());
  EXPECT_EQ(ReencodeHex<ch::AudioOutputStatusChannelDataEvent>("15 " F_HALF " 08 07"),
            "15 00 00 00 3F 08 07");

  // Device 2 is not a declared value and no member came before it, so the oneof stays empty. The
  // message still counts as complete, because a oneof member cannot be required.
  status = DecodeHex<ch::AudioOutputStatusChannelDataEvent>("18 02");
  EXPECT_EQ(status.property_case(), ch::AudioOutputStatusChannelDataEvent::PROPERTY_NOT_SET);
  EXPECT_TRUE(status.IsInitialized());
}

// Peers compare bytes: indices and confidence values go out one tag per
// element; the packed form is still read.
TEST(ChannelRepeatedScalars, MeshBlockWritesUnpackedAndReadsBoth) {
  ch::MeshDataEvent_Block block;
  block.set_meshing_result(sd::QV_MESHING_RESULT_0);
  // The id is required, but an empty one is enough; it accounts for the 12 00 in the head.
  block.mutable_id();
  block.set_level(0);
  block.set_first_index(0);
  for (int i = 0; i < 3; ++i) FillVec3(*block.add_vertices());
  block.add_indices(1);
  block.add_indices(2);
  // 300 takes two varint bytes, which makes the packed length below differ from the number of
  // elements.
  block.add_indices(300);
  block.add_confidence(0.5f);
  block.add_confidence(1.0f);
  const std::string head = "08 00 12 00 18 00 20 00";
  const std::string vertex = "2A 0F 0D " F1 " 15 " F2 " 1D " F3;
  // Tag 30 is field 6 as a varint and 45 is field 8 as a four-byte float. Both are repeated in
  // front of every element.
  const std::string unpacked = head + " " + vertex + " " + vertex + " " + vertex +
                               " 30 01 30 02 30 AC 02 45 " F_HALF " 45 " F1;
  EXPECT_TRUE(EncodesTo(block, unpacked));
  EXPECT_TRUE(block.IsInitialized());

  // The packed form uses the length-delimited tags 32 and 42 for the same fields 6 and 8. The
  // length counts bytes: three indices take 1 + 1 + 2 = 4, and two floats take 8.
  const std::string packed = head + " " + vertex + " " + vertex + " " + vertex +
                             " 32 04 01 02 AC 02 42 08 " F_HALF " " F1;
  // How the elements arrived is not remembered, so packed input comes out again in the unpacked
  // form.
  EXPECT_EQ(ReencodeHex<ch::MeshDataEvent_Block>(packed), prototest::NormalizeHex(unpacked));

  // Both forms may be mixed; elements keep their order.
  auto mixed = DecodeHex<ch::MeshDataEvent_Block>(head + " 30 07 32 02 08 09 30 0A");
  // The input holds a single 7, a packed run of 8 and 9, and a single 10, which are appended in
  // the order read. The ASSERT keeps the reads below from indexing a shorter list.
  ASSERT_EQ(mixed.indices_size(), 4);
  EXPECT_EQ(mixed.indices(0), 7u);
  EXPECT_EQ(mixed.indices(1), 8u);
  EXPECT_EQ(mixed.indices(2), 9u);
  EXPECT_EQ(mixed.indices(3), 10u);
}

TEST(ChannelUnknownFields, AreKeptAndWrittenAfterTheKnownFields) {
  // Field 9 arrives first; known fields go out first, in number order.
  EXPECT_EQ(ReencodeHex<ch::Vec3ChannelDataEvent>("48 07 1D " F3 " 0D " F1 " 15 " F2),
            prototest::NormalizeHex("0D " F1 " 15 " F2 " 1D " F3 " 48 07"));
  // A field number with the wrong wire type is unknown as well.
  auto vec = DecodeHex<ch::Vec3ChannelDataEvent>("0D " F1 " 15 " F2 " 1D " F3 " 20 00 22 01 78");
  // Tag 22 is field 4 with a length, while absolute is declared as a varint. The parser sets those
  // bytes aside instead of failing, so absolute keeps the false that 20 00 gave it.
  EXPECT_TRUE(vec.IsInitialized());
  EXPECT_FALSE(vec.absolute());
  // Field 4 now appears twice in the output, once as the known flag and once as the unknown bytes
  // 22 01 78, so a relay that decodes and re-encodes a message does not drop data it could not
  // interpret.
  EXPECT_EQ(prototest::EncodeHex(vec),
            prototest::NormalizeHex("0D " F1 " 15 " F2 " 1D " F3 " 20 00 22 01 78"));
  // A Feature event carries nothing but what it did not understand.
  EXPECT_EQ(ReencodeHex<ch::FeatureChannelDataEvent>("08 01"), "08 01");
}

}  // namespace
}  // namespace qv
