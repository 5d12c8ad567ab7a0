// Declared defaults of platform records, the value sets of their
// enumerations, and the oneof groups.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "audio.pb.h"
#include "bufferdescriptors.pb.h"
#include "eyetracking.pb.h"
#include "graphics.pb.h"
#include "handtracking.pb.h"
#include "headtracking.pb.h"
#include "imagetracking.pb.h"
#include "input.pb.h"
#include "meshing2.pb.h"
#include "persistentcoordframe.pb.h"
#include "platform_testing.h"
#include "qvkeycodes.pb.h"
#include "qvsdktypes.pb.h"
#include "raycast.pb.h"
#include "resourcesharingservice.pb.h"

namespace qv {
namespace {

using namespace platformtest;
using namespace prototest;
using google::protobuf::MessageLite;

// A record type with the defaults it must read before anything is set and
// again after Clear. `fill` is wire bytes that set the checked fields to
// other values and add an unknown field, so Clear has something to undo.
struct DefaultsCase {
  std::string label;
  // Hides the record type inside a closure, so that rows for different types can share one vector
  // and one test body.
  std::function<void()> run;
};

// Lets GoogleTest name the row by its label in messages instead of printing the raw bytes of the
// struct.
void PrintTo(const DefaultsCase& c, std::ostream* os) { *os << c.label; }

// Builds the row for record type T. The same `check` runs on a new object and again after Clear,
// so it may only state what holds for an unset record. T is named by the caller because a lambda
// does not let it be deduced.
template <typename T>
DefaultsCase Defaults(const std::string& name, const std::string& fill,
                      std::function<void(const T&)> check) {
  // `fill` and `check` are captured by copy: the closure runs long after the arguments of this
  // call are gone.
  return {name, [fill, check]() {
            T m;
            check(m);
            // Defaults live in the getters and are not written, so a record whose getters return 4
            // or 1.0 still encodes to zero bytes.
            EXPECT_EQ(m.ByteSizeLong(), 0u) << "a new record writes nothing";
            // The appended F8 07 01 is field 127 with the value 1, there to be kept as an unknown
            // field. The partial parse is used because `fill` need not set every required field. A
            // failed ASSERT ends this row only.
            ASSERT_TRUE(m.ParsePartialFromString(HexToBytes(fill + " F8 07 01")));
            // Guards the rest of the row: if nothing had been set, the checks after Clear would
            // pass without proving anything.
            ASSERT_NE(m.ByteSizeLong(), 0u);
            m.Clear();
            // Shows that Clear restores the declared defaults and does not simply zero the memory;
            // a confidence with the default 1.0 must read 1.0 again after `fill` made it 0.0.
            check(m);
            EXPECT_EQ(m.ByteSizeLong(), 0u) << "Clear unsets every field and drops unknowns";
          }};
}

// One row per record, each with its own `fill`. For a check to mean something after Clear, `fill`
// should give the field a value other than its default; 08 05, for example, sets field 1 to 5. The
// other test source has a function of the same name, and the unnamed namespace keeps the two
// apart.
std::vector<DefaultsCase> Cases() {
  using namespace sd;
  return {
      Defaults<QVHandle>("HandleAllBitsSet", "08 05", [](const QVHandle& m) {
        // Needed beside the value check, because a handle explicitly set to all ones would read
        // the same as an unset one.
        EXPECT_FALSE(m.has_handle());
        EXPECT_EQ(m.handle(), UINT64_MAX);
      }),
      Defaults<QVSnapshot>("SnapshotZero", "08 05",
                           [](const QVSnapshot& m) { EXPECT_EQ(m.snapshot(), 0u); }),
      Defaults<QVAudioInitializeContext_Reply>(
          "AudioReply", "08 01 15 00 00 80 3F", [](const QVAudioInitializeContext_Reply& m) {
            // The default is 4, not zero, so an unset result is not the same as a result of 0.
            // `fill` sets it to 1.
            EXPECT_EQ(m.result(), 4);
            EXPECT_EQ(m.init_value(), 0.0f);
          }),
      Defaults<QVEyeTrackingState>(
          "EyeState", "0D 00 00 00 00 15 00 00 00 00 1D 00 00 00 00 20 01 28 01 30 01 38 02",
          [](const QVEyeTrackingState& m) {
            // The three confidences default to 1.0 and `fill` sets them to 0.0, the reverse of the
            // usual zero default. The flags go the other way, from false to true.
            EXPECT_EQ(m.gaze_confidence(), 1.0f);
            EXPECT_EQ(m.left_confidence(), 1.0f);
            EXPECT_EQ(m.right_confidence(), 1.0f);
            EXPECT_FALSE(m.left_flag());
            EXPECT_FALSE(m.right_flag());
            EXPECT_EQ(m.error(), QV_EYE_TRACKING_ERROR_NONE);
            EXPECT_EQ(m.calibration_status(), QV_EYE_TRACKING_CALIBRATION_STATUS_0);
          }),
      Defaults<QVEyeTrackingCreate_Reply>(
          "EyeReply", "08 00",
          [](const QVEyeTrackingCreate_Reply& m) { EXPECT_EQ(m.result(), 4); }),
      Defaults<QVPersistentCoordinateFrameRequestAll_Reply>(
          "PcfReply", "08 00",
          [](const QVPersistentCoordinateFrameRequestAll_Reply& m) { EXPECT_EQ(m.result(), 4); }),
      Defaults<PcfData>("PcfFrameStateReadsZeros", "1A 05 0D 00 00 80 3F", [](const PcfData& m) {
        // `fill` sends field 3 as a five-byte message with a 1.0 float inside (0D 00 00 80 3F), so
        // Clear has a nested record to undo.
        EXPECT_FALSE(m.has_pcf_state());
        // Reading an unset submessage returns its default instance, so the chained getter is valid
        // and does not make the field present.
        EXPECT_EQ(m.pcf_state().confidence(), 0.0f);
      }),
      Defaults<FrameParams>("FrameParamsOptionals", "38 05 45 00 00 80 3F 48 01",
                            [](const FrameParams& m) {
                              // `fill` writes 5 to field 7 (38 05), 1.0 to field 8 (45 00 00 80
                              // 3F) and true to field 9 (48 01), each different from the default
                              // checked here.
                              EXPECT_EQ(m.value_7(), 1);
                              EXPECT_EQ(m.value_8(), 1000.0f);
                              EXPECT_FALSE(m.flag_9());
                            }),
      Defaults<StartNewContract_Reply>("GraphicsReply", "08 03 10 02",
                                       [](const StartNewContract_Reply& m) {
                                         EXPECT_EQ(m.result(), QV_RESULT_0);
                                         EXPECT_EQ(m.return_code(), StartNewContract::RETURN_CODE_0);
                                       }),
      Defaults<rss::Codec>("CodecTypeOne", "10 07", [](const rss::Codec& m) {
        // `fill` sets only field 2 (10 07), so the type stays unset throughout and its getter
        // keeps giving the default.
        EXPECT_FALSE(m.has_type());
        EXPECT_EQ(m.type(), rss::Codec::CODEC_TYPE_1);
        EXPECT_EQ(m.value_2(), 0u);
      }),
      Defaults<rss::ResourceSerializer>("SerializerNoMember", "08 02 2A 02 08 01",
                                        [](const rss::ResourceSerializer& m) {
                                          EXPECT_EQ(m.serializer_type(),
                                                    rss::RESOURCE_SERIALIZER_TYPE_DEFAULT);
                                          // A case of 0 means that no member of the oneof is set;
                                          // field numbers start at 1, so it cannot be mistaken for
                                          // a member.
                                          EXPECT_EQ(m.serializer_info_case(), 0);
                                        }),
      Defaults<bd::BufferDescriptor>("BufferDescriptorNoMember", "1A 00 30 05",
                                     [](const bd::BufferDescriptor& m) {
                                       // The 1A 00 in `fill` is field 3 with an empty payload. A
                                       // message field counts as present even with no bytes in it,
                                       // so Clear has to reset the case as well as value_6.
                                       EXPECT_EQ(m.descriptor_case(), 0);
                                       EXPECT_EQ(m.value_6(), 0u);
                                     }),
      Defaults<QVHandTrackingHandState>("HandState", "08 02 15 00 00 00 00 38 01",
                                        [](const QVHandTrackingHandState& m) {
                                          // The default key pose is not the zero value, so a
                                          // receiver cannot take 0 for "not sent". `fill` sets it
                                          // to 2.
                                          EXPECT_EQ(m.keypose(), QV_HAND_TRACKING_KEY_POSE_9);
                                          EXPECT_EQ(m.hand_confidence(), 1.0f);
                                          EXPECT_FALSE(m.flag_7());
                                        }),
      Defaults<QVHandTrackingGetData_Reply>(
          "HandReply", "08 00",
          [](const QVHandTrackingGetData_Reply& m) { EXPECT_EQ(m.result(), 8); }),
      Defaults<QVRaycastResult>("RaycastState", "1D 00 00 80 3F 20 01", [](const QVRaycastResult& m) {
        // The state defaults to -1 while `fill` sets it to 1, so Clear has to bring back a
        // negative number.
        EXPECT_EQ(m.state(), QVRaycastResult::QV_RAYCAST_RESULT_STATE_MINUS_1);
        EXPECT_EQ(m.confidence(), 0.0f);
      }),
      Defaults<QVRaycastGetResult_Reply>(
          "RaycastReply", "08 00",
          [](const QVRaycastGetResult_Reply& m) { EXPECT_EQ(m.result(), 4); }),
      Defaults<QVInputControllerState_Controller>("ControllerTypeAndDof", "70 02 78 00",
                                                  [](const QVInputControllerState_Controller& m) {
                                                    EXPECT_EQ(m.type(), QV_INPUT_CONTROLLER_TYPE_1);
                                                    // The default differs from zero here too; `fill`
                                                    // sends 0 under tag 78 (field 15), which must count
                                                    // as set until Clear.
                                                    EXPECT_EQ(m.dof(), QV_INPUT_CONTROLLER_DOF_2);
                                                  }),
      Defaults<QVInputStartControllerFeedbackPatternLED_Reply>(
          "InputReply", "08 04",
          [](const QVInputStartControllerFeedbackPatternLED_Reply& m) { EXPECT_EQ(m.result(), 0); }),
      Defaults<QVMeshingRequestMesh_Reply>(
          "MeshingReply", "08 04",
          [](const QVMeshingRequestMesh_Reply& m) { EXPECT_EQ(m.result(), 0u); }),
      Defaults<QVImageTrackerTargetResult>("ImageTargetStatus", "08 02",
                                           [](const QVImageTrackerTargetResult& m) {
                                             EXPECT_EQ(m.status(), QV_IMAGE_TRACKER_TARGET_STATUS_1);
                                           }),
      Defaults<QVImageTrackerCreate_Reply>(
          "ImageReply", "08 00",
          [](const QVImageTrackerCreate_Reply& m) { EXPECT_EQ(m.result(), 4); }),
  };
}

// Adds nothing to the GoogleTest base class; the record under test is created inside the closure
// of the row.
class PlatformDefaults : public ::testing::TestWithParam<DefaultsCase> {};

// All the work is in the closure made by Defaults(), and its failures are reported under this
// row's test name.
TEST_P(PlatformDefaults, NewAndClearedRecordsReadDeclaredDefaults) { GetParam().run(); }

// The labels become part of the test names, so two rows must not share one.
INSTANTIATE_TEST_SUITE_P(Records, PlatformDefaults, ::testing::ValuesIn(Cases()),
                         LabelName());

// Enumerations whose values are the contiguous numbers lo..hi.
TEST(PlatformEnums, ContiguousValueSets) {
  using namespace sd;
  // Each row gives a name, the generated validity function and the lowest and highest number, both
  // inclusive. The decoder stores only numbers that are in the set, so these bounds tie in with
  // the decode cases: DataArrayType ends at 5, and a 6 there is kept as an unknown field. Raising
  // a bound can make such a case valid.
  const EnumRange cases[] = {
      {"QVResult", QVResult_IsValid, 0, 7},
      {"QVAudioEvent", QVAudioEvent_IsValid, 0, 6},
      {"QVAudioOutputDevice", QVAudioOutputDevice_IsValid, 0, 1},
      {"QVHeadTrackingError", QVHeadTrackingError_IsValid, 0, 3},
      {"QVHeadTrackingMode", QVHeadTrackingMode_IsValid, 0, 1},
      {"QVEyeTrackingError", QVEyeTrackingError_IsValid, 0, 1},
      {"QVEyeTrackingCalibrationStatus", QVEyeTrackingCalibrationStatus_IsValid, 0, 2},
      {"SurfaceFormat", SurfaceFormat_IsValid, 0, 7},
      {"StartNewContract.ReturnCode", StartNewContract_ReturnCode_IsValid, 0, 4},
      {"OriginCoordinate", rss::OriginCoordinate_IsValid, 0, 1},
      {"ResourceSerializerType", rss::ResourceSerializerType_IsValid, 0, 2},
      {"SurfaceResourceFormat", rss::SurfaceResourceFormat_IsValid, 0, 4},
      {"SurfaceType", rss::SurfaceType_IsValid, 0, 3},
      {"DataArrayType", bd::DataArrayStream_DataArrayType_IsValid, 0, 5},
      {"QVHandTrackingKeyPose", QVHandTrackingKeyPose_IsValid, 0, 10},
      {"QVKeypointFilterLevel", QVKeypointFilterLevel_IsValid, 0, 2},
      {"QVPoseFilterLevel", QVPoseFilterLevel_IsValid, 0, 2},
      {"QVRaycastResultState", QVRaycastResult_QVRaycastResultState_IsValid, -1, 2},
      {"QVControllerCalibAccuracy", QVControllerCalibAccuracy_IsValid, 0, 3},
      {"QVControllerMode", QVControllerMode_IsValid, 0, 3},
      {"QVInputSpareEnum", QVInputSpareEnum_IsValid, 0, 4},
      {"QVInputControllerDof", QVInputControllerDof_IsValid, 0, 2},
      {"FeedbackColorLED", QVInputControllerFeedbackColorLED_IsValid, 0, 15},
      {"FeedbackEffectLED", QVInputControllerFeedbackEffectLED_IsValid, 0, 5},
      {"FeedbackEffectSpeedLED", QVInputControllerFeedbackEffectSpeedLED_IsValid, 0, 2},
      {"FeedbackIntensity", QVInputControllerFeedbackIntensity_IsValid, 0, 2},
      {"FeedbackPatternLED", QVInputControllerFeedbackPatternLED_IsValid, 0, 19},
      {"FeedbackPatternVibe", QVInputControllerFeedbackPatternVibe_IsValid, 0, 9},
      {"TouchpadGestureDirection", QVInputControllerTouchpadGestureDirection_IsValid, 0, 9},
      {"TouchpadGestureState", QVInputControllerTouchpadGestureState_IsValid, 0, 2},
      {"TouchpadGestureType", QVInputControllerTouchpadGestureType_IsValid, 0, 11},
      {"QVInputControllerType", QVInputControllerType_IsValid, 0, 2},
      {"QVInputHandGestureType", QVInputHandGestureType_IsValid, 0, 16},
      {"QVKeyCode", QVKeyCode_IsValid, 0, 280},
      {"QVMeshingMeshState", QVMeshingMeshState_IsValid, 0, 3},
      {"QVMeshingResult", QVMeshingResult_IsValid, 0, 3},
      {"QVImageTrackerImageFormat", QVImageTrackerImageFormat_IsValid, 0, 2},
      {"QVImageTrackerTargetStatus", QVImageTrackerTargetStatus_IsValid, 0, 2},
  };
  for (const EnumRange& c : cases) CheckEnumRange(c);
}

// Handles the sets with gaps, which a single range cannot describe, by probing numbers on both
// sides of each edge.
TEST(PlatformEnums, SparseValueSets) {
  using namespace sd;
  // Rows for Result step over the gap: 1 is valid, 2 and 499 are not, 500 is, and 503 is past the
  // end. The decode cases use the same edges, as F3 03 is 0x73 + 3 * 128 = 499 and F7 03 is 503.
  struct Point {
    const char* name;
    // A plain function pointer is enough, because the generated validity functions are free
    // functions that take an int.
    bool (*valid)(int);
    int value;
    bool expected;
  } points[] = {
      {"Result", rss::Result_IsValid, 0, true},
      {"Result", rss::Result_IsValid, 1, true},
      {"Result", rss::Result_IsValid, 2, false},
      {"Result", rss::Result_IsValid, 499, false},
      {"Result", rss::Result_IsValid, 500, true},
      {"Result", rss::Result_IsValid, 502, true},
      {"Result", rss::Result_IsValid, 503, false},
      {"Result", rss::Result_IsValid, -1, false},
      {"CodecType", rss::Codec_CodecType_IsValid, 0, false},
      {"CodecType", rss::Codec_CodecType_IsValid, 1, true},
      {"CodecType", rss::Codec_CodecType_IsValid, 2, false},
  };
  for (const Point& p : points) {
    // The value is part of the message because several rows share one name.
    EXPECT_EQ(p.valid(p.value), p.expected) << p.name << " " << p.value;
  }

  // Modifiers: exactly the 17 single-bit flags; no zero, no combinations.
  const int flags[] = {0x1,    0x2,    0x4,     0x8,     0x10,     0x20,     0x40,    0x80,    0x1000,
                       0x2000, 0x4000, 0x10000, 0x20000, 0x40000, 0x100000, 0x200000, 0x400000};
  int accepted = 0;
  // Stops at bit 30, since shifting 1 into the sign bit of an int is not portable. The value with
  // only bit 31 set is covered by INT32_MIN below.
  for (int bit = 0; bit < 31; ++bit) accepted += QVKeyModifier_IsValid(1 << bit) ? 1 : 0;
  // This count and the list complement each other: the count alone would not say which bits are
  // valid, and the list alone would not notice an extra one. With 17 distinct flags accepted and
  // 17 in total, the single-bit values are exactly those listed.
  EXPECT_EQ(accepted, 17);
  for (int f : flags) EXPECT_TRUE(QVKeyModifier_IsValid(f)) << std::hex << f;
  // Covers zero, a combination of two valid flags (0x3), single bits in the gaps (0x100 and
  // 0x800), the bit just above the highest flag (0x800000) and negative numbers.
  for (int v : {0, 0x3, 0x100, 0x800, 0x800000, -1, INT32_MIN}) {
    EXPECT_FALSE(QVKeyModifier_IsValid(v)) << std::hex << v;
  }
}

// Setting one member of a oneof drops the previous one, whether that happens through the accessors
// or through parsing. The steps on `d` build on each other, so their order matters.
TEST(PlatformOneofs, CaseIsTheMemberFieldNumber) {
  bd::BufferDescriptor d;
  // Calling the mutable accessor already selects the member; the value is set so that there is
  // content to lose at the next step.
  d.mutable_frame_buffer_descriptor()->set_value_1(1);
  EXPECT_EQ(d.descriptor_case(), 1);
  // No field is written here, yet the call alone switches the case to 4 and discards the first
  // member with its value.
  d.mutable_planes_buffer_descriptor();
  EXPECT_EQ(d.descriptor_case(), 4);
  // Asks the old member directly, since the case number alone shows only which member is active
  // now.
  EXPECT_FALSE(d.has_frame_buffer_descriptor());
  d.mutable_manual_shared_memory_sync_buffer_descriptor();
  // The case is the field number and not a position in the group, hence the jump from 4 to 100.
  EXPECT_EQ(d.descriptor_case(), 100);

  rss::ResourceSerializer s;
  s.mutable_default_resource_serializer_info();
  s.mutable_codec_resource_serializer_info();
  // The second accessor call replaced the first member, so the case is that of the codec member,
  // number 4.
  EXPECT_EQ(s.serializer_info_case(), 4);
  EXPECT_FALSE(s.has_default_resource_serializer_info());

  // On the wire the last member wins.
  ASSERT_TRUE(d.ParseFromString(HexToBytes("1A 00 2A 02 08 09 30 01")));
  // Parsing clears the message first, so member 100 from above is gone. The input then carries
  // field 3 with no content (1A 00) and field 5 (2A 02 08 09), and the later one stays. The
  // trailing 30 01 is field 6, outside the oneof, and does not affect the case.
  EXPECT_EQ(d.descriptor_case(), 5);
  // The payload 08 09 sets field 1 of the nested message to 9, which shows that the content
  // arrived along with the case.
  EXPECT_EQ(d.image_tracker_target_descriptor().value_1(), 9u);
}

}  // namespace
}  // namespace qv
