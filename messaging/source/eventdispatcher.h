// EventDispatcher: per protobuf type name, the handlers registered for it,
// in registration order. DispatchEvent calls every handler of the event's
// type (all of them, also after one answered false) and reports whether all
// succeeded; ProcessEvents dispatches everything an EventQueue holds under
// the registered types, leaving other types queued.
//
// Used by one thread at a time; a handler must not register or unregister
// handlers of the type being dispatched.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "amessage.h"
#include "eventqueue.h"

namespace qv {

class AMessageContext;

using EventHandler = std::function<bool(AMessage*)>;
using EventHandlerPtr = std::shared_ptr<EventHandler>;

// What RegisterHandler returns: keep it to unregister later.
struct EventHandlerToken {
  std::string typeName;
  EventHandlerPtr handler;
};

class EventDispatcher {
 public:
  explicit EventDispatcher(AMessageContext* context);

  EventHandlerToken RegisterHandler(const std::string& typeName, EventHandlerPtr handler);
  // Removes the first registration of that very handler object (pointer
  // equality); the type's entry stays.
  void UnregisterHandler(const std::string& typeName, EventHandlerPtr handler);
  void UnregisterHandler(const EventHandlerToken& token) { UnregisterHandler(token.typeName, token.handler); }

  // True when every handler of the event's type answered true (also when it
  // has none). The event stays the caller's. An empty std::function raises
  // std::bad_function_call.
  bool DispatchEvent(AMessage* event);
  // Dispatches the queued events of every registered type, types in
  // ascending order, oldest first; a failed event is logged and the rest
  // still run. Events of types with an entry but no handlers are dropped.
  bool ProcessEvents(EventQueue& queue);

  AMessageContext* GetContext() const { return context_; }

 private:
  std::vector<EventHandlerPtr>& GetHandlers(const std::string& typeName);

  AMessageContext* context_;  // not owned
  std::map<std::string, std::vector<EventHandlerPtr>> handlers_;
};

}  // namespace qv
