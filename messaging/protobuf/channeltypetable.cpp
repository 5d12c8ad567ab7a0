/*
 * Pairs the display name of a channel type with the default instance of its protobuf message and
 * resolves names against that table. ChannelTypeBindings builds the table on its first call and
 * hands the same vector to later callers; FindChannelDataPrototype scans it in order, so a row
 * added there is found without further registration here.
 */
#include "channeltypetable.h"

#include "channels.pb.h"

namespace qv {

const std::vector<ChannelTypeBinding>& ChannelTypeBindings() {
  // A function-local static is initialized once, on first use and even under concurrent first
  // calls, so callers running during static initialization still see a full table. The rows borrow
  // string literals and the generated default instances, so nobody may delete a prototype.
  static const std::vector<ChannelTypeBinding> kBindings = {
      {"Integer", &ch::IntegerChannelDataEvent::default_instance()},
      {"Timestamp", &ch::TimestampChannelDataEvent::default_instance()},
      {"Vec3", &ch::Vec3ChannelDataEvent::default_instance()},
      {"Quat", &ch::QuatChannelDataEvent::default_instance()},
      {"Transform", &ch::TransformChannelDataEvent::default_instance()},
      {"Indexed Transform", &ch::IndexedTransformChannelDataEvent::default_instance()},
      {"Lifecycle Event", &ch::LifecycleDataEvent::default_instance()},
      {"Feature", &ch::FeatureChannelDataEvent::default_instance()},
      {"Keyboard Data", &ch::KeyboardDataEvent::default_instance()},
      {"Head Tracking State", &ch::HeadTrackingStateDataEvent::default_instance()},
      {"Eye Tracking State", &ch::EyeTrackingStateDataEvent::default_instance()},
      {"Hand Tracking Keypoint Data", &ch::HandTrackingKeypointDataEvent::default_instance()},
      {"Hand Tracking Data", &ch::HandTrackingDataEvent::default_instance()},
      {"Input Controller", &ch::InputControllerDataEvent::default_instance()},
      {"Controller System State", &ch::ControllerSystemStateDataEvent::default_instance()},
      {"Audio Buffer Data", &ch::AudioBufferChannelDataEvent::default_instance()},
      {"Audio Output Status", &ch::AudioOutputStatusChannelDataEvent::default_instance()},
      {"Shared Buffer Data", &ch::SharedBufferChannelDataUpdatedEvent::default_instance()},
      {"Graphics Contract", &ch::GraphicsContractChannelDataEvent::default_instance()},
      {"Image Target Result", &ch::ImageTargetResultDataEvent::default_instance()},
      {"Raycast Results", &ch::RaycastResultsDataEvent::default_instance()},
      {"Pcf", &ch::PcfDataEvent::default_instance()},
      {"Mesh", &ch::MeshDataEvent::default_instance()},
      {"Mesh Info", &ch::MeshInfoDataEvent::default_instance()},
      {"Planes", &ch::PlaneDataEvent::default_instance()},
  };
  return kBindings;
}

const google::protobuf::MessageLite* FindChannelDataPrototype(const std::string& name) {
  for (const ChannelTypeBinding& binding : ChannelTypeBindings()) {
    // With a std::string on the left this compares characters, not addresses. The first match
    // wins, so a second row under the same name would never be found.
    if (name == binding.name) return binding.prototype;
  }
  return nullptr;
}

}  // namespace qv
