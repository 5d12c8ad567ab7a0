/*
 * Pumps devices on the calling thread until the awaited event types have arrived and then stayed
 * quiet. Handlers put type names into a set owned by the wait and raise a flag in shared state.
 * The loop picks its time limit by the size of that set, and the flag moves the start of the quiet
 * period. It never sleeps itself, so Update sets the pace.
 */
#include "sparsedeviceeventwait.h"

#include <climits>

#include "amessage.h"
#include "logger.h"
#include "sparsedevice.h"
#include "timeouts.h"
#include "vekevents.pb.h"

namespace qv {

DeviceEventHandlerTracker::DeviceEventHandlerTracker(const std::vector<SparseDevice*>& devices,
                                                     std::vector<std::string> expectedTypes,
                                                     std::set<std::string>& seenTypes)
    : state_(std::make_shared<State>()) {
  state_->seen = &seenTypes;
  // Handlers can outlive the tracker, and the set behind `seen` belongs to the caller. Once the
  // tracker is gone, lock() yields null and that pointer is not followed.
  std::weak_ptr<State> weak = state_;
  for (SparseDevice* device : devices) {
    if (device == nullptr) continue;
    for (const std::string& type : expectedTypes) {
      device->RegisterEventHandler(type, [weak](AMessage* message) {
        std::shared_ptr<State> state = weak.lock();
        if (!state || message == nullptr) return true;
        QV_LOG(LOG_LEVEL_VERBOSE, "Saw event %s", message->GetTypeName().c_str());
        state->seen->insert(message->GetTypeName());
        // Raised for repeats too: a duplicate leaves the set's size unchanged but still restarts
        // the settle time.
        state->newEventSeen = true;
        return true;
      });
    }
  }
}

DeviceEventHandlerTracker::~DeviceEventHandlerTracker() = default;

bool DeviceEventHandlerTracker::TakeNewEventSeen() {
  const bool seen = state_->newEventSeen;
  state_->newEventSeen = false;
  return seen;
}

int64_t EffectiveSettleMs(int64_t timeoutMs, int64_t settleMs) {
  // With timeoutMs 15000, INT64_MAX gives 3750, while 1000 stays 1000.
  return settleMs == INT64_MAX ? timeoutMs / 4 : settleMs;
}

bool UpdateDevicesAndDetectEvents(const std::vector<SparseDevice*>& devices, int64_t timeoutMs, int64_t settleMs,
                                  TimeSource& timeSource, const std::function<bool()>& quitRequested) {
  if (devices.empty()) {
    QV_LOG(LOG_LEVEL_WARNING, "No devices in list");
    return true;
  }
  QV_LOG(LOG_LEVEL_VERBOSE, "Waiting to see events before considering the device initialized");
  const std::vector<std::string> expected = {vek::DeviceRegisteredEvent().GetTypeName()};
  const int64_t start = timeSource.NowNs();
  const int64_t deadline = DeadlineAfterMs(start, timeoutMs);
  const int64_t settle = EffectiveSettleMs(timeoutMs, settleMs);
  // Declared before the tracker so that it is destroyed after it.
  std::set<std::string> seen;
  DeviceEventHandlerTracker tracker(devices, expected, seen);
  int64_t lastNewEvent = start;
  for (;;) {
    if (quitRequested && quitRequested()) return false;
    const int64_t now = timeSource.NowNs();
    if (seen.size() == expected.size()) {
      if (now > DeadlineAfterMs(lastNewEvent, settle)) return true;
    } else if (now > deadline) {
      QV_LOG(LOG_LEVEL_WARNING, seen.empty() ? "Failed to see any expected events"
                                             : "Failed to see all the expected events");
      return false;
    }
    tracker.TakeNewEventSeen();
    for (SparseDevice* device : devices) {
      if (device != nullptr && !device->Update()) return false;
    }
    // Reads the clock again because the updates may have taken long since `now`.
    if (tracker.TakeNewEventSeen()) lastNewEvent = timeSource.NowNs();
  }
}

}  // namespace qv
