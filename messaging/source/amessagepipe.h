// The pipe interfaces every component sends and receives through.
//
// A pipe is one endpoint of one kind, made and owned by a pipe provider
// (amessagepipeprovider.h):
//   AMessagePipeEventListener  receives data and broadcast events (SUB)
//   AMessagePipeEventSender    publishes events (XPUB: a PUB that also hands
//                              up its subscribers' subscriptions)
//   AMessagePipeRequestReply   request client (REQ) or request server (REP)
//
// Timeouts are milliseconds: 0 takes only what is already there,
// InfiniteTimeout (or any negative value) waits without a poll limit
// (bounded only by the socket's own send and receive limits), anything else
// is a poll limit. `timedOut` may be null; when given it is set when a wait
// ran out, and by a transfer with timeout 0 that failed for any reason (a
// receive's status, ReceiveNextWithStatus, tells nothing-yet from failed).
//
// Envelopes returned by CreateMessage, CreateChannelMessage and ReceiveNext
// belong to the caller; SendNext does not take ownership. Once the provider
// shuts its pipes down, every receive gives null and every send false at
// once, and a call that is waiting returns within one poll round (about
// 50 ms). Every call counts itself in flight (InUse) for as long as it runs,
// so the provider can dispose of a pipe that another thread is using: it
// marks the pipe shut down, waits until no call is in flight, and only then
// destroys it. A call that starts after the pipe was disposed is still an
// error of the caller.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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

  // Set by the provider's ShutdownPipes and by disposal (also by a pipe
  // whose transport context has ended); never cleared.
  std::atomic<bool> shutdown{false};

  // Counts one call in flight on `pipe` for the guard's lifetime. Guards
  // nest.
  class InUse {
   public:
    explicit InUse(AMessagePipe& pipe) : pipe_(pipe) { pipe_.BeginUse(); }
    ~InUse() { pipe_.EndUse(); }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

   private:
    AMessagePipe& pipe_;
  };

  // Blocks until no call is in flight. The provider calls it after setting
  // `shutdown`, so the calls it waits for end within one poll round.
  void WaitUntilIdle() {
    std::unique_lock<std::mutex> lock(useMutex_);
    idle_.wait(lock, [this] { return users_ == 0; });
  }

 private:
  void BeginUse() {
    std::lock_guard<std::mutex> lock(useMutex_);
    ++users_;
  }
  void EndUse() {
    std::lock_guard<std::mutex> lock(useMutex_);
    if (--users_ == 0) idle_.notify_all();
  }

  std::mutex useMutex_;
  std::condition_variable idle_;
  int users_ = 0;
};

// The most messages one drain loop takes in one call (PollReaders per ready
// reader, EventMonitor::ConsumeEvents), so a flood cannot hold up the
// caller's loop; the rest stays queued for the next call.
constexpr size_t MaxMessagesPerDrain = 10000;

class AMessageReader : public virtual AMessagePipe {
 public:
  // Why ReceiveNextWithStatus gave what it gave.
  enum class ReceiveStatus {
    kMessage,   // a message came
    kTimedOut,  // nothing came in time (also the socket's own time-out)
    kDropped,   // a message came but had the wrong shape: logged and dropped
    kShutdown,  // the pipe is shut down
    kFailed,    // a transport error (logged)
  };

  // The next message, or null on time-out, dropped message, shut-down pipe
  // or error.
  virtual std::unique_ptr<AMessage> ReceiveNext(int64_t timeoutMs, bool* timedOut) = 0;
  // As ReceiveNext, telling in `status` why no message came. The default
  // reads ReceiveNext's answer: kTimedOut when its flag was set, kShutdown
  // for a shut-down pipe, kFailed otherwise; the ZeroMQ pipes tell a
  // dropped message apart.
  virtual std::unique_ptr<AMessage> ReceiveNextWithStatus(int64_t timeoutMs, ReceiveStatus* status) {
    bool timedOut = false;
    std::unique_ptr<AMessage> message = ReceiveNext(timeoutMs, &timedOut);
    *status = message    ? ReceiveStatus::kMessage
              : timedOut ? ReceiveStatus::kTimedOut
              : IsShutdown() ? ReceiveStatus::kShutdown
                             : ReceiveStatus::kFailed;
    return message;
  }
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
  // Waits until at least one subscriber has subscribed here: an event sent
  // while no subscriber is there reaches no one. True at once while one is
  // there; false when the wait ran out or the pipe was shut down.
  virtual bool WaitForSubscriber(int64_t timeoutMs) = 0;
  // Reads and drops what subscribers sent besides their subscriptions,
  // without waiting and with bounded work: whoever owns the sender calls it
  // regularly (a device every update), so peers cannot make it hold what
  // they send.
  virtual void Drain() {}
  // Events this sender did not send to a subscriber so far (each
  // subscriber that missed one counts it once); 0 where none are kept back.
  virtual uint64_t EventsMissed() { return 0; }
  // Declares a channel whose events this sender publishes, before the
  // first is sent: subscriptions to its headers are then taken (a sender
  // bounds the topics it holds by what it publishes).
  virtual void Publishes(const std::string& channelName) { (void)channelName; }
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

  // Held by MessageUtils' exchanges across a request and its reply, so
  // threads that share a request pipe take turns by whole exchanges. It is
  // recursive: a request client's SendNext and ReceiveNext take it too, for
  // the state of its unanswered request.
  std::recursive_mutex& ExchangeMutex() { return exchangeMutex_; }

 private:
  std::recursive_mutex exchangeMutex_;
};

}  // namespace qv
