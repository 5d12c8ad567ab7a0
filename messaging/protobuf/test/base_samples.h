// Complete sample records shared by the base schema tests, each with its
// encoding, so a table row can start from a known-good record and change one
// thing.
#pragma once

#include <string>

#include "math.pb.h"
#include "stats.pb.h"
#include "vek.pb.h"

namespace qv {
namespace samples {

// Ten-byte varint of -1 (any negative int32 or int64 is sign-extended).
inline const std::string kMinusOne = "FF FF FF FF FF FF FF FF FF 01";

inline void FillCounter(st::CounterData& c) {
  c.set_name("a");
  c.set_id(1);
  c.set_count(5);
  c.set_num_samples(2);
  c.set_min(2);
  c.set_max(3);
  c.set_last(3);
}
inline const std::string kCounterHex = "0A 01 61 10 01 18 05 20 02 28 02 30 03 38 03";

inline void FillTimer(st::TimerData& t) {
  t.set_name("t");
  t.set_id(2);
  t.set_nanoseconds(1000);
  t.set_num_samples(1);
  t.set_min(1000);
  t.set_max(1000);
  t.set_last(1000);
}
inline const std::string kTimerHex = "0A 01 74 10 02 18 E8 07 20 01 28 E8 07 30 E8 07 38 E8 07";

inline void FillQuaternion(math::QVQuaternionf& q) {
  q.set_x(1);
  q.set_y(2);
  q.set_z(3);
  q.set_w(0.5f);
}
inline const std::string kQuaternionHex =
    "0D 00 00 80 3F 15 00 00 00 40 1D 00 00 40 40 25 00 00 00 3F";

inline void FillVec3(math::QVVec3f& v) {
  v.set_x(1);
  v.set_y(2);
  v.set_z(3);
}
inline const std::string kVec3Hex = "0D 00 00 80 3F 15 00 00 00 40 1D 00 00 40 40";

// Math records with given components, and the encodings of those that larger
// fixtures embed.
inline void SetVec3(math::QVVec3f* v, float x, float y, float z) {
  v->set_x(x);
  v->set_y(y);
  v->set_z(z);
}

inline void SetQuat(math::QVQuaternionf* q, float x, float y, float z, float w) {
  q->set_x(x);
  q->set_y(y);
  q->set_z(z);
  q->set_w(w);
}

inline const std::string kVec000Hex = "0D 00 00 00 00 15 00 00 00 00 1D 00 00 00 00";
inline const std::string kQuatIdentityHex = kVec000Hex + " 25 00 00 80 3F";  // (0, 0, 0, 1)
inline const std::string kQuat1234Hex = kVec3Hex + " 25 00 00 80 40";        // (1, 2, 3, 4)

inline void FillDeviceInfo(vek::DeviceInfo& m) {
  m.set_id(1);
  m.set_name("n");
  m.set_label("l");
  m.set_type("t");
  m.set_user_visible(true);
  m.set_initialized(true);
  m.set_device_application_id(1);
  m.set_qvsdk_application_id(2);
}
inline const std::string kDeviceInfoHex =
    "08 01 12 01 6E 1A 01 6C 22 01 74 38 01 40 01 58 01 60 02";

inline void FillChannelInfo(vek::ChannelInfo& m) {
  m.set_id(1);
  m.set_name("c");
  m.set_label("L");
  m.set_type("T");
  m.set_default_producer("d");
  m.set_resizable(false);
  m.set_user_visible(true);
  m.set_valid(true);
}
inline const std::string kChannelInfoHex =
    "08 01 12 01 63 1A 01 4C 22 01 54 2A 01 64 30 00 38 01 40 01";  // 20 bytes

}  // namespace samples
}  // namespace qv
