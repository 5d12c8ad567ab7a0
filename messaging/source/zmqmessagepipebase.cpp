#include "zmqmessagepipebase.h"

#include <unistd.h>

#include <cerrno>

#include "logger.h"
#include "socketutils.h"
#include "timeouts.h"

namespace qv {
namespace {

pid_t CurrentThreadId() {
  thread_local const pid_t id = gettid();
  return id;
}

}  // namespace

ZMQMessagePipeBase::ZMQMessagePipeBase(std::unique_ptr<zmq::socket_t> socket)
    : socket_(std::move(socket)), creatorThreadId_(CurrentThreadId()) {
  socket_->set(zmq::sockopt::linger, 0);
}

ZMQMessagePipeBase::~ZMQMessagePipeBase() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseSocketLocked();
}

void ZMQMessagePipeBase::CloseSocketLocked() {
  if (!socket_) return;
  QV_LOG(LOG_LEVEL_TRACE, "CLOSING ZMQ_SOCKET = %p", static_cast<void*>(socket_.get()));
  socket_->close();
  socket_.reset();
}

void ZMQMessagePipeBase::ReplaceSocket(std::unique_ptr<zmq::socket_t> socket) {
  socket->set(zmq::sockopt::linger, 0);
  std::lock_guard<std::mutex> lock(mutex_);
  CloseSocketLocked();
  socket_ = std::move(socket);
}

bool ZMQMessagePipeBase::PollFor(short events, int* flags, int64_t timeoutMs, bool* timedOut) {
  if (CurrentThreadId() != creatorThreadId_) {
    QV_LOG(LOG_LEVEL_TRACE, "Accessing message pipe %p from wrong thread", static_cast<void*>(this));
  }
  if (timedOut) *timedOut = false;
  *flags = 0;
  if (timeoutMs == 0) {
    *flags = ZMQ_DONTWAIT;
    return true;
  }
  if (timeoutMs == InfiniteTimeout) return true;
  int rc;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    zmq_pollitem_t item{socket_->handle(), 0, events, 0};
    rc = zmq_poll(&item, 1, ToPollTimeout(timeoutMs));
  }
  if (rc > 0) {
    if (events & ZMQ_POLLIN) *flags = ZMQ_DONTWAIT;
    return true;
  }
  if (rc == 0) {
    if (timedOut) *timedOut = true;
    return false;
  }
  QV_LOG(LOG_LEVEL_ERROR, "Error in zmq_poll: %s", zmq_strerror(zmq_errno()));
  return false;
}

bool ZMQMessagePipeBase::SendMessages(int flags, zmq::message_t* const* frames, size_t count, bool* timedOut) {
  const bool dontWait = (flags & ZMQ_DONTWAIT) != 0;
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < count; ++i) {
    QV_LOG(LOG_LEVEL_TRACE, "Sending frame %d: %s", static_cast<int>(i),
           HexDump(frames[i]->data(), frames[i]->size()).c_str());
    const int more = i + 1 < count ? ZMQ_SNDMORE : 0;
    if (zmq_msg_send(frames[i]->handle(), socket_->handle(), flags | more) < 0) {
      const int error = zmq_errno();
      if (error != EAGAIN) QV_LOG(LOG_LEVEL_ERROR, "Failed to send message: %s", zmq_strerror(error));
      if (dontWait && timedOut) *timedOut = true;
      return false;
    }
    flags &= ~ZMQ_DONTWAIT;
  }
  return true;
}

ZMQMessagePipeBase::RecvStatus ZMQMessagePipeBase::RecvMessages(int flags, zmq::message_t* const* frames,
                                                                size_t count, bool* timedOut) {
  const bool dontWait = (flags & ZMQ_DONTWAIT) != 0;
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < count; ++i) {
    if (zmq_msg_recv(frames[i]->handle(), socket_->handle(), flags) < 0) {
      const int error = zmq_errno();
      if (error != EAGAIN) QV_LOG(LOG_LEVEL_ERROR, "Failed to receive message: %s", zmq_strerror(error));
      if (dontWait && timedOut) *timedOut = true;
      return RecvStatus::kNoMessage;
    }
    flags &= ~ZMQ_DONTWAIT;
    QV_LOG(LOG_LEVEL_TRACE, "Read frame %d: %s", static_cast<int>(i),
           HexDump(frames[i]->data(), frames[i]->size()).c_str());
    const bool more = frames[i]->more();
    if (i + 1 < count && !more) {
      QV_LOG(LOG_LEVEL_ERROR, "expected MORE after frame: %s",
             HexDump(frames[i]->data(), frames[i]->size()).c_str());
      return RecvStatus::kMalformed;
    }
    if (i + 1 == count && more) {
      // The rest of this message would otherwise be read as the next one.
      unsigned surplus = 0;
      zmq::message_t extra;
      do {
        if (zmq_msg_recv(extra.handle(), socket_->handle(), 0) < 0) break;
        ++surplus;
      } while (extra.more());
      QV_LOG(LOG_LEVEL_ERROR, "discarded %u unexpected frame(s) after frame %d of a message",
             surplus, static_cast<int>(i));
      return RecvStatus::kMalformed;
    }
  }
  return RecvStatus::kReceived;
}

}  // namespace qv
