// The channels of type "Shared Buffer Data": observer and producer channels
// of qv.ch.SharedBufferChannelDataUpdatedEvent that each own a
// SharedMemoryAccessor of the block named like the channel.
//
// The accessor is made right after the typed base, from a request pipe of
// the channel's own to the Vek (local identity: the channel name followed by
// the channel id, so always "<name>0" since the Vek assigns the id later),
// the channel name as the server memory id and the descriptor's resizable
// flag. It is destroyed before the base. The channels call nothing else on
// it: writers and readers of the block use GetAccessor().
#pragma once

#include <cstdint>
#include <string>

#include "channelobservertemplate.h"
#include "channelproducertemplate.h"
#include "channels.pb.h"
#include "sharedbufferdatachanneldata.h"
#include "sharedmemoryaccessor.h"

namespace qv {

// A request client pipe to the Vek (the message manager's server address)
// with the local identity <name><channelId>; null when none can be made.
// The pipe belongs to its provider.
AMessagePipeRequestReply* CreateServerRequestReplyPipe(const std::string& channelName, uint32_t channelId);

// The accessor part of both shared-buffer channels. It is a base placed
// after the typed channel base, so it is made after that base and destroyed
// before it.
class SharedBufferChannelAccess {
 public:
  SharedBufferChannelAccess(const SharedBufferChannelAccess&) = delete;
  SharedBufferChannelAccess& operator=(const SharedBufferChannelAccess&) = delete;

  SharedMemoryAccessor& GetAccessor() { return accessor_; }

 protected:
  explicit SharedBufferChannelAccess(const Channel& channel)
      : accessor_(CreateServerRequestReplyPipe(channel.GetName(), channel.GetChannelId()), channel.GetName(),
                  channel.GetDescriptor() != nullptr && channel.GetDescriptor()->resizable) {}

 private:
  SharedMemoryAccessor accessor_;
};

template <typename T, typename D>
class SharedBufferChannelObserverTemplate : public ChannelObserverTemplate<T, D>, public SharedBufferChannelAccess {
 public:
  SharedBufferChannelObserverTemplate(AMessageContext* context, AMessagePipeEventListener* listenerPipe,
                                      ChannelDescriptor* descriptor)
      : ChannelObserverTemplate<T, D>(context, listenerPipe, descriptor), SharedBufferChannelAccess(static_cast<const Channel&>(*this)) {}
};

template <typename T, typename D>
class SharedBufferChannelProducerTemplate : public ChannelProducerTemplate<T, D>, public SharedBufferChannelAccess {
 public:
  SharedBufferChannelProducerTemplate(AMessageContext* context, ChannelDescriptor* descriptor)
      : ChannelProducerTemplate<T, D>(context, descriptor), SharedBufferChannelAccess(static_cast<const Channel&>(*this)) {}
};

using SharedBufferChannelObserver =
    SharedBufferChannelObserverTemplate<ch::SharedBufferChannelDataUpdatedEvent, SharedBufferDataChannelData>;
using SharedBufferChannelProducer =
    SharedBufferChannelProducerTemplate<ch::SharedBufferChannelDataUpdatedEvent, SharedBufferDataChannelData>;

}  // namespace qv
