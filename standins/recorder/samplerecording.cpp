/*
 * Computes a synthetic recording from sine and cosine functions of time, so equal arguments
 * describe the same motion each time. SampleRecording steps through three streams at their own
 * rates, calls each stream's payload function with the time in seconds and stores the serialised
 * message as a record. It then merges the streams into one time-ordered list, ready for the
 * recording writer.
 */
#include "samplerecording.h"

#include <algorithm>
#include <cmath>

#include "channels.pb.h"

namespace qv {
namespace standins {
namespace {

void SetVec(math::QVVec3f* v, float x, float y, float z) {
  v->set_x(x);
  v->set_y(y);
  v->set_z(z);
}

// A turn about the y axis, in radians. The half angles make it a unit quaternion: a yaw of pi/2
// gives y and w of about 0.707.
void SetYaw(math::QVQuaternionf* q, float yaw) {
  q->set_x(0);
  q->set_y(std::sin(yaw / 2));
  q->set_z(0);
  q->set_w(std::cos(yaw / 2));
}

// The yaw swings 0.3 rad to either side while the position circles with radius 0.05 at height 1.6,
// twice as fast.
std::string HeadPose(double t) {
  ch::TransformChannelDataEvent event;
  auto* transform = event.mutable_transform();
  SetYaw(transform->mutable_rotation(), static_cast<float>(0.3 * std::sin(t)));
  SetVec(transform->mutable_position(), static_cast<float>(0.05 * std::sin(2 * t)), 1.6f,
         static_cast<float>(0.05 * std::cos(2 * t)));
  return event.SerializeAsString();
}

std::string Controller(double t) {
  ch::InputControllerDataEvent event;
  auto* state = event.mutable_input_controller_state();
  state->set_controller_id(0);
  state->set_value_3(static_cast<uint64_t>(t * 1000));
  auto* controller = state->mutable_controller();
  SetVec(controller->mutable_world_position(), static_cast<float>(0.2 + 0.1 * std::sin(t)), 1.2f, -0.3f);
  SetYaw(controller->mutable_world_orientation(), static_cast<float>(t));
  // The sine is scaled to stay between 0 and 1.
  controller->set_trigger(static_cast<float>(0.5 + 0.5 * std::sin(3 * t)));
  controller->set_flag_6(false);
  controller->set_flag_7(false);
  controller->set_flag_8(false);
  controller->set_flag_9(false);
  controller->set_flag_11(false);
  auto* gesture = controller->mutable_touchpad_gesture();
  SetVec(gesture->mutable_position(), 0, 0, 0);
  gesture->set_type(sd::QVInputControllerTouchpadGestureType());
  gesture->set_direction(sd::QVInputControllerTouchpadGestureDirection());
  gesture->set_speed(0);
  gesture->set_distance(0);
  gesture->set_value_6(0);
  gesture->set_radius(0);
  gesture->set_angle(0);
  controller->set_touchpad_gesture_state(sd::QVInputControllerTouchpadGestureState());
  controller->set_value_16(0);
  // Assigning a field its own value leaves the value alone but marks it as set, which makes a
  // field with presence part of the output.
  controller->set_type(controller->type());
  controller->set_dof(controller->dof());
  return event.SerializeAsString();
}

std::string Hands(double t) {
  ch::HandTrackingDataEvent event;
  auto* data = event.mutable_data();
  for (int side = 0; side < 2; ++side) {
    auto* hand = side == 0 ? data->mutable_left_hand_state() : data->mutable_right_hand_state();
    hand->set_keypose(sd::QVHandTrackingKeyPose());
    hand->set_hand_confidence(0.9f);
    SetVec(hand->mutable_hand_center(), side == 0 ? -0.2f : 0.2f, static_cast<float>(1.1 + 0.05 * std::sin(t)),
           -0.35f);
  }
  return event.SerializeAsString();
}

}  // namespace

RecordingSpec SampleRecording(int seconds) {
  RecordingSpec spec;
  spec.durationMs = static_cast<uint64_t>(seconds) * 1000;
  spec.channels = {{"HeadPose", "Transform"}, {"Controller", "Input Controller"}, {"Hands", "Hand Tracking Data"}};
  struct Stream {
    const char* channel;
    int hertz;
    std::string (*payload)(double);
  };
  const Stream streams[] = {{"HeadPose", 1000, HeadPose}, {"Controller", 200, Controller}, {"Hands", 60, Hands}};
  for (const Stream& stream : streams) {
    // Integer division rounds down, so 60 Hz gives 0, 16, 33, 50 ms. The end is exclusive: 3
    // seconds give 3000, 600 and 180 records.
    for (int64_t i = 0; i * 1000 / stream.hertz < static_cast<int64_t>(spec.durationMs); ++i) {
      const int64_t offsetMs = i * 1000 / stream.hertz;
      // The payload is computed from the rounded offset, so it matches the time stored with it.
      spec.events.push_back({offsetMs, stream.channel, stream.payload(offsetMs / 1000.0)});
    }
  }
  // The streams were appended one after another. A stable sort keeps that order at equal times,
  // such as 50 ms, where all three have a record.
  std::stable_sort(spec.events.begin(), spec.events.end(),
                   [](const RecordedEvent& a, const RecordedEvent& b) { return a.offsetMs < b.offsetMs; });
  return spec;
}

}  // namespace standins
}  // namespace qv
