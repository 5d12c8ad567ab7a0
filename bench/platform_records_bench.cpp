// Cost of re-encoding the platform records that played-back channel events
// carry: decode the recorded bytes into a fresh record, check completeness
// and encode it again, beside a plain copy of the same bytes.
//
//   bench_platform_records [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bufferdescriptors.pb.h"
#include "handtracking.pb.h"
#include "input.pb.h"
#include "meshing2.pb.h"
#include "persistentcoordframe.pb.h"

namespace {

// Builds sample protobuf records and times four operations on the bytes of each: decode plus
// encode, decode alone, encode alone, and a plain memory copy as the floor. Each builder function
// fills one message and returns its serialised form. Builders are passed around as function
// pointers and called inside the benchmark but ahead of its timed loop, so building the sample is
// not measured. Registration happens during static initialisation, before main parses the command
// line and runs the selected benchmarks.
void Vec3(qv::math::QVVec3f* v, float x, float y, float z) {
  v->set_x(x);
  v->set_y(y);
  v->set_z(z);
}

void Quat(qv::math::QVQuaternionf* q, float x, float y, float z, float w) {
  q->set_x(x);
  q->set_y(y);
  q->set_z(z);
  q->set_w(w);
}

// Both hands, each with 11 key-pose confidences (raw and filtered) and a
// 26-point keypoint mask.
std::string HandTracking() {
  qv::sd::QVHandTrackingData d;
  // The mutable accessors create both hand states, and the loop then gives the two the same
  // values.
  for (qv::sd::QVHandTrackingHandState* h : {d.mutable_left_hand_state(), d.mutable_right_hand_state()}) {
    h->set_keypose(qv::sd::QV_HAND_TRACKING_KEY_POSE_3);
    h->set_hand_confidence(0.87f);
    // Raw confidences run from 0 to 0.5 and filtered ones from 0 to 0.4, added in step so that
    // both lists have 11 entries.
    for (int i = 0; i < 11; ++i) {
      h->add_keypose_confidences(0.05f * i);
      h->add_keypose_confidences_filtered(0.04f * i);
    }
    // False at 0, 3, ... 24, so 9 of the 26 entries are false and 17 are true.
    for (int i = 0; i < 26; ++i) h->add_keypoints_mask(i % 3 != 0);
    Vec3(h->mutable_hand_center(), 0.12f, -0.31f, -0.45f);
    h->set_flag_7(true);
  }
  return d.SerializeAsString();
}

// One controller with a pose, two touch positions and a touchpad gesture.
std::string InputController() {
  qv::sd::QVInputControllerState s;
  s.set_controller_id(1);
  qv::sd::QVInputControllerState_Controller* c = s.mutable_controller();
  Vec3(c->mutable_world_position(), 0.2f, 1.1f, -0.4f);
  Quat(c->mutable_world_orientation(), 0.1f, 0.2f, 0.3f, 0.93f);
  Vec3(c->add_touch_positions(), 0.5f, 0.5f, 0.9f);
  Vec3(c->add_touch_positions(), 0.4f, 0.6f, 0.0f);
  c->set_trigger(0.75f);
  c->set_flag_6(true);
  c->set_flag_7(false);
  c->set_flag_8(false);
  c->set_flag_9(true);
  // Adds four flags, of which only the third is true.
  for (int i = 0; i < 4; ++i) c->add_flags_10(i == 2);
  c->set_flag_11(false);
  qv::sd::QVInputControllerTouchpadGesture* g = c->mutable_touchpad_gesture();
  Vec3(g->mutable_position(), 0.5f, 0.5f, 0.9f);
  g->set_type(qv::sd::QV_INPUT_CONTROLLER_TOUCHPAD_GESTURE_TYPE_3);
  g->set_direction(qv::sd::QV_INPUT_CONTROLLER_TOUCHPAD_GESTURE_DIRECTION_2);
  g->set_speed(1.5f);
  g->set_distance(0.2f);
  g->set_value_6(0.0f);
  g->set_radius(0.1f);
  g->set_angle(45.0f);
  c->set_touchpad_gesture_state(qv::sd::QV_INPUT_CONTROLLER_TOUCHPAD_GESTURE_STATE_1);
  c->set_type(qv::sd::QV_INPUT_CONTROLLER_TYPE_1);
  c->set_dof(qv::sd::QV_INPUT_CONTROLLER_DOF_2);
  c->set_value_16(300);
  s.set_value_3(123456789012ull);
  return s.SerializeAsString();
}

// Four controllers with two streams each.
std::string ControllerSystem() {
  qv::sd::QVControllerSystemState s;
  for (unsigned id = 0; id < 4; ++id) {
    qv::sd::QVControllerState* c = s.add_controllers();
    c->set_controller_id(id);
    for (int k = 0; k < 2; ++k) {
      qv::sd::QVControllerStream* st = c->add_streams();
      // The first stream of each controller is active and the second is not.
      st->set_is_active(k == 0);
      st->set_mode(qv::sd::QV_CONTROLLER_MODE_1);
    }
    c->set_accuracy(qv::sd::QV_CONTROLLER_CALIB_ACCURACY_2);
  }
  s.set_calib_accuracy(qv::sd::QV_CONTROLLER_CALIB_ACCURACY_3);
  return s.SerializeAsString();
}

// 32 coordinate frames, each with a two-word id, a transform and a state.
std::string CoordinateFrames() {
  qv::sd::Pcf p;
  for (int i = 0; i < 32; ++i) {
    qv::sd::PcfData* d = p.add_data();
    // The first word counts up and the second counts down with i, so the 32 ids all differ. For i
    // = 1 they end in cdf0 and 4320.
    d->mutable_cfuid()->add_data(0x1234567890abcdefull + i);
    d->mutable_cfuid()->add_data(0xfedcba0987654321ull - i);
    Quat(d->mutable_transform()->mutable_rotation(), 0.0f, 0.38f, 0.0f, 0.92f);
    // Frames are spaced one unit apart along x, from 0 to 31.
    Vec3(d->mutable_transform()->mutable_position(), 1.0f * i, 0.5f, -2.0f);
    qv::sd::PcfState* st = d->mutable_pcf_state();
    st->set_confidence(0.9f);
    st->set_value_2(0.1f);
    st->set_rotation_error(0.01f);
    st->set_translation_error(0.02f);
  }
  return p.SerializeAsString();
}

// A frame buffer whose package holds four resources with surface, GPU
// serializer and contract context.
std::string FrameBuffer() {
  qv::bd::BufferDescriptor b;
  qv::bd::FrameBufferDescriptor* f = b.mutable_frame_buffer_descriptor();
  f->set_value_1(7);
  qv::rss::ResourcePackage* pkg = f->mutable_resource_package();
  pkg->set_value_1(42);
  for (int i = 0; i < 4; ++i) {
    qv::rss::SharedResource* r = pkg->add_resources();
    // The two values run over 1000 to 1003 and 2000 to 2003, so the four resources differ although
    // they share one surface size and format.
    r->set_value_1(1000 + i);
    r->set_value_2(2000 + i);
    qv::rss::SurfaceInformation* si = r->mutable_surface_information();
    si->set_format(qv::rss::SURFACE_RESOURCE_FORMAT_2);
    si->set_width(1920);
    si->set_height(1080);
    qv::rss::ResourceSerializer* ser = r->mutable_serializer();
    ser->set_serializer_type(qv::rss::RESOURCE_SERIALIZER_TYPE_GPU);
    // 1920 * 1080 * 4 is 8294400, which fits in an int.
    ser->mutable_memory_info()->set_value_1(1920 * 1080 * 4);
    ser->mutable_memory_info()->set_value_2(4096);
    ser->mutable_gpu_resource_serializer_info()->set_value_1(0xabcdef00ull + i);
    ser->mutable_gpu_resource_serializer_info()->set_value_2(3);
    qv::rss::ContractInfo* ci = r->mutable_context()->mutable_contract_info();
    ci->set_contract_id(99);
    ci->set_surface_type(qv::rss::SURFACE_TYPE_1);
  }
  b.set_value_6(123);
  return b.SerializeAsString();
}

// The oriented box of one mesh block.
std::string MeshExtents() {
  qv::sd::QVMeshingExtents e;
  Vec3(e.mutable_center(), 1.0f, 0.5f, -3.0f);
  Quat(e.mutable_rotation(), 0.0f, 0.0f, 0.0f, 1.0f);
  Vec3(e.mutable_extents(), 2.0f, 2.0f, 2.0f);
  return e.SerializeAsString();
}

// What publishing one recorded record costs: decode into a fresh record,
// check it is complete (once, as the transport does), encode it again.
template <typename T>
void BM_Reencode(benchmark::State& state, std::string (*make)()) {
  // Encoded once here, so the loop reads the same bytes on each pass.
  const std::string wire = make();
  std::string out;
  for (auto _ : state) {
    // Declared inside the loop, so constructing and destroying the message, with its nested
    // allocations, is part of the measured cost.
    T m;
    // The partial parse leaves out the required-field check, which IsInitialized then makes, so it
    // is done once per decode. If the parse fails, the check is skipped.
    bool ok = m.ParsePartialFromArray(wire.data(), static_cast<int>(wire.size())) &&
              m.IsInitialized();
    // SerializeToString replaces the old content of out. As the string lives outside the loop,
    // later passes can reuse its capacity.
    m.SerializeToString(&out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * wire.size());
  // A plain value, not a rate: the encoded size of the record, to set beside the times.
  state.counters["bytes"] = static_cast<double>(wire.size());
}

// Decoding alone. ParseFromArray includes the required-field check, so this matches the first half
// of the re-encode benchmark.
template <typename T>
void BM_Decode(benchmark::State& state, std::string (*make)()) {
  const std::string wire = make();
  for (auto _ : state) {
    T m;
    bool ok = m.ParseFromArray(wire.data(), static_cast<int>(wire.size()));
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * wire.size());
}

// Encoding alone: the message is decoded once before the loop and then serialised repeatedly
// without being changed.
template <typename T>
void BM_Encode(benchmark::State& state, std::string (*make)()) {
  T m;
  m.ParseFromString(make());
  std::string out;
  for (auto _ : state) {
    m.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  // The message does not change, so the size of the last output holds for each pass.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * out.size());
}

// The floor: copying the recorded bytes without decoding them.
void BM_Memcpy(benchmark::State& state, std::string (*make)()) {
  const std::string wire = make();
  // Allocated at full size ahead of the loop, so only the copy is timed.
  std::vector<char> out(wire.size());
  for (auto _ : state) {
    std::memcpy(out.data(), wire.data(), wire.size());
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat memory as read here, so the copy cannot be dropped as unused.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * wire.size());
}

// Registers four benchmarks per record, such as Decode/mesh_extents. T must be the message type
// that make serialises, because the compiler cannot check the match: make only returns a string.
template <typename T>
void RegisterRecord(const std::string& name, std::string (*make)()) {
  benchmark::RegisterBenchmark(("Reencode/" + name).c_str(), BM_Reencode<T>, make);
  benchmark::RegisterBenchmark(("Decode/" + name).c_str(), BM_Decode<T>, make);
  benchmark::RegisterBenchmark(("Encode/" + name).c_str(), BM_Encode<T>, make);
  benchmark::RegisterBenchmark(("Memcpy/" + name).c_str(), BM_Memcpy, make);
}

// The lambda runs when this constant is initialised, before main, so the benchmarks are already
// registered when the library looks for them. The value itself only gives the call a place to run.
// A new record needs a builder and one line here.
const bool kRegistered = [] {
  RegisterRecord<qv::sd::QVHandTrackingData>("hand_tracking_both_hands", HandTracking);
  RegisterRecord<qv::sd::QVInputControllerState>("input_controller", InputController);
  RegisterRecord<qv::sd::QVControllerSystemState>("controller_system_4", ControllerSystem);
  RegisterRecord<qv::sd::Pcf>("coordinate_frames_32", CoordinateFrames);
  RegisterRecord<qv::bd::BufferDescriptor>("buffer_descriptor_4_resources", FrameBuffer);
  RegisterRecord<qv::sd::QVMeshingExtents>("mesh_extents", MeshExtents);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
