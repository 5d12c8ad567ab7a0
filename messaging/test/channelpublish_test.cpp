// What a producer publishes for recorded bytes, over every registered
// channel type: the encoding of the bytes' parse, whatever state earlier
// records left behind, and nothing for a damaged record.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "channelfixture.h"
#include "channelproducertemplate.h"
#include "channeltypelist.h"
#include "logcount.h"
#include "platform_testing.h"

namespace qv {
namespace {

using platformtest::FillDefaultController;
using platformtest::SetIdentity;
using samples::SetQuat;
using samples::SetVec3;
using testing::Frames;
using testing::Header;

// Field 1000 as a varint of 7: unknown to every channel type.
const std::string kUnknownField("\xC0\x3E\x07", 3);

// Appends to the list, so the uid must be fresh to end up with exactly two words.
void SetUid(sd::QVCoordinateFrameUID* uid, uint64_t a, uint64_t b) {
  uid->add_data(a);
  uid->add_data(b);
}

void SetTransform(math::QVTransform* t, float x) {
  SetQuat(t->mutable_rotation(), 0, 0.5f, 0, 1);
  SetVec3(t->mutable_position(), x, 2, -3);
}

// One populated event of each channel type: strings, lists of two or more,
// nested messages, a oneof member.
void Fill(ch::IntegerChannelDataEvent& m) { m.set_value(-42); }
void Fill(ch::TimestampChannelDataEvent& m) { m.mutable_timestamp()->set_milliseconds(123456789); }
void Fill(ch::Vec3ChannelDataEvent& m) {
  m.set_x(1);
  m.set_y(-2.5f);
  m.set_z(3);
  m.set_absolute(true);
}
void Fill(ch::QuatChannelDataEvent& m) {
  m.set_x(0.5f);
  m.set_y(0);
  m.set_z(0);
  m.set_w(0.5f);
}
void Fill(ch::TransformChannelDataEvent& m) {
  SetTransform(m.mutable_transform(), 1);
  m.set_absolute_position(true);
  // The two entries differ, with ids 7 and 8 and modes 0 and 1, so a lost or swapped entry changes
  // the encoding.
  for (int i = 0; i < 2; ++i) {
    ch::ContributorInfo* c = m.add_contributors();
    c->set_device_id(7 + i);
    c->set_mode(i);
  }
}
void Fill(ch::IndexedTransformChannelDataEvent& m) {
  // Reuses the transform overload, so the nested event brings its own list of contributors.
  Fill(*m.mutable_transform_event());
  SetUid(m.mutable_transform_uid(), 5, 6);
}
// The explicit length of 8 keeps the zero byte in the second place from ending the string.
void Fill(ch::AudioBufferChannelDataEvent& m) { m.set_frames(std::string("\x01\x00\x02\x03 pcm", 8)); }
void Fill(ch::AudioOutputStatusChannelDataEvent& m) { m.set_master_volume(0.25f); }
void Fill(ch::SharedBufferChannelDataUpdatedEvent& m) {
  m.set_server_memory_id("camera frames");
  m.mutable_descriptor()->set_value_6(99);
  // Calling the mutable accessor is enough to mark the nested message as present, although it
  // stays empty.
  m.mutable_descriptor()->mutable_raw_buffer_descriptor();
  m.set_generation(12);
  m.set_update_offset(100);
  m.set_update_size(3996);
}
void Fill(ch::HeadTrackingStateDataEvent& m) {
  // The generated MAX constant is a declared enum value, so it parses back into the field itself
  // rather than into the unknown fields.
  m.set_mode(sd::QVHeadTrackingMode_MAX);
  m.set_confidence(0.75f);
  m.set_error(sd::QVHeadTrackingError_MAX);
  // Needs 37 bits, so a cut to 32 bits would show.
  m.set_mask(0x1234567890ull);
}
void Fill(ch::GraphicsContractChannelDataEvent& m) {
  m.set_contract_id(77);
  sd::VirtualCameraInfoArray* cameras = m.mutable_virtual_cameras();
  // Must be kept in step by hand with the two cameras added in the loop below.
  cameras->set_num_virtual_cameras(2);
  math::QVRectf* viewport = cameras->mutable_viewport();
  viewport->set_x(0);
  viewport->set_y(0);
  viewport->set_w(1920);
  viewport->set_h(1080);
  for (int i = 0; i < 2; ++i) {
    sd::VirtualCameraInfo* camera = cameras->add_virtual_cameras();
    camera->set_virtual_camera_id(i);
    camera->mutable_projection();
    SetIdentity(camera->mutable_transform());
    camera->set_left(-1);
    camera->set_right(1);
    camera->set_top(1);
    camera->set_bottom(-1);
  }
  // The generated setter has a trailing underscore because protected is a C++ keyword.
  m.set_protected_(true);
}
void Fill(ch::EyeTrackingStateDataEvent& m) {
  sd::QVEyeTrackingState* s = m.mutable_eye_tracking_state();
  s->set_gaze_confidence(0.5f);
  s->set_left_confidence(1);
  s->set_right_confidence(0.25f);
  s->set_left_flag(true);
  // An explicit false is still encoded, since the field records that it was set.
  s->set_right_flag(false);
  s->set_error(sd::QVEyeTrackingError_MAX);
  s->set_calibration_status(sd::QVEyeTrackingCalibrationStatus_MAX);
}
void Fill(ch::HandTrackingKeypointDataEvent& m) {
  for (int i = 0; i < 3; ++i) {
    ch::HandTrackingKeypoint* k = m.add_keypoints();
    k->set_index(i);
    SetTransform(k->mutable_transform(), static_cast<float>(i));
  }
}
void Fill(ch::HandTrackingDataEvent& m) {
  // Asking for the mutable hands creates both, and they get the same values.
  for (sd::QVHandTrackingHandState* h : {m.mutable_data()->mutable_left_hand_state(),
                                          m.mutable_data()->mutable_right_hand_state()}) {
    h->set_keypose(sd::QVHandTrackingKeyPose_MAX);
    h->set_hand_confidence(0.5f);
    SetVec3(h->mutable_hand_center(), 0.1f, 0.2f, 0.3f);
  }
}
void Fill(ch::InputControllerDataEvent& m) {
  sd::QVInputControllerState* s = m.mutable_input_controller_state();
  s->set_controller_id(3);
  FillDefaultController(*s->mutable_controller());
  s->set_value_3(9);
}
void Fill(ch::LifecycleDataEvent& m) { m.set_event(ch::LifecycleDataEvent::LIFECYCLE_EVENT_TYPE_9); }
// Has no fields to fill, so its encoding is the empty string; CheckType allows for that where it
// builds the damaged records.
void Fill(ch::FeatureChannelDataEvent&) {}
void Fill(ch::ImageTargetResultDataEvent& m) {
  m.mutable_result()->set_status(sd::QVImageTrackerTargetStatus_MAX);
  // The second word needs 40 bits, beyond what a 32-bit field could hold.
  SetUid(m.mutable_target_frame_uid(), 1, 0xFFFFFFFFFFull);
}
void Fill(ch::RaycastResultsDataEvent& m) {
  m.mutable_request_handle()->set_handle(11);
  sd::QVRaycastResult* r = m.mutable_result();
  SetVec3(r->mutable_hit_point(), 1, 2, 3);
  SetVec3(r->mutable_normal(), 0, 0, 1);
  r->set_confidence(0.5f);
  r->set_state(sd::QVRaycastResult::QV_RAYCAST_RESULT_STATE_2);
}
void Fill(ch::MeshDataEvent& m) {
  m.set_result(1);
  m.mutable_request_handle()->set_handle(2);
  m.set_meshing_result(sd::QVMeshingResult_MAX);
  m.set_timestamp(300);
  // The second block gets id (1, 2), level 1, first index 10 and three entries in each of its four
  // lists. Merging the record with itself gives four blocks, not six vertices in a block.
  for (int b = 0; b < 2; ++b) {
    ch::MeshDataEvent::Block* block = m.add_blocks();
    block->set_meshing_result(sd::QVMeshingResult_MIN);
    SetUid(block->mutable_id(), b, b + 1);
    block->set_level(b);
    block->set_first_index(10 * b);
    for (int v = 0; v < 3; ++v) {
      SetVec3(block->add_vertices(), static_cast<float>(v), 1, 2);
      SetVec3(block->add_normals(), 0, 1, 0);
      block->add_indices(v);
      block->add_confidence(0.5f);
    }
  }
}
void Fill(ch::MeshInfoDataEvent& m) {
  m.set_result(0);
  m.mutable_request_handle()->set_handle(4);
  m.set_timestamp(5);
  for (int b = 0; b < 2; ++b) {
    ch::MeshInfoDataEvent::BlockInfo* block = m.add_blocks();
    SetUid(block->mutable_id(), 8, b);
    SetVec3(block->mutable_extents()->mutable_center(), 1, 1, 1);
    SetQuat(block->mutable_extents()->mutable_rotation(), 0, 0, 0, 1);
    SetVec3(block->mutable_extents()->mutable_extents(), 2, 2, 2);
    block->set_timestamp(100 + b);
    block->set_state(sd::QVMeshingMeshState_MAX);
  }
}
void Fill(ch::PlaneDataEvent& m) {
  m.set_result(0);
  m.mutable_request_handle()->set_handle(1);
  ch::PlaneDataEvent::Plane* plane = m.add_planes();
  plane->mutable_id()->set_handle(9);
  SetVec3(plane->mutable_position(), 1, 0, 1);
  SetQuat(plane->mutable_rotation(), 0, 0, 0, 1);
  plane->set_width(2);
  plane->set_height(3);
  plane->set_flags(5);
  ch::PlaneDataEvent::PlaneBoundaries* boundaries = m.add_plane_boundaries();
  // Uses the same handle as the plane above, so the boundaries belong to that plane.
  boundaries->mutable_id()->set_handle(9);
  ch::PlaneDataEvent::PlaneBoundary* boundary = boundaries->add_boundaries();
  for (int v = 0; v < 3; ++v) SetVec3(boundary->mutable_polygon()->add_vertices(), v, 0, 0);
  SetVec3(boundary->add_holes()->add_vertices(), 0.5f, 0, 0);
}
void Fill(ch::PcfDataEvent& m) {
  for (int i = 0; i < 2; ++i) {
    sd::PcfData* frame = m.mutable_pcf()->add_data();
    SetUid(frame->mutable_cfuid(), i, 2);
    SetTransform(frame->mutable_transform(), 4);
  }
}
void Fill(ch::ControllerSystemStateDataEvent& m) {
  sd::QVControllerSystemState* s = m.mutable_state();
  for (int i = 0; i < 2; ++i) {
    sd::QVControllerState* c = s->add_controllers();
    c->set_controller_id(i);
    c->set_accuracy(sd::QVControllerCalibAccuracy_MAX);
  }
  s->set_calib_accuracy(sd::QVControllerCalibAccuracy_MIN);
}
void Fill(ch::KeyboardDataEvent& m) {
  ch::KeyboardDataEvent::KeyUpDownData* key = m.mutable_key_up_down();
  key->set_key_code(sd::QVKeyCode_MAX);
  key->set_key_down(true);
  key->set_modifiers(3);
}

// What today's parse-and-re-encode gives for `record`: the encoding of its
// parse; for the shared-buffer event the encoding of the five fields its
// holder keeps.
template <typename T>
std::string Reencoded(const std::string& record) {
  // Works out the expected payload with plain protobuf calls, apart from the producer, so the two
  // can be compared.
  T parsed;
  EXPECT_TRUE(parsed.ParseFromString(record));
  if constexpr (std::is_same<T, ch::SharedBufferChannelDataUpdatedEvent>::value) {
    // Starts from a fresh message and copies five fields, so the unknown field at the head of a
    // reordered record is lost for this type.
    T kept;
    kept.set_server_memory_id(parsed.server_memory_id());
    *kept.mutable_descriptor() = parsed.descriptor();
    kept.set_generation(parsed.generation());
    kept.set_update_offset(parsed.update_offset());
    kept.set_update_size(parsed.update_size());
    return kept.SerializeAsString();
  } else {
    // Protobuf keeps unknown fields and writes them after the known ones, so they survive here.
    return parsed.SerializeAsString();
  }
}

std::string PayloadOf(const IData& data) { return data.CreateMessage()->SerializeAsString(); }

class ChannelPublishTest : public testing::ChannelTest {
 protected:
  // Runs one channel type through a single producer: good records of varying size, then a value
  // still held elsewhere, then damaged records, then a good one again. The order matters, because
  // each stage relies on what the one before left in the producer. A failed ASSERT ends only this
  // function.
  template <typename T>
  void CheckType() {
    using D = ChannelDataHolder<T>;
    const std::string typeName = T::default_instance().GetTypeName();
    SCOPED_TRACE(typeName);
    std::unique_ptr<ChannelDescriptor> descriptor = testing::Descriptor("Rec", D::TypeName());
    ChannelProducerTemplate<T, D> producer(context_.get(), descriptor.get());
    producer.SetSenderPipe(Sender());
    // The subscriber has to be connected before the first record goes out, or that event would be
    // lost.
    Wire();

    T populated;
    // Picks the overload for T, so a type added to the list does not compile here until it has its
    // own Fill.
    Fill(populated);
    ASSERT_TRUE(populated.IsInitialized());
    const std::string canonical = populated.SerializeAsString();
    // Bytes whose re-encoding differs from them: an unknown field ahead of
    // the known ones (re-encoded after them) and the record twice over
    // (merged: lists doubled, later values winning).
    const std::string reordered = kUnknownField + canonical + canonical;
    T emptied;
    // A type with required fields cannot be parsed from nothing, so the canonical record stands in
    // for the empty one; the feature event, without fields, does use the empty string.
    const std::string empty = emptied.IsInitialized() ? "" : canonical;

    // Each value in turn, so each parse starts from what the previous one
    // left in the producer: more list elements, fewer, none, and back.
    const std::vector<std::string> records = {canonical, reordered, canonical, empty, reordered};
    for (size_t i = 0; i < records.size(); ++i) {
      SCOPED_TRACE("record " + std::to_string(i));
      // Computed afresh from this record alone, so anything left over from the previous parse
      // makes the comparison below fail.
      const std::string expected = Reencoded<T>(records[i]);
      ASSERT_TRUE(producer.SetDataFromBytes(records[i].data(), static_cast<uint32_t>(records[i].size())));
      EXPECT_EQ(NextOnWire(), (Frames{Header(typeName, "Rec", 0), expected}));
      EXPECT_EQ(PayloadOf(*producer.GetData()), expected);
    }

    // A value someone still holds stays as it was when the next one comes.
    const std::shared_ptr<IData> kept = producer.GetData();
    // Encoded before the next record arrives. If the producer parsed into the same object, the
    // later comparison with these bytes would differ.
    const std::string keptBytes = PayloadOf(*kept);
    ASSERT_TRUE(producer.SetDataFromBytes(canonical.data(), static_cast<uint32_t>(canonical.size())));
    EXPECT_EQ(NextOnWire().at(1), Reencoded<T>(canonical));
    // While the old value is held, the new one has to live in another object.
    EXPECT_NE(producer.GetData(), kept);
    EXPECT_EQ(PayloadOf(*kept), keptBytes);

    // Damaged records are refused: nothing goes out, the value stays.
    const std::shared_ptr<IData> current = producer.GetData();
    // The second record starts with a complete event and breaks only in its tail, which announces
    // five bytes and holds two, so the parse fails after it has already read good fields.
    std::vector<std::string> damaged = {std::string("\xff\xff\xff\xff", 4), canonical + "\x0a\x05xy"};
    // Losing the last byte damages the second copy, so the failure comes after a whole first copy
    // has been read.
    if (!canonical.empty()) damaged.push_back(reordered.substr(0, reordered.size() - 1));
    for (const std::string& record : damaged) {
      testing::LogCapture logs;
      EXPECT_FALSE(producer.SetDataFromBytes(record.data(), static_cast<uint32_t>(record.size())));
      EXPECT_EQ(testing::CountLogs(logs, "Failed to parse " + std::to_string(record.size()) + " bytes as " + typeName,
                                   LOG_LEVEL_WARNING),
                1);
      // Identity, not equality: the refused record must not replace the current value even with a
      // copy.
      EXPECT_EQ(producer.GetData(), current);
    }
    // A failed parse can leave part of its data in the message it was filling, so this checks that
    // the current value was not that message.
    EXPECT_EQ(PayloadOf(*current), Reencoded<T>(canonical));
    // A good record after the failures must give its plain re-encoding, with nothing left from the
    // damaged ones.
    ASSERT_TRUE(producer.SetDataFromBytes(reordered.data(), static_cast<uint32_t>(reordered.size())));
    EXPECT_EQ(NextOnWire().at(1), Reencoded<T>(reordered));
  }
};

TEST_F(ChannelPublishTest, EveryChannelTypePublishesTheReencodingOfWhatItParsed) {
  int types = 0;
  ForEachChannelEventType([&](auto tag) {
    // If an ASSERT fails inside, the loop still goes on to the next type, and the trace set there
    // names the type concerned.
    CheckType<typename decltype(tag)::type>();
    ++types;
  });
  // Shows that the loop really visited the full list; the number has to change along with the
  // list.
  EXPECT_EQ(types, 25);
}

}  // namespace
}  // namespace qv
