#include "subscriberbound.h"

#include <algorithm>
#include <cerrno>

#include "logger.h"
#include "steadyclock.h"

namespace qv {
namespace {

// One attempt: the first frame may be refused for lack of room, and then
// nothing was sent; ZeroMQ takes the rest of a message it has started.
int SendFrames(void* socket, zmq::message_t* const* frames, size_t count) {
  int flags = ZMQ_DONTWAIT;
  for (size_t i = 0; i < count; ++i) {
    const int more = i + 1 < count ? ZMQ_SNDMORE : 0;
    if (zmq_msg_send(frames[i]->handle(), socket, flags | more) < 0) return -1;
    flags = 0;
  }
  return 0;
}

void SetNoDrop(void* socket, int value) {
  if (zmq_setsockopt(socket, ZMQ_XPUB_NODROP, &value, sizeof value) != 0) throw zmq::error_t();
}

}  // namespace

bool RateLimitedWarning::Due(int64_t nowNs, uint64_t& count) {
  ++pending_;
  if (warned_ && nowNs - lastNs_ < intervalNs_) return false;
  warned_ = true;
  lastNs_ = nowNs;
  count = pending_;
  pending_ = 0;
  return true;
}

SubscriberBound::SubscriberBound(std::string name, int64_t budgetBytes)
    : name_(std::move(name)), budgetBytes_(budgetBytes) {}

int SubscriberBound::QueueMessagesFor(int64_t budgetBytes, size_t bytes) {
  const int64_t messages = budgetBytes / static_cast<int64_t>(std::max<size_t>(bytes, 1));
  return static_cast<int>(std::clamp<int64_t>(messages, MinQueueMessages, MaxQueueMessages));
}

void SubscriberBound::Apply(zmq::socket_t& socket) {
  socket.set(zmq::sockopt::sndhwm, queueMessages_);
  SetNoDrop(socket.handle(), 1);
}

int SubscriberBound::Send(zmq::socket_t& socket, zmq::message_t* const* frames, size_t count) {
  size_t bytes = 0;
  for (size_t i = 0; i < count; ++i) bytes += frames[i]->size();
  if (budgetBytes_ > 0 && bytes > largest_) {
    largest_ = bytes;
    const int bound = QueueMessagesFor(budgetBytes_, bytes);
    if (bound < queueMessages_) {
      if (zmq_setsockopt(socket.handle(), ZMQ_SNDHWM, &bound, sizeof bound) != 0) return -1;
      queueMessages_ = bound;
    }
  }
  if (SendFrames(socket.handle(), frames, count) == 0) return 0;
  if (zmq_errno() != EAGAIN) return -1;
  // A subscriber is at its bound: the others get the event, it misses it.
  int rc;
  try {
    SetNoDrop(socket.handle(), 0);
    rc = SendFrames(socket.handle(), frames, count);
    SetNoDrop(socket.handle(), 1);
  } catch (const zmq::error_t&) {
    return -1;
  }
  if (rc != 0) return rc;
  ++overflows_;
  uint64_t since = 0;
  if (warning_.Due(SteadyClockNs(), since)) {
    QV_LOG(LOG_LEVEL_WARNING,
           "A subscriber at %s is not reading: it misses events until it reads (%llu overflow(s), its queue holds %d "
           "events)",
           name_.c_str(), static_cast<unsigned long long>(since), queueMessages_);
  }
  return 0;
}

}  // namespace qv
