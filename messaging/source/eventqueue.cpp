#include "eventqueue.h"

#include "logger.h"

namespace qv {

void EventQueue::QueueEvent(std::unique_ptr<AMessage> event) {
  if (!event) return;
  QV_LOG(LOG_LEVEL_TRACE, "Queueing %s event", event->GetTypeName().c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string& typeName = event->GetTypeName();
  events_[typeName].push_back(EventPtr(std::move(event)));
}

EventQueue::EventList* EventQueue::FindLocked(const std::string& typeName) {
  if (typeName.empty()) {
    for (auto& entry : events_) {
      if (!entry.second.empty()) return &entry.second;
    }
    return nullptr;
  }
  auto it = events_.find(typeName);
  return it == events_.end() || it->second.empty() ? nullptr : &it->second;
}

EventQueue::EventList EventQueue::TakeAllEvents(const std::string& typeName) {
  std::lock_guard<std::mutex> lock(mutex_);
  EventList* list = FindLocked(typeName);
  if (list == nullptr) return EventList();
  EventList taken;
  taken.swap(*list);
  QV_LOG(LOG_LEVEL_VERBOSE, "Taking %u %s events", static_cast<unsigned>(taken.size()), typeName.c_str());
  return taken;
}

EventQueue::EventPtr EventQueue::TakeNextEvent(const std::string& typeName) {
  std::lock_guard<std::mutex> lock(mutex_);
  EventList* list = FindLocked(typeName);
  if (list == nullptr) return nullptr;
  EventPtr event = std::move(list->front());
  list->pop_front();
  QV_LOG(LOG_LEVEL_VERBOSE, "Taking %s event", event->GetTypeName().c_str());
  return event;
}

void EventQueue::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

}  // namespace qv
