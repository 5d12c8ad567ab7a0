// DeviceDescriptor: who a device is: its name, type, label and the ids of
// the device application that owns it. A plain record; the device that
// holds it is the only writer (on its own thread).
#pragma once

#include <cstdint>
#include <string>

namespace qv {

struct DeviceDescriptor {
  std::string name = "unknown device";
  uint32_t deviceType = 0;  // see sparsedevicehelper.h
  std::string label;
  uint32_t applicationId = 0;      // owning device application; 0: none
  uint32_t shimApplicationId = 0;  // owning application of a Shim device; 0: none
};

}  // namespace qv
