// Golden wire encodings of platform records: each complete record must
// encode to exactly these bytes, and decoding the bytes must give a complete
// record that encodes to them again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bufferdescriptors.pb.h"
#include "eyetracking.pb.h"
#include "graphics.pb.h"
#include "handtracking.pb.h"
#include "imagetracking.pb.h"
#include "input.pb.h"
#include "meshing2.pb.h"
#include "persistentcoordframe.pb.h"
#include "base_samples.h"
#include "platform_testing.h"
#include "qvsdktypes.pb.h"
#include "raycast.pb.h"
#include "resourcesharingservice.pb.h"

namespace qv {
namespace {

using namespace platformtest;
using namespace prototest;

using samples::kMinusOne;
using samples::kQuatIdentityHex;
using samples::kVec000Hex;

// Encoded math records used inside larger fixtures.
const std::string kVec001 = "0D 00 00 00 00 15 00 00 00 00 1D 00 00 80 3F";
// The tag byte is the field number times 8 plus the wire type, so 0A is field 1 and 12 is field 2,
// both length-delimited. The lengths count five bytes per float: four floats give 20 (14 hex) and
// three give 15 (0F). The whole is 2 + 20 + 2 + 15 = 39 bytes, the 27 hex that the persistent
// frame row writes in front of it.
const std::string kTransformIdentity = "0A 14 " + kQuatIdentityHex + " 12 0F " + kVec000Hex;

// The bare hand state: keypose 9, confidence 1.0, centre at the origin.
void FillBareHand(sd::QVHandTrackingHandState& h) {
  // Taking a reference lets this serve both as the fill function given to Make and as a first step
  // inside a longer lambda. Any change here must be matched in kBareHand and in the row with
  // lists, which spells the same bytes out again.
  h.set_keypose(sd::QV_HAND_TRACKING_KEY_POSE_9);
  h.set_hand_confidence(1.0f);
  SetVec3(h.mutable_hand_center(), 0, 0, 0);
}
// 08 is field 1 as a varint, 15 is field 2 as a four-byte float and 32 is field 6 with a length.
// 1.0 is 3F800000, stored low byte first as 00 00 80 3F.
const std::string kBareHand = "08 09 15 00 00 80 3F 32 0F " + kVec000Hex;

// Encoding of the controller that FillDefaultController builds.
const std::string kDefaultGesture = "0A 0F " + kVec000Hex +
                                    " 10 00 18 00 25 00 00 00 00 2D 00 00 00 00"
                                    " 35 00 00 00 00 3D 00 00 00 00 45 00 00 00 00";
// Split from the tail because field 10, the flag list, is written between them when it has
// elements. The head holds the trigger as field 4, then fields 6 to 9 as varints, 13 bytes in all.
// Field 5 is absent.
const std::string kControllerHead = "25 00 00 00 00 30 00 38 00 40 00 48 00";
// 2E is 46, the gesture's size: 17 for the vector with its tag and length, 4 for two varints and
// 25 for five floats. The tail itself comes to 56 bytes, and the lengths in both controller rows
// depend on that.
const std::string kControllerTail = "58 00 62 2E " + kDefaultGesture + " 68 00 70 01 78 02";

// Leaves the state unset, so each row adds its own and appends the matching field 4 to
// kRaycastResultHead.
void FillRaycastResult(sd::QVRaycastResult& r) {
  SetVec3(r.mutable_hit_point(), 1, 2, 3);
  SetVec3(r.mutable_normal(), 0, 0, 1);
  r.set_confidence(0.5f);
}
// The first vector is 1, 2, 3, that is 3F800000, 40000000 and 40400000 with their bytes reversed.
// The final 1D is field 3, holding 0.5 as 00 00 00 3F. Strings in one file are built in order of
// definition, so this must stay below kVec001.
const std::string kRaycastResultHead =
    "0A 0F 0D 00 00 80 3F 15 00 00 00 40 1D 00 00 40 40 12 0F " + kVec001 +
    " 1D 00 00 00 3F";

// Sets fields 1 to 7. The wide-width row calls this first and then overwrites only the width.
void FillQuery(sd::QVRaycastQuery& q) {
  SetVec3(q.mutable_position(), 0, 0, 0);
  SetVec3(q.mutable_direction(), 0, 0, 1);
  SetVec3(q.mutable_up_vector(), 0, 1, 0);
  q.set_width(4);
  q.set_height(3);
  q.set_horizontal_fov(90.0f);
  q.set_flag_7(true);
}
// Stops after the three vectors, because the width that follows as field 4 differs between the two
// query rows.
const std::string kQueryVectors = "0A 0F " + kVec000Hex + " 12 0F " + kVec001 +
                                  " 1A 0F 0D 00 00 00 00 15 00 00 80 3F 1D 00 00 00 00";

// 2 + 5 + 5 = 12 bytes, which is the 0C length in the create-client row. Tag 1D marks value 3 as a
// four-byte float, so its zero takes four bytes although the setter is given an integer.
const std::string kMeshSettings = "08 01 15 00 00 80 3F 1D 00 00 00 00";
void FillMeshSettings(sd::QVMeshingSettings& s) {
  s.set_flags(1);
  s.set_value_2(1.0f);
  s.set_value_3(0);
}

// Each row holds a label, a filled record and the expected bytes in hex. When a nested record
// changes size, the length byte of every record around it must change too.
std::vector<GoldenRow> Cases() {
  using namespace sd;
  return {
      // Base types.
      {"Handle", Make<QVHandle>([](QVHandle& m) { m.set_handle(5); }), "08 05"},
      {"CoordinateFrameUidWords",
       Make<QVCoordinateFrameUID>([](QVCoordinateFrameUID& m) {
         // The words are packed: one tag and one length, then the bare varints. 300 is 2 * 128 +
         // 44, so its low seven bits go first with the continue bit set, giving AC 02, and the
         // length is 3.
         m.add_data(1);
         m.add_data(300);
       }),
       "0A 03 01 AC 02"},
      {"CoordinateFrameUidNoWords", Empty<QVCoordinateFrameUID>(), ""},

      // Resource sharing.
      {"Codec", Make<rss::Codec>([](rss::Codec& m) {
         m.set_type(rss::Codec::CODEC_TYPE_1);
         m.set_value_2(7);
       }),
       "08 01 10 07"},
      {"SerializationResult", Make<rss::SerializationResult>([](rss::SerializationResult& m) {
         // 500 is 3 * 128 + 116, which gives F4 03.
         m.set_result(rss::RESULT_500);
         m.set_value_2(1);
         m.set_value_3(2);
       }),
       "08 F4 03 10 01 18 02"},
      {"SurfaceNegativeWidthTakesTenBytes",
       Make<rss::SurfaceInformation>([](rss::SurfaceInformation& m) {
         m.set_format(rss::SURFACE_RESOURCE_FORMAT_0);
         // A negative int32 is sign-extended to 64 bits before it is written as a varint, hence
         // ten bytes rather than five.
         m.set_width(-1);
         m.set_height(2);
       }),
       "08 00 10 " + kMinusOne + " 18 02"},
      {"ContractInfoSkipsFieldTwo", Make<rss::ContractInfo>([](rss::ContractInfo& m) {
         m.set_contract_id(1);
         m.set_surface_type(rss::SURFACE_TYPE_2);
         m.set_value_4(3);
         m.set_origin_coordinate(rss::ORIGIN_COORDINATE_1);
       }),
       "08 01 18 02 20 03 28 01"},

      // Buffer descriptors.
      {"BufferDescriptorNoMember",
       Make<bd::BufferDescriptor>([](bd::BufferDescriptor& m) { m.set_value_6(5); }), "30 05"},
      {"BufferDescriptorRaw", Make<bd::BufferDescriptor>([](bd::BufferDescriptor& m) {
         // Calling the mutable accessor is enough to make the sub-record present. With nothing in
         // it, it is written as its tag and a zero length, 1A 00.
         m.mutable_raw_buffer_descriptor();
         m.set_value_6(5);
       }),
       "1A 00 30 05"},
      // Field 100 comes after field 6 and takes a two-byte tag; present
      // fields holding empty or false values are still written.
      {"BufferDescriptorManualSync", Make<bd::BufferDescriptor>([](bd::BufferDescriptor& m) {
         // The tag is 100 * 8 + 2 = 802, or 6 * 128 + 34, written as A2 06. The length 0C is six
         // fields of two bytes each, the empty name included as 0A 00.
         bd::ManualSharedMemorySyncBufferDescriptor* d =
             m.mutable_manual_shared_memory_sync_buffer_descriptor();
         d->set_memory_name("");
         d->set_value_2(1);
         d->set_value_3(2);
         d->set_value_4(3);
         d->set_value_5(4);
         d->set_flag_6(false);
         m.set_value_6(5);
       }),
       "30 05 A2 06 0C 0A 00 10 01 18 02 20 03 28 04 30 00"},
      {"PlanesInNumberOrder", Make<bd::PlanesBufferDescriptor>([](bd::PlanesBufferDescriptor& m) {
         m.set_value_1(1);
         m.set_value_2(2);
         m.set_value_3(3);
         m.set_value_4(4);
         m.set_value_5(5);
         m.set_value_6(6);
         // Set before values 7 and 8, yet its 48 09 comes last: the order of the setter calls
         // leaves no trace in the bytes.
         m.set_value_9(9);
         m.set_value_7(7);
         m.set_value_8(8);
       }),
       "08 01 10 02 18 03 20 04 28 05 30 06 38 07 40 08 48 09"},

      // Eye tracking.
      {"EyeTrackingState", Make<QVEyeTrackingState>([](QVEyeTrackingState& m) {
         m.set_gaze_confidence(0.5f);
         m.set_left_confidence(1.0f);
         m.set_right_confidence(1.0f);
         m.set_left_flag(true);
         // A flag set to false is present and takes its two bytes, 28 00.
         m.set_right_flag(false);
         m.set_error(QV_EYE_TRACKING_ERROR_1);
         m.set_calibration_status(QV_EYE_TRACKING_CALIBRATION_STATUS_2);
       }),
       "0D 00 00 00 3F 15 00 00 80 3F 1D 00 00 80 3F 20 01 28 00 30 01 38 02"},

      // Persistent coordinate frames.
      {"PcfOneFrameWithState", Make<Pcf>([](Pcf& m) {
         // The frame is 44 hex, or 68 bytes: 5 for the identifier, 2 + 39 for the transform and 2
         // + 20 for the state with its four floats.
         PcfData* d = m.add_data();
         d->mutable_cfuid()->add_data(7);
         SetIdentity(d->mutable_transform());
         PcfState* s = d->mutable_pcf_state();
         s->set_confidence(1.0f);
         s->set_value_2(0);
         s->set_rotation_error(0);
         s->set_translation_error(0);
       }),
       "0A 44 0A 03 0A 01 07 12 27 " + kTransformIdentity +
           " 1A 14 0D 00 00 80 3F 15 00 00 00 00 1D 00 00 00 00 25 00 00 00 00"},

      // Graphics.
      {"FrameParamsOptionalDefaultsNotWritten", Make<FrameParams>([](FrameParams& m) {
         // Zeros that were set are written, while a field that was never set leaves no bytes. Tags
         // 20 and 30 are varints and the other four are floats, so the record is 4 * 5 + 2 * 2 =
         // 24 bytes.
         m.set_value_1(0);
         m.set_value_2(0);
         m.set_value_3(0);
         m.set_value_4(0);
         m.set_value_5(0);
         m.set_flag_6(false);
       }),
       "0D 00 00 00 00 15 00 00 00 00 1D 00 00 00 00 20 00 2D 00 00 00 00 30 00"},
      {"VirtualCamerasCountWithoutElements",
       Make<VirtualCameraInfoArray>([](VirtualCameraInfoArray& m) {
         // The count is an ordinary field that the encoder does not compare with the list, so 2
         // stands here with no cameras behind it.
         m.set_num_virtual_cameras(2);
         math::QVRectf* r = m.mutable_viewport();
         r->set_x(0);
         r->set_y(0);
         r->set_w(1);
         r->set_h(1);
       }),
       "08 02 12 14 0D 00 00 00 00 15 00 00 00 00 1D 00 00 80 3F 25 00 00 80 3F"},
      {"SerializerTypesUnpacked", Make<CreateClient_Reply>([](CreateClient_Reply& m) {
         m.set_result(QV_RESULT_0);
         // This list is not packed: every element repeats the tag 18, unlike the words of a frame
         // identifier, which share one tag and length.
         m.add_serializer_types(rss::RESOURCE_SERIALIZER_TYPE_DEFAULT);
         m.add_serializer_types(rss::RESOURCE_SERIALIZER_TYPE_CODEC);
         m.add_serializer_types(rss::RESOURCE_SERIALIZER_TYPE_GPU);
       }),
       "08 00 18 00 18 01 18 02"},

      // Hand tracking.
      {"HandStateBare", Make<QVHandTrackingHandState>(FillBareHand), kBareHand},
      {"HandStateWithLists", Make<QVHandTrackingHandState>([](QVHandTrackingHandState& m) {
         FillBareHand(m);
         // The two lists are fields 3 and 5 and fall between the confidence and the centre, so
         // kBareHand cannot be reused here. The floats are unpacked, one tag 1D per value, while
         // the flags are packed as 2A 02 01 00.
         m.add_keypose_confidences(0.5f);
         m.add_keypoints_mask(true);
         m.add_keypoints_mask(false);
       }),
       "08 09 15 00 00 80 3F 1D 00 00 00 3F 2A 02 01 00 32 0F " + kVec000Hex},
      {"HandConfiguration", Make<QVHandTrackingConfiguration>([](QVHandTrackingConfiguration& m) {
         m.add_keypose_enabled(true);
         m.add_keypose_enabled(false);
         m.add_keypose_enabled(true);
         m.set_hand_tracking_enabled(true);
         m.set_keypoint_filter_level(QV_KEYPOINT_FILTER_LEVEL_2);
         m.set_pose_filter_level(QV_POSE_FILTER_LEVEL_0);
       }),
       "0A 03 01 00 01 10 01 18 02 20 00"},

      // Raycast.
      {"RaycastResultStateMinusOne", Make<QVRaycastResult>([](QVRaycastResult& m) {
         FillRaycastResult(m);
         // Enums are written like int32, so minus one also takes the ten-byte form.
         m.set_state(QVRaycastResult::QV_RAYCAST_RESULT_STATE_MINUS_1);
       }),
       kRaycastResultHead + " 20 " + kMinusOne},
      {"RaycastResultStateTwo", Make<QVRaycastResult>([](QVRaycastResult& m) {
         FillRaycastResult(m);
         m.set_state(QVRaycastResult::QV_RAYCAST_RESULT_STATE_2);
       }),
       kRaycastResultHead + " 20 02"},
      {"RaycastQuery", Make<QVRaycastQuery>(FillQuery),
       kQueryVectors + " 20 04 28 03 35 00 00 B4 42 38 01"},
      {"RaycastQueryWideUnsigned", Make<QVRaycastQuery>([](QVRaycastQuery& m) {
         FillQuery(m);
         // 2147483648 is 2 to the power 31. Four groups of seven bits are zero and the fifth holds
         // 8, giving 80 80 80 80 08. As an unsigned value it is not sign-extended and stays at
         // five bytes.
         m.set_width(2147483648u);
       }),
       kQueryVectors + " 20 80 80 80 80 08 28 03 35 00 00 B4 42 38 01"},

      // Input.
      {"InputControllerStateAllDefaults",
       Make<QVInputControllerState>([](QVInputControllerState& m) {
         m.set_controller_id(0);
         // The controller length 48 is 72 bytes: head 13, tail 56 and 3 for field 16, whose tag 16
         // * 8 = 128 needs two bytes, 80 01.
         FillDefaultController(*m.mutable_controller());
         m.set_value_3(0);
       }),
       "08 00 12 48 " + kControllerHead + " " + kControllerTail + " 80 01 00 18 00"},
      {"InputControllerFlagsTriggerAndValue16",
       Make<QVInputControllerState>([](QVInputControllerState& m) {
         m.set_controller_id(0);
         QVInputControllerState_Controller* c = m.mutable_controller();
         FillDefaultController(*c);
         // Overwrites the zero trigger, so the head is spelled out in the row instead of taken
         // from kControllerHead. The length grows from 72 to 78 (4E): five bytes for the packed
         // flags and one more because 300 needs two bytes.
         c->set_trigger(0.5f);
         c->add_flags_10(true);
         c->add_flags_10(false);
         c->add_flags_10(true);
         c->set_value_16(300);
         m.set_value_3(0);
       }),
       "08 00 12 4E 25 00 00 00 3F 30 00 38 00 40 00 48 00 52 03 01 00 01 " + kControllerTail +
           " 80 01 AC 02 18 00"},
      {"ControllerSystemStateOneController",
       Make<QVControllerSystemState>([](QVControllerSystemState& m) {
         // Lengths nest from the inside out: the stream is 4 bytes, and the controller is 2 + 6 +
         // 2 = 10, written as 0A.
         QVControllerState* c = m.add_controllers();
         c->set_controller_id(1);
         QVControllerStream* s = c->add_streams();
         s->set_is_active(true);
         s->set_mode(QV_CONTROLLER_MODE_1);
         c->set_accuracy(QV_CONTROLLER_CALIB_ACCURACY_2);
         m.set_calib_accuracy(QV_CONTROLLER_CALIB_ACCURACY_3);
       }),
       "0A 0A 08 01 12 04 08 01 10 01 18 02 10 03"},
      {"ControllerSystemStateEmpty", Make<QVControllerSystemState>([](QVControllerSystemState& m) {
         m.set_calib_accuracy(QV_CONTROLLER_CALIB_ACCURACY_0);
       }),
       "10 00"},
      {"InputReplyNegativeResult",
       Make<QVInputStartControllerFeedbackPatternVibe_Reply>(
           [](QVInputStartControllerFeedbackPatternVibe_Reply& m) { m.set_result(-1); }),
       "08 " + kMinusOne},

      // Meshing.
      {"MeshingReplyUnsignedMax",
       Make<QVMeshingDestroyClient_Reply>(
           [](QVMeshingDestroyClient_Reply& m) { m.set_result(4294967295u); }),
       "08 FF FF FF FF 0F"},
      {"MeshingSettings", Make<QVMeshingSettings>(FillMeshSettings), kMeshSettings},
      {"MeshingCreateClient", Make<QVMeshingCreateClient>([](QVMeshingCreateClient& m) {
         FillMeshSettings(*m.mutable_settings());
       }),
       "0A 0C " + kMeshSettings},
      {"MeshingCreateClientReply", Make<QVMeshingCreateClient_Reply>([](QVMeshingCreateClient_Reply& m) {
         m.set_result(0);
         m.mutable_client_handle()->set_handle(5);
       }),
       "08 00 12 02 08 05"},
      {"MeshingExtentsUnitBox", Make<QVMeshingExtents>([](QVMeshingExtents& m) {
         SetVec3(m.mutable_center(), 0, 0, 0);
         SetQuat(m.mutable_rotation(), 0, 0, 0, 1);
         SetVec3(m.mutable_extents(), 1, 1, 1);
       }),
       "0A 0F " + kVec000Hex + " 12 14 " + kQuatIdentityHex +
           " 1A 0F 0D 00 00 80 3F 15 00 00 80 3F 1D 00 00 80 3F"},
      {"MeshingBlockRequestNoWords", Make<QVMeshingBlockRequest>([](QVMeshingBlockRequest& m) {
         // Makes the identifier present without words. It still appears, as 0A 00.
         m.mutable_id();
         m.set_level(2);
       }),
       "0A 00 10 02"},
      {"MeshingRequestMeshOneBlock", Make<QVMeshingRequestMesh>([](QVMeshingRequestMesh& m) {
         m.mutable_client_handle()->set_handle(5);
         // The block is 7 bytes: 5 for the identifier with its single packed word and 2 for the
         // level.
         QVMeshingBlockRequest* r = m.add_requests();
         r->mutable_id()->add_data(7);
         r->set_level(1);
       }),
       "0A 02 08 05 12 07 0A 03 0A 01 07 10 01"},
      {"MeshingRequestMeshNoBlocks", Make<QVMeshingRequestMesh>([](QVMeshingRequestMesh& m) {
         m.mutable_client_handle()->set_handle(5);
       }),
       "0A 02 08 05"},

      // Image tracking.
      {"ImageTargetResult", Make<QVImageTrackerTargetResult>([](QVImageTrackerTargetResult& m) {
         m.set_status(QV_IMAGE_TRACKER_TARGET_STATUS_1);
       }),
       "08 01"},
      {"ImageAddTargetEmptyImageData",
       Make<QVImageTrackerAddTargetFromArray>([](QVImageTrackerAddTargetFromArray& m) {
         m.mutable_tracker_handle()->set_handle(1);
         QVImageTrackerTargetSettings* s = m.mutable_target_settings();
         // An empty name that was set is still written, as 0A 00. The settings are then 2 + 5 + 2
         // + 2 = 11 bytes, the 0B length.
         s->set_name("");
         s->set_length(1.0f);
         s->set_flag_3(false);
         s->set_flag_4(false);
         m.set_width(2);
         m.set_height(3);
         m.set_format(QV_IMAGE_TRACKER_IMAGE_FORMAT_0);
         // Setting empty data makes the field present and adds 32 00. Leaving out the call would
         // drop those two bytes.
         m.set_image_data("");
       }),
       "0A 02 08 01 12 0B 0A 00 15 00 00 80 3F 18 00 20 00 18 02 20 03 28 00 32 00"},
      {"ImageReplyNegativeResult",
       Make<QVImageTrackerDestroy_Reply>([](QVImageTrackerDestroy_Reply& m) { m.set_result(-1); }),
       "08 " + kMinusOne},
  };
}

// Every row is complete.
class PlatformGolden : public ::testing::TestWithParam<GoldenRow> {};

TEST_P(PlatformGolden, EncodesAndDecodesExactly) { CheckGolden(GetParam()); }

// The last argument names each case. gtest needs those names to be unique within the suite and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Records, PlatformGolden, ::testing::ValuesIn(Cases()),
                         LabelName());

}  // namespace
}  // namespace qv
