// The event sender: an XPUB socket that publishes ZMQChannelMessage
// envelopes as two-frame event messages (eventheader.h). Only channel
// envelopes are accepted; the payload is handed to ZeroMQ without a copy and
// is empty after a successful send.
//
// It publishes as a PUB socket does (the same frames to the same
// subscribers, dropped when none is there), with what one subscriber can
// make it hold bounded in bytes (subscriberbound.h: a budget of 64 MiB per
// subscriber over tcp; a subscriber at its bound misses events, with a
// warning).
// An XPUB also hands up each topic's first subscription and last
// unsubscription; WaitForSubscriber reads them, so it knows whether anyone
// is subscribed.
//
// Anything can connect to the socket and send it anything, and ZeroMQ keeps
// what peers send until it is read: Drain reads it and drops it, at most
// DrainBatch messages a call without waiting. SendNext drains too, at most
// once a millisecond. The socket queues few upstream messages, and takes
// none longer than a subscription to MaxTopicBytes (the provider sets
// ZMQ_RCVHWM and ZMQ_MAXMSGSIZE): ZeroMQ disconnects a peer that sends a
// longer one before anything of it is kept, so a longer topic is never
// applied. Upstream messages that are not subscriptions are counted and
// dropped ("Dropped %llu upstream message(s) at %s: subscribers send only
// subscriptions", at most once every 10 s).
//
// The topics the socket holds are bounded: at most MaxTopics distinct
// topics. ZeroMQ applies a subscription as it takes it in, and keeps every
// topic a peer subscribes to until that peer leaves, so a topic past the
// bound cannot be refused on its own: on a bound tcp endpoint the sender
// then drops every peer (unbinds and binds the same endpoint again), which
// frees what they held, and warns ("Dropped every subscriber at %s: more
// than 1024 topics; they are taken afresh", at most once every 10 s).
// Well-behaved subscribers reconnect and subscribe again on their own. A
// sender that connects to its subscriber only warns.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "amessagepipe.h"
#include "subscriberbound.h"
#include "zmqmessagepipebase.h"

namespace qv {

class ZMQMessagePipeEventSender final : public AMessagePipeEventSender, public ZMQMessagePipeBase {
 public:
  static constexpr size_t MaxTopics = 1024;
  static constexpr size_t MaxTopicBytes = 256;
  static constexpr int64_t MaxUpstreamBytes = MaxTopicBytes + 1;
  static constexpr int UpstreamQueueMessages = 16;
  static constexpr int DrainBatch = 256;

  // `boundEndpoint` is the endpoint the socket is bound to ("" when it
  // connected). `budgetBytes`: what one subscriber may make it hold.
  ZMQMessagePipeEventSender(AMessageContext* context, const MessageAddress& address,
                            std::unique_ptr<zmq::socket_t> socket, std::string boundEndpoint,
                            int64_t budgetBytes = SubscriberBound::DefaultBudgetBytes);

  // A ZMQMessage, which SendNext refuses: events need CreateChannelMessage.
  std::unique_ptr<AMessage> CreateMessage() override;
  std::unique_ptr<AChannelMessage> CreateChannelMessage() override;
  bool SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) override;
  bool WaitForSubscriber(int64_t timeoutMs) override;
  // Any thread; never waits (returns at once while another thread drains).
  void Drain() override;

  // For tests: subscriber overflows so far, the per-subscriber bound in
  // messages, the topics held, how often every peer was dropped, and the
  // upstream messages dropped.
  uint64_t Overflows();
  int QueueMessages();
  size_t TopicCount();
  uint64_t Resets();
  uint64_t UpstreamDropped();

 private:
  void LogSend(const std::string& typeName, const AMessage& message, const zmq::message_t& header);
  // Reads up to DrainBatch messages without waiting; how many it read.
  // Under topicsMutex_.
  int DrainLocked();
  // One message read from the socket. Under both mutexes.
  void TakeUpstream(const zmq::message_t& frame);
  // Drops every peer of a bound tcp endpoint (see above). Under both mutexes.
  void DropPeers();

  const std::string boundEndpoint_;
  // topicsMutex_ is taken before the socket's mutex.
  std::mutex topicsMutex_;
  std::set<std::string> topics_;  // subscribed topics, as the socket reported them
  bool upstreamMore_ = false;     // the last upstream frame read had more to come
  bool rebindPending_ = false;    // unbound, the bind not yet done again
  bool dropping_ = false;         // peers dropped, their topics not yet all gone
  uint64_t resets_ = 0;
  uint64_t upstreamDropped_ = 0;
  RateLimitedWarning upstreamWarning_;
  RateLimitedWarning resetWarning_;
  std::atomic<int64_t> lastDrainNs_{0};
  // Under the socket's mutex.
  SubscriberBound bound_;
};

}  // namespace qv
