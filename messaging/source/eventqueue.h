// EventQueue: received events grouped by protobuf type name, each group in
// arrival order, behind one mutex (safe from any thread).
//
// The queue owns what it holds; events taken out are shared, so they live as
// long as their last holder. A type's entry stays once created (also when
// its list is empty) until Clear. An empty type name in the take operations
// means "any type": the first entry, in the map's iteration order, that
// holds events.
//
// A queue may be given a capacity: when it is full, queueing an event first
// drops the oldest event of any type. The drops are counted for the owner
// to report (TakeDroppedCount).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "amessage.h"

namespace qv {

class EventQueue {
 public:
  using EventPtr = std::shared_ptr<AMessage>;
  using EventList = std::list<EventPtr>;

  // capacity 0: no limit.
  explicit EventQueue(size_t capacity = 0) : capacity_(capacity) {}

  // Appends `event` to the list of its type (dropping the oldest event of
  // the queue first when it is full).
  void QueueEvent(std::unique_ptr<AMessage> event);
  // Removes and returns every event of the type, oldest first.
  EventList TakeAllEvents(const std::string& typeName);
  // Removes and returns the oldest event of the type, or null.
  EventPtr TakeNextEvent(const std::string& typeName);
  // Removes every entry and event.
  void Clear();

  size_t Capacity() const { return capacity_; }
  // The number of events dropped for room since the last call.
  size_t TakeDroppedCount();

 private:
  struct Entry {
    EventList events;
    std::deque<uint64_t> order;  // the arrival number of each event
  };
  // The entry for `typeName` (any non-empty one for ""), or null; never
  // creates an entry.
  Entry* FindLocked(const std::string& typeName);
  void DropOldestLocked();

  const size_t capacity_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> events_;
  size_t size_ = 0;
  uint64_t nextArrival_ = 0;
  size_t dropped_ = 0;
};

}  // namespace qv
