// The ZeroMQ half shared by the four pipe kinds: one owned socket, the mutex
// that serialises its use, and the waiting send and receive steps.
//
// Waiting: a transfer never blocks inside the socket. A wait is a loop of
// polls of at most PollRoundMs (50 ms); the poll and the transfer that
// follows it run under the mutex, which is released between rounds, and
// the pipe's shut-down flag is read before every round, so a shutdown ends
// any wait within one round. A wait without a poll limit (InfiniteTimeout
// or a negative timeout) is still bounded by the socket's own receive or
// send time-out (ZMQ_RCVTIMEO, ZMQ_SNDTIMEO; -1 for none). An unlimited
// send first tries at once, so a socket in the wrong state fails as
// ZeroMQ says instead of waiting for room that never comes.
//
// Locking: the mutex is held for one poll round with the transfer after it,
// for timeout 0 for the transfer alone, and while the socket is closed or
// replaced; never longer than one round. A thread that waits for the mutex
// is let in between another thread's rounds. Use from a thread other than
// the creator is allowed and only traced.
//
// A socket whose ZeroMQ context has been shut down (zmq_ctx_shutdown, see
// ZMQMessageManager::Cleanup) answers every call with ETERM: the pipe then
// marks itself shut down, without a log line.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <zmq.hpp>

#include "amessagepipe.h"

namespace qv {

struct MessageAddress;

class ZMQMessagePipeBase {
 public:
  // The longest single poll of a wait.
  static constexpr int64_t PollRoundMs = 50;

  // Takes the socket and sets ZMQ_LINGER to 0 on it (throws zmq::error_t).
  // `pipe` is the pipe's own interface part, whose shut-down flag the waits
  // read.
  ZMQMessagePipeBase(std::unique_ptr<zmq::socket_t> socket, AMessagePipe& pipe);
  virtual ~ZMQMessagePipeBase();
  ZMQMessagePipeBase(const ZMQMessagePipeBase&) = delete;
  ZMQMessagePipeBase& operator=(const ZMQMessagePipeBase&) = delete;

  enum class Status {
    kDone,            // exactly `count` frames sent or received
    kTimedOut,        // the poll limit ran out; for timeout 0: no message, no room
    kSocketTimedOut,  // unlimited wait: the socket's own time-out ran out
    kShutdown,        // the pipe is shut down (or its ZeroMQ context ended)
    kPollError,       // zmq_poll failed ("Error in zmq_poll: %s")
    kFailed,          // the transfer failed ("Failed to send/receive message: %s")
    kMalformed,       // a whole message of another frame count was read and dropped
  };

  // Sends `count` frames as one message (ZMQ_SNDMORE on all but the last)
  // once the socket has room, waiting as described above. Each sent frame is
  // left empty.
  Status Send(int64_t timeoutMs, zmq::message_t* const* frames, size_t count);
  // Receives one message of exactly `count` frames, waiting as described
  // above. Missing frames and surplus frames are logged ("expected MORE
  // after frame: %s", "discarded %u unexpected frame(s) after frame %d of a
  // message"); surplus frames are read and discarded so the next receive
  // starts at the next message.
  Status Receive(int64_t timeoutMs, zmq::message_t* const* frames, size_t count);

  // The socket. Only for reading options in tests and for PollReaders,
  // which holds the lock below while it polls.
  zmq::socket_t* GetSocket() const { return socket_.get(); }
  void* GetSocketHandle() const { return socket_->handle(); }
  // The pipe's mutex, taken so that a thread waiting for it gets in between
  // the rounds of another thread's wait.
  std::unique_lock<std::mutex> LockSocket();
  // Between rounds: lets a thread that waits for the mutex in first.
  void StepAside() const;
  // After a poll that failed with ETERM: marks the pipe shut down.
  void MarkContextEnded();
  // True while the socket is known to hold nothing: its last use was a
  // receive that found it empty, or a poll (ZMQ_EVENTS) that found no
  // input. ZeroMQ then signals the socket's
  // notification descriptor (ZMQ_FD) as soon as anything arrives, so the
  // descriptor alone tells whether a receive can find something. Any other
  // use of the socket (a send, a poll, a wait) may take that signal, and
  // clears the flag until the next empty receive.
  bool IsKnownEmpty() const { return knownEmpty_.load(std::memory_order_acquire); }
  // The socket's notification descriptor (-1 without a socket). Taken
  // under the socket's mutex.
  int NotificationFd();
  // Before a use of the socket other than Receive: see IsKnownEmpty.
  void ForgetEmpty() { knownEmpty_.store(false, std::memory_order_release); }
  // After a poll that found no input on the socket (under its mutex).
  void MarkKnownEmpty() { knownEmpty_.store(true, std::memory_order_release); }

 protected:
  // Closes the current socket (linger 0) and takes `socket` in its place;
  // sets ZMQ_LINGER to 0 on it first (throws zmq::error_t, keeping the old
  // socket).
  void ReplaceSocket(std::unique_ptr<zmq::socket_t> socket);
  // The pipe's interface part and its flag.
  AMessagePipe& Pipe() const { return pipe_; }
  bool IsPipeShutdown() const;
  // The send step's result as the senders report it: true for kDone; the
  // POLLOUT warning ("ZMQ_POLLOUT timed out for %s") for a poll limit that
  // ran out or a poll error; `timedOut` (may be null) set for a time-out
  // of a limited wait and for any failure with timeout 0.
  static bool FinishSend(Status status, int64_t timeoutMs, bool* timedOut, const MessageAddress& address);
  // The receive step's result as the receivers report it: true for kDone
  // (`*status` left as it is); otherwise `*status` says why nothing came
  // (kMalformed is kDropped, a failed read kFailed) and `timedOut` (may be
  // null) is set for a time-out (nothing had come with timeout 0, or the
  // wait ran out) and for a failed read with timeout 0. Only the status
  // tells those two apart.
  static bool FinishReceive(Status result, int64_t timeoutMs, bool* timedOut,
                            AMessageReader::ReceiveStatus* status);

 private:
  enum class Direction { kSend, kReceive };
  Status Wait(Direction direction, int64_t timeoutMs, zmq::message_t* const* frames, size_t count);
  // One transfer with ZMQ_DONTWAIT on the first frame; EAGAIN is kTimedOut.
  Status SendLocked(zmq::message_t* const* frames, size_t count);
  Status RecvLocked(zmq::message_t* const* frames, size_t count);
  void CloseSocketLocked();
  void TraceForeignThread() const;

  std::mutex mutex_;
  std::atomic<int> lockWaiters_{0};
  std::atomic<bool> knownEmpty_{false};
  std::unique_ptr<zmq::socket_t> socket_;
  AMessagePipe& pipe_;
  pid_t creatorThreadId_;
};

}  // namespace qv
