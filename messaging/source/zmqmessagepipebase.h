// The ZeroMQ half shared by the four pipe kinds: one owned socket, the mutex
// that serialises its use, and the poll, send and receive steps.
//
// Locking: the mutex is held for a bounded poll (not for timeout 0 or
// InfiniteTimeout), for the whole of a multi-frame send or receive, and
// while the socket is closed. Poll and transfer take it separately, so two
// threads on one pipe may interleave between them but never inside one
// multi-frame message. Use from a thread other than the creator is allowed
// and only traced.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>

#include <zmq.hpp>

namespace qv {

class ZMQMessagePipeBase {
 public:
  // Takes the socket and sets ZMQ_LINGER to 0 on it (throws zmq::error_t).
  explicit ZMQMessagePipeBase(std::unique_ptr<zmq::socket_t> socket);
  virtual ~ZMQMessagePipeBase();
  ZMQMessagePipeBase(const ZMQMessagePipeBase&) = delete;
  ZMQMessagePipeBase& operator=(const ZMQMessagePipeBase&) = delete;

  // Prepares one transfer. timeoutMs 0: flags ZMQ_DONTWAIT, no poll.
  // InfiniteTimeout: flags 0, no poll (the transfer blocks). Otherwise polls
  // for `events` (ZMQ_POLLIN or ZMQ_POLLOUT); once the socket is ready a
  // receive goes on with ZMQ_DONTWAIT, so a message taken by another user
  // in between cannot block it. False on time-out (`timedOut` set) or poll
  // error (logged).
  bool PollFor(short events, int* flags, int64_t timeoutMs, bool* timedOut);

  enum class RecvStatus {
    kReceived,    // exactly `count` frames
    kNoMessage,   // nothing to read (EAGAIN, socket time-out) or an error
    kMalformed,   // a whole message was read but had another frame count
  };
  // Sends `count` frames as one message (ZMQ_SNDMORE on all but the last);
  // ZMQ_DONTWAIT in `flags` applies to the first frame only. Each sent frame
  // is left empty. EAGAIN fails silently, other errors are logged. A failed
  // send with ZMQ_DONTWAIT sets `timedOut` (may be null).
  bool SendMessages(int flags, zmq::message_t* const* frames, size_t count, bool* timedOut);
  // Receives one message of exactly `count` frames. Missing frames and
  // surplus frames are logged; surplus frames are read and discarded so the
  // next receive starts at the next message. kNoMessage with ZMQ_DONTWAIT
  // sets `timedOut` (may be null).
  RecvStatus RecvMessages(int flags, zmq::message_t* const* frames, size_t count, bool* timedOut);

  zmq::socket_t* GetSocket() const { return socket_.get(); }
  void* GetSocketHandle() const { return socket_->handle(); }

 protected:
  // Closes the current socket (linger 0) and takes `socket` in its place;
  // sets ZMQ_LINGER to 0 on it first (throws zmq::error_t, keeping the old
  // socket).
  void ReplaceSocket(std::unique_ptr<zmq::socket_t> socket);

  std::mutex mutex_;

 private:
  void CloseSocketLocked();

  std::unique_ptr<zmq::socket_t> socket_;
  pid_t creatorThreadId_;
};

}  // namespace qv
