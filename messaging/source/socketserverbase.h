// What a client of a device-side socket server needs whatever its command
// set: the ZeroMQ context, one-frame send and receive within a time limit,
// big-endian number access and the socket-type tables.
//
// Threads: the static helpers work on any socket the caller owns; an object
// is used by one thread at a time.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <zmq.hpp>

namespace qv {

class SocketServerBase {
 public:
  explicit SocketServerBase(zmq::context_t* context);
  ~SocketServerBase();
  SocketServerBase(const SocketServerBase&) = delete;
  SocketServerBase& operator=(const SocketServerBase&) = delete;

  // One frame out (in) within timeoutMs. False when the poll failed ("Error
  // in zmq_poll: %s"), nothing was ready (then *timedOut is set, when
  // given) or the socket would block; any other ZeroMQ error throws
  // zmq::error_t.
  static bool Send(zmq::socket_t& socket, zmq::message_t& message, int64_t timeoutMs, bool* timedOut);
  static bool Recv(zmq::socket_t& socket, zmq::message_t& message, int64_t timeoutMs, bool* timedOut);

  // Big-endian access at a byte offset; the caller checks the bounds.
  static uint16_t ReadUInt16BE(const uint8_t* buffer, size_t offset);
  static uint32_t ReadUInt32BE(const uint8_t* buffer, size_t offset);
  static void WriteUInt16BE(uint8_t* buffer, size_t offset, uint16_t value);
  static void WriteUInt32BE(uint8_t* buffer, size_t offset, uint32_t value);

  // The socket type that talks to `type` (ZeroMQ's numbering, 0..11); any
  // other number is a programming error and aborts through the fatal check.
  static int GetPeerSocketType(int type);
  // "ZMQ_PAIR" .. "ZMQ_STREAM"; any other number in decimal.
  static std::string GetSocketTypeName(int type);

 protected:
  zmq::context_t* context_;  // not owned
  std::mutex mutex_;         // kept for derived clients; no operation here takes it
};

}  // namespace qv
