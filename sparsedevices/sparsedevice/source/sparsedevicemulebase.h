// The application's view of one device thread host.
//
// SparseDeviceApplication keeps SparseDeviceMuleBase pointers of the hosts it
// started (SparseDeviceMule<T> in sparsedevicemule.h is the implementation)
// and calls them from the main thread only. A host owns its device and the
// thread that builds, updates and finally destroys it; nothing here hands out
// the device for direct use across threads except GetDevice, whose weak
// reference is meant for identity checks and for the device's own atomic
// flags.
//
// The Device* operations below reach the device through its host: the update
// rate and the post-initialisation mark are the device's atomic values, read
// or set from the calling thread; suspend and resume run on the device thread
// (posted and waited for).
#pragma once

#include <memory>

namespace qv {

class SparseDevice;
struct DeviceDescriptor;

class SparseDeviceMuleBase {
 public:
  virtual ~SparseDeviceMuleBase() = default;

  // Stops the device thread and joins it; harmless when none runs.
  virtual void StopDevice() = 0;
  // The thread runs and holds a device.
  virtual bool IsRunning() = 0;
  // The device's descriptor, or null without a device.
  virtual DeviceDescriptor* GetDeviceDescriptor() = 0;
  // The device asked to stop; false without a device.
  virtual bool IsStopRequested() = 0;
  // Weak reference to the device (empty without one).
  virtual std::weak_ptr<SparseDevice> GetDevice() = 0;

  // The device's update rate; 0 without a device.
  virtual float GetDeviceUpdateHertz() = 0;
  // Marks the device for its post-initialisation step at its next update;
  // nothing without a device.
  virtual void SetDevicePostInitPending() = 0;
  // The device's OnSuspend / OnResume, run on the device thread; true when
  // there is no device (or the host no longer takes work).
  virtual bool SuspendDevice() = 0;
  virtual bool ResumeDevice() = 0;
};

}  // namespace qv
