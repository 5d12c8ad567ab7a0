// Builders shared by the platform record tests, on top of prototest.h and
// base_samples.h: an identity transform, a complete controller and an
// empty-message maker for case tables.
#pragma once

#include "base_samples.h"
#include "input.pb.h"
#include "math.pb.h"
#include "prototest.h"

namespace qv {
namespace platformtest {

using prototest::MessageMaker;
using samples::SetQuat;
using samples::SetVec3;

inline void SetIdentity(math::QVTransform* t) {
  SetQuat(t->mutable_rotation(), 0, 0, 0, 1);
  SetVec3(t->mutable_position(), 0, 0, 0);
}

// A touchpad gesture and a controller with every required field at its
// default value (type 1, dof 2, everything else zero).
inline void FillDefaultController(sd::QVInputControllerState_Controller& c) {
  c.set_trigger(0);
  c.set_flag_6(false);
  c.set_flag_7(false);
  c.set_flag_8(false);
  c.set_flag_9(false);
  c.set_flag_11(false);
  sd::QVInputControllerTouchpadGesture* g = c.mutable_touchpad_gesture();
  SetVec3(g->mutable_position(), 0, 0, 0);
  g->set_type(sd::QV_INPUT_CONTROLLER_TOUCHPAD_GESTURE_TYPE_0);
  g->set_direction(sd::QV_INPUT_CONTROLLER_TOUCHPAD_GESTURE_DIRECTION_0);
  g->set_speed(0);
  g->set_distance(0);
  g->set_value_6(0);
  g->set_radius(0);
  g->set_angle(0);
  c.set_touchpad_gesture_state(sd::QV_INPUT_CONTROLLER_TOUCHPAD_GESTURE_STATE_0);
  c.set_type(sd::QV_INPUT_CONTROLLER_TYPE_1);
  c.set_dof(sd::QV_INPUT_CONTROLLER_DOF_2);
  c.set_value_16(0);
}

// A maker of a fresh, empty M.
template <class M>
MessageMaker Empty() {
  return prototest::Make<M>([](M&) {});
}

}  // namespace platformtest
}  // namespace qv
