#include "zmqmessagepipeeventsender.h"

#include <algorithm>
#include <cerrno>

#include <malloc.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "eventheader.h"
#include "logger.h"
#include "socketutils.h"
#include "steadyclock.h"
#include "timeouts.h"
#include "zmqmessage.h"

namespace qv {
namespace {

using google::protobuf::internal::WireFormatLite;

// SendNext drains what peers sent at most this often.
constexpr int64_t kDrainIntervalNs = 1000 * 1000;
// Heap is handed back this long after a dropped peer's connection ended,
// or after ZeroMQ took this many topic bytes of departed peers off itself
// (each held about 30 bytes of heap a byte).
constexpr int64_t kTrimDelayNs = 200 * 1000 * 1000;
constexpr size_t kTrimReleasedBytes = size_t{256} << 10;

// The fields of a shared-buffer update event that the send log shows, read
// straight from its encoding: server_memory_id (1), update_offset (4) and
// update_size (5). Unreadable input leaves the defaults.
struct SharedBufferUpdate {
  std::string serverMemoryId;
  uint64_t updateOffset = 0;
  uint64_t updateSize = 0;
};

SharedBufferUpdate ReadSharedBufferUpdate(const zmq::message_t& payload) {
  SharedBufferUpdate update;
  google::protobuf::io::CodedInputStream in(static_cast<const uint8_t*>(payload.data()),
                                            static_cast<int>(payload.size()));
  while (const uint32_t tag = in.ReadTag()) {
    const int field = WireFormatLite::GetTagFieldNumber(tag);
    const auto type = WireFormatLite::GetTagWireType(tag);
    bool ok;
    if (field == 1 && type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      ok = WireFormatLite::ReadString(&in, &update.serverMemoryId);
    } else if (field == 4 && type == WireFormatLite::WIRETYPE_VARINT) {
      ok = in.ReadVarint64(&update.updateOffset);
    } else if (field == 5 && type == WireFormatLite::WIRETYPE_VARINT) {
      ok = in.ReadVarint64(&update.updateSize);
    } else {
      ok = WireFormatLite::SkipField(&in, tag);
    }
    if (!ok) return SharedBufferUpdate();
  }
  return update;
}

}  // namespace

ZMQMessagePipeEventSender::ZMQMessagePipeEventSender(AMessageContext* context,
                                                     const MessageAddress& address,
                                                     std::unique_ptr<zmq::socket_t> socket,
                                                     zmq::context_t& zmqContext, int64_t budgetBytes)
    : AMessagePipeEventSender(context, address),
      ZMQMessagePipeBase(std::move(socket), *this),
      bound_(address.ToString(), budgetBytes) {
  bound_.Apply(zmqContext, *GetSocket());
  bound_.TrackPeers();
  std::lock_guard<std::mutex> topics(topicsMutex_);
  GuardUnread();
}

std::unique_ptr<AMessage> ZMQMessagePipeEventSender::CreateMessage() {
  return std::make_unique<ZMQMessage>();
}

std::unique_ptr<AChannelMessage> ZMQMessagePipeEventSender::CreateChannelMessage() {
  return std::make_unique<ZMQChannelMessage>();
}

bool ZMQMessagePipeEventSender::SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) {
  InUse use(*this);
  if (IsShutdown()) return false;
  ZMQChannelMessage* event = AsZMQChannelMessage(message);
  if (event == nullptr) {
    QV_LOG(LOG_LEVEL_ERROR, "expected ZMQChannelMessage for message %s",
           message ? message->ToString().c_str() : "<null>");
    return false;
  }
  if (timedOut) *timedOut = false;
  const int64_t now = SteadyClockNs();
  if (now - lastDrainNs_.load(std::memory_order_relaxed) >= kDrainIntervalNs) {
    std::unique_lock<std::mutex> topics(topicsMutex_, std::try_to_lock);
    if (topics.owns_lock()) DrainLocked();
  }
  const std::string& typeName = event->GetTypeName();
  const size_t headerSize = EventHeaderSize(typeName, event->GetChannelName());
  if (headerSize > sentHeader_.load(std::memory_order_relaxed)) sentHeader_.store(headerSize, std::memory_order_relaxed);
  zmq::message_t header(headerSize);
  WriteEventHeader(header.data(), typeName, event->GetChannelName(), event->GetChannelId());
  if (detail::ProcessLogLevelEnabled(LOG_LEVEL_VERBOSE)) LogSend(typeName, *event, header);
  zmq::message_t* frames[] = {&header, &event->GetPayload()};
  // A publisher never waits for room: the bound decides who misses what.
  Status status = Status::kDone;
  {
    std::unique_lock<std::mutex> lock = LockSocket();
    ForgetEmpty();
    if (IsPipeShutdown()) return false;
    if (bound_.Send(*GetSocket(), frames, 2) != 0) {
      const int error = zmq_errno();
      if (error == ETERM) {
        MarkContextEnded();
        return false;
      }
      QV_LOG(LOG_LEVEL_ERROR, "Failed to send message: %s", zmq_strerror(error));
      status = Status::kFailed;
    }
  }
  return FinishSend(status, timeoutMs, timedOut, address_);
}

bool ZMQMessagePipeEventSender::WaitForSubscriber(int64_t timeoutMs) {
  InUse use(*this);
  if (IsShutdown()) return false;
  const bool unlimited = IsUnlimitedTimeout(timeoutMs);
  const int64_t deadline = unlimited ? INT64_MAX : DeadlineAfterMs(SteadyClockNs(), timeoutMs);
  std::lock_guard<std::mutex> topics(topicsMutex_);
  for (;;) {
    // What the socket holds is read without waiting; only while nobody is
    // subscribed does the wait go on. A peer that keeps sending does not
    // hold the caller past the limit.
    const bool full = DrainLocked() == DrainBatch;
    if (IsShutdown()) return false;
    const bool expired = !unlimited && SteadyClockNs() >= deadline;
    if (full && !expired) continue;
    if (!topics_.empty() || expired) return !topics_.empty();
    int64_t round = PollRoundMs;
    if (!unlimited) round = std::min(round, MsUntil(deadline, SteadyClockNs()));
    {
      std::unique_lock<std::mutex> lock = LockSocket();
      ForgetEmpty();
      zmq_pollitem_t item{GetSocketHandle(), 0, ZMQ_POLLIN, 0};
      if (zmq_poll(&item, 1, static_cast<long>(round)) < 0) {
        const int error = zmq_errno();
        if (error == ETERM) {
          MarkContextEnded();
          return false;
        }
        if (error != EINTR) {
          QV_LOG(LOG_LEVEL_ERROR, "Error in zmq_poll: %s", zmq_strerror(error));
          return false;
        }
      }
    }
    StepAside();
  }
}

void ZMQMessagePipeEventSender::Drain() {
  InUse use(*this);
  if (IsShutdown()) return;
  std::unique_lock<std::mutex> topics(topicsMutex_, std::try_to_lock);
  if (topics.owns_lock()) DrainLocked();
}

int ZMQMessagePipeEventSender::DrainLocked() {
  std::unique_lock<std::mutex> lock = LockSocket();
  ForgetEmpty();
  if (IsPipeShutdown()) return 0;
  lastDrainNs_.store(SteadyClockNs(), std::memory_order_relaxed);
  bound_.Service();
  ForgetDeparted();
  int read = 0;
  for (; read < DrainBatch; ++read) {
    zmq::message_t frame;
    if (zmq_msg_recv(frame.handle(), GetSocketHandle(), ZMQ_DONTWAIT) < 0) {
      if (zmq_errno() == ETERM) {
        MarkContextEnded();
      } else {
        bound_.ReadAll();
      }
      break;
    }
    TakeUpstream(frame);
  }
  bound_.FlushSeen();
  // What the guard dropped goes too.
  if (bound_.TakeGuardDrops()) TrimSoon();
  // ZeroMQ has let go of what dropped peers made it hold once their
  // connections have ended; the heap it took goes back to the system
  // when nothing is waiting to be read.
  if (read == 0 && trimAfterNs_ != 0 && SteadyClockNs() >= trimAfterNs_) {
    trimAfterNs_ = 0;
    releasedBytes_ = 0;
    malloc_trim(0);
  }
  return read;
}

void ZMQMessagePipeEventSender::TakeUpstream(const zmq::message_t& frame) {
  // The connection it came from, over tcp (ZeroMQ's only word on which peer
  // sent what); -1 over inproc, and for the unsubscriptions ZeroMQ makes up
  // itself when a peer leaves, one for each topic it held.
  const int source = zmq_msg_get(frame.handle(), ZMQ_SRCFD);
  bound_.Seen(source, frame.size());
  const bool first = !upstreamMore_;
  upstreamMore_ = frame.more();
  if (!first) return;
  // A (un)subscription is one frame: 1 (or 0) followed by the topic.
  const auto* bytes = static_cast<const unsigned char*>(frame.data());
  if (frame.more() || frame.size() == 0 || bytes[0] > 1) {
    uint64_t since = 0;
    ++upstreamDropped_;
    if (upstreamWarning_.Due(SteadyClockNs(), since)) {
      QV_LOG(LOG_LEVEL_WARNING, "Dropped %llu upstream message(s) at %s: subscribers send only subscriptions",
             static_cast<unsigned long long>(since), address_.ToString().c_str());
    }
    return;
  }
  const bool subscribe = bytes[0] == 1;
  std::string topic(reinterpret_cast<const char*>(bytes) + 1, frame.size() - 1);
  int fd = source;
  sockaddr_storage local{}, remote{};
  if (fd < 0) {
    fd = -1;
    if (!subscribe) {
      releasedBytes_ += topic.size();
      if (releasedBytes_ >= kTrimReleasedBytes) TrimSoon();
    }
  } else {
    if (!bound_.Knows(fd)) {
      // A new connection: whatever its descriptor held before is let go
      // of first.
      bound_.TakeMonitorEvents();
      ForgetDeparted();
    }
    if (!ConnectionEnds(fd, local, remote)) {
      // Gone already, and its topics with it: nothing is applied.
      if (subscribe) ++ignored_;
      return;
    }
  }
  auto peer = peerTopics_.find(fd);
  if (peer != peerTopics_.end() && fd >= 0 &&
      !(SameSocketAddress(peer->second.local, local) && SameSocketAddress(peer->second.remote, remote))) {
    Forget(peer);  // held by a connection that is gone
    peer = peerTopics_.end();
  }
  if (peer != peerTopics_.end() && peer->second.dropped) {
    // What a dropped connection sent before it ended is nobody's.
    if (subscribe) ++ignored_;
    return;
  }
  if (!subscribe) {
    if (peer == peerTopics_.end()) return;
    PeerTopics& own = peer->second;
    if (own.ignored.erase(topic) != 0) {
      own.standingBytes -= topic.size();
    } else {
      auto held = own.topics.find(topic);
      if (held == own.topics.end()) return;  // not held: nothing to take back
      // Applied by hand: ZeroMQ gives this socket each (un)subscription of
      // a peer, and an option set now applies to that peer alone.
      zmq_setsockopt(GetSocketHandle(), ZMQ_UNSUBSCRIBE, topic.data(), topic.size());
      if (fd >= 0) own.standingBytes -= topic.size();
      if (--held->second == 0) own.topics.erase(held);
      auto all = topics_.find(topic);
      if (all != topics_.end() && --all->second == 0) topics_.erase(all);
    }
    if (own.topics.empty() && own.ignored.empty()) peerTopics_.erase(peer);
    return;
  }
  const bool known = peer != peerTopics_.end() && peer->second.topics.count(topic) != 0;
  // ZeroMQ holds a topic once for a connection, however often it came; one
  // ignored before is applied now if it fits.
  const bool wasIgnored = peer != peerTopics_.end() && peer->second.ignored.count(topic) != 0;
  if (known && fd >= 0) return;
  const size_t holds = peer == peerTopics_.end() ? 0 : peer->second.topics.size();
  const bool apply = topic.size() <= TopicBytesBoundLocked() && (known || holds < TopicBoundLocked());
  if (wasIgnored && !apply) return;
  if (apply && zmq_setsockopt(GetSocketHandle(), ZMQ_SUBSCRIBE, topic.data(), topic.size()) != 0) return;
  if (!apply) Ignore();
  if (fd < 0 && !apply) return;  // nothing to count it against
  if (wasIgnored) {
    peer->second.ignored.erase(topic);
    peer->second.standingBytes -= topic.size();
  }
  if (peer == peerTopics_.end()) {
    peer = peerTopics_.emplace(fd, PeerTopics{}).first;
    peer->second.local = local;
    peer->second.remote = remote;
  }
  PeerTopics& own = peer->second;
  if (fd >= 0) own.standingBytes += topic.size();
  if (!apply) {
    own.ignored.insert(std::move(topic));
  } else {
    ++own.topics[topic];
    ++topics_[std::move(topic)];
  }
  // ZeroMQ has filed what the connection subscribed to, ignored topics
  // included, and keeps it until the connection ends or takes it back: a
  // connection that holds more than any subscriber of these headers would
  // goes, alone.
  if (fd >= 0 && own.standingBytes > StandingBytesBoundLocked()) {
    const size_t standing = own.standingBytes;
    Release(own);
    own.dropped = true;
    bound_.DropPeer(fd, own.local, own.remote,
                    "it holds subscriptions of " + std::to_string(standing) + " bytes, more than any subscriber to " +
                        "what it publishes");
  }
}

void ZMQMessagePipeEventSender::TrimSoon() {
  if (trimAfterNs_ == 0) trimAfterNs_ = SteadyClockNs() + kTrimDelayNs;
}

void ZMQMessagePipeEventSender::ForgetDeparted() {
  for (int fd : bound_.TakePeerChanges()) {
    auto peer = peerTopics_.find(fd);
    if (peer == peerTopics_.end()) continue;
    if (peer->second.dropped) TrimSoon();
    Forget(peer);
  }
}

void ZMQMessagePipeEventSender::Forget(std::map<int, PeerTopics>::iterator peer) {
  Release(peer->second);
  peerTopics_.erase(peer);
}

void ZMQMessagePipeEventSender::Release(PeerTopics& peer) {
  // ZeroMQ takes a departed connection's topics off itself.
  for (const auto& own : peer.topics) {
    auto held = topics_.find(own.first);
    if (held == topics_.end()) continue;
    held->second = held->second > own.second ? held->second - own.second : 0;
    if (held->second == 0) topics_.erase(held);
  }
  peer.topics.clear();
  peer.ignored.clear();
  peer.standingBytes = 0;
}

size_t ZMQMessagePipeEventSender::TopicBoundLocked() const { return MaxTopics + TopicsPerChannel * channels_.size(); }

size_t ZMQMessagePipeEventSender::StandingBytesBoundLocked() const {
  return BaseStandingBytes + TopicsPerChannel * declaredHeaderBytes_ + TopicBytesBoundLocked();
}

size_t ZMQMessagePipeEventSender::UnreadPerPeerBoundLocked() const {
  return StandingBytesBoundLocked() + TopicBoundLocked() * SubscriberBound::FramingBytes + HandshakeBytes;
}

void ZMQMessagePipeEventSender::GuardUnread() {
  std::unique_lock<std::mutex> lock = LockSocket();
  bound_.GuardUnsent(static_cast<int64_t>(UnreadPerPeerBoundLocked()));
}

size_t ZMQMessagePipeEventSender::TopicBytesBoundLocked() const {
  const size_t longest = std::max(declaredHeader_, sentHeader_.load(std::memory_order_relaxed));
  return std::min<size_t>(std::max(MinTopicBytes, longest), MaxUpstreamBytes - 1);
}

void ZMQMessagePipeEventSender::Ignore() {
  ++ignored_;
  uint64_t since = 0;
  if (ignoredWarning_.Due(SteadyClockNs(), since)) {
    QV_LOG(LOG_LEVEL_WARNING,
           "Ignored %llu subscription(s) at %s: no event it publishes can match them, or more topics from one peer "
           "than %zu",
           static_cast<unsigned long long>(since), address_.ToString().c_str(), TopicBoundLocked());
  }
}

void ZMQMessagePipeEventSender::Publishes(const std::string& channelName) {
  InUse use(*this);
  if (IsShutdown()) return;
  std::lock_guard<std::mutex> topics(topicsMutex_);
  if (!channels_.insert(channelName).second) return;
  declaredHeaderBytes_ += TypeNameAllowance + channelName.size() + 6;
  if (channelName.size() + 6 + TypeNameAllowance >= static_cast<size_t>(MaxUpstreamBytes)) {
    // ZeroMQ disconnects a peer whose subscription is longer than
    // MaxUpstreamBytes, which the socket took when it was bound.
    QV_LOG(LOG_LEVEL_ERROR,
           "The channel %s at %s has a name of %zu bytes: a subscription to the whole header of its events may be "
           "longer than %lld bytes, which disconnects its subscriber; a shorter prefix of the header receives them",
           channelName.substr(0, 64).c_str(), address_.ToString().c_str(), channelName.size(),
           static_cast<long long>(MaxUpstreamBytes));
  }
  declaredHeader_ = std::max(declaredHeader_, TypeNameAllowance + channelName.size() + 6);
  GuardUnread();
}

uint64_t ZMQMessagePipeEventSender::EventsMissed() {
  std::unique_lock<std::mutex> lock = LockSocket();
  return bound_.Missed();
}

uint64_t ZMQMessagePipeEventSender::Overflows() {
  std::unique_lock<std::mutex> lock = LockSocket();
  return bound_.Overflows();
}

int64_t ZMQMessagePipeEventSender::QueuedBytes() {
  std::unique_lock<std::mutex> lock = LockSocket();
  return bound_.QueuedBytes();
}

uint64_t ZMQMessagePipeEventSender::PeersDropped() {
  std::unique_lock<std::mutex> lock = LockSocket();
  return bound_.PeersDropped();
}

size_t ZMQMessagePipeEventSender::TopicBound() {
  std::lock_guard<std::mutex> topics(topicsMutex_);
  return TopicBoundLocked();
}

size_t ZMQMessagePipeEventSender::StandingBytesBound() {
  std::lock_guard<std::mutex> topics(topicsMutex_);
  return StandingBytesBoundLocked();
}

size_t ZMQMessagePipeEventSender::UnreadPerPeerBound() {
  std::lock_guard<std::mutex> topics(topicsMutex_);
  return UnreadPerPeerBoundLocked();
}

size_t ZMQMessagePipeEventSender::TopicBytesBound() {
  std::lock_guard<std::mutex> topics(topicsMutex_);
  return TopicBytesBoundLocked();
}

uint64_t ZMQMessagePipeEventSender::Ignored() {
  std::lock_guard<std::mutex> topics(topicsMutex_);
  return ignored_;
}

size_t ZMQMessagePipeEventSender::TopicCount() {
  std::lock_guard<std::mutex> topics(topicsMutex_);
  return topics_.size();
}

uint64_t ZMQMessagePipeEventSender::UpstreamDropped() {
  std::lock_guard<std::mutex> topics(topicsMutex_);
  return upstreamDropped_;
}

void ZMQMessagePipeEventSender::LogSend(const std::string& typeName, const AMessage& message,
                                        const zmq::message_t& header) {
  if (typeName.find("Hello") == std::string::npos && typeName.find("Heartbeat") == std::string::npos) {
    if (typeName.find("SharedBufferChannelDataUpdatedEvent") != std::string::npos) {
      const SharedBufferUpdate update = ReadSharedBufferUpdate(*ZMQPayloadOf(&message));
      QV_LOG(LOG_LEVEL_VERBOSE, "Sending %s to %s: %s [%llu...+%llu))", typeName.c_str(),
             address_.ToString().c_str(), update.serverMemoryId.c_str(),
             static_cast<unsigned long long>(update.updateOffset),
             static_cast<unsigned long long>(update.updateSize));
    } else {
      QV_LOG(LOG_LEVEL_VERBOSE, "Sending %s to %s", typeName.c_str(), address_.ToString().c_str());
    }
  }
  QV_LOG(LOG_LEVEL_TRACE, "%s", HexDump(header.data(), header.size()).c_str());
}

}  // namespace qv
