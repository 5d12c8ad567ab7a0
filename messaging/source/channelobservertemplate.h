// ChannelObserverTemplate<T, D>: an observer of the channel data event T,
// kept as holders of type D (ProtoMessageDataTemplate<T>, or the
// shared-buffer holder).
//
// The constructor subscribes the listener to T's full type name as well as
// to the hello. Consume decodes a message of type T into a new D and queues
// it; anything else goes to the base, which recognises the hello. A T whose
// payload does not decode into a complete T is refused without a log line
// and leaves the queue and the connected flag alone.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "channelobserver.h"

namespace qv {

template <typename T, typename D>
class ChannelObserverTemplate : public ChannelObserver {
 public:
  ChannelObserverTemplate(AMessageContext* context, AMessagePipeEventListener* listenerPipe,
                          ChannelDescriptor* descriptor)
      : ChannelObserver(context, listenerPipe) {
    descriptor_ = descriptor;
    if (listenerPipe_ != nullptr) listenerPipe_->Subscribe(TypeName());
  }

  bool AcceptsType(const std::string& typeName) const override {
    return typeName == TypeName() || ChannelObserver::AcceptsType(typeName);
  }

  bool Consume(AMessage* message) override {
    T value;
    if (context_ != nullptr && context_->DecodeMessage(message, &value)) {
      PushData(std::make_shared<D>(std::move(value)));
      return true;
    }
    return ChannelObserver::Consume(message);
  }

  // T's full protobuf type name.
  static const std::string& TypeName() { return FullTypeNameOf<T>(); }
};

}  // namespace qv
