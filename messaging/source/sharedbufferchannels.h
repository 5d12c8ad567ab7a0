// The channels of type "Shared Buffer Data": observer and producer channels
// of qv.ch.SharedBufferChannelDataUpdatedEvent that each own a
// SharedMemoryAccessor of the block named like the channel.
//
// The accessor is made right after the typed base, from a request pipe to
// the Vek of the channel instance's own: its local identity is the channel
// name, the channel id (always 0 here: the Vek assigns ids later), "#" and
// a number unique in the process ("Frames0#7"). The local identity is only
// the pipe's key in its provider and never travels on the wire, so a
// producer and an observer of one buffer, on two device threads, never
// share a socket. The channel name is the server memory id, and the
// descriptor's resizable flag is passed on. The accessor is destroyed
// before the base, and the request pipe after the accessor. The channels
// call nothing else on it: writers and readers of the block use
// GetAccessor().
#pragma once

#include <cstdint>
#include <string>

#include "channelobservertemplate.h"
#include "channelproducertemplate.h"
#include "channels.pb.h"
#include "messageaddress.h"
#include "sharedbufferdatachanneldata.h"
#include "sharedmemoryaccessor.h"

namespace qv {

// A new request client pipe to the Vek (the message manager's server
// address) with the local identity <name><channelId>#<number>; null when
// none can be made. The pipe belongs to its provider; the context's address
// and the identity, its key there, are given back when asked for.
AMessagePipeRequestReply* CreateServerRequestReplyPipe(const std::string& channelName, uint32_t channelId,
                                                       MessageAddress* contextAddress = nullptr,
                                                       std::string* localIdentity = nullptr);

// The request pipe of one shared-buffer channel instance: made with it and
// disposed when it goes (when the manager still has the pipe's context and
// the context's provider still holds the pipe).
class ChannelRequestPipe {
 public:
  explicit ChannelRequestPipe(const Channel& channel);
  ~ChannelRequestPipe();
  ChannelRequestPipe(const ChannelRequestPipe&) = delete;
  ChannelRequestPipe& operator=(const ChannelRequestPipe&) = delete;

  AMessagePipeRequestReply* Get() const { return pipe_; }

 private:
  MessageAddress contextAddress_;
  std::string identity_;
  AMessagePipeRequestReply* pipe_;
};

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
      : requestPipe_(channel),
        accessor_(requestPipe_.Get(), channel.GetName(),
                  channel.GetDescriptor() != nullptr && channel.GetDescriptor()->resizable) {}

 private:
  ChannelRequestPipe requestPipe_;  // before the accessor: outlives it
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
