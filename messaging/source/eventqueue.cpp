/*
 * Stores events by type and can drop the oldest one across all types. Each entry holds two
 * parallel lists, the events and their arrival numbers, and size_ counts the events of all
 * entries. Every method that adds or removes events must change the lists and size_ together under
 * the mutex.
 */
#include "eventqueue.h"

#include "logger.h"

namespace qv {

void EventQueue::QueueEvent(std::unique_ptr<AMessage> event) {
  if (!event) return;
  QV_LOG(LOG_LEVEL_TRACE, "Queueing %s event", event->GetTypeName().c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  if (capacity_ > 0 && size_ >= capacity_) DropOldestLocked();
  const std::string& typeName = event->GetTypeName();
  Entry& entry = events_[typeName];
  entry.events.push_back(EventPtr(std::move(event)));
  // One counter serves all types, which makes arrival numbers comparable between entries.
  entry.order.push_back(nextArrival_++);
  ++size_;
}

void EventQueue::DropOldestLocked() {
  Entry* oldest = nullptr;
  for (auto& entry : events_) {
    if (entry.second.order.empty()) continue;
    // Each list is in arrival order, so comparing the fronts is enough. With numbers 3 and 7 under
    // one type and 5 under another, the event numbered 3 goes.
    if (oldest == nullptr || entry.second.order.front() < oldest->order.front()) oldest = &entry.second;
  }
  if (oldest == nullptr) return;
  oldest->events.pop_front();
  oldest->order.pop_front();
  --size_;
  ++dropped_;
}

EventQueue::Entry* EventQueue::FindLocked(const std::string& typeName) {
  if (typeName.empty()) {
    // Takes the first non-empty entry in hash order, so with an empty name the event returned need
    // not be the oldest in the queue.
    for (auto& entry : events_) {
      if (!entry.second.events.empty()) return &entry.second;
    }
    return nullptr;
  }
  auto it = events_.find(typeName);
  return it == events_.end() || it->second.events.empty() ? nullptr : &it->second;
}

EventQueue::EventList EventQueue::TakeAllEvents(const std::string& typeName) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry* entry = FindLocked(typeName);
  if (entry == nullptr) return EventList();
  EventList taken;
  // The swap hands over the whole list without copying and leaves the entry empty; its arrival
  // numbers must go as well.
  taken.swap(entry->events);
  entry->order.clear();
  size_ -= taken.size();
  QV_LOG(LOG_LEVEL_VERBOSE, "Taking %u %s events", static_cast<unsigned>(taken.size()), typeName.c_str());
  return taken;
}

EventQueue::EventPtr EventQueue::TakeNextEvent(const std::string& typeName) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry* entry = FindLocked(typeName);
  if (entry == nullptr) return nullptr;
  EventPtr event = std::move(entry->events.front());
  entry->events.pop_front();
  entry->order.pop_front();
  --size_;
  QV_LOG(LOG_LEVEL_VERBOSE, "Taking %s event", event->GetTypeName().c_str());
  return event;
}

void EventQueue::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
  // The drop count and the arrival counter carry on, so drops not yet reported survive a Clear.
  size_ = 0;
}

size_t EventQueue::TakeDroppedCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t dropped = dropped_;
  dropped_ = 0;
  return dropped;
}

}  // namespace qv
