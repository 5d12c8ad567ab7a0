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

#include "base_samples.h"
#include "duskara.pb.h"
#include "duskaraperipheral.pb.h"
#include "messagefamily.h"

namespace qv {
namespace {

using google::protobuf::MessageLite;
using prototest::Type;
using prototest::WireCase;
using samples::kMinusOne;
using samples::kQuatIdentityHex;
using samples::kVec000Hex;
using samples::kVec3Hex;

// The outer length 03 covers the nested record 0A 01 61, so whatever a row appends lands after the
// NodeID and not inside it. Appended text starts with a space to keep the hex pairs apart.
const std::string kIdA = "0A 03 0A 01 61";  // field 1: NodeID "a"

// Each row gives a label, a message type, the input bytes and whether the message is complete
// after decoding. An optional fifth value gives the bytes written back where the input is not
// already in the written form: repeated numbers come out unpacked, and a bool that arrived as 2
// comes out as 1.
TEST(SceneWire, RoomsModelsSessionsAndPrimitives) {
  using namespace sd;
  // In 12 02 09 02 the packed run holds 9 and 2. The 2 is a known filter and is written first as
  // 10 02; the 9 goes to the unknown fields and follows as 10 09. For a required enumeration the
  // same rule decides completeness: 08 07 alone leaves the primitive unset, while 08 07 08 05 sets
  // it to 5 and writes 08 05 08 07. An empty string such as 12 00 still counts as present.
  prototest::CheckWireCases({
      {"model path", Type<LoadModel>(), "0A 01 61", true},
      {"room path", Type<LoadRoom>(), "0A 01 61", true},
      {"added room path", Type<AddRoom>(), "0A 01 61", true},
      {"text error", Type<LoadModel_Error>(), "0A 01 61", true},
      {"text error", Type<LoadRoom_Error>(), "0A 01 61", true},
      {"text error", Type<AddRoom_Error>(), "0A 01 61", true},
      {"text error", Type<CreatePrimitive_Error>(), "0A 01 61", true},
      {"text error", Type<LoadSession_Error>(), "0A 01 61", true},
      {"text error", Type<SaveSession_Error>(), "0A 01 61", true},
      {"filters 3, 1", Type<LoadSession>(), "0A 01 61 10 03 10 01", true},
      {"duplicate filters kept", Type<LoadSession>(), "0A 01 61 10 03 10 03", true},
      {"packed filters written unpacked", Type<LoadSession>(), "0A 01 61 12 02 03 01", true,
       "0A 01 61 10 03 10 01"},
      {"unpacked filter 9 kept as unknown", Type<LoadSession>(), "0A 01 61 10 09 10 02", true,
       "0A 01 61 10 02 10 09"},
      {"packed filter 9 kept as unknown", Type<LoadSession>(), "0A 01 61 12 02 09 02", true,
       "0A 01 61 10 02 10 09"},
      {"both forms mixed, no path", Type<LoadSession>(), "10 01 12 01 02 10 04", false,
       "10 01 10 02 10 04"},
      {"path without filters", Type<SaveSession>(), "0A 01 61", true},
      {"filters without path", Type<SaveSession>(), "10 01", false},
      {"primitive without name", Type<CreatePrimitive>(), "08 02", true},
      {"primitive with empty name", Type<CreatePrimitive>(), "08 02 12 00", true},
      {"primitive 7 only", Type<CreatePrimitive>(), "08 07", false},
      {"primitive 7 then 5", Type<CreatePrimitive>(), "08 07 08 05", true, "08 05 08 07"},
      {"loading, empty label", Type<IsLoading_Reply>(), "08 01 12 00", true},
      {"loading as 2", Type<IsLoading_Reply>(), "08 02 12 00", true, "08 01 12 00"},
      {"loading without label", Type<IsLoading_Reply>(), "08 01", false},
      {"node id n", Type<LoadRoom_Reply>(), "0A 03 0A 01 6E", true},
      {"node id without value", Type<LoadRoom_Reply>(), "0A 00", false},
      {"node id twice merges, later value", Type<LoadRoom_Reply>(), kIdA + " 0A 03 0A 01 62", true,
       "0A 03 0A 01 62"},
      {"node id of created primitive", Type<CreatePrimitive_Reply>(), "0A 03 0A 01 6E", true},
  });
}

// A singular handle keeps the last value read, while the repeated handles of
// GetAllImageTargets_Reply append every occurrence without sorting or removing duplicates.
TEST(SceneWire, ImageTargets) {
  using namespace sd;
  // Tag 08 is one handle and tag 0A a packed run of the same field 1, so 08 07, 0A 02 01 02 and 08
  // 03 join to 7, 1, 2, 3. The largest handle must come back in ten bytes; an unsigned 32-bit
  // field would cut it down to five.
  prototest::CheckWireCases({
      {"handle 0", Type<AddImageTarget_Reply>(), "08 00", true},
      {"largest handle", Type<AddImageTarget_Reply>(), "08 " + kMinusOne, true},
      {"handle to remove", Type<RemoveImageTarget>(), "08 2A", true},
      {"later handle wins", Type<RemoveImageTarget>(), "08 01 08 02", true, "08 02"},
      {"packed handles", Type<GetAllImageTargets_Reply>(), "0A 02 01 02", true, "08 01 08 02"},
      {"duplicates kept in order", Type<GetAllImageTargets_Reply>(), "08 05 08 01 08 05", true},
      {"both forms join in order", Type<GetAllImageTargets_Reply>(), "08 07 0A 02 01 02 08 03",
       true, "08 07 08 01 08 02 08 03"},
      {"text error", Type<AddImageTarget_Error>(), "0A 01 61", true},
      {"text error", Type<RemoveImageTarget_Error>(), "0A 00", true},
  });
}

// Field numbers differ between similar edits: the position sits in field 3, rotation and scale in
// field 2. A vector sent under field 2 of SetNodePosition is therefore unknown data, and the
// required position stays missing. Completeness also reaches into nested records, so one NodeID
// without a value makes the whole message incomplete.
TEST(SceneWire, NodeQueriesAndEdits) {
  using namespace sd;
  // The run 12 03 01 03 02 yields the includes 1 and 2 and moves 3 to the unknown fields, hence 10
  // 01 10 02 10 03; it is incomplete because the type in field 1 is absent. Include 0 is outside
  // the enumeration as well, so it is written after the valid 1 although it arrived first. A
  // rotation reply given a three-component vector lacks its fourth component and is incomplete.
  prototest::CheckWireCases({
      {"type 3, include 1 2", Type<GetNodesOfType>(), "08 03 10 01 10 02", true},
      {"type 20 only", Type<GetNodesOfType>(), "08 14", false},
      {"type 20 then 5", Type<GetNodesOfType>(), "08 14 08 05", true, "08 05 08 14"},
      {"negative type keeps ten bytes", Type<GetNodesOfType>(), "08 " + kMinusOne, false},
      {"include 3 kept as unknown", Type<GetNodesOfType>(), "08 00 10 03", true, "08 00 10 03"},
      {"include 0 kept as unknown", Type<GetNodesOfType>(), "08 00 10 00 10 01", true,
       "08 00 10 01 10 00"},
      {"packed include with 3", Type<GetNodesOfType>(), "12 03 01 03 02", false,
       "10 01 10 02 10 03"},
      {"packed exclude", Type<GetNodesOfType>(), "08 00 18 02 1A 01 01", true, "08 00 18 02 18 01"},
      {"position is field 3", Type<SetNodePosition>(), kIdA + " 1A 0F " + kVec3Hex, true},
      {"position under field 2", Type<SetNodePosition>(), kIdA + " 12 0F " + kVec3Hex, false},
      {"rotation is field 2", Type<SetNodeRotation>(), kIdA + " 12 14 " + kQuatIdentityHex, true},
      {"scale is field 2", Type<SetNodeScale>(), kIdA + " 12 0F " + kVec3Hex, true},
      {"getter names the node", Type<GetNodePosition>(), kIdA, true},
      {"getter node id incomplete", Type<GetNodeScale>(), "0A 00", false},
      {"rotation with three components", Type<GetNodeRotation_Reply>(), "0A 0F " + kVec3Hex, false},
      {"position reply", Type<SetNodePosition_Reply>(), "0A 0F " + kVec3Hex, true},
      {"keep_world_transform as 2", Type<ParentNodes>(), "18 02", true, "18 01"},
      {"parent id without value", Type<ParentNodes>(), kIdA + " 12 00", false},
      {"parent id", Type<ParentNodes>(), kIdA + " 12 03 0A 01 70 18 00", true},
      {"parent error lists without text", Type<ParentNodes_Error>(), "12 03 0A 01 61", false},
      {"parent error with text", Type<ParentNodes_Error>(), "0A 01 78 12 03 0A 01 61", true},
      {"ids keep their order", Type<DeleteNodes>(), "0A 03 0A 01 62 " + kIdA, true},
      {"delete error lists", Type<DeleteNodes_Error>(), kIdA + " 12 03 0A 01 62", true},
      {"invalid id incomplete", Type<GetNodes_Error>(), "12 00", false},
      {"rename", Type<SetNodeName>(), kIdA + " 12 01 62", true},
      {"rename without name", Type<SetNodeName>(), kIdA, false},
      {"rename reply", Type<SetNodeName_Reply>(), "0A 01 62", true},
  });
}

// These rows pin the upper end of each mode enumeration: manipulation accepts 3 and not 4,
// reference and anchor accept 1 and not 2. An out-of-range mode decodes without error but leaves
// the required field unset, which makes the message incomplete.
TEST(SceneWire, SelectionAndModes) {
  using namespace sd;
  // One body serves the position, rotation and scale requests, which share a layout: field 1 is a
  // 15-byte vector, and fields 2, 3 and 4 are flags set to true, false and true. The false is
  // written out as 18 00 because a missing flag is not the same as a false one; the row without
  // update_y is incomplete.
  const std::string transform = "0A 0F " + kVec3Hex + " 10 01 18 00 20 01";
  // In SelectNodes the flag is field 3 and field 2 is not recognised, so 10 05 moves behind 18 01
  // when written. The vector without z has length 0A, two floats of five bytes each, and fails on
  // its missing third component. FF FF FF FF 0F is 4294967295, which becomes minus one when cut to
  // 32 bits; that is outside the enumeration, and the unknown field keeps the five bytes that were
  // read.
  prototest::CheckWireCases({
      {"two ids, keep selection", Type<SelectNodes>(), kIdA + " 0A 03 0A 01 62 18 00", true},
      {"flag alone", Type<SelectNodes>(), "18 01", true},
      {"ids without flag", Type<SelectNodes>(), kIdA, false},
      {"field 2 kept after field 3", Type<SelectNodes>(), kIdA + " 10 05 18 01", true,
       kIdA + " 18 01 10 05"},
      {"select error lists", Type<SelectNodes_Error>(), kIdA + " 12 03 0A 01 62", true},
      {"deselect error lists", Type<DeselectNodes_Error>(), kIdA + " 12 03 0A 01 62", true},
      {"position of selection", Type<SetSelectionPosition>(), transform, true},
      {"euler angles of selection", Type<SetSelectionRotation>(), transform, true},
      {"scale of selection", Type<SetSelectionScale>(), transform, true},
      {"update_y missing", Type<SetSelectionPosition>(), "0A 0F " + kVec3Hex + " 10 01 20 01",
       false},
      {"vector without z", Type<SetSelectionScale>(),
       "0A 0A 0D 00 00 80 3F 15 00 00 00 40 10 01 18 00 20 01", false},
      {"manipulation 3", Type<GetManipulationMode_Reply>(), "08 03", true},
      {"manipulation 4", Type<GetManipulationMode_Reply>(), "08 04", false},
      {"manipulation 3", Type<SetManipulationMode>(), "08 03", true},
      {"manipulation 4", Type<SetManipulationMode>(), "08 04", false},
      {"negative mode keeps ten bytes", Type<SetManipulationMode>(), "08 " + kMinusOne, false},
      {"low 32 bits of minus one", Type<SetManipulationMode>(), "08 FF FF FF FF 0F", false},
      {"reference 1", Type<GetReferenceMode_Reply>(), "08 01", true},
      {"reference 2", Type<GetReferenceMode_Reply>(), "08 02", false},
      {"reference 1", Type<SetReferenceMode>(), "08 01", true},
      {"reference 2", Type<SetReferenceMode>(), "08 02", false},
      {"anchor 1", Type<GetAnchorMode_Reply>(), "08 01", true},
      {"anchor 2", Type<GetAnchorMode_Reply>(), "08 02", false},
      {"anchor 1", Type<SetAnchorMode>(), "08 01", true},
      {"anchor 2", Type<SetAnchorMode>(), "08 02", false},
      {"anchor 2 then 0", Type<SetAnchorMode>(), "08 02 08 00", true, "08 00 08 02"},
      {"error text x", Type<SetAnchorMode_Error>(), "0A 01 78", true},
      {"empty error text", Type<SetReferenceMode_Error>(), "0A 00", true},
      {"error text", Type<SetManipulationMode_Error>(), "0A 00", true},
      {"error text", Type<SetSelectionPosition_Error>(), "0A 00", true},
      {"error text", Type<SetSelectionRotation_Error>(), "0A 00", true},
      {"error text", Type<SetSelectionScale_Error>(), "0A 00", true},
      {"filter names keep order", Type<GetGizmoFilterProperties_Reply>(), "0A 02 61 62 0A 00",
       true},
  });
}

// The write request and both replies of all eleven switches.
TEST(SceneWire, RenderSwitchFlags) {
  using namespace sd;
  // Three messages per switch: the Set request, its reply and the Get reply. They can share one
  // set of rows because each carries its flag as a required bool in field 1; a message with
  // another layout does not belong in this list.
  const std::vector<const MessageLite*> flagged = {
      Type<SetMeshNodeRenderingEnabled>(),
      Type<SetMeshNodeRenderingEnabled_Reply>(),
      Type<GetMeshNodeRenderingEnabled_Reply>(),
      Type<SetGizmoNodeRenderingEnabled>(),
      Type<SetGizmoNodeRenderingEnabled_Reply>(),
      Type<GetGizmoNodeRenderingEnabled_Reply>(),
      Type<SetViewGridRenderingEnabled>(),
      Type<SetViewGridRenderingEnabled_Reply>(),
      Type<GetViewGridRenderingEnabled_Reply>(),
      Type<SetMeshingFrustumEnabled>(),
      Type<SetMeshingFrustumEnabled_Reply>(),
      Type<GetMeshingFrustumEnabled_Reply>(),
      Type<SetHeadposeViewFrustumEnabled>(),
      Type<SetHeadposeViewFrustumEnabled_Reply>(),
      Type<GetHeadposeViewFrustumEnabled_Reply>(),
      Type<SetTexturingEnabled>(),
      Type<SetTexturingEnabled_Reply>(),
      Type<GetTexturingEnabled_Reply>(),
      Type<SetLightingEnabled>(),
      Type<SetLightingEnabled_Reply>(),
      Type<GetLightingEnabled_Reply>(),
      Type<SetSceneBoundingVolumeEnabled>(),
      Type<SetSceneBoundingVolumeEnabled_Reply>(),
      Type<GetSceneBoundingVolumeEnabled_Reply>(),
      Type<SetAxisAlignedBoundingVolumesEnabled>(),
      Type<SetAxisAlignedBoundingVolumesEnabled_Reply>(),
      Type<GetAxisAlignedBoundingVolumesEnabled_Reply>(),
      Type<SetObjectAlignedBoundingVolumesEnabled>(),
      Type<SetObjectAlignedBoundingVolumesEnabled_Reply>(),
      Type<GetObjectAlignedBoundingVolumesEnabled_Reply>(),
      Type<SetSubmeshBoundingVolumesEnabled>(),
      Type<SetSubmeshBoundingVolumesEnabled_Reply>(),
      Type<GetSubmeshBoundingVolumesEnabled_Reply>(),
  };
  for (const MessageLite* type : flagged) {
    // The row labels repeat for every type, so the type name in the trace is what tells which
    // message failed.
    SCOPED_TRACE(type->GetTypeName());
    // The varint 80 01 is 128, whose low seven bits are zero; it must still read as true, since
    // the whole value is tested and not just its first byte. With 0A 00 the field number matches
    // but the wire type does not, so the bytes become an unknown field and the flag stays unset.
    prototest::CheckWireCases({
        {"false is present", type, "08 00", true},
        {"2 reads true", type, "08 02", true, "08 01"},
        {"two-byte varint reads true", type, "08 80 01", true, "08 01"},
        {"last occurrence wins", type, "08 01 08 00", true, "08 00"},
        {"field 1 as a string", type, "0A 00", false},
        {"unknown field after the flag", type, "10 05 08 01", true, "08 01 10 05"},
    });
  }
}

// The resize requests take width and height with an optional monitor record, which must itself be
// complete when present. The later rows cover the camera mode, position and rotation messages,
// where nested vectors follow the same rule.
TEST(SceneWire, Cameras) {
  using namespace sd;
  // Field 3 with a 15-byte record: 0 and 0, then 80 14 for 2560 (20 * 128), A0 0B for 1440 (32 +
  // 11 * 128), and the float 1.5 in field 5.
  const std::string monitor = "1A 0F 08 00 10 00 18 80 14 20 A0 0B 2D 00 00 C0 3F";
  // Widths and heights are varints: 80 05 is 5 * 128 = 640, and E0 03 is 96 + 3 * 128 = 480. The
  // width 85 80 80 80 10 is 2^32 + 5, and the field keeps 5. Repeated nested records merge field
  // by field: a second monitor holding just field 5 replaces 1.5 with 2.0 and leaves the rest, and
  // a position sent as x and y, then z, ends up complete.
  prototest::CheckWireCases({
      {"state false", Type<ConfigureDeviceViewCamera>(), "08 00", true},
      {"state as 2", Type<ConfigureDeviceViewCamera>(), "08 02", true, "08 01"},
      {"640 x 480", Type<ResizeSceneViewCamera>(), "08 80 05 10 E0 03", true},
      {"1920 x 1080", Type<ResizeDeviceViewCamera>(), "08 80 0F 10 B8 08", true},
      {"1920 x 1080 with monitor", Type<ResizeDeviceViewCamera>(), "08 80 0F 10 B8 08 " + monitor,
       true},
      {"width without height", Type<ResizeSceneViewCamera>(), "08 80 05", false},
      {"empty monitor record", Type<ResizeSceneViewCamera>(), "08 80 05 10 E0 03 1A 00", false},
      {"width keeps the low 32 bits", Type<ResizeSceneViewCamera>(), "08 85 80 80 80 10 10 01",
       true, "08 05 10 01"},
      {"monitor as a varint is unknown", Type<ResizeSceneViewCamera>(), "08 01 10 01 18 05", true},
      {"monitor occurrences merge", Type<ResizeSceneViewCamera>(),
       "08 01 10 01 " + monitor + " 1A 05 2D 00 00 00 40", true,
       "08 01 10 01 1A 0F 08 00 10 00 18 80 14 20 A0 0B 2D 00 00 00 40"},
      // duskaraperipheral
      {"mode 0", Type<SetSceneViewCameraMode>(), "08 00", true},
      {"mode 2", Type<SetSceneViewCameraMode>(), "08 02", false},
      {"mode 1, then 5 kept", Type<GetSceneViewCameraMode_Reply>(), "08 01 08 05", true},
      {"mode 1, then minus one kept in ten bytes", Type<GetSceneViewCameraMode_Reply>(),
       "08 01 08 " + kMinusOne, true},
      {"current mode after set", Type<SetSceneViewCameraMode_Reply>(), "08 01", true},
      {"position (0, 0, 0)", Type<SetSceneViewCameraPosition>(), "0A 0F " + kVec000Hex, true},
      {"position reply", Type<GetSceneViewCameraPosition_Reply>(), "0A 0F " + kVec3Hex, true},
      {"rotation without w", Type<SetSceneViewCameraRotation>(), "0A 0F " + kVec000Hex, false},
      {"rotation", Type<GetSceneViewCameraRotation_Reply>(), "0A 14 " + kQuatIdentityHex, true},
      {"position occurrences merge", Type<SetSceneViewCameraPosition>(),
       "0A 0A 0D 00 00 80 3F 15 00 00 00 40 0A 05 1D 00 00 40 40", true, "0A 0F " + kVec3Hex},
      {"result false", Type<SetSceneViewCameraPosition_Reply>(), "08 00", true},
      {"result as 2", Type<SetSceneViewCameraRotation_Reply>(), "08 02", true, "08 01"},
      {"empty error text", Type<GetSceneViewCameraPosition_Error>(), "0A 00", true},
      {"error text", Type<SetSceneViewCameraPosition_Error>(), "0A 01 61", true},
      {"error text", Type<GetSceneViewCameraRotation_Error>(), "0A 01 61", true},
      {"error text", Type<SetSceneViewCameraRotation_Error>(), "0A 01 61", true},
  });
}

// Unlike out-of-range enumeration values, which decode and are kept, these inputs break the wire
// format itself, so parsing has to fail whatever the message's fields are.
TEST(SceneWire, MalformedInputDoesNotDecode) {
  using namespace sd;
  // Tag 0C is field 1 with wire type 4, an end-group without a start. The overlong varint has
  // eleven bytes where ten is the limit. The truncated row ends right after tag 18, before the
  // flag's value.
  const std::vector<std::pair<const MessageLite*, std::string>> cases = {
      {Type<LoadModel>(), "0A 01 61 00"},  // zero tag after a field
      {Type<LoadModel>(), "0A 05 61"},     // length past the end
      {Type<ClearScene>(), "0C"},          // end-group that closes nothing
      {Type<RemoveImageTarget>(), "08 FF FF FF FF FF FF FF FF FF FF 01"},  // overlong varint
      {Type<SelectNodes>(), "0A 03 0A 01 61 18"},                          // truncated value
      {Type<NodeID>(), "0F"},                                              // wire type 7
  };
  for (const auto& c : cases) {
    // New() gives an empty message of the same concrete type, owned here, so every case starts
    // without fields left over from another.
    std::unique_ptr<MessageLite> m(c.first->New());
    // The partial parse ignores missing required fields. ParseFromString would also return false
    // for those, and a case such as the bare NodeID tag could then pass for the wrong reason.
    EXPECT_FALSE(m->ParsePartialFromString(prototest::HexToBytes(c.second)))
        << m->GetTypeName() << " [" << c.second << "]";
  }
}

}  // namespace
}  // namespace qv
