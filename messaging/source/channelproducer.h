// ChannelProducer: a channel this device publishes.
//
// A producer keeps its current value as a holder and sends a copy of it as
// a two-frame data event (type name, channel name and channel id; then the
// payload) through its device's data-event sender each time the value is
// set, without a time limit. The channel factory gives a new producer its
// sender pipe before anything is published. A failed send is logged
// ("FAILED to send event <type> to <address>") and otherwise ignored: the
// new value stays current. The device framework asks each producer for a
// hello every 250 ms; the hello tells observers of the same channel name
// that a producer is there.
//
// Each send encodes the holder's own message when it lends it out
// (IData::CarriedMessage) and a copy otherwise, into one channel envelope
// the producer keeps for its sender pipe: a send makes no envelope and no
// copy of the value.
//
// Producers are used from one thread at a time (the framework routes every
// call into a device through its device thread); they take no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>

#include <google/protobuf/message_lite.h>

#include "amessagecontext.h"
#include "amessagepipe.h"
#include "channel.h"
#include "channeldata.h"

namespace qv {

class ChannelProducer : public Channel {
 public:
  // The call sign every channel hello carries (74 characters).
  static const char* const kHelloCallSign;

  explicit ChannelProducer(AMessageContext* context);
  ~ChannelProducer() override;

  void SetSenderPipe(AMessagePipeEventSender* pipe);
  AMessagePipeEventSender* GetSenderPipe() const { return senderPipe_; }
  AMessageContext* GetContext() const { return context_; }

  // Always true.
  virtual bool IsAvailable() const;
  // Makes `data` the current value and sends it. An empty pointer is
  // refused with an error and the current value kept.
  virtual void SetData(std::shared_ptr<IData> data);
  // Parses the bytes as the channel's data event and publishes it; false,
  // publishing nothing, when they do not parse.
  virtual bool SetDataFromBytes(const void* bytes, uint32_t size) = 0;
  // Publishes a copy of `message`; false when it is not the channel's type.
  virtual bool SetDataFromMessage(const google::protobuf::MessageLite& message) = 0;
  virtual void MarkConnected();
  virtual void MarkDisconnected();

  // Sends the current value; true when it was handed to the transport.
  bool SendDataChangedMessage();
  // Sends qv.ch.HelloDataEvent {call_sign} on the channel; false when the
  // send fails (also without a sender pipe).
  bool SendHello();

  const std::shared_ptr<IData>& GetData() const { return data_; }

 protected:
  AMessagePipeEventSender* senderPipe_ = nullptr;  // not owned
  AMessageContext* context_;                       // not owned
  std::shared_ptr<IData> data_;

 private:
  // The full type name of `message`, looked up again only when the type
  // changes.
  const std::string& EventTypeNameOf(const google::protobuf::MessageLite& message);

  std::unique_ptr<AChannelMessage> envelope_;  // made by senderPipe_, reused
  const std::type_info* namedType_ = nullptr;
  std::string eventTypeName_;
};

}  // namespace qv
