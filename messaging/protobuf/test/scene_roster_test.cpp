// The scene service schemas as a whole: every message of duskara.proto (150)
// and duskaraperipheral.proto (18) with its full type name, the Reply and
// Error each request declares, which messages are complete with no field set,
// unknown-field retention in every message, and the enumerations' ranges.
#include <gtest/gtest.h>

#include <vector>

#include "duskara.pb.h"
#include "duskaraperipheral.pb.h"
#include "messagefamily.h"

namespace qv {
namespace {

using prototest::Empty;
using prototest::Family;
using prototest::MessageFamily;

// For a message that is valid as an empty payload because it has no required field. That does not
// mean it has no fields: ParentNodes is C, yet carries a flag.
constexpr Empty C = Empty::kComplete;
// For a message with at least one required field, its own or of a kind that must be filled in
// first. SelectNodes is one, since its clear flag must be present.
constexpr Empty I = Empty::kIncomplete;
constexpr Empty A = Empty::kAbsent;

// Columns: the request (or record), its Reply, its Error.
std::vector<MessageFamily> SceneFamilies() {
  using namespace sd;
  return {
      Family<NodeID>("NodeID", I),
      Family<NodeData>("NodeData", I),
      // Rooms, models, sessions and primitives.
      Family<LoadModel>("LoadModel", I, I, I),
      Family<LoadRoom>("LoadRoom", I, I, I),
      Family<AddRoom>("AddRoom", I, I, I),
      Family<CreatePrimitive>("CreatePrimitive", I, I, I),
      Family<LoadSession>("LoadSession", I, C, I),
      Family<SaveSession>("SaveSession", I, C, I),
      Family<ClearScene>("ClearScene", C, C),
      Family<IsLoading>("IsLoading", C, I),
      // Cameras.
      Family<ConfigureDeviceViewCamera>("ConfigureDeviceViewCamera", I, C),
      Family<ResizeDeviceViewCamera>("ResizeDeviceViewCamera", I, C),
      Family<ResizeSceneViewCamera>("ResizeSceneViewCamera", I, C),
      Family<GetGizmoFilterProperties>("GetGizmoFilterProperties", C, C),
      // Render switches.
      Family<SetMeshNodeRenderingEnabled>("SetMeshNodeRenderingEnabled", I, I),
      Family<GetMeshNodeRenderingEnabled>("GetMeshNodeRenderingEnabled", C, I),
      Family<SetGizmoNodeRenderingEnabled>("SetGizmoNodeRenderingEnabled", I, I),
      Family<GetGizmoNodeRenderingEnabled>("GetGizmoNodeRenderingEnabled", C, I),
      Family<SetViewGridRenderingEnabled>("SetViewGridRenderingEnabled", I, I),
      Family<GetViewGridRenderingEnabled>("GetViewGridRenderingEnabled", C, I),
      Family<SetMeshingFrustumEnabled>("SetMeshingFrustumEnabled", I, I),
      Family<GetMeshingFrustumEnabled>("GetMeshingFrustumEnabled", C, I),
      Family<SetHeadposeViewFrustumEnabled>("SetHeadposeViewFrustumEnabled", I, I),
      Family<GetHeadposeViewFrustumEnabled>("GetHeadposeViewFrustumEnabled", C, I),
      Family<SetTexturingEnabled>("SetTexturingEnabled", I, I),
      Family<GetTexturingEnabled>("GetTexturingEnabled", C, I),
      Family<SetLightingEnabled>("SetLightingEnabled", I, I),
      Family<GetLightingEnabled>("GetLightingEnabled", C, I),
      Family<SetSceneBoundingVolumeEnabled>("SetSceneBoundingVolumeEnabled", I, I),
      Family<GetSceneBoundingVolumeEnabled>("GetSceneBoundingVolumeEnabled", C, I),
      Family<SetAxisAlignedBoundingVolumesEnabled>("SetAxisAlignedBoundingVolumesEnabled", I, I),
      Family<GetAxisAlignedBoundingVolumesEnabled>("GetAxisAlignedBoundingVolumesEnabled", C, I),
      Family<SetObjectAlignedBoundingVolumesEnabled>("SetObjectAlignedBoundingVolumesEnabled", I,
                                                     I),
      Family<GetObjectAlignedBoundingVolumesEnabled>("GetObjectAlignedBoundingVolumesEnabled", C,
                                                     I),
      Family<SetSubmeshBoundingVolumesEnabled>("SetSubmeshBoundingVolumesEnabled", I, I),
      Family<GetSubmeshBoundingVolumesEnabled>("GetSubmeshBoundingVolumesEnabled", C, I),
      // Nodes.
      Family<GetNodesOfType>("GetNodesOfType", I, C),
      Family<GetSelectedNodes>("GetSelectedNodes", C, C),
      Family<GetNodes>("GetNodes", C, C, C),
      Family<SelectNodes>("SelectNodes", I, C, C),
      Family<DeselectNodes>("DeselectNodes", C, C, C),
      Family<ClearSelectedNodes>("ClearSelectedNodes", C, C),
      Family<DeleteNodes>("DeleteNodes", C, C, C),
      Family<ParentNodes>("ParentNodes", C, C, I),
      Family<GetNodePosition>("GetNodePosition", I, I, I),
      Family<SetNodePosition>("SetNodePosition", I, I, I),
      Family<GetNodeRotation>("GetNodeRotation", I, I, I),
      Family<SetNodeRotation>("SetNodeRotation", I, I, I),
      Family<GetNodeScale>("GetNodeScale", I, I, I),
      Family<SetNodeScale>("SetNodeScale", I, I, I),
      Family<SetNodeName>("SetNodeName", I, I, I),
      Family<SetSelectionPosition>("SetSelectionPosition", I, C, I),
      Family<SetSelectionRotation>("SetSelectionRotation", I, C, I),
      Family<SetSelectionScale>("SetSelectionScale", I, C, I),
      // Image targets.
      Family<AddImageTarget>("AddImageTarget", C, I, I),
      Family<RemoveImageTarget>("RemoveImageTarget", I, C, I),
      Family<GetAllImageTargets>("GetAllImageTargets", C, C),
      // Modes.
      Family<SetManipulationMode>("SetManipulationMode", I, C, I),
      Family<GetManipulationMode>("GetManipulationMode", C, I),
      Family<SetReferenceMode>("SetReferenceMode", I, C, I),
      Family<GetReferenceMode>("GetReferenceMode", C, I),
      Family<SetAnchorMode>("SetAnchorMode", I, C, I),
      Family<GetAnchorMode>("GetAnchorMode", C, I),
  };
}

// Kept apart from the main roster because the two schemas are counted separately, though both live
// in the package qv.sd.
std::vector<MessageFamily> PeripheralFamilies() {
  using namespace sd;
  // Reading or setting the camera's position or rotation can report an error, which gives the four
  // Error entries. Resetting the camera and the two mode requests declare only a Reply.
  return {
      Family<GetSceneViewCameraPosition>("GetSceneViewCameraPosition", C, I, I),
      Family<SetSceneViewCameraPosition>("SetSceneViewCameraPosition", I, I, I),
      Family<GetSceneViewCameraRotation>("GetSceneViewCameraRotation", C, I, I),
      Family<SetSceneViewCameraRotation>("SetSceneViewCameraRotation", I, I, I),
      Family<ResetSceneViewCamera>("ResetSceneViewCamera", C, C),
      Family<SetSceneViewCameraMode>("SetSceneViewCameraMode", I, I),
      Family<GetSceneViewCameraMode>("GetSceneViewCameraMode", C, I),
  };
}

// Guards the roster as much as the schema: dropping a row, or giving a request an Error column too
// many, changes a total even when the remaining names still match.
TEST(SceneRoster, SceneSchemaHas61RequestsWithReplies26ErrorsAndTwoRecords) {
  const auto families = SceneFamilies();
  prototest::CheckFamilyNames("qv.sd", families);
  // The two records sit in the first column beside the 61 requests, hence 61 + 2. Replies come to
  // 61 because each request has one, and 26 of the requests also have an Error.
  prototest::CheckCounts(families, 61 + 2, 61, 26);
  // 63 + 61 + 26 = 150, the size of the whole schema.
  EXPECT_EQ(prototest::Count(families).total(), 150);
}

TEST(SceneRoster, PeripheralSchemaHas7RequestsWithReplies4Errors) {
  const auto families = PeripheralFamilies();
  prototest::CheckFamilyNames("qv.sd", families);
  // No stand-alone records here, so the first column is just the 7 requests: 7 + 7 + 4 = 18.
  prototest::CheckCounts(families, 7, 7, 4);
  EXPECT_EQ(prototest::Count(families).total(), 18);
}

TEST(SceneRoster, EmptyPayloadIsCompleteExactlyWithoutRequiredFields) {
  prototest::CheckEmptyPayloads("qv.sd", SceneFamilies());
  prototest::CheckEmptyPayloads("qv.sd", PeripheralFamilies());
}

// Both rosters are walked, so a message is covered as soon as it has a row. Retention matters when
// a program built with an older schema reads a message and passes it on: fields it does not know
// must not be lost.
TEST(SceneRoster, UnknownFieldsSurviveInEveryMessage) {
  prototest::CheckUnknownFieldsKept("qv.sd", SceneFamilies());
  prototest::CheckUnknownFieldsKept("qv.sd", PeripheralFamilies());
}

TEST(SceneEnums, ValidRanges) {
  using namespace sd;
  // Each entry gives a name, the generated validity function, and the lowest and highest valid
  // number. NodeFilter is the one range that starts at 1, so 0 is not a filter. NodeType ends at
  // 19, the same edge that the node type test in the golden file probes with 19 and 20.
  for (const prototest::EnumRange& e : std::vector<prototest::EnumRange>{
           {"AnchorMode", AnchorMode_IsValid, 0, 1},
           {"ManipulationMode", ManipulationMode_IsValid, 0, 3},
           {"NodeFilter", NodeFilter_IsValid, 1, 2},
           {"NodeType", NodeType_IsValid, 0, 19},
           {"PrimitiveType", PrimitiveType_IsValid, 0, 6},
           {"ReferenceMode", ReferenceMode_IsValid, 0, 1},
           {"SessionFilter", SessionFilter_IsValid, 0, 7},
           {"SceneViewCameraMode", SceneViewCameraMode_IsValid, 0, 1},
       }) {
    prototest::CheckEnumRange(e);
  }
  // Value names are the prefix and the number.
  EXPECT_EQ(NODE_TYPE_7, 7);
  // The ranges above check numbers only. These lines tie constants to their numbers, mostly at the
  // upper end of a range, so a renumbered name is caught even if the set of valid values stays the
  // same.
  EXPECT_EQ(NODE_TYPE_19, 19);
  // The lower end this time, since filters count from 1.
  EXPECT_EQ(NODE_FILTER_1, 1);
  EXPECT_EQ(PRIMITIVE_TYPE_6, 6);
  EXPECT_EQ(SESSION_FILTER_7, 7);
  EXPECT_EQ(MANIPULATION_MODE_3, 3);
  EXPECT_EQ(REFERENCE_MODE_1, 1);
  EXPECT_EQ(ANCHOR_MODE_1, 1);
  EXPECT_EQ(SCENE_VIEW_CAMERA_MODE_1, 1);
}

}  // namespace
}  // namespace qv
