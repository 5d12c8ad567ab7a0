#include "eventmonitor.h"

#include "logger.h"
#include "steadyclock.h"
#include "timeouts.h"

namespace qv {

EventMonitor::EventMonitor(AMessagePipeEventListener* listener) : listener_(listener) {}

bool EventMonitor::ConsumeEvents(int64_t timeoutMs) {
  if (listener_ == nullptr || listener_->IsShutdown()) return false;
  bool timedOut = false;
  std::unique_ptr<AMessage> event = listener_->ReceiveNext(timeoutMs, &timedOut);
  if (!event) {
    if (timedOut) return true;
    if (listener_->IsShutdown()) return false;
    QV_LOG(LOG_LEVEL_ERROR, "Error on event listener waiting for events");
    return false;
  }
  do {
    queue_.QueueEvent(std::move(event));
    event = listener_->ReceiveNext(0, nullptr);
  } while (event);
  return true;
}

EventQueue::EventPtr EventMonitor::WaitForEvent(const std::string& typeName, int64_t timeoutMs) {
  if (EventQueue::EventPtr event = queue_.TakeNextEvent(typeName)) return event;
  const int64_t deadline = DeadlineAfterMs(SteadyClockNs(), timeoutMs);
  int64_t remaining = timeoutMs < 0 ? 0 : timeoutMs;
  do {
    if (!ConsumeEvents(remaining)) break;
    if (EventQueue::EventPtr event = queue_.TakeNextEvent(typeName)) return event;
    if (deadline == INT64_MAX) continue;
    remaining = MsUntil(deadline, SteadyClockNs());
  } while (remaining > 0);
  return nullptr;
}

}  // namespace qv
