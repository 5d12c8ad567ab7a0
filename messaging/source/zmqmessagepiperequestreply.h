// The request/reply pipe: a REQ socket (request client) or a REP socket
// (request server) carrying three-frame messages, none with a terminator:
//
//   1. the sender identity (senderIdentity of the sending pipe)
//   2. the protobuf full type name ("qv.vek.RegisterSparseDevice.Reply")
//   3. the payload
//
// ZeroMQ's own REQ/REP delimiter travels below these frames.
//
// A request client survives a lost or late reply: after a request whose
// reply was never read, the next send first closes the socket and opens a
// fresh one with the same options and endpoint (through the reopen function
// the provider gives it), so the pipe stays valid and a late reply dies with
// the old socket. A request server that receives a message of the wrong
// shape answers it with a qv.vek.Error, so it can go on serving.
//
// A request client's SendNext and ReceiveNext hold the pipe's exchange
// mutex (AMessagePipeRequestReply::ExchangeMutex) while they read or change
// the unanswered-request state; MessageUtils holds it across a whole
// exchange, so two threads that share the pipe take turns by exchanges.
#pragma once

#include <functional>

#include "amessagepipe.h"
#include "zmqmessagepipebase.h"

namespace qv {

class ZMQMessagePipeRequestReply final : public AMessagePipeRequestReply, public ZMQMessagePipeBase {
 public:
  // Makes a new connected socket for a request client; throws zmq::error_t.
  using SocketFactory = std::function<std::unique_ptr<zmq::socket_t>()>;

  // `reopen` is set for request clients and empty for request servers.
  ZMQMessagePipeRequestReply(AMessageContext* context, const MessageAddress& address,
                             std::unique_ptr<zmq::socket_t> socket, const std::string& localIdentity,
                             SocketFactory reopen);

  std::unique_ptr<AMessage> CreateMessage() override;
  // Accepts ZMQMessage envelopes only.
  bool SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) override;
  std::unique_ptr<AMessage> ReceiveNext(int64_t timeoutMs, bool* timedOut) override;
  std::unique_ptr<AMessage> ReceiveNextWithStatus(int64_t timeoutMs, ReceiveStatus* status) override;

  bool IsClient() const { return static_cast<bool>(reopen_); }

 private:
  bool ReopenClientSocket();
  void AnswerMalformedRequest();
  std::unique_ptr<AMessage> Receive(int64_t timeoutMs, bool* timedOut, ReceiveStatus* status);

  const SocketFactory reopen_;
  // A client's request went out and its reply is unread. Under the exchange
  // mutex.
  bool awaitingReply_ = false;
};

}  // namespace qv
