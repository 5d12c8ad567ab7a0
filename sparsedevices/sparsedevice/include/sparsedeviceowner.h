// What a device asks of the application that owns it.
//
// A device keeps a SparseDeviceOwner pointer (null when it runs without an
// application) and reaches its application only through it.
// SparseDeviceApplication implements it; tests may implement it with a
// fake.
//
// Threads: the device calls these on its own thread. The quit and refresh
// flags are atomics; the id and the application record are written before
// devices start and only read afterwards.
#pragma once

#include <cstdint>

#include "manifestprocessor.h"

namespace qv {

class SparseDeviceOwner {
 public:
  virtual ~SparseDeviceOwner() = default;

  // The id the Vek gave the application (0 before its registration).
  virtual uint32_t GetApplicationId() const = 0;
  virtual bool IsQuitRequested() const = 0;
  // The quit came before the application's start-up was over (before it
  // reported itself initialised): from then on nothing but the
  // unregistrations goes to the Vek, whatever a device's state. An owner
  // without a start-up of its own never says so.
  virtual bool IsStartupAbandoned() const { return false; }
  // Asks the application to quit; the previous quit flag.
  virtual bool RequestQuitApplication() = 0;
  // Wakes the application's main loop.
  virtual void TriggerRefresh() = 0;
  // The application record of its manifest (name, label, no-auto-mapping flag).
  virtual const ManifestProcessor::ApplicationData& GetApplicationData() const = 0;
};

}  // namespace qv
