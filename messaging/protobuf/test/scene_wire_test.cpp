// Raw input for the scene service messages: what decodes, what is complete
// afterwards, and the bytes each message writes back (recognised fields in
// field-number order, then unknown fields in their order of arrival).
//
// Out-of-range enumeration values follow the protobuf runtime in use: a
// value outside the enumeration is kept among the unknown fields under the
// field's own number, also when it arrived inside a packed run, and as the
// full varint that was read (a negative value keeps its ten-byte form).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "duskara.pb.h"
#include "duskaraperipheral.pb.h"
#include "messagefamily.h"

namespace qv {
namespace {

using google::protobuf::MessageLite;
using prototest::DecodesAs;
using prototest::WireCase;

const std::string kVec123 = "0D 00 00 80 3F 15 00 00 00 40 1D 00 00 40 40";
const std::string kVec000 = "0D 00 00 00 00 15 00 00 00 00 1D 00 00 00 00";
const std::string kQuatIdentity = kVec000 + " 25 00 00 80 3F";
const std::string kMinusOne = "FF FF FF FF FF FF FF FF FF 01";
const std::string kIdA = "0A 03 0A 01 61";  // field 1: NodeID "a"

template <class M>
const MessageLite* T() {
  return &M::default_instance();
}

void CheckAll(const std::vector<WireCase>& cases) {
  for (const WireCase& c : cases) EXPECT_TRUE(DecodesAs(c)) << c.label;
}

TEST(SceneWire, RoomsModelsSessionsAndPrimitives) {
  using namespace sd;
  CheckAll({
      {"model path", T<LoadModel>(), "0A 01 61", true},
      {"room path", T<LoadRoom>(), "0A 01 61", true},
      {"added room path", T<AddRoom>(), "0A 01 61", true},
      {"text error", T<LoadModel_Error>(), "0A 01 61", true},
      {"text error", T<LoadRoom_Error>(), "0A 01 61", true},
      {"text error", T<AddRoom_Error>(), "0A 01 61", true},
      {"text error", T<CreatePrimitive_Error>(), "0A 01 61", true},
      {"text error", T<LoadSession_Error>(), "0A 01 61", true},
      {"text error", T<SaveSession_Error>(), "0A 01 61", true},
      {"filters 3, 1", T<LoadSession>(), "0A 01 61 10 03 10 01", true},
      {"duplicate filters kept", T<LoadSession>(), "0A 01 61 10 03 10 03", true},
      {"packed filters written unpacked", T<LoadSession>(), "0A 01 61 12 02 03 01", true,
       "0A 01 61 10 03 10 01"},
      {"unpacked filter 9 kept as unknown", T<LoadSession>(), "0A 01 61 10 09 10 02", true,
       "0A 01 61 10 02 10 09"},
      {"packed filter 9 kept as unknown", T<LoadSession>(), "0A 01 61 12 02 09 02", true,
       "0A 01 61 10 02 10 09"},
      {"both forms mixed, no path", T<LoadSession>(), "10 01 12 01 02 10 04", false,
       "10 01 10 02 10 04"},
      {"path without filters", T<SaveSession>(), "0A 01 61", true},
      {"filters without path", T<SaveSession>(), "10 01", false},
      {"primitive without name", T<CreatePrimitive>(), "08 02", true},
      {"primitive with empty name", T<CreatePrimitive>(), "08 02 12 00", true},
      {"primitive 7 only", T<CreatePrimitive>(), "08 07", false},
      {"primitive 7 then 5", T<CreatePrimitive>(), "08 07 08 05", true, "08 05 08 07"},
      {"loading, empty label", T<IsLoading_Reply>(), "08 01 12 00", true},
      {"loading as 2", T<IsLoading_Reply>(), "08 02 12 00", true, "08 01 12 00"},
      {"loading without label", T<IsLoading_Reply>(), "08 01", false},
      {"node id n", T<LoadRoom_Reply>(), "0A 03 0A 01 6E", true},
      {"node id without value", T<LoadRoom_Reply>(), "0A 00", false},
      {"node id twice merges, later value", T<LoadRoom_Reply>(), kIdA + " 0A 03 0A 01 62", true,
       "0A 03 0A 01 62"},
      {"node id of created primitive", T<CreatePrimitive_Reply>(), "0A 03 0A 01 6E", true},
  });
}

TEST(SceneWire, ImageTargets) {
  using namespace sd;
  CheckAll({
      {"handle 0", T<AddImageTarget_Reply>(), "08 00", true},
      {"largest handle", T<AddImageTarget_Reply>(), "08 " + kMinusOne, true},
      {"handle to remove", T<RemoveImageTarget>(), "08 2A", true},
      {"later handle wins", T<RemoveImageTarget>(), "08 01 08 02", true, "08 02"},
      {"packed handles", T<GetAllImageTargets_Reply>(), "0A 02 01 02", true, "08 01 08 02"},
      {"duplicates kept in order", T<GetAllImageTargets_Reply>(), "08 05 08 01 08 05", true},
      {"both forms join in order", T<GetAllImageTargets_Reply>(), "08 07 0A 02 01 02 08 03", true,
       "08 07 08 01 08 02 08 03"},
      {"text error", T<AddImageTarget_Error>(), "0A 01 61", true},
      {"text error", T<RemoveImageTarget_Error>(), "0A 00", true},
  });
}

TEST(SceneWire, NodeQueriesAndEdits) {
  using namespace sd;
  CheckAll({
      {"type 3, include 1 2", T<GetNodesOfType>(), "08 03 10 01 10 02", true},
      {"type 20 only", T<GetNodesOfType>(), "08 14", false},
      {"type 20 then 5", T<GetNodesOfType>(), "08 14 08 05", true, "08 05 08 14"},
      {"negative type keeps ten bytes", T<GetNodesOfType>(), "08 " + kMinusOne, false},
      {"include 3 kept as unknown", T<GetNodesOfType>(), "08 00 10 03", true, "08 00 10 03"},
      {"include 0 kept as unknown", T<GetNodesOfType>(), "08 00 10 00 10 01", true,
       "08 00 10 01 10 00"},
      {"packed include with 3", T<GetNodesOfType>(), "12 03 01 03 02", false, "10 01 10 02 10 03"},
      {"packed exclude", T<GetNodesOfType>(), "08 00 18 02 1A 01 01", true, "08 00 18 02 18 01"},
      {"position is field 3", T<SetNodePosition>(), kIdA + " 1A 0F " + kVec123, true},
      {"position under field 2", T<SetNodePosition>(), kIdA + " 12 0F " + kVec123, false},
      {"rotation is field 2", T<SetNodeRotation>(), kIdA + " 12 14 " + kQuatIdentity, true},
      {"scale is field 2", T<SetNodeScale>(), kIdA + " 12 0F " + kVec123, true},
      {"getter names the node", T<GetNodePosition>(), kIdA, true},
      {"getter node id incomplete", T<GetNodeScale>(), "0A 00", false},
      {"rotation with three components", T<GetNodeRotation_Reply>(), "0A 0F " + kVec123, false},
      {"position reply", T<SetNodePosition_Reply>(), "0A 0F " + kVec123, true},
      {"keep_world_transform as 2", T<ParentNodes>(), "18 02", true, "18 01"},
      {"parent id without value", T<ParentNodes>(), kIdA + " 12 00", false},
      {"parent id", T<ParentNodes>(), kIdA + " 12 03 0A 01 70 18 00", true},
      {"parent error lists without text", T<ParentNodes_Error>(), "12 03 0A 01 61", false},
      {"parent error with text", T<ParentNodes_Error>(), "0A 01 78 12 03 0A 01 61", true},
      {"ids keep their order", T<DeleteNodes>(), "0A 03 0A 01 62 " + kIdA, true},
      {"delete error lists", T<DeleteNodes_Error>(), kIdA + " 12 03 0A 01 62", true},
      {"invalid id incomplete", T<GetNodes_Error>(), "12 00", false},
      {"rename", T<SetNodeName>(), kIdA + " 12 01 62", true},
      {"rename without name", T<SetNodeName>(), kIdA, false},
      {"rename reply", T<SetNodeName_Reply>(), "0A 01 62", true},
  });
}

TEST(SceneWire, SelectionAndModes) {
  using namespace sd;
  const std::string transform = "0A 0F " + kVec123 + " 10 01 18 00 20 01";
  CheckAll({
      {"two ids, keep selection", T<SelectNodes>(), kIdA + " 0A 03 0A 01 62 18 00", true},
      {"flag alone", T<SelectNodes>(), "18 01", true},
      {"ids without flag", T<SelectNodes>(), kIdA, false},
      {"field 2 kept after field 3", T<SelectNodes>(), kIdA + " 10 05 18 01", true,
       kIdA + " 18 01 10 05"},
      {"select error lists", T<SelectNodes_Error>(), kIdA + " 12 03 0A 01 62", true},
      {"deselect error lists", T<DeselectNodes_Error>(), kIdA + " 12 03 0A 01 62", true},
      {"position of selection", T<SetSelectionPosition>(), transform, true},
      {"euler angles of selection", T<SetSelectionRotation>(), transform, true},
      {"scale of selection", T<SetSelectionScale>(), transform, true},
      {"update_y missing", T<SetSelectionPosition>(), "0A 0F " + kVec123 + " 10 01 20 01", false},
      {"vector without z", T<SetSelectionScale>(),
       "0A 0A 0D 00 00 80 3F 15 00 00 00 40 10 01 18 00 20 01", false},
      {"manipulation 3", T<GetManipulationMode_Reply>(), "08 03", true},
      {"manipulation 4", T<GetManipulationMode_Reply>(), "08 04", false},
      {"manipulation 3", T<SetManipulationMode>(), "08 03", true},
      {"manipulation 4", T<SetManipulationMode>(), "08 04", false},
      {"negative mode keeps ten bytes", T<SetManipulationMode>(), "08 " + kMinusOne, false},
      {"low 32 bits of minus one", T<SetManipulationMode>(), "08 FF FF FF FF 0F", false},
      {"reference 1", T<GetReferenceMode_Reply>(), "08 01", true},
      {"reference 2", T<GetReferenceMode_Reply>(), "08 02", false},
      {"reference 1", T<SetReferenceMode>(), "08 01", true},
      {"reference 2", T<SetReferenceMode>(), "08 02", false},
      {"anchor 1", T<GetAnchorMode_Reply>(), "08 01", true},
      {"anchor 2", T<GetAnchorMode_Reply>(), "08 02", false},
      {"anchor 1", T<SetAnchorMode>(), "08 01", true},
      {"anchor 2", T<SetAnchorMode>(), "08 02", false},
      {"anchor 2 then 0", T<SetAnchorMode>(), "08 02 08 00", true, "08 00 08 02"},
      {"error text x", T<SetAnchorMode_Error>(), "0A 01 78", true},
      {"empty error text", T<SetReferenceMode_Error>(), "0A 00", true},
      {"error text", T<SetManipulationMode_Error>(), "0A 00", true},
      {"error text", T<SetSelectionPosition_Error>(), "0A 00", true},
      {"error text", T<SetSelectionRotation_Error>(), "0A 00", true},
      {"error text", T<SetSelectionScale_Error>(), "0A 00", true},
      {"filter names keep order", T<GetGizmoFilterProperties_Reply>(), "0A 02 61 62 0A 00", true},
  });
}

// The write request and both replies of all eleven switches.
TEST(SceneWire, RenderSwitchFlags) {
  using namespace sd;
  const std::vector<const MessageLite*> flagged = {
      T<SetMeshNodeRenderingEnabled>(),
      T<SetMeshNodeRenderingEnabled_Reply>(),
      T<GetMeshNodeRenderingEnabled_Reply>(),
      T<SetGizmoNodeRenderingEnabled>(),
      T<SetGizmoNodeRenderingEnabled_Reply>(),
      T<GetGizmoNodeRenderingEnabled_Reply>(),
      T<SetViewGridRenderingEnabled>(),
      T<SetViewGridRenderingEnabled_Reply>(),
      T<GetViewGridRenderingEnabled_Reply>(),
      T<SetMeshingFrustumEnabled>(),
      T<SetMeshingFrustumEnabled_Reply>(),
      T<GetMeshingFrustumEnabled_Reply>(),
      T<SetHeadposeViewFrustumEnabled>(),
      T<SetHeadposeViewFrustumEnabled_Reply>(),
      T<GetHeadposeViewFrustumEnabled_Reply>(),
      T<SetTexturingEnabled>(),
      T<SetTexturingEnabled_Reply>(),
      T<GetTexturingEnabled_Reply>(),
      T<SetLightingEnabled>(),
      T<SetLightingEnabled_Reply>(),
      T<GetLightingEnabled_Reply>(),
      T<SetSceneBoundingVolumeEnabled>(),
      T<SetSceneBoundingVolumeEnabled_Reply>(),
      T<GetSceneBoundingVolumeEnabled_Reply>(),
      T<SetAxisAlignedBoundingVolumesEnabled>(),
      T<SetAxisAlignedBoundingVolumesEnabled_Reply>(),
      T<GetAxisAlignedBoundingVolumesEnabled_Reply>(),
      T<SetObjectAlignedBoundingVolumesEnabled>(),
      T<SetObjectAlignedBoundingVolumesEnabled_Reply>(),
      T<GetObjectAlignedBoundingVolumesEnabled_Reply>(),
      T<SetSubmeshBoundingVolumesEnabled>(),
      T<SetSubmeshBoundingVolumesEnabled_Reply>(),
      T<GetSubmeshBoundingVolumesEnabled_Reply>(),
  };
  for (const MessageLite* type : flagged) {
    SCOPED_TRACE(type->GetTypeName());
    CheckAll({
        {"false is present", type, "08 00", true},
        {"2 reads true", type, "08 02", true, "08 01"},
        {"two-byte varint reads true", type, "08 80 01", true, "08 01"},
        {"last occurrence wins", type, "08 01 08 00", true, "08 00"},
        {"field 1 as a string", type, "0A 00", false},
        {"unknown field after the flag", type, "10 05 08 01", true, "08 01 10 05"},
    });
  }
}

TEST(SceneWire, Cameras) {
  using namespace sd;
  const std::string monitor = "1A 0F 08 00 10 00 18 80 14 20 A0 0B 2D 00 00 C0 3F";
  CheckAll({
      {"state false", T<ConfigureDeviceViewCamera>(), "08 00", true},
      {"state as 2", T<ConfigureDeviceViewCamera>(), "08 02", true, "08 01"},
      {"640 x 480", T<ResizeSceneViewCamera>(), "08 80 05 10 E0 03", true},
      {"1920 x 1080", T<ResizeDeviceViewCamera>(), "08 80 0F 10 B8 08", true},
      {"1920 x 1080 with monitor", T<ResizeDeviceViewCamera>(), "08 80 0F 10 B8 08 " + monitor,
       true},
      {"width without height", T<ResizeSceneViewCamera>(), "08 80 05", false},
      {"empty monitor record", T<ResizeSceneViewCamera>(), "08 80 05 10 E0 03 1A 00", false},
      {"width keeps the low 32 bits", T<ResizeSceneViewCamera>(), "08 85 80 80 80 10 10 01", true,
       "08 05 10 01"},
      {"monitor as a varint is unknown", T<ResizeSceneViewCamera>(), "08 01 10 01 18 05", true},
      {"monitor occurrences merge", T<ResizeSceneViewCamera>(),
       "08 01 10 01 " + monitor + " 1A 05 2D 00 00 00 40", true,
       "08 01 10 01 1A 0F 08 00 10 00 18 80 14 20 A0 0B 2D 00 00 00 40"},
      // duskaraperipheral
      {"mode 0", T<SetSceneViewCameraMode>(), "08 00", true},
      {"mode 2", T<SetSceneViewCameraMode>(), "08 02", false},
      {"mode 1, then 5 kept", T<GetSceneViewCameraMode_Reply>(), "08 01 08 05", true},
      {"mode 1, then minus one kept in ten bytes", T<GetSceneViewCameraMode_Reply>(),
       "08 01 08 " + kMinusOne, true},
      {"current mode after set", T<SetSceneViewCameraMode_Reply>(), "08 01", true},
      {"position (0, 0, 0)", T<SetSceneViewCameraPosition>(), "0A 0F " + kVec000, true},
      {"position reply", T<GetSceneViewCameraPosition_Reply>(), "0A 0F " + kVec123, true},
      {"rotation without w", T<SetSceneViewCameraRotation>(), "0A 0F " + kVec000, false},
      {"rotation", T<GetSceneViewCameraRotation_Reply>(), "0A 14 " + kQuatIdentity, true},
      {"position occurrences merge", T<SetSceneViewCameraPosition>(),
       "0A 0A 0D 00 00 80 3F 15 00 00 00 40 0A 05 1D 00 00 40 40", true, "0A 0F " + kVec123},
      {"result false", T<SetSceneViewCameraPosition_Reply>(), "08 00", true},
      {"result as 2", T<SetSceneViewCameraRotation_Reply>(), "08 02", true, "08 01"},
      {"empty error text", T<GetSceneViewCameraPosition_Error>(), "0A 00", true},
      {"error text", T<SetSceneViewCameraPosition_Error>(), "0A 01 61", true},
      {"error text", T<GetSceneViewCameraRotation_Error>(), "0A 01 61", true},
      {"error text", T<SetSceneViewCameraRotation_Error>(), "0A 01 61", true},
  });
}

TEST(SceneWire, MalformedInputDoesNotDecode) {
  using namespace sd;
  const std::vector<std::pair<const MessageLite*, std::string>> cases = {
      {T<LoadModel>(), "0A 01 61 00"},            // zero tag after a field
      {T<LoadModel>(), "0A 05 61"},               // length past the end
      {T<ClearScene>(), "0C"},                    // end-group that closes nothing
      {T<RemoveImageTarget>(), "08 FF FF FF FF FF FF FF FF FF FF 01"},  // overlong varint
      {T<SelectNodes>(), "0A 03 0A 01 61 18"},    // truncated value
      {T<NodeID>(), "0F"},                        // wire type 7
  };
  for (const auto& c : cases) {
    std::unique_ptr<MessageLite> m(c.first->New());
    EXPECT_FALSE(m->ParsePartialFromString(prototest::HexToBytes(c.second)))
        << m->GetTypeName() << " [" << c.second << "]";
  }
}

}  // namespace
}  // namespace qv
