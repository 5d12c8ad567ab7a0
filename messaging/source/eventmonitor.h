// EventMonitor: fills its own EventQueue from one event listener and lets a
// caller wait, with a deadline, for the next event of one type while events
// of other types stay queued for later.
//
// The queue holds at most MaxQueuedEvents events: beyond that the oldest
// are dropped, and each ConsumeEvents that dropped some says so in one
// warning ("Event queue full (%zu events): dropped the %zu oldest").
//
// Used by one thread at a time; the listener is not owned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "amessagepipe.h"
#include "eventqueue.h"

namespace qv {

class EventMonitor {
 public:
  static constexpr size_t MaxQueuedEvents = 10000;

  explicit EventMonitor(AMessagePipeEventListener* listener);

  // Waits up to timeoutMs for one event, then queues it and what is already
  // waiting, at most MaxMessagesPerDrain messages in all. True also when
  // nothing came in time and when what came was dropped as malformed; false
  // when the listener is shut down or the wait failed in the transport.
  bool ConsumeEvents(int64_t timeoutMs);
  // The oldest event of `typeName` (any type for ""), waiting for it up to
  // timeoutMs; null when none came. The listener is polled at least once,
  // also with timeout 0. A malformed message does not end the wait; a
  // shut-down listener or a transport error does. Very long timeouts
  // (InfiniteTimeout included) wait without a deadline.
  EventQueue::EventPtr WaitForEvent(const std::string& typeName, int64_t timeoutMs);

  EventQueue& GetQueue() { return queue_; }

 private:
  AMessagePipeEventListener* listener_;
  EventQueue queue_;
};

}  // namespace qv
