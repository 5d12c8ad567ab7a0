#include "zmqmessagepipeeventlistener.h"

#include "eventheader.h"
#include "logger.h"
#include "socketutils.h"
#include "zmqmessage.h"

namespace qv {

ZMQMessagePipeEventListener::ZMQMessagePipeEventListener(AMessageContext* context,
                                                         const MessageAddress& address,
                                                         std::unique_ptr<zmq::socket_t> socket)
    : AMessagePipeEventListener(context, address), ZMQMessagePipeBase(std::move(socket)) {}

std::unique_ptr<AMessage> ZMQMessagePipeEventListener::ReceiveNext(int64_t timeoutMs, bool* timedOut) {
  if (IsShutdown()) return nullptr;
  int flags = 0;
  if (!PollFor(ZMQ_POLLIN, &flags, timeoutMs, timedOut)) return nullptr;
  // The payload goes straight into the envelope.
  zmq::message_t header;
  auto message = std::make_unique<ZMQChannelMessage>();
  zmq::message_t* frames[] = {&header, &message->GetPayload()};
  if (RecvMessages(flags, frames, 2, timedOut) != RecvStatus::kReceived) return nullptr;
  uint32_t channelId = 0;
  if (!ParseEventHeader(header.data(), header.size(), &message->MutableTypeName(), &message->MutableChannelName(),
                        &channelId)) {
    QV_LOG(LOG_LEVEL_ERROR, "invalid event message frame: %s", HexDump(header.data(), header.size()).c_str());
    return nullptr;
  }
  message->SetChannelId(channelId);
  QV_LOG(LOG_LEVEL_TRACE, "Read event data from %s:\n\t%s", address_.ToString().c_str(),
         HexDump(message->GetPayload().data(), message->GetPayload().size()).c_str());
  return message;
}

void ZMQMessagePipeEventListener::Subscribe(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(mutex_);
  GetSocket()->set(zmq::sockopt::subscribe, prefix);
}

}  // namespace qv
