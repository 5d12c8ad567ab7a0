// EventQueue: received events grouped by protobuf type name, each group in
// arrival order, behind one mutex (safe from any thread).
//
// The queue owns what it holds; events taken out are shared, so they live as
// long as their last holder. A type's entry stays once created (also when
// its list is empty) until Clear. An empty type name in the take operations
// means "any type": the first entry, in the map's iteration order, that
// holds events.
#pragma once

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

  // Appends `event` to the list of its type.
  void QueueEvent(std::unique_ptr<AMessage> event);
  // Removes and returns every event of the type, oldest first.
  EventList TakeAllEvents(const std::string& typeName);
  // Removes and returns the oldest event of the type, or null.
  EventPtr TakeNextEvent(const std::string& typeName);
  // Removes every entry and event.
  void Clear();

 private:
  // The list for `typeName` (any non-empty one for ""), or null; never
  // creates an entry.
  EventList* FindLocked(const std::string& typeName);

  std::mutex mutex_;
  std::unordered_map<std::string, EventList> events_;
};

}  // namespace qv
