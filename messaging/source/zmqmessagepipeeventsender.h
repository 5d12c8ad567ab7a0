// The event sender: an XPUB socket that publishes ZMQChannelMessage
// envelopes as two-frame event messages (eventheader.h). Only channel
// envelopes are accepted; the payload is handed to ZeroMQ without a copy and
// is empty after a successful send.
//
// It publishes as a PUB socket does (the same frames to the same
// subscribers, dropped when none is there), with what all its subscribers
// together can make it hold bounded in bytes (subscriberbound.h: 128 MiB
// over tcp; a subscriber that stops reading is dropped, one that reads
// loses nothing).
//
// Anything can connect to the socket and send it anything, and ZeroMQ keeps
// what peers send until it is read: Drain reads it, at most DrainBatch
// messages a call without waiting. SendNext drains too, at most once a
// millisecond. The socket queues few upstream messages, and takes none
// longer than MaxUpstreamBytes (the provider sets ZMQ_RCVHWM and
// ZMQ_MAXMSGSIZE): ZeroMQ disconnects a peer that sends a longer one before
// anything of it is kept. The bound is the socket's from its bind on, so a
// channel declared with a name that leaves no room in its events' header for
// a type name (TypeNameAllowance) is named in an error as it is declared
// ("The channel %s at %s has a name of %zu bytes: a subscription to the
// whole header of its events may be longer than %lld bytes, which
// disconnects its subscriber; ..."): a shorter prefix still receives them. Upstream messages that are not subscriptions are
// counted and dropped ("Dropped %llu upstream message(s) at %s: subscribers
// send only subscriptions", at most once every 10 s).
//
// The socket takes subscriptions by hand (ZMQ_XPUB_MANUAL): each one is read
// here and applied only when it can match an event this sender publishes,
// and only while the topics its peer holds stay within their bound:
//   - a topic may be as long as the longest header sent or declared
//     (Publishes: a channel name and 256 bytes of type name), and at least
//     MinTopicBytes;
//   - a peer holds at most MaxTopics + 4 per declared channel distinct
//     topics. Over tcp each subscription is its connection's (ZeroMQ names
//     the descriptor it came from), so what one peer holds never costs
//     another; the connections' comings and goings come from the socket's
//     monitor (subscriberbound.h), and a departed peer's topics go with it
//     (what it sent that is read only after it left is not applied).
//     Over inproc, where nothing names the peer, the bound is for all of
//     them together.
// Anything else is ignored, with a warning ("Ignored %llu subscription(s) at
// %s: no event it publishes can match them, or more topics from one peer
// than %zu", at most once every 10 s).
//
// ZeroMQ files every subscription it reads, ignored ones too, in a tree of
// its own (about 30 bytes of heap a topic byte) and keeps it until its peer
// takes it back or leaves. Over tcp each connection is judged by what
// ZeroMQ holds for it now, its standing subscriptions (the distinct topics
// it subscribed to and has not taken back, applied or ignored), never by
// what it sent over its lifetime: one whose standing subscriptions pass
// StandingBytesBound (BaseStandingBytes, the longest topic, and
// TopicsPerChannel headers of each declared channel; no subscriber of these
// headers holds more) is dropped alone ("Dropped the subscriber %s at %s: it
// holds subscriptions of %zu bytes, more than any subscriber to what it
// publishes"). ZeroMQ files what arrives within a single receive, before
// the sender sees any of it, for as long as a peer keeps sending, so what
// peers sent is bounded as it arrives too (subscriberbound.h): a peer that
// sent more than a subscriber to these headers sends (UnreadPerPeerBound:
// its standing bytes, each topic's framing and HandshakeBytes) that the
// sender has not read yet goes once it shows in memory. Once ZeroMQ
// has let go of what departed peers held (256 KiB of topics, or a dropped
// peer), the heap is handed back to the system at the next drain that finds
// nothing to read. The bound endpoint stays bound, and every other peer
// keeps its connection and its topics. WaitForSubscriber waits until a
// topic is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <map>
#include <set>
#include <string>

#include "amessagepipe.h"
#include "subscriberbound.h"
#include "zmqmessagepipebase.h"

namespace qv {

class ZMQMessagePipeEventSender final : public AMessagePipeEventSender, public ZMQMessagePipeBase {
 public:
  static constexpr size_t MaxTopics = 1024;
  static constexpr size_t TopicsPerChannel = 4;
  static constexpr size_t MinTopicBytes = 256;
  static constexpr size_t TypeNameAllowance = 256;
  static constexpr size_t BaseStandingBytes = size_t{64} << 10;
  static constexpr int64_t MaxUpstreamBytes = int64_t{32} << 10;
  // What a subscriber's handshake takes beyond its subscriptions (see
  // below).
  static constexpr size_t HandshakeBytes = 1024;
  static constexpr int UpstreamQueueMessages = 16;
  static constexpr int DrainBatch = 256;

  // `budgetBytes`: what all subscribers may make it hold (0: inproc, see
  // subscriberbound.h). Its peers are watched in `zmqContext`.
  ZMQMessagePipeEventSender(AMessageContext* context, const MessageAddress& address,
                            std::unique_ptr<zmq::socket_t> socket, zmq::context_t& zmqContext,
                            int64_t budgetBytes = SubscriberBound::DefaultBudgetBytes);

  // A ZMQMessage, which SendNext refuses: events need CreateChannelMessage.
  std::unique_ptr<AMessage> CreateMessage() override;
  std::unique_ptr<AChannelMessage> CreateChannelMessage() override;
  bool SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) override;
  bool WaitForSubscriber(int64_t timeoutMs) override;
  // Any thread; never waits (returns at once while another thread drains).
  void Drain() override;
  uint64_t EventsMissed() override;
  void Publishes(const std::string& channelName) override;

  // For tests: events not sent for the budget, the bytes queued, peers
  // dropped, the topics held and their bounds, subscriptions ignored, and
  // the upstream messages dropped.
  uint64_t Overflows();
  int64_t QueuedBytes();
  uint64_t PeersDropped();
  size_t TopicCount();
  size_t TopicBound();
  size_t TopicBytesBound();
  size_t StandingBytesBound();
  size_t UnreadPerPeerBound();
  uint64_t Ignored();
  uint64_t UpstreamDropped();

 private:
  // What ZeroMQ holds for one peer: the topics applied, with their
  // subscriptions, and those ignored.
  struct PeerTopics {
    sockaddr_storage local{};  // the connection's ends
    sockaddr_storage remote{};
    std::map<std::string, uint32_t> topics;
    std::set<std::string> ignored;
    size_t standingBytes = 0;  // of both (over tcp)
    bool dropped = false;      // shut down, not yet gone
  };

  void LogSend(const std::string& typeName, const AMessage& message, const zmq::message_t& header);
  // Reads up to DrainBatch messages without waiting; how many it read.
  // Under topicsMutex_.
  int DrainLocked();
  // One message read from the socket. Under both mutexes.
  void TakeUpstream(const zmq::message_t& frame);
  // Ignores a subscription (see above). Under both mutexes.
  void Ignore();
  // Forgets what the connections that are gone held. Under both mutexes.
  void ForgetDeparted();
  void Forget(std::map<int, PeerTopics>::iterator peer);
  // Hands the heap back at the next drain that finds nothing, a moment
  // from now. Under topicsMutex_.
  void TrimSoon();
  // Takes what a peer held off the topics held. Under topicsMutex_.
  void Release(PeerTopics& peer);
  // The bounds on the topics held and their length. Under topicsMutex_.
  size_t TopicBoundLocked() const;
  size_t TopicBytesBoundLocked() const;
  size_t StandingBytesBoundLocked() const;
  // The most a subscriber to these headers sends: its standing bytes, each
  // topic's framing and its handshake. Under topicsMutex_.
  size_t UnreadPerPeerBoundLocked() const;
  // Tells the bound the guard's figures. Under topicsMutex_.
  void GuardUnread();

  // topicsMutex_ is taken before the socket's mutex.
  std::mutex topicsMutex_;
  std::map<std::string, uint32_t> topics_;  // applied topics, with the peers holding them
  // By the descriptor of each peer's connection (-1: the peers nothing
  // names).
  std::map<int, PeerTopics> peerTopics_;
  std::set<std::string> channels_;          // declared with Publishes
  size_t declaredHeader_ = 0;               // the longest header declared
  size_t declaredHeaderBytes_ = 0;          // the declared headers' bytes together
  int64_t trimAfterNs_ = 0;                 // when to hand heap back (0: not due)
  size_t releasedBytes_ = 0;                // topic bytes ZeroMQ let go of since
  bool upstreamMore_ = false;               // the last upstream frame read had more to come
  uint64_t ignored_ = 0;
  uint64_t upstreamDropped_ = 0;
  RateLimitedWarning upstreamWarning_;
  RateLimitedWarning ignoredWarning_;
  std::atomic<int64_t> lastDrainNs_{0};
  std::atomic<size_t> sentHeader_{0};  // the longest header sent
  // Under the socket's mutex.
  SubscriberBound bound_;
};

}  // namespace qv
