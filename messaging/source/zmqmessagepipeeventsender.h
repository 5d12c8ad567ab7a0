// The event sender: an XPUB socket that publishes ZMQChannelMessage
// envelopes as two-frame event messages (eventheader.h). Only channel
// envelopes are accepted; the payload is handed to ZeroMQ without a copy and
// is empty after a successful send.
//
// It publishes exactly as a PUB socket does (the same frames to the same
// subscribers, dropped when none is there). An XPUB also hands up each
// topic's first subscription and last unsubscription; WaitForSubscriber
// reads them, so it knows whether anyone is subscribed. The few it does not
// read stay queued in the socket.
#pragma once

#include <mutex>
#include <set>
#include <string>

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
  bool WaitForSubscriber(int64_t timeoutMs) override;

 private:
  void LogSend(const std::string& typeName, const AMessage& message, const zmq::message_t& header);

  std::mutex topicsMutex_;
  std::set<std::string> topics_;  // subscribed topics, as the socket reported them
};

}  // namespace qv
