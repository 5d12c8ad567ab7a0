// What one subscriber of a publishing socket (PUB or XPUB) can make this
// process hold, bounded in bytes, and the events it misses, counted.
//
// ZeroMQ bounds a subscriber's queue in messages (ZMQ_SNDHWM). A byte
// budget per subscriber becomes that bound: budget / the largest event sent
// so far, clamped to [MinQueueMessages, MaxQueueMessages]. The bound only
// ever falls, as larger events come; setting ZMQ_SNDHWM also lowers the
// bound of subscribers already connected. Queued bytes then stay under the
// budget, give or take the events queued before a larger one lowered it.
// A budget of 0 keeps the bound at MaxQueueMessages: for inproc endpoints,
// whose readers in libzmq 4.3 keep acknowledging reads at the pace of the
// bound their pipe was made with, so a lowered bound would set aside a
// subscriber that reads.
//
// The socket runs with ZMQ_XPUB_NODROP set, so a send that finds a
// subscriber at its bound fails (EAGAIN) instead of dropping in silence.
// Such an event is sent again with the option cleared: every other
// subscriber gets it, and ZeroMQ sets the full one aside, so it misses this
// event and every later one until it has read part of its queue. Each such
// overflow is counted and warned about, at most once every 10 s:
//   "A subscriber at %s is not reading: it misses events until it reads (%llu overflow(s), its queue holds %d events)"
//
// Thread contract: none of its own; the caller serialises every call with
// the socket's other uses (the socket's owner thread or its lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <zmq.hpp>

namespace qv {

// A warning that is logged at most once per interval; the occurrences in
// between are counted into the next one.
class RateLimitedWarning {
 public:
  static constexpr int64_t DefaultIntervalNs = int64_t{10} * 1000 * 1000 * 1000;
  explicit RateLimitedWarning(int64_t intervalNs = DefaultIntervalNs) : intervalNs_(intervalNs) {}
  // Counts one occurrence; true when the warning is due now, with the
  // occurrences since the last one (this one included) in `count`.
  bool Due(int64_t nowNs, uint64_t& count);

 private:
  int64_t intervalNs_;
  int64_t lastNs_ = 0;
  bool warned_ = false;
  uint64_t pending_ = 0;
};

class SubscriberBound {
 public:
  static constexpr int64_t DefaultBudgetBytes = int64_t{64} << 20;
  static constexpr int MinQueueMessages = 16;
  static constexpr int MaxQueueMessages = 100000;

  // `name` names the socket in the warning; `budgetBytes` 0: no byte bound.
  explicit SubscriberBound(std::string name, int64_t budgetBytes = DefaultBudgetBytes);

  // Sets ZMQ_SNDHWM (the current bound) and ZMQ_XPUB_NODROP on `socket`.
  // Throws zmq::error_t.
  void Apply(zmq::socket_t& socket);
  // Sends `count` frames as one message without waiting (ZMQ_DONTWAIT on
  // the first; ZMQ_SNDMORE on all but the last), first lowering the bound
  // if this event is the largest yet. 0 when it went out, to every
  // subscriber with room; -1 with errno as ZeroMQ set it otherwise. Sent
  // frames are left empty.
  int Send(zmq::socket_t& socket, zmq::message_t* const* frames, size_t count);

  int QueueMessages() const { return queueMessages_; }
  // Times a subscriber at its bound began to miss events.
  uint64_t Overflows() const { return overflows_; }
  // The bound for events of `bytes` under `budgetBytes`.
  static int QueueMessagesFor(int64_t budgetBytes, size_t bytes);

 private:
  std::string name_;
  int64_t budgetBytes_;
  size_t largest_ = 0;
  int queueMessages_ = MaxQueueMessages;
  uint64_t overflows_ = 0;
  RateLimitedWarning warning_;
};

}  // namespace qv
