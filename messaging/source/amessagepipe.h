// The pipe interfaces every component sends and receives through.
//
// A pipe is one endpoint of one kind, made and owned by a pipe provider
// (amessagepipeprovider.h):
//   AMessagePipeEventListener  receives data and broadcast events (SUB)
//   AMessagePipeEventSender    publishes events (PUB)
//   AMessagePipeRequestReply   request client (REQ) or request server (REP)
//
// Timeouts are milliseconds: 0 takes only what is already there,
// InfiniteTimeout waits without a poll limit (bounded only by the socket's
// own send and receive limits), anything else is a poll limit. `timedOut`
// may be null; when given it is set when a wait ran out.
//
// Envelopes returned by CreateMessage, CreateChannelMessage and ReceiveNext
// belong to the caller; SendNext does not take ownership. Once the provider
// shuts its pipes down, every receive gives null and every send false at
// once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "amessage.h"
#include "messageaddress.h"
#include "timeouts.h"

namespace qv {

class AMessageContext;

class AMessagePipe {
 public:
  virtual ~AMessagePipe() = default;

  // The message context whose provider made the pipe.
  virtual AMessageContext* GetContext() const = 0;
  // The resolved address the socket was connected or bound to.
  virtual const MessageAddress& GetAddress() const = 0;

  bool IsShutdown() const { return shutdown.load(std::memory_order_acquire); }

  // Set by the provider's ShutdownPipes; never cleared.
  std::atomic<bool> shutdown{false};
};

class AMessageReader : public virtual AMessagePipe {
 public:
  // The next message, or null on time-out, shut-down pipe or error.
  virtual std::unique_ptr<AMessage> ReceiveNext(int64_t timeoutMs, bool* timedOut) = 0;
};

class AMessageWriter : public virtual AMessagePipe {
 public:
  // A new, empty envelope of the kind SendNext expects for requests.
  virtual std::unique_ptr<AMessage> CreateMessage() = 0;
  // True when every frame was handed to the transport.
  virtual bool SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) = 0;
};

// Context and resolved address, shared by the three concrete interfaces.
class PipeEndpoint {
 public:
  PipeEndpoint(AMessageContext* context, MessageAddress address)
      : context_(context), address_(std::move(address)) {}

 protected:
  AMessageContext* context_;  // not owned
  MessageAddress address_;
};

class AMessagePipeEventListener : public AMessageReader, protected PipeEndpoint {
 public:
  AMessagePipeEventListener(AMessageContext* context, MessageAddress address)
      : PipeEndpoint(context, std::move(address)) {}
  AMessageContext* GetContext() const override { return context_; }
  const MessageAddress& GetAddress() const override { return address_; }

  // Receive events whose header starts with `prefix` (a byte prefix of the
  // type name; "" takes everything). There is no unsubscribe, and nothing
  // arrives before the first subscription. Throws zmq::error_t when the
  // transport refuses.
  virtual void Subscribe(const std::string& prefix) = 0;
};

class AMessagePipeEventSender : public AMessageWriter, protected PipeEndpoint {
 public:
  AMessagePipeEventSender(AMessageContext* context, MessageAddress address)
      : PipeEndpoint(context, std::move(address)) {}
  AMessageContext* GetContext() const override { return context_; }
  const MessageAddress& GetAddress() const override { return address_; }

  // A new channel envelope: the only kind SendNext accepts.
  virtual std::unique_ptr<AChannelMessage> CreateChannelMessage() = 0;
};

class AMessagePipeRequestReply : public virtual AMessageReader,
                                 public virtual AMessageWriter,
                                 protected PipeEndpoint {
 public:
  AMessagePipeRequestReply(AMessageContext* context, MessageAddress address, std::string localIdentity)
      : PipeEndpoint(context, std::move(address)), localIdentity(std::move(localIdentity)) {}
  AMessageContext* GetContext() const override { return context_; }
  const MessageAddress& GetAddress() const override { return address_; }

  // Sent as the first frame of every message (assigned by the provider).
  std::string senderIdentity;
  // The identity the pipe was requested with: part of its provider key.
  const std::string localIdentity;
};

}  // namespace qv
