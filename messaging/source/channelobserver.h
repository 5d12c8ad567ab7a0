// ChannelObserver: a channel this device receives.
//
// An observer sits on its device's data-event listener pipe. Its
// constructor subscribes that listener to "qv.ch.HelloDataEvent"
// (subscriptions are prefixes, so the hellos of every channel arrive); the
// typed observers (channelobservertemplate.h) add their own data type. The
// device framework offers each observer the messages that came through its
// listener with its channel name and a type name AcceptsType takes, through
// ConsumeMessages. A hello marks the observer connected for good; a typed
// observer decodes its own type into a holder and queues it.
//
// Received values wait in a CircularBufferDataQueue of capacity 20: when
// it is full the oldest value is dropped. The queue's operations may run on
// another thread than the one that consumes; nothing else is guarded.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "amessage.h"
#include "amessagecontext.h"
#include "amessagepipe.h"
#include "channel.h"
#include "channeldata.h"
#include "circularbufferdataqueue.h"

namespace qv {

class ChannelObserver : public Channel {
 public:
  // "qv.ch.HelloDataEvent".
  static const std::string& HelloTypeName();

  // Subscribes `listenerPipe` to the hello; the transport's exception
  // leaves the constructor when the subscription fails.
  ChannelObserver(AMessageContext* context, AMessagePipeEventListener* listenerPipe);
  ~ChannelObserver() override;

  // True for the hello; typed observers add their own type. Whole names
  // only: "qv.ch.MeshDataEvent.Block" is not "qv.ch.MeshDataEvent".
  virtual bool AcceptsType(const std::string& typeName) const;
  // A hello sets connected (the payload is not read) and gives true; any
  // other message gives false and changes nothing.
  virtual bool Consume(AMessage* message);
  // Consume on each message in order; always true. The messages stay the
  // caller's.
  bool ConsumeMessages(const std::vector<AMessage*>& messages);

  void PushData(std::shared_ptr<IData> data);
  // The oldest queued value, or an empty pointer.
  std::shared_ptr<IData> PopData();
  // The newest queued value, or an empty pointer; older ones stay in order.
  std::shared_ptr<IData> PopLatestData();
  // Appends every queued value, oldest first, and empties the queue; false
  // (values untouched) when the queue is empty.
  bool TakeAllData(std::list<std::shared_ptr<IData>>& values);
  void ClearData();
  void ResizeDataQueue(uint64_t capacity);
  uint64_t GetDataQueueCapacity() const { return dataQueue_.Capacity(); }
  uint64_t GetDataQueueCount() const { return dataQueue_.Count(); }

  // Not supported: logs a warning.
  void RequestInitialDataState();

  AMessagePipeEventListener* GetListenerPipe() const { return listenerPipe_; }
  AMessageContext* GetContext() const { return context_; }

 protected:
  AMessagePipeEventListener* listenerPipe_;  // not owned
  AMessageContext* context_;                 // not owned
  CircularBufferDataQueue dataQueue_;
};

}  // namespace qv
