// Completeness of platform records: a record is complete only when every
// required field is present and every present sub-record (list elements
// included) is complete. An incomplete record must not go on the wire, and
// its bytes must not decode as a whole record.
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio.pb.h"
#include "bufferdescriptors.pb.h"
#include "eyetracking.pb.h"
#include "graphics.pb.h"
#include "handtracking.pb.h"
#include "imagetracking.pb.h"
#include "input.pb.h"
#include "meshing2.pb.h"
#include "persistentcoordframe.pb.h"
#include "platform_testing.h"
#include "qvsdktypes.pb.h"
#include "raycast.pb.h"
#include "resourcesharingservice.pb.h"

namespace qv {
namespace {

using namespace platformtest;
using namespace prototest;

// The identifier holds only a list of words, so touching it is enough to make it complete. The
// state stays unset because a frame may lack it, as the row without state shows.
void FillPcfFrame(sd::PcfData* d) {
  d->mutable_cfuid();
  SetIdentity(d->mutable_transform());
}

// Zeros and false are set explicitly because presence is what counts, not the value. Dropping one
// of these calls would leave the state incomplete even though the getter would return the same
// value.
void FillEyeState(sd::QVEyeTrackingState* s) {
  s->set_gaze_confidence(1);
  s->set_left_confidence(1);
  s->set_right_confidence(1);
  s->set_left_flag(false);
  s->set_right_flag(false);
  s->set_error(sd::QV_EYE_TRACKING_ERROR_NONE);
  s->set_calibration_status(sd::QV_EYE_TRACKING_CALIBRATION_STATUS_0);
}

void FillCamera(sd::VirtualCameraInfo* v) {
  v->set_virtual_camera_id(1);
  v->mutable_projection();  // a matrix with no values is complete
  // SetIdentity must fill both the rotation and the position here. The row for a camera without
  // rotation starts from this state and removes one of them.
  SetIdentity(v->mutable_transform());
  v->set_left(0);
  v->set_right(0);
  v->set_top(0);
  v->set_bottom(0);
}

// Used for the full extents as well as for list elements, so it takes the pointer that both the
// mutable and the add accessors return.
void FillClipExtents(sd::ClipExtentsInfo* e) {
  e->set_virtual_camera_id(0);
  e->mutable_projection();
  SetIdentity(e->mutable_transform());
}

// Builds a complete reply with one camera and no clip extents. The clip extents rows add theirs on
// top, so a refusal there comes from what they added. It takes a reference so that it can also be
// given to Make directly.
void FillContractReply(sd::StartNewContract_Reply& r) {
  r.set_result(sd::QV_RESULT_0);
  r.set_return_code(sd::StartNewContract::RETURN_CODE_0);
  r.set_contract_id(1);
  sd::VirtualCameraInfoArray* cams = r.mutable_virtual_cameras();
  cams->set_num_virtual_cameras(1);
  math::QVRectf* vp = cams->mutable_viewport();
  vp->set_x(0);
  vp->set_y(0);
  vp->set_w(1);
  vp->set_h(1);
  // Adds the camera at index 0, which the row without rotation later edits by that index. The
  // count set above is a separate field and has to be kept in step by hand.
  FillCamera(cams->add_virtual_cameras());
}

// Leaves out the keypose and keypoint lists, since an empty list never makes a record incomplete.
void FillHand(sd::QVHandTrackingHandState* h) {
  h->set_keypose(sd::QV_HAND_TRACKING_KEY_POSE_0);
  h->set_hand_confidence(1);
  SetVec3(h->mutable_hand_center(), 0, 0, 0);
}

// Sets all seven fields, so a row can clear a single one and know that nothing else is missing.
// The golden test has a helper of the same name with other values; each lives in its own unnamed
// namespace, so they do not clash.
void FillQuery(sd::QVRaycastQuery* q) {
  SetVec3(q->mutable_position(), 0, 0, 0);
  SetVec3(q->mutable_direction(), 0, 0, 1);
  SetVec3(q->mutable_up_vector(), 0, 1, 0);
  q->set_width(1);
  q->set_height(1);
  q->set_horizontal_fov(1);
  q->set_flag_7(false);
}


// World orientation and touch positions are not set here. Rows that need them add them after this
// call.
void FillInputState(sd::QVInputControllerState& s) {
  s.set_controller_id(1);
  FillDefaultController(*s.mutable_controller());
  s.set_value_3(0);
}

// Fills all nine values, so that the row clearing value 9 lacks exactly one.
void FillPlanes(bd::PlanesBufferDescriptor* p) {
  p->set_value_1(1);
  p->set_value_2(2);
  p->set_value_3(3);
  p->set_value_4(4);
  p->set_value_5(5);
  p->set_value_6(6);
  p->set_value_7(7);
  p->set_value_8(8);
  p->set_value_9(9);
}

// Sets only the two plain values. Surface information and serializer are left for the rows that
// test them.
void FillResource(rss::SharedResource* r) {
  r->set_value_1(1);
  r->set_value_2(2);
}

// The last value in a row says whether the record is complete. A false row proves its point only
// when the named gap is the sole one, so many rows fill a whole record and then clear one field.
// Otherwise a rule could be lost while the row still passes for another reason.
std::vector<CompletenessRow> Cases() {
  using namespace sd;
  return {
      // Base types.
      {"HandleWithoutValue", Empty<QVHandle>(), false},
      {"SnapshotWithoutValue", Empty<QVSnapshot>(), false},
      {"FrameUidWithoutWords", Empty<QVCoordinateFrameUID>(), true},
      {"PairWithIncompleteTransform", Make<QVSnapshotTransformPair>([](QVSnapshotTransformPair& m) {
         m.mutable_coordinate_frame();
         SetIdentity(m.mutable_transform());
         // Clearing removes the field's presence, which setting it to 0 would not do. The gap is
         // three levels down, from pair to transform to position, and still makes the pair
         // incomplete.
         m.mutable_transform()->mutable_position()->clear_z();
       }),
       false},
      {"PairComplete", Make<QVSnapshotTransformPair>([](QVSnapshotTransformPair& m) {
         // The frame identifier has no words, yet the pair is complete, because an empty list is
         // allowed.
         m.mutable_coordinate_frame();
         SetIdentity(m.mutable_transform());
       }),
       true},

      // Replies need their result, whatever it reads as.
      {"AudioReplyOnlyResult", Make<QVAudioInitializeContext_Reply>(
                                   [](QVAudioInitializeContext_Reply& m) { m.set_result(4); }),
       false},
      {"AudioReplyOnlyValue", Make<QVAudioInitializeContext_Reply>(
                                  [](QVAudioInitializeContext_Reply& m) { m.set_init_value(1); }),
       false},
      {"PcfReplyWithoutResult", Empty<QVPersistentCoordinateFrameRequestAll_Reply>(), false},
      {"HandReplyWithoutResult", Empty<QVHandTrackingDestroy_Reply>(), false},
      {"FieldlessRequests", Empty<QVHandTrackingCreate>(), true},

      // Eye tracking.
      {"EyeStateMissingRightFlagInReply", Make<QVEyeTrackingGetState_Reply>([](QVEyeTrackingGetState_Reply& m) {
         m.set_result(0);
         FillEyeState(m.mutable_state());
         // The gap is in the nested state while the reply's own result is set. The next row is the
         // same without this line, so the two together pin the verdict to the right flag.
         m.mutable_state()->clear_right_flag();
       }),
       false},
      {"EyeStateReplyComplete", Make<QVEyeTrackingGetState_Reply>([](QVEyeTrackingGetState_Reply& m) {
         m.set_result(0);
         FillEyeState(m.mutable_state());
       }),
       true},
      {"EyeStaticDataEmptyFrames", Make<QVEyeTrackingStaticData>([](QVEyeTrackingStaticData& m) {
         // Each identifier is present but has no words. Presence is all that is asked of them, so
         // the record counts as complete.
         m.mutable_gaze_frame_uid();
         m.mutable_left_frame_uid();
         m.mutable_right_frame_uid();
       }),
       true},
      {"EyeDestroyWithEmptyHandle", Make<QVEyeTrackingDestroy>(
                                        [](QVEyeTrackingDestroy& m) { m.mutable_tracker_handle(); }),
       false},

      // Persistent coordinate frames.
      {"PcfNoFrames", Empty<Pcf>(), true},
      {"PcfSecondFrameWithoutTransform", Make<Pcf>([](Pcf& m) {
         // The first frame is whole, so the check has to go past the first list element to find
         // the fault.
         FillPcfFrame(m.add_data());
         m.add_data()->mutable_cfuid();
       }),
       false},
      {"PcfSecondFrameTransformMissingW", Make<Pcf>([](Pcf& m) {
         FillPcfFrame(m.add_data());
         PcfData* d = m.add_data();
         FillPcfFrame(d);
         // The second frame is filled completely and then loses one number of its rotation. The
         // gap sits in the second element, inside a nested record of a nested record.
         d->mutable_transform()->mutable_rotation()->clear_w();
       }),
       false},
      {"PcfFrameWithoutState", Make<PcfData>([](PcfData& m) { FillPcfFrame(&m); }), true},
      {"PcfFrameStateMissingTranslation", Make<PcfData>([](PcfData& m) {
         FillPcfFrame(&m);
         // The state may be absent, as the row above shows, but once it is present all its
         // required fields count. Only the translation error is missing here.
         PcfState* s = m.mutable_pcf_state();
         s->set_confidence(1);
         s->set_value_2(0);
         s->set_rotation_error(0);
       }),
       false},

      // Graphics.
      {"FrameParamsMissingFlag6", Make<FrameParams>([](FrameParams& m) {
         m.set_value_1(0);
         m.set_value_2(0);
         m.set_value_3(0);
         m.set_value_4(0);
         m.set_value_5(0);
         // Value 7 may be left unset, so giving it does not make up for the missing flag 6.
         m.set_value_7(1);
       }),
       false},
      {"ContractReplyWithoutClipExtents", Make<StartNewContract_Reply>(FillContractReply), true},
      {"ContractReplyClipExtentsWithoutFull", Make<StartNewContract_Reply>([](StartNewContract_Reply& m) {
         FillContractReply(m);
         ClipExtentsInfoArray* c = m.mutable_clip_extents();
         // The count is set and the extents list is empty, so the missing full extents are what
         // make this incomplete.
         c->set_num_clip_extents(0);
       }),
       false},
      {"ContractReplyClipExtentsComplete", Make<StartNewContract_Reply>([](StartNewContract_Reply& m) {
         FillContractReply(m);
         ClipExtentsInfoArray* c = m.mutable_clip_extents();
         // The full extents stand apart from the list: they are needed even when the list has
         // elements. This row supplies both, and the count matches the one element added.
         FillClipExtents(c->mutable_full_extents());
         FillClipExtents(c->add_virtual_camera_extents());
         c->set_num_clip_extents(1);
       }),
       true},
      {"ContractReplyCameraWithoutRotation", Make<StartNewContract_Reply>([](StartNewContract_Reply& m) {
         FillContractReply(m);
         // Index 0 exists only because FillContractReply added a camera; the indexed accessor does
         // not create elements. The whole rotation is removed here, not just one of its numbers.
         m.mutable_virtual_cameras()->mutable_virtual_cameras(0)->mutable_transform()->clear_rotation();
       }),
       false},
      {"ClientReplyWithoutCodec", Make<CreateClient_Reply>(
                                      [](CreateClient_Reply& m) { m.set_result(QV_RESULT_1); }),
       true},
      {"ClientReplyCodecWithoutType", Make<CreateClient_Reply>([](CreateClient_Reply& m) {
         m.set_result(QV_RESULT_1);
         // Setting value 2 makes the codec present, and from then on its type is required. The row
         // above passes because it never touches the codec.
         m.mutable_codec()->set_value_2(3);
       }),
       false},
      {"RenderTargetsIncompleteBuffer", Make<RenderTargetsInfo>([](RenderTargetsInfo& m) {
         RenderBufferInfo* b = m.add_buffers();
         // Repeated calls to the mutable accessor return the same colour record, so these three
         // lines fill one object. With those fields set the buffer still counts as incomplete.
         b->mutable_color()->set_format(SURFACE_FORMAT_1);
         b->mutable_color()->set_width(1);
         b->mutable_color()->set_height(1);
         m.set_num_render_buffers(1);
         m.set_value_3(0);
         m.set_value_4(0);
       }),
       false},

      // Resource sharing.
      {"CodecEmpty", Empty<rss::Codec>(), false},
      {"DefaultSerializerInfoEmpty", Empty<rss::DefaultResourceSerializerInfo>(), true},
      {"CodecInfoWithEmptyCodec", Make<rss::CodecResourceSerializerInfo>(
                                      [](rss::CodecResourceSerializerInfo& m) { m.mutable_codec(); }),
       false},
      {"ContextEmpty", Empty<rss::ResourceContext>(), true},
      {"ContextWithoutContractId", Make<rss::ResourceContext>(
                                       [](rss::ResourceContext& m) { m.mutable_contract_info(); }),
       false},
      {"SerializerGpuMissingValue2", Make<rss::ResourceSerializer>([](rss::ResourceSerializer& m) {
         m.set_serializer_type(rss::RESOURCE_SERIALIZER_TYPE_GPU);
         // The type is given, so the gap is in the GPU info, which has value 1 but lacks value 2.
         m.mutable_gpu_resource_serializer_info()->set_value_1(1);
       }),
       false},
      {"SerializerWithEmptyDefaultInfo", Make<rss::ResourceSerializer>([](rss::ResourceSerializer& m) {
         m.set_serializer_type(rss::RESOURCE_SERIALIZER_TYPE_DEFAULT);
         // This info record has nothing required in it, so a bare mutable call leaves the
         // serializer complete.
         m.mutable_default_resource_serializer_info();
       }),
       true},
      {"SerializerIncompleteMemoryInfo", Make<rss::ResourceSerializer>([](rss::ResourceSerializer& m) {
         m.set_serializer_type(rss::RESOURCE_SERIALIZER_TYPE_DEFAULT);
         // Memory info comes on top of the serializer's type. Starting it with value 1 alone is
         // enough to spoil a record that has its type.
         m.mutable_memory_info()->set_value_1(1);
       }),
       false},
      {"SharingConfigIncompleteSerializer", Make<rss::ResourceSharingConfig>(
                                               [](rss::ResourceSharingConfig& m) { m.mutable_serializer(); }),
       false},
      {"PackageWithoutResources", Make<rss::ResourcePackage>(
                                      [](rss::ResourcePackage& m) { m.set_value_1(1); }),
       true},
      {"PackageResourceMissingValue2", Make<rss::ResourcePackage>([](rss::ResourcePackage& m) {
         m.set_value_1(1);
         // A package with an empty resource list is complete, as the row above shows. Adding one
         // resource that lacks value 2 changes the answer.
         m.add_resources()->set_value_1(1);
       }),
       false},
      {"ResourceSurfaceMissingHeight", Make<rss::SharedResource>([](rss::SharedResource& m) {
         FillResource(&m);
         // The resource itself is filled first, so the only thing missing is the height inside the
         // surface information.
         m.mutable_surface_information()->set_format(rss::SURFACE_RESOURCE_FORMAT_1);
         m.mutable_surface_information()->set_width(1);
       }),
       false},

      // Buffer descriptors.
      {"DescriptorRawWithoutValue6", Make<bd::BufferDescriptor>(
                                         [](bd::BufferDescriptor& m) { m.mutable_raw_buffer_descriptor(); }),
       false},
      {"DescriptorPlanesMissingOne", Make<bd::BufferDescriptor>([](bd::BufferDescriptor& m) {
         FillPlanes(m.mutable_planes_buffer_descriptor());
         // All nine values were set just before, so this leaves exactly one missing. The next row
         // keeps it and is complete.
         m.mutable_planes_buffer_descriptor()->clear_value_9();
         m.set_value_6(1);
       }),
       false},
      {"DescriptorPlanesComplete", Make<bd::BufferDescriptor>([](bd::BufferDescriptor& m) {
         FillPlanes(m.mutable_planes_buffer_descriptor());
         m.set_value_6(1);
       }),
       true},
      {"DescriptorFramePackageIncomplete", Make<bd::BufferDescriptor>([](bd::BufferDescriptor& m) {
         // The gap lies deep: descriptor, frame, package, resource, serializer and finally the GPU
         // info, where value 2 is never set. The resource's own values and the serializer's type
         // are filled, so they cannot be the cause.
         bd::FrameBufferDescriptor* f = m.mutable_frame_buffer_descriptor();
         f->set_value_1(1);
         f->mutable_resource_package()->set_value_1(1);
         rss::SharedResource* r = f->mutable_resource_package()->add_resources();
         FillResource(r);
         r->mutable_serializer()->mutable_gpu_resource_serializer_info()->set_value_1(1);
         r->mutable_serializer()->set_serializer_type(rss::RESOURCE_SERIALIZER_TYPE_GPU);
         m.set_value_6(1);
       }),
       false},
      {"DataArrayStreamMissingField", Make<bd::DataArrayDescriptor>([](bd::DataArrayDescriptor& m) {
         bd::DataArray* a = m.add_data_arrays();
         a->set_value_1(1);
         a->set_value_2(2);
         // The array has its own values, and the fault is in its stream, two lists below the
         // descriptor. With no arrays at all the descriptor is complete, as the next row shows.
         bd::DataArrayStream* s = a->add_streams();
         s->set_type(bd::DataArrayStream::DATA_ARRAY_TYPE_5);
         s->set_value_2(1);
         s->set_value_3(1);
       }),
       false},
      {"DataArrayDescriptorEmpty", Empty<bd::DataArrayDescriptor>(), true},

      // Hand tracking.
      {"HandDataRightWithoutCenter", Make<QVHandTrackingData>([](QVHandTrackingData& m) {
         FillHand(m.mutable_left_hand_state());
         FillHand(m.mutable_right_hand_state());
         // The left hand stays whole, so checking only the first hand would miss this. The centre
         // is removed as a record, not emptied.
         m.mutable_right_hand_state()->clear_hand_center();
       }),
       false},
      {"HandDataComplete", Make<QVHandTrackingData>([](QVHandTrackingData& m) {
         FillHand(m.mutable_left_hand_state());
         FillHand(m.mutable_right_hand_state());
       }),
       true},
      {"HandStaticDataEmpty", Empty<QVHandTrackingStaticData>(), true},
      {"HandStaticKeypointWithoutValidity", Make<QVHandTrackingStaticData>([](QVHandTrackingStaticData& m) {
         // A single call adds a keypoint and makes its identifier present, but gives no validity.
         // The static data is complete with no keypoints, so this one element decides the result.
         m.add_right_hand_keypoints()->mutable_frame_uid();
       }),
       false},
      {"HandConfigurationNoKeyPoses", Make<QVHandTrackingConfiguration>([](QVHandTrackingConfiguration& m) {
         // The list of enabled keyposes is never filled. The three single fields are enough.
         m.set_hand_tracking_enabled(true);
         m.set_keypoint_filter_level(QV_KEYPOINT_FILTER_LEVEL_0);
         m.set_pose_filter_level(QV_POSE_FILTER_LEVEL_0);
       }),
       true},

      // Raycast.
      {"QueryWithoutFlag", Make<QVRaycastQuery>([](QVRaycastQuery& m) {
         FillQuery(&m);
         // The flag was set to false, so clearing it leaves the getter's answer unchanged. Only
         // presence differs, and that decides completeness.
         m.clear_flag_7();
       }),
       false},
      {"RequestQueryUpMissingZ", Make<QVRaycastRequest>([](QVRaycastRequest& m) {
         FillQuery(m.mutable_query());
         // The request holds the query, which holds the vector, so the missing z is found two
         // levels down. The next row is the same request without this line.
         m.mutable_query()->mutable_up_vector()->clear_z();
       }),
       false},
      {"RequestComplete", Make<QVRaycastRequest>([](QVRaycastRequest& m) { FillQuery(m.mutable_query()); }),
       true},

      // Input.
      {"InputStateComplete", Make<QVInputControllerState>(FillInputState), true},
      {"InputStateOrientationMissingW", Make<QVInputControllerState>([](QVInputControllerState& m) {
         FillInputState(m);
         // World orientation may be left out, so the row first fills all four numbers and then
         // removes w. Setting only the others would test the same thing, but this shows that the
         // rest is whole.
         SetQuat(m.mutable_controller()->mutable_world_orientation(), 0, 0, 0, 1);
         m.mutable_controller()->mutable_world_orientation()->clear_w();
       }),
       false},
      {"InputStateTouchPositionIncomplete", Make<QVInputControllerState>([](QVInputControllerState& m) {
         FillInputState(m);
         SetVec3(m.mutable_controller()->add_touch_positions(), 0, 0, 0);
         // Each add call appends a new element. The first position is full and the second has only
         // x, so the fault is again past the start of the list.
         m.mutable_controller()->add_touch_positions()->set_x(1);
       }),
       false},
      {"InputStateGestureMissingAngle", Make<QVInputControllerState>([](QVInputControllerState& m) {
         FillInputState(m);
         // FillInputState has already filled the gesture, so this removes one number from a whole
         // record.
         m.mutable_controller()->mutable_touchpad_gesture()->clear_angle();
       }),
       false},
      {"InputStateControllerMissingDof", Make<QVInputControllerState>([](QVInputControllerState& m) {
         FillInputState(m);
         // Clears a field of the controller itself, whereas the rows above break records nested
         // inside it.
         m.mutable_controller()->clear_dof();
       }),
       false},
      {"SystemStateNoControllers", Make<QVControllerSystemState>([](QVControllerSystemState& m) {
         m.set_calib_accuracy(QV_CONTROLLER_CALIB_ACCURACY_0);
       }),
       true},
      {"SystemStateStreamWithoutMode", Make<QVControllerSystemState>([](QVControllerSystemState& m) {
         QVControllerState* c = m.add_controllers();
         c->set_controller_id(1);
         c->set_accuracy(QV_CONTROLLER_CALIB_ACCURACY_1);
         // The stream gets its active flag but no mode, while its controller and the system state
         // have their other fields set. With no controllers the system state is complete, as the
         // row above shows.
         c->add_streams()->set_is_active(true);
         m.set_calib_accuracy(QV_CONTROLLER_CALIB_ACCURACY_0);
       }),
       false},

      // Meshing.
      {"MeshRequestNoBlocks", Make<QVMeshingRequestMesh>([](QVMeshingRequestMesh& m) {
         // The handle needs its value: the next row makes the handle present without one and is
         // refused. The request list may stay empty.
         m.mutable_client_handle()->set_handle(1);
       }),
       true},
      {"MeshRequestHandleWithoutValue", Make<QVMeshingRequestMesh>(
                                            [](QVMeshingRequestMesh& m) { m.mutable_client_handle(); }),
       false},
      {"MeshExtentsWithoutRotation", Make<QVMeshingExtents>([](QVMeshingExtents& m) {
         // Centre and extents are both whole, which leaves the absent rotation as the reason for
         // refusal.
         SetVec3(m.mutable_center(), 0, 0, 0);
         SetVec3(m.mutable_extents(), 1, 1, 1);
       }),
       false},
      {"MeshCameraInfoEmptyProjection", Make<QVMeshingVirtualCameraBufferInfo>(
                                            [](QVMeshingVirtualCameraBufferInfo& m) {
                                              // A projection without values counts as complete,
                                              // just as in FillCamera, while the transform must be
                                              // filled down to its single numbers.
                                              m.mutable_projection();
                                              SetIdentity(m.mutable_transform());
                                            }),
       true},

      // Image tracking.
      {"ImageStaticReplyEmptyFrame", Make<QVImageTrackerGetTargetStaticData_Reply>(
                                         [](QVImageTrackerGetTargetStaticData_Reply& m) {
                                           m.set_result(0);
                                           // One chain of calls makes both the output and its
                                           // frame identifier present. The identifier has no
                                           // words, which is allowed.
                                           m.mutable_output()->mutable_coordinate_frame();
                                         }),
       true},
      {"ImageAddTargetWithoutImageData", Make<QVImageTrackerAddTargetFromArray>(
                                             [](QVImageTrackerAddTargetFromArray& m) {
                                               // Everything but the image data is set, and the
                                               // record is still complete, so the data is optional.
                                               // Absent data also differs from empty data, which
                                               // the golden test shows being written as 32 00.
                                               m.mutable_tracker_handle()->set_handle(1);
                                               QVImageTrackerTargetSettings* s = m.mutable_target_settings();
                                               s->set_name("t");
                                               s->set_length(1);
                                               s->set_flag_3(false);
                                               s->set_flag_4(true);
                                               m.set_width(1);
                                               m.set_height(1);
                                               m.set_format(QV_IMAGE_TRACKER_IMAGE_FORMAT_2);
                                             }),
       true},
      {"ImageTargetSettingsWithoutName", Make<QVImageTrackerUpdateTargetSettings>(
                                             [](QVImageTrackerUpdateTargetSettings& m) {
                                               m.mutable_tracker_handle()->set_handle(1);
                                               m.mutable_target_handle()->set_handle(2);
                                               // Both handles carry values and the other settings
                                               // are present, so the missing name alone makes the
                                               // record incomplete. An empty name would be enough
                                               // to complete it.
                                               QVImageTrackerTargetSettings* s = m.mutable_target_settings();
                                               s->set_length(1);
                                               s->set_flag_3(false);
                                               s->set_flag_4(false);
                                             }),
       false},
  };
}

class PlatformRequired : public ::testing::TestWithParam<CompletenessRow> {};

TEST_P(PlatformRequired, CompletenessDecidesEncodingAndDecoding) {
  // Silences the log for as long as the object lives, so it must be a named variable declared
  // before the check. An unnamed temporary would be destroyed at the end of its own statement and
  // have no effect on the check.
  google::protobuf::LogSilencer quiet;  // refused decodes log an error
  CheckCompleteness(GetParam());
}

// The golden suite uses the prefix Records too. The suite names differ, so the full test names
// stay distinct when both files are linked into one program.
INSTANTIATE_TEST_SUITE_P(Records, PlatformRequired, ::testing::ValuesIn(Cases()),
                         LabelName());

}  // namespace
}  // namespace qv
