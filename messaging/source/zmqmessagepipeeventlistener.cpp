/*
 * Reads published events from a socket and turns them into ZMQChannelMessage objects. Both public
 * receive calls end in the private Receive, which has the base class fetch header and payload,
 * maps the result through FinishReceive and parses the header into the envelope. Subscribe chooses
 * what arrives and takes the same socket mutex as the receiving side.
 */
#include "zmqmessagepipeeventlistener.h"

#include "eventheader.h"
#include "logger.h"
#include "socketutils.h"
#include "zmqmessage.h"

namespace qv {

ZMQMessagePipeEventListener::ZMQMessagePipeEventListener(AMessageContext* context,
                                                         const MessageAddress& address,
                                                         std::unique_ptr<zmq::socket_t> socket)
    : AMessagePipeEventListener(context, address), ZMQMessagePipeBase(std::move(socket), *this) {}

std::unique_ptr<AMessage> ZMQMessagePipeEventListener::ReceiveNext(int64_t timeoutMs, bool* timedOut) {
  ReceiveStatus status;
  return Receive(timeoutMs, timedOut, &status);
}

std::unique_ptr<AMessage> ZMQMessagePipeEventListener::ReceiveNextWithStatus(int64_t timeoutMs,
                                                                             ReceiveStatus* status) {
  return Receive(timeoutMs, nullptr, status);
}

std::unique_ptr<AMessage> ZMQMessagePipeEventListener::Receive(int64_t timeoutMs, bool* timedOut,
                                                               ReceiveStatus* status) {
  InUse use(*this);
  *status = ReceiveStatus::kShutdown;
  if (IsShutdown()) return nullptr;
  if (timedOut) *timedOut = false;
  // The payload goes straight into the envelope.
  zmq::message_t header;
  auto message = std::make_unique<ZMQChannelMessage>();
  zmq::message_t* frames[] = {&header, &message->GetPayload()};
  // The class name is needed because this class's own Receive hides the base one. On failure the
  // envelope is destroyed with whatever was read into it.
  if (!FinishReceive(ZMQMessagePipeBase::Receive(timeoutMs, frames, 2), timeoutMs, timedOut, status)) {
    return nullptr;
  }
  uint32_t channelId = 0;
  // The message is already off the socket here, so a bad header costs this one event and the next
  // call reads the following one.
  if (!ParseEventHeader(header.data(), header.size(), &message->MutableTypeName(), &message->MutableChannelName(),
                        &channelId)) {
    QV_LOG(LOG_LEVEL_ERROR, "invalid event message frame: %s", HexDump(header.data(), header.size()).c_str());
    *status = ReceiveStatus::kDropped;
    return nullptr;
  }
  message->SetChannelId(channelId);
  QV_LOG(LOG_LEVEL_TRACE, "Read event data from %s:\n\t%s", address_.ToString().c_str(),
         HexDump(message->GetPayload().data(), message->GetPayload().size()).c_str());
  *status = ReceiveStatus::kMessage;
  return message;
}

// ZeroMQ compares the prefix with the start of the first frame, here the header, and keeps earlier
// prefixes as well.
void ZMQMessagePipeEventListener::Subscribe(const std::string& prefix) {
  InUse use(*this);
  std::unique_lock<std::mutex> lock = LockSocket();
  ForgetEmpty();
  GetSocket()->set(zmq::sockopt::subscribe, prefix);
}

}  // namespace qv
