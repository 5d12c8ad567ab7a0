// The event sender: a PUB socket that publishes ZMQChannelMessage envelopes
// as two-frame event messages (eventheader.h). Only channel envelopes are
// accepted; the payload is handed to ZeroMQ without a copy and is empty
// after a successful send.
#pragma once

#include "amessagepipe.h"
#include "zmqmessagepipebase.h"

namespace qv {

class ZMQMessagePipeEventSender final : public AMessagePipeEventSender, public ZMQMessagePipeBase {
 public:
  ZMQMessagePipeEventSender(AMessageContext* context, const MessageAddress& address,
                            std::unique_ptr<zmq::socket_t> socket);

  // A ZMQMessage, which SendNext refuses: events need CreateChannelMessage.
  std::unique_ptr<AMessage> CreateMessage() override;
  std::unique_ptr<AChannelMessage> CreateChannelMessage() override;
  bool SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) override;

 private:
  void LogSend(const std::string& typeName, const AMessage& message, const zmq::message_t& header);
};

}  // namespace qv
