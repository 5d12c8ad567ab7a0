// Device types: the number a device is built with and the type name that
// goes on the wire (qv.vek.RegisterSparseDevice, qv.vek.GetDevicesOfType).
//
//   0 Generic    1 Shim        2 DuskaraServer  3 Audio          4 EyeTracking
//   5 Gestures   6 GraphicsView 7 HandTracking  8 Headpose       9 Meshing
//  10 Peripheral 11 Planes     12 Playback     13 Raycast       14 Recorder
//  15 Input     16 LifecycleManager 17 Identity 18 ImageTracking
//  19 PersistentCoordFrame     20 DuskaraPeripheral
//
// DeviceTypeToName gives "Generic" for a number outside the table;
// DeviceNameToType compares exactly (letter case counts) and gives 0 for a
// name outside it. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

constexpr uint32_t kDeviceTypeGeneric = 0;
constexpr uint32_t kDeviceTypeShim = 1;
constexpr uint32_t kDeviceTypePlayback = 12;
// How many types the table holds (0 .. kDeviceTypeCount - 1).
constexpr uint32_t kDeviceTypeCount = 21;

std::string DeviceTypeToName(uint32_t deviceType);
uint32_t DeviceNameToType(const std::string& name);

}  // namespace qv
