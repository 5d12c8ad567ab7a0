/*
 * Converts between device type numbers and names through one table, falling back to the generic
 * type for anything unknown.
 */
#include "sparsedevicehelper.h"

namespace qv {
namespace {

// Indexed by type number, so the order must follow the device type constants.
const char* const kDeviceTypeNames[kDeviceTypeCount] = {
    "Generic",     "Shim",     "DuskaraServer",  "Audio",         "EyeTracking",          "Gestures",
    "GraphicsView", "HandTracking", "Headpose",  "Meshing",       "Peripheral",           "Planes",
    "Playback",    "Raycast",  "Recorder",       "Input",         "LifecycleManager",     "Identity",
    "ImageTracking", "PersistentCoordFrame", "DuskaraPeripheral",
};

}  // namespace

std::string DeviceTypeToName(uint32_t deviceType) {
  return deviceType < kDeviceTypeCount ? kDeviceTypeNames[deviceType] : kDeviceTypeNames[kDeviceTypeGeneric];
}

uint32_t DeviceNameToType(const std::string& name) {
  for (uint32_t type = 0; type < kDeviceTypeCount; ++type) {
    // Exact, case-sensitive match: "audio" is not found and gives the generic type, just as
    // "Generic" does.
    if (name == kDeviceTypeNames[type]) return type;
  }
  return kDeviceTypeGeneric;
}

}  // namespace qv
