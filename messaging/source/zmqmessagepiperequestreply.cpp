/*
 * Carries the request/reply exchange over a REQ or REP socket as three-frame messages. SendNext
 * builds the frames from a ZMQMessage envelope and passes them to the base class; both public
 * receive calls run through Receive, which turns the frames back into an envelope. The client side
 * is governed by awaitingReply_: a sent request sets it, a read reply clears it, and a send that
 * finds it set replaces the socket first. The server side keeps no such state, but has to answer a
 * request it has read, even a malformed one, before it can read the next.
 */
#include "zmqmessagepiperequestreply.h"

#include "logger.h"
#include "vek.pb.h"
#include "zmqmessage.h"

namespace qv {

ZMQMessagePipeRequestReply::ZMQMessagePipeRequestReply(AMessageContext* context,
                                                       const MessageAddress& address,
                                                       std::unique_ptr<zmq::socket_t> socket,
                                                       const std::string& localIdentity,
                                                       SocketFactory reopen)
    : AMessagePipeRequestReply(context, address, localIdentity),
      ZMQMessagePipeBase(std::move(socket), *this),
      reopen_(std::move(reopen)) {}

std::unique_ptr<AMessage> ZMQMessagePipeRequestReply::CreateMessage() {
  return std::make_unique<ZMQMessage>();
}

bool ZMQMessagePipeRequestReply::ReopenClientSocket() {
  try {
    ReplaceSocket(reopen_());
  } catch (const zmq::error_t& e) {
    // awaitingReply_ stays set on this path, so the next send tries to reopen again instead of
    // using the old socket.
    QV_LOG(LOG_LEVEL_ERROR, "Failed to reopen request socket for %s: %s", address_.ToString().c_str(),
           e.what());
    return false;
  }
  QV_LOG(LOG_LEVEL_VERBOSE, "Reopened request socket for %s after an unanswered request",
         address_.ToString().c_str());
  awaitingReply_ = false;
  return true;
}

bool ZMQMessagePipeRequestReply::SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) {
  // Declared before the shutdown check and the lock, thus released last: a disposal waits for it,
  // and until then the pipe and its exchange mutex must exist.
  InUse use(*this);
  if (timedOut) *timedOut = false;
  if (IsShutdown()) return false;
  ZMQMessage* request = AsZMQMessage(message);
  if (request == nullptr) {
    QV_LOG(LOG_LEVEL_ERROR, "expected ZMQMessage for message %s",
           message ? message->ToString().c_str() : "<null>");
    return false;
  }
  std::unique_lock<std::recursive_mutex> exchange;
  if (IsClient()) {
    exchange = std::unique_lock<std::recursive_mutex>(ExchangeMutex());
    // A REQ socket refuses a second send while a reply is due. After a request whose receive timed
    // out the flag is still true, so a fresh socket is opened here.
    if (awaitingReply_ && !ReopenClientSocket()) return false;
  }
  zmq::message_t identity(senderIdentity.data(), senderIdentity.size());
  zmq::message_t typeName(request->GetTypeName().data(), request->GetTypeName().size());
  zmq::message_t* frames[] = {&identity, &typeName, &request->GetPayload()};
  const bool sent = FinishSend(Send(timeoutMs, frames, 3), timeoutMs, timedOut, address_);
  if (sent && IsClient()) awaitingReply_ = true;
  return sent;
}

std::unique_ptr<AMessage> ZMQMessagePipeRequestReply::ReceiveNext(int64_t timeoutMs, bool* timedOut) {
  // Receive writes through this pointer unconditionally, so a local takes the status that this
  // caller does not ask for.
  ReceiveStatus status;
  return Receive(timeoutMs, timedOut, &status);
}

std::unique_ptr<AMessage> ZMQMessagePipeRequestReply::ReceiveNextWithStatus(int64_t timeoutMs,
                                                                            ReceiveStatus* status) {
  return Receive(timeoutMs, nullptr, status);
}

std::unique_ptr<AMessage> ZMQMessagePipeRequestReply::Receive(int64_t timeoutMs, bool* timedOut,
                                                              ReceiveStatus* status) {
  InUse use(*this);
  if (timedOut) *timedOut = false;
  *status = ReceiveStatus::kShutdown;
  if (IsShutdown()) return nullptr;
  std::unique_lock<std::recursive_mutex> exchange;
  if (IsClient()) exchange = std::unique_lock<std::recursive_mutex>(ExchangeMutex());
  zmq::message_t identity, typeName;
  auto message = std::make_unique<ZMQMessage>();
  zmq::message_t* frames[] = {&identity, &typeName, &message->GetPayload()};
  const Status result = ZMQMessagePipeBase::Receive(timeoutMs, frames, 3);
  if (result == Status::kMalformed) {
    // The reply was read: a client may send again.
    if (IsClient()) {
      awaitingReply_ = false;
    } else {
      AnswerMalformedRequest();
    }
  }
  // A timeout returns here with awaitingReply_ still set, which is what makes the client's next
  // send reopen the socket.
  if (!FinishReceive(result, timeoutMs, timedOut, status)) return nullptr;
  if (IsClient()) awaitingReply_ = false;
  message->sender.assign(static_cast<const char*>(identity.data()), identity.size());
  message->MutableTypeName().assign(static_cast<const char*>(typeName.data()), typeName.size());
  QV_LOG(LOG_LEVEL_TRACE, "Read req/rep type + message frame: %s", message->ToString().c_str());
  *status = ReceiveStatus::kMessage;
  return message;
}

void ZMQMessagePipeRequestReply::AnswerMalformedRequest() {
  // A REP socket must answer before it can read the next request.
  vek::Error error;
  error.set_message("malformed request: expected identity, type name and payload frames");
  zmq::message_t identity(senderIdentity.data(), senderIdentity.size());
  // The type name frame is what tells the client that an Error came instead of the reply it
  // expected.
  zmq::message_t typeName(error.GetTypeName().data(), error.GetTypeName().size());
  zmq::message_t payload(error.SerializeAsString());
  zmq::message_t* frames[] = {&identity, &typeName, &payload};
  Send(InfiniteTimeout, frames, 3);
}

}  // namespace qv
