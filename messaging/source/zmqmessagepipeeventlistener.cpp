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
  zmq::message_t frames[2];
  const RecvStatus status = RecvMessages(flags, frames, 2);
  if (status != RecvStatus::kReceived) {
    if (status == RecvStatus::kNoMessage && (flags & ZMQ_DONTWAIT) && timedOut) *timedOut = true;
    return nullptr;
  }
  auto message = std::make_unique<ZMQChannelMessage>();
  std::string typeName, channelName;
  uint32_t channelId = 0;
  if (!ParseEventHeader(frames[0].data(), frames[0].size(), &typeName, &channelName, &channelId)) {
    QV_LOG(LOG_LEVEL_ERROR, "invalid event message frame: %s",
           HexDump(frames[0].data(), frames[0].size()).c_str());
    return nullptr;
  }
  message->SetTypeName(typeName);
  message->SetChannelName(channelName);
  message->SetChannelId(channelId);
  message->GetPayload().move(frames[1]);
  QV_LOG(LOG_LEVEL_TRACE, "Read event data from %s:\n\t%s", address_.ToString().c_str(),
         HexDump(message->GetPayload().data(), message->GetPayload().size()).c_str());
  return message;
}

void ZMQMessagePipeEventListener::Subscribe(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(mutex_);
  GetSocket()->set(zmq::sockopt::subscribe, prefix);
}

}  // namespace qv
