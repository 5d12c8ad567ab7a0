/*
 * Moves events from a listener into a queue and waits there for one type. WaitForEvent looks in
 * the queue, then alternates ConsumeEvents with another look until the event turns up, the time is
 * spent or ConsumeEvents reports failure.
 */
#include "eventmonitor.h"

#include "logger.h"
#include "steadyclock.h"
#include "timeouts.h"

namespace qv {

EventMonitor::EventMonitor(AMessagePipeEventListener* listener)
    : listener_(listener), queue_(MaxQueuedEvents) {}

bool EventMonitor::ConsumeEvents(int64_t timeoutMs) {
  using Status = AMessageReader::ReceiveStatus;
  if (listener_ == nullptr || listener_->IsShutdown()) return false;
  Status status;
  std::unique_ptr<AMessage> event = listener_->ReceiveNextWithStatus(timeoutMs, &status);
  if (!event) {
    switch (status) {
      case Status::kTimedOut:
      case Status::kDropped:  // logged by the listener; the wait goes on
        return true;
      case Status::kShutdown:
        return false;
      case Status::kMessage:
      case Status::kFailed:
        break;
    }
    QV_LOG(LOG_LEVEL_ERROR, "Error on event listener waiting for events");
    return false;
  }
  queue_.QueueEvent(std::move(event));
  // Starts at 1 because the event queued above counts towards the limit. Malformed messages use up
  // a turn as well, so a flood of them cannot hold the caller here.
  for (size_t taken = 1; taken < MaxMessagesPerDrain; ++taken) {
    event = listener_->ReceiveNextWithStatus(0, &status);
    if (event) {
      queue_.QueueEvent(std::move(event));
    } else if (status != Status::kDropped) {
      // Nothing more is waiting, or the listener failed; the call still succeeds because an event
      // was queued.
      break;
    }
  }
  if (const size_t dropped = queue_.TakeDroppedCount()) {
    QV_LOG(LOG_LEVEL_WARNING, "Event queue full (%zu events): dropped the %zu oldest", queue_.Capacity(), dropped);
  }
  return true;
}

EventQueue::EventPtr EventMonitor::WaitForEvent(const std::string& typeName, int64_t timeoutMs) {
  if (EventQueue::EventPtr event = queue_.TakeNextEvent(typeName)) return event;
  const int64_t deadline = DeadlineAfterMs(SteadyClockNs(), timeoutMs);
  int64_t remaining = timeoutMs < 0 ? 0 : timeoutMs;
  do {
    if (!ConsumeEvents(remaining)) break;
    if (EventQueue::EventPtr event = queue_.TakeNextEvent(typeName)) return event;
    // continue in a do-while jumps to the condition, so remaining keeps its full value and the
    // loop goes on without a deadline.
    if (deadline == INT64_MAX) continue;
    remaining = MsUntil(deadline, SteadyClockNs());
  } while (remaining > 0);
  return nullptr;
}

}  // namespace qv
