// Complete sample records shared by the request and event schema tests, each
// with its encoding, so a row can start from a known-good record and change
// one thing.
#pragma once

#include "descriptors.pb.h"
#include "portablesharedmemoryconfiguration.pb.h"

namespace qv {
namespace samples {

inline void FillConfiguration(vek::PortableSharedMemoryConfiguration& c) {
  c.set_stride(4);
  c.mutable_transmission_settings()->set_chunk_size(0);
  c.mutable_transmission_settings()->set_use_compression(false);
}
constexpr char kConfigurationHex[] = "08 04 12 04 08 00 10 00";  // 8 bytes

// No arguments.
inline void FillApplicationDescription(descriptors::data::DeviceApplicationDescription& a) {
  a.set_application_name("n");
  a.set_application_label("L");
  a.set_auto_start(false);
  a.set_user_visible(true);
  a.set_singleton(false);
  a.set_pid(9);
  a.set_running(true);
  a.set_launch_path("p");
}
constexpr char kApplicationDescriptionHex[] =
    "0A 01 6E 12 01 4C 20 00 28 01 30 00 38 09 40 01 4A 01 70";  // 19 bytes

}  // namespace samples
}  // namespace qv
