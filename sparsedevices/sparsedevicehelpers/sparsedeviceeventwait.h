// An optional start-up wait: update devices until each has seen the Vek
// events a caller expects (here qv.vek.DeviceRegisteredEvent) and no new one
// came for a settle time.
//
// UpdateDevicesAndDetectEvents registers one shared handler per device and
// expected type, then loops: once every expected type was seen it returns
// true after settleMs without a further new event (the deadline no longer
// applies then); before that, past timeoutMs it warns "Failed to see any
// expected events" or "Failed to see all the expected events" and returns
// false; otherwise it calls every device's Update (one false ends the wait
// with false). settleMs = INT64_MAX means timeoutMs / 4. An empty list warns
// "No devices in list" and is true at once. `quitRequested` (may be empty)
// is asked before each round of updates: true ends the wait at once with
// false (the application is quitting).
//
// DeviceEventHandlerTracker owns the handler's state. The framework keeps
// handlers for the device's life and offers no way to take one back, so the
// tracker's destructor silences its handlers instead: they keep answering
// true and record nothing.
//
// Threads: the devices' own thread (the handlers run inside Update).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "timesource.h"

namespace qv {

class SparseDevice;

class DeviceEventHandlerTracker {
 public:
  DeviceEventHandlerTracker(const std::vector<SparseDevice*>& devices, std::vector<std::string> expectedTypes,
                            std::set<std::string>& seenTypes);
  virtual ~DeviceEventHandlerTracker();
  DeviceEventHandlerTracker(const DeviceEventHandlerTracker&) = delete;
  DeviceEventHandlerTracker& operator=(const DeviceEventHandlerTracker&) = delete;

  // Whether a new expected event arrived since the last Take.
  bool TakeNewEventSeen();

 private:
  struct State {
    bool newEventSeen = false;
    std::set<std::string>* seen = nullptr;
  };
  std::shared_ptr<State> state_;
};

// timeoutMs / 4 for INT64_MAX, else settleMs.
int64_t EffectiveSettleMs(int64_t timeoutMs, int64_t settleMs);

bool UpdateDevicesAndDetectEvents(const std::vector<SparseDevice*>& devices, int64_t timeoutMs, int64_t settleMs,
                                  TimeSource& timeSource = *RealTimeSource(),
                                  const std::function<bool()>& quitRequested = {});

}  // namespace qv
