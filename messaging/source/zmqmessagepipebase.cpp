/*
 * Moves multi-frame messages through one ZeroMQ socket that several threads may share. Send and
 * Receive both go through Wait, which works out a deadline and repeats short polls; once a poll
 * reports the socket ready, SendLocked or RecvLocked does the transfer. The outcome travels back
 * as a Status, which FinishSend and FinishReceive turn into what a pipe's caller sees. The mutex
 * guards the socket, and the methods ending in Locked expect it to be held already.
 */
#include "zmqmessagepipebase.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

#include "amessagepipe.h"
#include "logger.h"
#include "messageaddress.h"
#include "socketutils.h"
#include "steadyclock.h"
#include "timeouts.h"

namespace qv {
namespace {

pid_t CurrentThreadId() {
  thread_local const pid_t id = gettid();
  return id;
}

}  // namespace

ZMQMessagePipeBase::ZMQMessagePipeBase(std::unique_ptr<zmq::socket_t> socket, AMessagePipe& pipe)
    : socket_(std::move(socket)), pipe_(pipe), creatorThreadId_(CurrentThreadId()) {
  // With linger 0 a close drops unsent messages at once, so they cannot hold up the end of the
  // ZeroMQ context.
  socket_->set(zmq::sockopt::linger, 0);
}

ZMQMessagePipeBase::~ZMQMessagePipeBase() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseSocketLocked();
}

// Needs the mutex held. A second call does nothing, and socket_ stays null afterwards, which
// NotificationFd reports as -1.
void ZMQMessagePipeBase::CloseSocketLocked() {
  if (!socket_) return;
  QV_LOG(LOG_LEVEL_TRACE, "CLOSING ZMQ_SOCKET = %p", static_cast<void*>(socket_.get()));
  socket_->close();
  socket_.reset();
}

// `socket` must not be null. Closing and replacing happen under one lock, so no other holder of
// the mutex sees the moment without a socket; a raw pointer taken earlier from GetSocket dangles
// afterwards.
void ZMQMessagePipeBase::ReplaceSocket(std::unique_ptr<zmq::socket_t> socket) {
  socket->set(zmq::sockopt::linger, 0);
  std::unique_lock<std::mutex> lock = LockSocket();
  ForgetEmpty();
  CloseSocketLocked();
  socket_ = std::move(socket);
}

// The count goes up before blocking and down once the mutex is owned, so it covers threads still
// waiting and not the holder; StepAside reads it. The mutex is not recursive: a thread that holds
// the returned lock must not call this again.
std::unique_lock<std::mutex> ZMQMessagePipeBase::LockSocket() {
  lockWaiters_.fetch_add(1);
  std::unique_lock<std::mutex> lock(mutex_);
  lockWaiters_.fetch_sub(1);
  return lock;
}

// Call with the mutex released, or the waiter cannot get in however often this yields. std::mutex
// promises no fairness, so without this pause a polling thread could take the mutex again round
// after round.
void ZMQMessagePipeBase::StepAside() const {
  // Bounded, in case the waiter is not scheduled for a while.
  for (int i = 0; i < 1000 && lockWaiters_.load() > 0; ++i) std::this_thread::yield();
}

bool ZMQMessagePipeBase::IsPipeShutdown() const { return pipe_.IsShutdown(); }

int ZMQMessagePipeBase::NotificationFd() {
  std::unique_lock<std::mutex> lock = LockSocket();
  if (!socket_) return -1;
  int fd = -1;
  size_t size = sizeof fd;
  return zmq_getsockopt(socket_->handle(), ZMQ_FD, &fd, &size) == 0 ? fd : -1;
}

void ZMQMessagePipeBase::MarkContextEnded() { pipe_.shutdown.store(true, std::memory_order_release); }

void ZMQMessagePipeBase::TraceForeignThread() const {
  if (CurrentThreadId() != creatorThreadId_) {
    QV_LOG(LOG_LEVEL_TRACE, "Accessing message pipe %p from wrong thread", static_cast<const void*>(this));
  }
}

ZMQMessagePipeBase::Status ZMQMessagePipeBase::Send(int64_t timeoutMs, zmq::message_t* const* frames,
                                                    size_t count) {
  return Wait(Direction::kSend, timeoutMs, frames, count);
}

ZMQMessagePipeBase::Status ZMQMessagePipeBase::Receive(int64_t timeoutMs, zmq::message_t* const* frames,
                                                       size_t count) {
  return Wait(Direction::kReceive, timeoutMs, frames, count);
}

// Timeout 0 makes a single attempt without polling, a limited wait uses the caller's deadline, and
// an unlimited one uses the socket's own option. kTimedOut from the transfer means only that the
// socket would have blocked, so within the loop it leads to the deadline check and not straight to
// a return.
ZMQMessagePipeBase::Status ZMQMessagePipeBase::Wait(Direction direction, int64_t timeoutMs,
                                                    zmq::message_t* const* frames, size_t count) {
  TraceForeignThread();
  const bool send = direction == Direction::kSend;
  const auto transfer = [&] { return send ? SendLocked(frames, count) : RecvLocked(frames, count); };
  if (IsPipeShutdown()) return Status::kShutdown;
  ForgetEmpty();
  if (timeoutMs == 0) {
    std::unique_lock<std::mutex> lock = LockSocket();
    return transfer();
  }
  const bool unlimited = IsUnlimitedTimeout(timeoutMs);
  int64_t deadline = INT64_MAX;  // none
  if (unlimited) {
    std::unique_lock<std::mutex> lock = LockSocket();
    if (send) {
      // A send that can go at once goes; one that ZeroMQ refuses (a request
      // socket awaiting its reply) fails as ZeroMQ says.
      const Status first = transfer();
      if (first != Status::kTimedOut) return first;
    }
    const int socketLimit = send ? socket_->get(zmq::sockopt::sndtimeo) : socket_->get(zmq::sockopt::rcvtimeo);
    // A socket option of 200 gives a deadline 200 ms from here; -1 leaves INT64_MAX, and then only
    // a transfer, a shutdown or an error ends the loop.
    if (socketLimit >= 0) deadline = DeadlineAfterMs(SteadyClockNs(), socketLimit);
  } else {
    deadline = DeadlineAfterMs(SteadyClockNs(), timeoutMs);
  }
  const short events = send ? ZMQ_POLLOUT : ZMQ_POLLIN;
  for (;;) {
    if (IsPipeShutdown()) return Status::kShutdown;
    int64_t round = PollRoundMs;
    // Shortens the last round to what is left: a limit of 120 ms polls for up to 50, 50 and then
    // about 20 ms.
    if (deadline != INT64_MAX) round = std::min(round, MsUntil(deadline, SteadyClockNs()));
    {
      std::unique_lock<std::mutex> lock = LockSocket();
      zmq_pollitem_t item{socket_->handle(), 0, events, 0};
      const int rc = zmq_poll(&item, 1, static_cast<long>(round));
      if (rc < 0) {
        const int error = zmq_errno();
        if (error == ETERM) {
          MarkContextEnded();
          return Status::kShutdown;
        }
        if (error != EINTR) {
          QV_LOG(LOG_LEVEL_ERROR, "Error in zmq_poll: %s", zmq_strerror(error));
          return Status::kPollError;
        }
      } else if (rc > 0) {
        const Status status = transfer();
        if (status != Status::kTimedOut) return status;
      }
    }
    // Checked after the poll, so even a deadline that has already passed gets one look at the
    // socket. The two results stay apart because the Finish methods set the caller's flag for
    // kTimedOut and not for kSocketTimedOut.
    if (deadline != INT64_MAX && SteadyClockNs() >= deadline) {
      return unlimited ? Status::kSocketTimedOut : Status::kTimedOut;
    }
    StepAside();
  }
}

ZMQMessagePipeBase::Status ZMQMessagePipeBase::SendLocked(zmq::message_t* const* frames, size_t count) {
  int flags = ZMQ_DONTWAIT;
  for (size_t i = 0; i < count; ++i) {
    QV_LOG(LOG_LEVEL_TRACE, "Sending frame %d: %s", static_cast<int>(i),
           HexDump(frames[i]->data(), frames[i]->size()).c_str());
    const int more = i + 1 < count ? ZMQ_SNDMORE : 0;
    if (zmq_msg_send(frames[i]->handle(), socket_->handle(), flags | more) < 0) {
      const int error = zmq_errno();
      if (error == ETERM) {
        MarkContextEnded();
        return Status::kShutdown;
      }
      // Refused at frame 0, nothing has gone out and the frames are intact, so Wait can try again
      // with the same ones. Later on, ZeroMQ already has part of the message, and a retry would
      // send its start twice.
      if (error == EAGAIN) return i == 0 ? Status::kTimedOut : Status::kFailed;
      QV_LOG(LOG_LEVEL_ERROR, "Failed to send message: %s", zmq_strerror(error));
      return Status::kFailed;
    }
    // Only the first frame may be refused for lack of room; ZeroMQ takes
    // the rest of a message it has started.
    flags = 0;
  }
  return Status::kDone;
}

ZMQMessagePipeBase::Status ZMQMessagePipeBase::RecvLocked(zmq::message_t* const* frames, size_t count) {
  int flags = ZMQ_DONTWAIT;
  for (size_t i = 0; i < count; ++i) {
    if (zmq_msg_recv(frames[i]->handle(), socket_->handle(), flags) < 0) {
      const int error = zmq_errno();
      if (error == ETERM) {
        MarkContextEnded();
        return Status::kShutdown;
      }
      if (error == EAGAIN && i == 0) {
        // Nothing queued, and ZeroMQ has taken every notification it had:
        // the next arrival signals the notification descriptor.
        MarkKnownEmpty();
        return Status::kTimedOut;
      }
      if (error == EAGAIN) return Status::kFailed;
      QV_LOG(LOG_LEVEL_ERROR, "Failed to receive message: %s", zmq_strerror(error));
      return Status::kFailed;
    }
    // The frames of a message arrive together: the rest never waits.
    flags = 0;
    QV_LOG(LOG_LEVEL_TRACE, "Read frame %d: %s", static_cast<int>(i),
           HexDump(frames[i]->data(), frames[i]->size()).c_str());
    const bool more = frames[i]->more();
    // Too short: for count 2, a single-frame message stops here at i = 0. It has been read to its
    // end, so the next receive starts on a new message.
    if (i + 1 < count && !more) {
      QV_LOG(LOG_LEVEL_ERROR, "expected MORE after frame: %s",
             HexDump(frames[i]->data(), frames[i]->size()).c_str());
      return Status::kMalformed;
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
      return Status::kMalformed;
    }
  }
  return Status::kDone;
}

// Sets `*timedOut` but does not clear it, so the caller has to do that beforehand. With timeout 0
// a full socket is an ordinary answer and is not logged.
bool ZMQMessagePipeBase::FinishSend(Status status, int64_t timeoutMs, bool* timedOut,
                                    const MessageAddress& address) {
  switch (status) {
    case Status::kDone:
      return true;
    case Status::kTimedOut:
      if (timeoutMs != 0) QV_LOG(LOG_LEVEL_WARNING, "ZMQ_POLLOUT timed out for %s", address.ToString().c_str());
      if (timedOut) *timedOut = true;
      return false;
    case Status::kPollError:
      QV_LOG(LOG_LEVEL_WARNING, "ZMQ_POLLOUT timed out for %s", address.ToString().c_str());
      return false;
    case Status::kFailed:
      if (timeoutMs == 0 && timedOut) *timedOut = true;
      return false;
    case Status::kSocketTimedOut:
    case Status::kShutdown:
    case Status::kMalformed:
      return false;
  }
  return false;
}

// Like FinishSend, this sets `*timedOut` without clearing it. `status` must not be null, since
// every result but kDone writes to it.
bool ZMQMessagePipeBase::FinishReceive(Status result, int64_t timeoutMs, bool* timedOut,
                                       AMessageReader::ReceiveStatus* status) {
  using ReceiveStatus = AMessageReader::ReceiveStatus;
  switch (result) {
    case Status::kDone:
      return true;
    case Status::kTimedOut:
      if (timedOut) *timedOut = true;
      *status = ReceiveStatus::kTimedOut;
      return false;
    case Status::kSocketTimedOut:
      *status = ReceiveStatus::kTimedOut;
      return false;
    case Status::kShutdown:
      *status = ReceiveStatus::kShutdown;
      return false;
    case Status::kMalformed:
      *status = ReceiveStatus::kDropped;
      return false;
    case Status::kFailed:
      // The flag keeps its old meaning for a look without waiting (nothing
      // was had); the status tells a failed read from one that found
      // nothing, so a caller that must not read a broken socket again asks
      // the status.
      if (timeoutMs == 0 && timedOut) *timedOut = true;
      *status = ReceiveStatus::kFailed;
      return false;
    case Status::kPollError:
      *status = ReceiveStatus::kFailed;
      return false;
  }
  *status = ReceiveStatus::kFailed;
  return false;
}

}  // namespace qv
