/*
 * Keeps lists of shared handlers by type name and runs them on events. ProcessEvents walks the
 * registered types, takes each type's events from the queue and passes them one by one to
 * DispatchEvent, whose false result is logged and remembered.
 */
#include "eventdispatcher.h"

#include "logger.h"

namespace qv {

EventDispatcher::EventDispatcher(AMessageContext* context) : context_(context) {}

std::vector<EventHandlerPtr>& EventDispatcher::GetHandlers(const std::string& typeName) {
  // Creates an empty list for an unknown name, so dispatching or unregistering also adds an entry,
  // and ProcessEvents will then take that type's events too.
  return handlers_[typeName];
}

EventHandlerToken EventDispatcher::RegisterHandler(const std::string& typeName, EventHandlerPtr handler) {
  // The list gets a copy of the pointer and the token the original, so both name the same object
  // and the token can later be matched by pointer.
  GetHandlers(typeName).push_back(handler);
  return EventHandlerToken{typeName, std::move(handler)};
}

void EventDispatcher::UnregisterHandler(const std::string& typeName, EventHandlerPtr handler) {
  std::vector<EventHandlerPtr>& list = GetHandlers(typeName);
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == handler) {
      list.erase(it);
      return;
    }
  }
}

bool EventDispatcher::DispatchEvent(AMessage* event) {
  if (event == nullptr) return false;
  std::vector<EventHandlerPtr>& list = GetHandlers(event->GetTypeName());
  bool result = true;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const EventHandlerPtr handler = list[i];  // held for the call
    if (!handler) throw std::bad_function_call();
    // The call stands left of && so that it still runs once result is false.
    result = (*handler)(event) && result;
  }
  return result;
}

bool EventDispatcher::ProcessEvents(EventQueue& queue) {
  bool result = true;
  for (auto& entry : handlers_) {
    for (const EventQueue::EventPtr& event : queue.TakeAllEvents(entry.first)) {
      if (!DispatchEvent(event.get())) {
        QV_LOG(LOG_LEVEL_ERROR, "Failed to process event message %s", event->GetTypeName().c_str());
        result = false;
      }
    }
  }
  return result;
}

}  // namespace qv
