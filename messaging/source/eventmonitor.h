// EventMonitor: fills its own EventQueue from one event listener and lets a
// caller wait, with a deadline, for the next event of one type while events
// of other types stay queued for later.
//
// Used by one thread at a time; the listener is not owned.
#pragma once

#include <cstdint>
#include <string>

#include "amessagepipe.h"
#include "eventqueue.h"

namespace qv {

class EventMonitor {
 public:
  explicit EventMonitor(AMessagePipeEventListener* listener);

  // Waits up to timeoutMs for one event, then queues it and everything
  // already waiting. True also when nothing came in time; false when the
  // listener is shut down or the wait failed.
  bool ConsumeEvents(int64_t timeoutMs);
  // The oldest event of `typeName` (any type for ""), waiting for it up to
  // timeoutMs; null when none came. The listener is polled at least once,
  // also with timeout 0. Very long timeouts (InfiniteTimeout included) wait
  // without a deadline.
  EventQueue::EventPtr WaitForEvent(const std::string& typeName, int64_t timeoutMs);

  EventQueue& GetQueue() { return queue_; }

 private:
  AMessagePipeEventListener* listener_;
  EventQueue queue_;
};

}  // namespace qv
