// Scene service messages built through their accessors: the exact bytes they
// encode to (and decode back from), and the record rules that need more than
// one message to show: node trees, nesting depth, merging and defaults.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base_samples.h"
#include "duskara.pb.h"
#include "duskaraperipheral.pb.h"
#include "messagefamily.h"

namespace qv {
namespace {

using prototest::GoldenRow;
using prototest::HexToBytes;
using prototest::IsRefusedAsIncomplete;
using prototest::Make;
using samples::kQuat1234Hex;
using samples::kVec000Hex;
using samples::kVec3Hex;
using samples::SetQuat;
using samples::SetVec3;

// x, y and z only: w reads 1 but is absent.
void FillWithoutW(math::QVQuaternionf& q) {
  // With w absent the encoding is three tagged floats, 3 x 5 = 15 bytes, the same bytes as the
  // vector (1, 2, 3). The rows and tests below rely on this to get a quaternion that is present
  // but incomplete.
  q.set_x(1);
  q.set_y(2);
  q.set_z(3);
}

// A complete node named `name` with id `name`, parent "p", no children.
void FillNode(sd::NodeData& n, const std::string& name) {
  // The values set here must stay in step with kNodeABody, which spells out their bytes. Changing
  // one without the other breaks the node rows and the hand-built payloads of the SceneNodeData
  // tests.
  n.set_node_type(sd::NODE_TYPE_1);
  n.mutable_node_id()->set_value(name);
  SetVec3(n.mutable_position(), 1, 2, 3);
  SetQuat(n.mutable_rotation(), 1, 2, 3, 4);
  SetVec3(n.mutable_scale(), 1, 2, 3);
  // An explicit false still counts as set and is written as 38 00. Leaving the call out would drop
  // those two bytes from the encoding.
  n.set_selected(false);
  n.set_saveable(true);
  n.set_name(name);
  n.mutable_parent_id()->set_value("p");
}

// FillNode(n, "a") without field 1, as hex: fields 2, 4 to 10.
const std::string kNodeABody = "12 03 0A 01 61 22 0F " + kVec3Hex + " 2A 14 " + kQuat1234Hex +
                               " 32 0F " + kVec3Hex + " 38 00 40 01 4A 01 61 52 03 0A 01 70";

// The vector is passed separately because each selection message names its own differently:
// position, euler angles or scale. Callers hand in the mutable pointer of the same message, so
// filling v also fills t. The flags alternate true, false, true, so that swapping y with either
// neighbour would change the bytes.
template <class Transform, class Vec>
void FillTransform(Transform& t, Vec* v) {
  SetVec3(v, 1, 2, 3);
  t.set_update_x(true);
  t.set_update_y(false);
  t.set_update_z(true);
}

// Write request, its reply and the read reply of one render switch, each
// with the flag set through the field name the schema gives that switch.
#define QV_SWITCH_ROWS(Switch, field)                                                              \
  GoldenRow{"Set" #Switch, Make<sd::Set##Switch>([](sd::Set##Switch& m) { m.set_##field(true); }), \
            "08 01", true},                                                                        \
      GoldenRow{                                                                                   \
          "Set" #Switch "_Reply",                                                                  \
          Make<sd::Set##Switch##_Reply>([](sd::Set##Switch##_Reply& m) { m.set_##field(false); }), \
          "08 00", true},                                                                          \
      GoldenRow {                                                                                  \
    "Get" #Switch "_Reply",                                                                        \
        Make<sd::Get##Switch##_Reply>([](sd::Get##Switch##_Reply& m) { m.set_##field(true); }),    \
        "08 01", true                                                                              \
  }

// Each row holds a test name, a message built by its lambda, the expected bytes in hex, and
// whether the message has all its required fields. Rows marked false still have exact bytes: an
// incomplete message can be encoded partially, and the row pins both facts.
std::vector<GoldenRow> GoldenRows() {
  using namespace sd;
  // Shared by the three selection rows, whose messages number their fields alike: the vector is
  // field 1 (0F = 15 bytes) and the update flags are fields 2, 3 and 4, here 1, 0, 1.
  const std::string transform = "0A 0F " + kVec3Hex + " 10 01 18 00 20 01";
  // Field 3 of the resize request, 15 bytes long: 2 + 2 for the zero positions, 3 + 3 for the
  // resolutions, 5 for the float. 80 14 is 0 + 20 x 128 = 2560, A0 0B is 32 + 11 x 128 = 1440, and
  // 00 00 C0 3F is 1.5 in little-endian order.
  const std::string monitor = "1A 0F 08 00 10 00 18 80 14 20 A0 0B 2D 00 00 C0 3F";
  return {
      {"empty node id", Make<NodeID>([](NodeID& m) { m.set_value(""); }), "0A 00", true},
      {"node id without value", Make<NodeID>([](NodeID&) {}), "", false},
      {"node record", Make<NodeData>([](NodeData& m) { FillNode(m, "a"); }), "08 01 " + kNodeABody,
       true},
      {"node record with child and dimensions", Make<NodeData>([](NodeData& m) {
         FillNode(m, "a");
         // The child is a full record inside field 11 (tag 5A). Its length 4B is 75: two bytes for
         // the node type plus the 73 bytes of kNodeABody. Any change to the body's size must be
         // carried into this length, and into the one in the parent nodes error row.
         FillNode(*m.add_children(), "a");
         SetVec3(m.mutable_dimensions(), 1, 2, 3);
       }),
       "08 01 " + kNodeABody + " 5A 4B 08 01 " + kNodeABody + " 62 0F " + kVec3Hex, true},
      {"load model", Make<LoadModel>([](LoadModel& m) { m.set_model_path("a"); }), "0A 01 61",
       true},
      {"load room reply",
       Make<LoadRoom_Reply>([](LoadRoom_Reply& m) { m.mutable_node_id()->set_value("n"); }),
       "0A 03 0A 01 6E", true},
      {"load session filters 3, 1", Make<LoadSession>([](LoadSession& m) {
         m.set_session_path("a");
         // Filters are added as 3, then 1, to show that a repeated field keeps insertion order and
         // is not sorted. Each value carries its own tag 10, so the list is not packed.
         m.add_session_filters(SESSION_FILTER_3);
         m.add_session_filters(SESSION_FILTER_1);
       }),
       "0A 01 61 10 03 10 01", true},
      {"save session filters without path",
       Make<SaveSession>([](SaveSession& m) { m.add_session_filters(SESSION_FILTER_1); }), "10 01",
       false},
      {"primitive without name",
       Make<CreatePrimitive>([](CreatePrimitive& m) { m.set_primitive_type(PRIMITIVE_TYPE_2); }),
       "08 02", true},
      {"primitive with empty name", Make<CreatePrimitive>([](CreatePrimitive& m) {
         m.set_primitive_type(PRIMITIVE_TYPE_2);
         // Setting an empty string makes the field present, which adds 12 00. The row above never
         // touches the name and ends after 08 02; a receiver can tell the two apart.
         m.set_node_name("");
       }),
       "08 02 12 00", true},
      {"is loading", Make<IsLoading_Reply>([](IsLoading_Reply& m) {
         m.set_loading(true);
         m.set_label("");
       }),
       "08 01 12 00", true},
      {"image target handle 0",
       Make<AddImageTarget_Reply>([](AddImageTarget_Reply& m) { m.set_handle(0); }), "08 00", true},
      {"largest image target handle", Make<AddImageTarget_Reply>([](AddImageTarget_Reply& m) {
         // A varint carries seven bits a byte, so nine FF bytes cover 63 bits and the final 01
         // supplies the 64th. This is the longest form a varint can take.
         m.set_handle(std::numeric_limits<uint64_t>::max());
       }),
       "08 FF FF FF FF FF FF FF FF FF 01", true},
      {"image target handles", Make<GetAllImageTargets_Reply>([](GetAllImageTargets_Reply& m) {
         m.add_handles(1);
         m.add_handles(2);
       }),
       "08 01 08 02", true},
      {"nodes of type 3, include 1 2", Make<GetNodesOfType>([](GetNodesOfType& m) {
         m.set_node_type(NODE_TYPE_3);
         m.add_include_filters(NODE_FILTER_1);
         m.add_include_filters(NODE_FILTER_2);
       }),
       "08 03 10 01 10 02", true},
      {"set node position", Make<SetNodePosition>([](SetNodePosition& m) {
         m.mutable_node_id()->set_value("a");
         // The position is field 3 (tag 1A), while the rotation and scale requests below carry
         // theirs in field 2 (tag 12). The three requests are therefore not interchangeable on the
         // wire.
         SetVec3(m.mutable_node_position(), 1, 2, 3);
       }),
       "0A 03 0A 01 61 1A 0F " + kVec3Hex, true},
      {"set node rotation", Make<SetNodeRotation>([](SetNodeRotation& m) {
         m.mutable_node_id()->set_value("a");
         SetQuat(m.mutable_node_rotation(), 1, 2, 3, 4);
       }),
       "0A 03 0A 01 61 12 14 " + kQuat1234Hex, true},
      {"set node scale", Make<SetNodeScale>([](SetNodeScale& m) {
         m.mutable_node_id()->set_value("a");
         SetVec3(m.mutable_node_scale(), 1, 2, 3);
       }),
       "0A 03 0A 01 61 12 0F " + kVec3Hex, true},
      {"node rotation reply without w", Make<GetNodeRotation_Reply>([](GetNodeRotation_Reply& m) {
         // The reply has its rotation, yet the row expects it to be incomplete, because a required
         // field missing inside a nested record counts against the outer message too.
         FillWithoutW(*m.mutable_node_rotation());
       }),
       "0A 0F " + kVec3Hex, false},
      {"parent nodes, flag false",
       Make<ParentNodes>([](ParentNodes& m) { m.set_keep_world_transform(false); }), "18 00", true},
      {"parent nodes error", Make<ParentNodes_Error>([](ParentNodes_Error& m) {
         m.set_message("x");
         m.add_invalid_node_ids()->set_value("a");
         // The reparented node goes out whole in field 3: tag 1A, then the same 75-byte length 4B
         // as the child node above.
         FillNode(*m.add_reparented_nodes(), "a");
       }),
       "0A 01 78 12 03 0A 01 61 1A 4B 08 01 " + kNodeABody, true},
      {"select a b, clear", Make<SelectNodes>([](SelectNodes& m) {
         m.add_node_ids()->set_value("a");
         m.add_node_ids()->set_value("b");
         m.set_clear_selection(true);
       }),
       "0A 03 0A 01 61 0A 03 0A 01 62 18 01", true},
      {"select a b, keep", Make<SelectNodes>([](SelectNodes& m) {
         m.add_node_ids()->set_value("a");
         m.add_node_ids()->set_value("b");
         // The flag must be present, but may be false: 18 00 completes the message, whereas the
         // next row leaves the flag out and is incomplete.
         m.set_clear_selection(false);
       }),
       "0A 03 0A 01 61 0A 03 0A 01 62 18 00", true},
      {"select ids without flag",
       Make<SelectNodes>([](SelectNodes& m) { m.add_node_ids()->set_value("a"); }),
       "0A 03 0A 01 61", false},
      {"selection position", Make<SetSelectionPosition>([](SetSelectionPosition& m) {
         FillTransform(m, m.mutable_selection_position());
       }),
       transform, true},
      {"selection euler angles", Make<SetSelectionRotation>([](SetSelectionRotation& m) {
         // The rotation of a selection is sent as three euler angles, not as a quaternion. That is
         // why it fits the shared transform bytes, with length 0F and not 14.
         FillTransform(m, m.mutable_selection_euler_angles());
       }),
       transform, true},
      {"selection scale", Make<SetSelectionScale>([](SetSelectionScale& m) {
         FillTransform(m, m.mutable_selection_scale());
       }),
       transform, true},
      {"manipulation mode 3", Make<GetManipulationMode_Reply>([](GetManipulationMode_Reply& m) {
         m.set_manipulation_mode(MANIPULATION_MODE_3);
       }),
       "08 03", true},
      {"reference mode 1",
       Make<SetReferenceMode>([](SetReferenceMode& m) { m.set_reference_mode(REFERENCE_MODE_1); }),
       "08 01", true},
      {"anchor mode 1",
       Make<SetAnchorMode>([](SetAnchorMode& m) { m.set_anchor_mode(ANCHOR_MODE_1); }), "08 01",
       true},
      {"anchor mode error",
       Make<SetAnchorMode_Error>([](SetAnchorMode_Error& m) { m.set_message("x"); }), "0A 01 78",
       true},
      {"gizmo filter names",
       Make<GetGizmoFilterProperties_Reply>([](GetGizmoFilterProperties_Reply& m) {
         m.add_filter_properties("ab");
         // An empty element of a repeated field is still an element. It is written as 0A 00, so
         // the decoded list keeps its length of two.
         m.add_filter_properties("");
       }),
       "0A 02 61 62 0A 00", true},
      QV_SWITCH_ROWS(MeshNodeRenderingEnabled, mesh_node_rendering_enabled),
      QV_SWITCH_ROWS(GizmoNodeRenderingEnabled, gizmo_node_rendering_enabled),
      QV_SWITCH_ROWS(ViewGridRenderingEnabled, view_grid_rendering_enabled),
      QV_SWITCH_ROWS(MeshingFrustumEnabled, meshing_frustum_enabled),
      QV_SWITCH_ROWS(HeadposeViewFrustumEnabled, view_frustum_enabled),
      QV_SWITCH_ROWS(TexturingEnabled, texturing_enabled),
      QV_SWITCH_ROWS(LightingEnabled, lighting_enabled),
      QV_SWITCH_ROWS(SceneBoundingVolumeEnabled, scene_bounding_volume_enabled),
      QV_SWITCH_ROWS(AxisAlignedBoundingVolumesEnabled, aabbs_enabled),
      QV_SWITCH_ROWS(ObjectAlignedBoundingVolumesEnabled, obbs_enabled),
      QV_SWITCH_ROWS(SubmeshBoundingVolumesEnabled, submesh_bounding_volumes_enabled),
      {"lighting off",
       Make<SetLightingEnabled>([](SetLightingEnabled& m) { m.set_lighting_enabled(false); }),
       "08 00", true},
      {"device view camera state false",
       Make<ConfigureDeviceViewCamera>([](ConfigureDeviceViewCamera& m) { m.set_state(false); }),
       "08 00", true},
      {"device view 1920 x 1080", Make<ResizeDeviceViewCamera>([](ResizeDeviceViewCamera& m) {
         // 1920 is 15 x 128, hence 80 0F; 1080 is 56 + 8 x 128, hence B8 08.
         m.set_width(1920);
         m.set_height(1080);
       }),
       "08 80 0F 10 B8 08", true},
      {"device view 1920 x 1080 on a 2560 x 1440 monitor",
       Make<ResizeDeviceViewCamera>([](ResizeDeviceViewCamera& m) {
         m.set_width(1920);
         m.set_height(1080);
         // The message owns the record behind this pointer, so filling it needs no assignment
         // back. Asking for the mutable pointer already marks monitor_info as present.
         MonitorInfo* mon = m.mutable_monitor_info();
         mon->set_x_position(0);
         mon->set_y_position(0);
         mon->set_x_resolution(2560);
         mon->set_y_resolution(1440);
         mon->set_scale_factor(1.5f);
       }),
       "08 80 0F 10 B8 08 " + monitor, true},
      {"monitor without scale factor", Make<ResizeDeviceViewCamera>([](ResizeDeviceViewCamera& m) {
         m.set_width(0);
         m.set_height(0);
         // Monitor info may be left out, as the 1920 x 1080 row shows, but once present it must be
         // complete. Here it holds only an x position, 2 bytes long, and that alone makes the
         // whole request incomplete.
         m.mutable_monitor_info()->set_x_position(0);
       }),
       "08 00 10 00 1A 02 08 00", false},
      {"scene view 640 x 480", Make<ResizeSceneViewCamera>([](ResizeSceneViewCamera& m) {
         m.set_width(640);
         m.set_height(480);
       }),
       "08 80 05 10 E0 03", true},
      {"scene view without height",
       Make<ResizeSceneViewCamera>([](ResizeSceneViewCamera& m) { m.set_width(640); }), "08 80 05",
       false},
      // duskaraperipheral
      {"scene view camera at (0, 0, 0)",
       Make<SetSceneViewCameraPosition>(
           [](SetSceneViewCameraPosition& m) { SetVec3(m.mutable_position(), 0, 0, 0); }),
       "0A 0F " + kVec000Hex, true},
      {"scene view camera rotation",
       Make<SetSceneViewCameraRotation>(
           [](SetSceneViewCameraRotation& m) { SetQuat(m.mutable_rotation(), 1, 2, 3, 4); }),
       "0A 14 " + kQuat1234Hex, true},
      {"scene view camera mode 0", Make<SetSceneViewCameraMode>([](SetSceneViewCameraMode& m) {
         // Mode 0 is a real choice, not a missing one: once set it is written as 08 00, which is
         // how the receiver knows that a mode was given.
         m.set_mode(SCENE_VIEW_CAMERA_MODE_0);
       }),
       "08 00", true},
      {"current scene view camera mode",
       Make<GetSceneViewCameraMode_Reply>(
           [](GetSceneViewCameraMode_Reply& m) { m.set_current_mode(SCENE_VIEW_CAMERA_MODE_1); }),
       "08 01", true},
      {"move result false",
       Make<SetSceneViewCameraPosition_Reply>(
           [](SetSceneViewCameraPosition_Reply& m) { m.set_result(false); }),
       "08 00", true},
      {"camera error",
       Make<GetSceneViewCameraRotation_Error>(
           [](GetSceneViewCameraRotation_Error& m) { m.set_message(""); }),
       "0A 00", true},
  };
}

// Holds no state of its own; GetParam supplies the row, so each row passes or fails as a separate
// test.
class SceneGolden : public ::testing::TestWithParam<GoldenRow> {};

TEST_P(SceneGolden, EncodesAndDecodesExactly) { prototest::CheckGolden(GetParam()); }

// gtest needs the names that GoldenRowName yields to be distinct, so a new row must not end up
// with the name of an existing one.
INSTANTIATE_TEST_SUITE_P(Rows, SceneGolden, ::testing::ValuesIn(GoldenRows()),
                         prototest::GoldenRowName);

// Bytes 18 05 are field 3 with the value 5, placed between fields 1 and 4 on input. The parser
// keeps them as an unknown field, and the encoder writes known fields first, so they move to the
// end. Data survives the round trip, but its byte order does not.
TEST(SceneNodeData, FieldThreeIsUnknownAndWrittenAfterFieldTwelve) {
  const std::string dims = "62 0F " + kVec3Hex;
  sd::NodeData node;
  ASSERT_TRUE(node.ParseFromString(HexToBytes("08 01 18 05 " + kNodeABody + " " + dims)));
  EXPECT_EQ(prototest::EncodeHex(node),
            prototest::NormalizeHex("08 01 " + kNodeABody + " " + dims + " 18 05"));
}

TEST(SceneNodeData, NodeTypeOutsideTheEnumerationLeavesTheRecordIncomplete) {
  struct Row {
    std::string type_field;
    bool complete;
  };
  // Hex 13 is 19, the highest node type, and 14 is 20, one past it. The ten-byte varint is -1. In
  // the last row 20 is followed by a valid 0, which fills the field after all, so the order of bad
  // and good values does not harm the record.
  for (const Row& row : std::vector<Row>{{"08 13", true},
                                         {"08 14", false},
                                         {"08 FF FF FF FF FF FF FF FF FF 01", false},
                                         {"08 14 08 00", true}}) {
    SCOPED_TRACE(row.type_field);
    sd::NodeData node;
    // The partial parse accepts missing required fields, so the bytes load in all four rows and
    // completeness can be asked for separately. A plain ParseFromString would return false for the
    // incomplete rows.
    ASSERT_TRUE(node.ParsePartialFromString(HexToBytes(row.type_field + " " + kNodeABody)));
    EXPECT_EQ(node.IsInitialized(), row.complete);
    // An unlisted value is put among the unknown fields and node_type stays unset. As the body
    // supplies the other required fields, completeness and the presence of the type must agree.
    EXPECT_EQ(node.has_node_type(), row.complete);
  }
}

TEST(SceneNodeData, AnIncompleteNodeAnywhereInTheTreeMakesEveryHolderIncomplete) {
  sd::GetNodes_Reply reply;
  // These pointers belong to the reply: it owns root, root owns child, and child owns grandchild.
  // Edits through grandchild below are therefore seen by each holder above it.
  sd::NodeData* root = reply.add_nodes();
  FillNode(*root, "r");
  sd::NodeData* child = root->add_children();
  FillNode(*child, "c");
  sd::NodeData* grandchild = child->add_children();
  FillNode(*grandchild, "g");
  // Proves that the untouched tree is complete, so that each refusal below can be put down to the
  // one field removed.
  ASSERT_TRUE(reply.IsInitialized());

  grandchild->clear_name();
  EXPECT_TRUE(IsRefusedAsIncomplete(*root));
  EXPECT_TRUE(IsRefusedAsIncomplete(reply));
  sd::ParentNodes_Error error;
  // The error's own required text is set first, which leaves the copied tree as the only possible
  // cause of the refusal. The assignment that follows copies the tree deeply, incomplete
  // grandchild included.
  error.set_message("x");
  *error.add_reparented_nodes() = *root;
  EXPECT_TRUE(IsRefusedAsIncomplete(error));

  // Puts the name back, so that the missing w, one level deeper still, is the only defect left.
  grandchild->set_name("g");
  grandchild->mutable_rotation()->clear_w();  // w still reads 1, but is absent
  EXPECT_FLOAT_EQ(grandchild->rotation().w(), 1.0f);
  EXPECT_TRUE(IsRefusedAsIncomplete(reply));
}

// Deep trees decode up to the runtime's nesting limit (100 levels) and are
// refused beyond it; the limit itself is the runtime's, so it is shown with
// a margin on either side.
TEST(SceneNodeData, NestingIsBounded) {
  // Counts nodes with the root included: nested(1) is the root alone. Each node is filled
  // completely, so a failed decode comes from depth and not from a missing field.
  auto nested = [](int levels) {
    sd::NodeData root;
    sd::NodeData* n = &root;
    FillNode(*n, "n");
    for (int i = 1; i < levels; ++i) {
      // Steps down to the new child, which its parent owns. The whole chain hangs from root and
      // needs root alive until it has been serialized.
      n = n->add_children();
      FillNode(*n, "n");
    }
    return root.SerializeAsString();
  };
  sd::NodeData decoded;
  EXPECT_TRUE(decoded.ParseFromString(nested(50)));
  // Encoding has no such limit, so the 150 levels can be written and only the decoder turns them
  // down. Parsing clears the target first, so reusing decoded carries nothing over from the
  // 50-level tree.
  EXPECT_FALSE(decoded.ParseFromString(nested(150)));
}

TEST(SceneMessages, MergeAppendsListsAndKeepsWhatTheSourceLacks) {
  sd::SaveSession target;
  target.set_session_path("a");
  target.add_session_filters(sd::SESSION_FILTER_2);
  sd::SaveSession source;
  source.add_session_filters(sd::SESSION_FILTER_1);
  // Merging does not ask for a complete source: it has no path, so the target keeps "a". The
  // filters are appended to those already there, giving 2 and then 1.
  target.MergeFrom(source);
  EXPECT_EQ(prototest::EncodeHex(target), "0A 01 61 10 02 10 01");

  sd::NodeData node;
  FillNode(node, "a");
  sd::NodeData update;
  update.mutable_node_id()->set_value("b");
  // Only z is set in the update's position. Nested records merge field by field and are not
  // replaced whole, so x keeps 1 while z goes from 3 to 9.
  update.mutable_position()->set_z(9);
  node.MergeFrom(update);
  EXPECT_EQ(node.node_id().value(), "b");
  EXPECT_FLOAT_EQ(node.position().x(), 1);
  EXPECT_FLOAT_EQ(node.position().z(), 9);
  EXPECT_EQ(node.name(), "a");
}

TEST(SceneMessages, AbsentRecordsReadAsDefaultsButStayAbsent) {
  sd::GetSceneViewCameraRotation_Reply reply;
  EXPECT_FALSE(reply.has_rotation());
  // Reading through an absent record yields the defaults, x = 0 and w = 1, which looks like a
  // valid identity rotation. Code that must know whether a rotation arrived has to ask
  // has_rotation.
  EXPECT_FLOAT_EQ(reply.rotation().x(), 0);
  EXPECT_FLOAT_EQ(reply.rotation().w(), 1);
  EXPECT_FALSE(reply.IsInitialized());

  sd::SetSceneViewCameraRotation set;
  // Unlike the plain getter above, mutable_rotation creates the record. The default w that can be
  // read afterwards does not satisfy the required field.
  FillWithoutW(*set.mutable_rotation());
  EXPECT_TRUE(set.has_rotation());
  EXPECT_FLOAT_EQ(set.rotation().w(), 1);
  EXPECT_TRUE(IsRefusedAsIncomplete(set));

  sd::ResizeSceneViewCamera resize;
  resize.set_width(1);
  resize.set_height(1);
  EXPECT_FALSE(resize.has_monitor_info());
  EXPECT_EQ(resize.monitor_info().x_resolution(), 0);
  EXPECT_FLOAT_EQ(resize.monitor_info().scale_factor(), 0);
  // The two reads of monitor_info leave no trace: the encoding holds just width and height.
  EXPECT_EQ(prototest::EncodeHex(resize), "08 01 10 01");

  sd::CreatePrimitive primitive;
  // An unset enumeration reads as its default, the same value as an explicit PRIMITIVE_TYPE_0, so
  // only has_primitive_type tells them apart.
  EXPECT_EQ(primitive.primitive_type(), sd::PRIMITIVE_TYPE_0);
  EXPECT_FALSE(primitive.has_primitive_type());
}

}  // namespace
}  // namespace qv
