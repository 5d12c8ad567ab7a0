/*
 * Publishes a channel's current value and its hellos through the pipe given to SetSenderPipe.
 * SetData stores the new holder, then runs SendDataChangedMessage, which picks the message to
 * encode, names its type and sends it in the kept envelope. SetData drops the result of that send,
 * so there a failure shows just in the log.
 */
#include "channelproducer.h"

#include <utility>

#include "logger.h"
#include "messageutils.h"
#include "timeouts.h"

namespace qv {

const char* const ChannelProducer::kHelloCallSign =
    "vedad channel hello: this producer is alive and publishes on this channel.";

ChannelProducer::ChannelProducer(AMessageContext* context) : context_(context) {
  role_ = ch::CHANNEL_ROLE_PRODUCER;
}

ChannelProducer::~ChannelProducer() = default;

bool ChannelProducer::IsAvailable() const { return true; }

void ChannelProducer::SetData(std::shared_ptr<IData> data) {
  if (!data) {
    QV_LOG(LOG_LEVEL_ERROR, "Refusing empty data for channel %s", GetName().c_str());
    return;
  }
  data_ = std::move(data);
  SendDataChangedMessage();
}

void ChannelProducer::MarkConnected() { connected_ = true; }

void ChannelProducer::MarkDisconnected() { connected_ = false; }

void ChannelProducer::SetSenderPipe(AMessagePipeEventSender* pipe) {
  // The envelope was made by the old pipe, so a change of pipe drops it and the next send creates
  // another. Setting the same pipe again keeps it.
  if (pipe != senderPipe_) envelope_.reset();
  senderPipe_ = pipe;
}

const std::string& ChannelProducer::EventTypeNameOf(const google::protobuf::MessageLite& message) {
  // typeid sees the dynamic type behind the base reference, so a channel that keeps sending one
  // type builds the name once.
  if (namedType_ == nullptr || *namedType_ != typeid(message)) {
    eventTypeName_ = message.GetTypeName();
    namedType_ = &typeid(message);
  }
  return eventTypeName_;
}

bool ChannelProducer::SendDataChangedMessage() {
  if (!data_) {
    QV_LOG(LOG_LEVEL_ERROR, "No data to send on channel %s", GetName().c_str());
    return false;
  }
  // Keeps the fallback message alive until the send returns, since message is a bare pointer.
  std::unique_ptr<google::protobuf::MessageLite> copy;
  const google::protobuf::MessageLite* message = data_->CarriedMessage();
  if (message == nullptr) {
    copy = data_->CreateMessage();
    message = copy.get();
  }
  // Looked up before the pipe check because that error line prints it too.
  const std::string& typeName = EventTypeNameOf(*message);
  if (senderPipe_ == nullptr) {
    QV_LOG(LOG_LEVEL_ERROR, "FAILED to send event %s to %s", typeName.c_str(), "(no sender pipe)");
    return false;
  }
  if (!envelope_) envelope_ = senderPipe_->CreateChannelMessage();
  if (!MessageUtils::SendEventIn(senderPipe_, envelope_.get(), channelId_, GetName(), typeName, *message,
                                 InfiniteTimeout)) {
    QV_LOG(LOG_LEVEL_ERROR, "FAILED to send event %s to %s", typeName.c_str(),
           senderPipe_->GetAddress().ToString().c_str());
    return false;
  }
  return true;
}

bool ChannelProducer::SendHello() {
  ch::HelloDataEvent hello;
  hello.set_call_sign(kHelloCallSign);
  return MessageUtils::SendEvent(senderPipe_, channelId_, GetName(), hello, InfiniteTimeout);
}

}  // namespace qv
