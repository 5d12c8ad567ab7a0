/*
 * Polls a single socket before each send or receive, so a time limit holds without touching the
 * socket's own timeout options. Send and Recv both go through PollOne, which tells a time-out from
 * a failed poll, and then make one zmq_msg call on the socket just reported ready. The rest keeps
 * no state: big-endian byte access, and lookups in a table indexed by ZeroMQ's type number.
 */
#include "socketserverbase.h"

#include <cerrno>

#include "logcheck.h"
#include "logger.h"

namespace qv {
namespace {

struct SocketTypeInfo {
  const char* name;
  int peer;
};

// The row's position is the socket type, so the order must follow ZeroMQ's numbering: row 1 is
// ZMQ_PUB with peer 2, row 2 is ZMQ_SUB with peer 1. ZMQ_PAIR and ZMQ_STREAM name themselves as
// peer.
constexpr SocketTypeInfo kSocketTypes[] = {
    {"ZMQ_PAIR", 0},   {"ZMQ_PUB", 2},   {"ZMQ_SUB", 1},    {"ZMQ_REQ", 4},
    {"ZMQ_REP", 3},    {"ZMQ_DEALER", 6}, {"ZMQ_ROUTER", 5}, {"ZMQ_PULL", 8},
    {"ZMQ_PUSH", 7},   {"ZMQ_XPUB", 10}, {"ZMQ_XSUB", 9},   {"ZMQ_STREAM", 11},
};
constexpr int kSocketTypeCount = static_cast<int>(sizeof(kSocketTypes) / sizeof(kSocketTypes[0]));

long PollTimeout(int64_t timeoutMs) {
  // To zmq_poll, -1 means no time limit. Larger waits are clipped below so that the cast fits a
  // 32-bit long.
  if (timeoutMs < 0) return -1;
  return timeoutMs > 0x7fffffff ? 0x7fffffffL : static_cast<long>(timeoutMs);
}

// Polls the one socket for `events`; false (with the flag set on a time-out)
// when it did not become ready.
bool PollOne(zmq::socket_t& socket, short events, int64_t timeoutMs, bool* timedOut) {
  // Cleared first, so a failed poll leaves it false and the caller can tell that from a time-out.
  if (timedOut) *timedOut = false;
  zmq_pollitem_t item{socket.handle(), 0, events, 0};
  int ready = zmq_poll(&item, 1, PollTimeout(timeoutMs));
  if (ready < 0) {
    QV_LOG(LOG_LEVEL_ERROR, "Error in zmq_poll: %s", zmq_strerror(zmq_errno()));
    return false;
  }
  if (ready == 0) {
    if (timedOut) *timedOut = true;
    return false;
  }
  return true;
}

}  // namespace

SocketServerBase::SocketServerBase(zmq::context_t* context) : context_(context) {}

SocketServerBase::~SocketServerBase() = default;

bool SocketServerBase::Send(zmq::socket_t& socket, zmq::message_t& message, int64_t timeoutMs, bool* timedOut) {
  if (!PollOne(socket, ZMQ_POLLOUT, timeoutMs, timedOut)) return false;
  if (zmq_msg_send(message.handle(), socket.handle(), 0) >= 0) return true;
  if (zmq_errno() == EAGAIN) return false;
  throw zmq::error_t();
}

bool SocketServerBase::Recv(zmq::socket_t& socket, zmq::message_t& message, int64_t timeoutMs, bool* timedOut) {
  if (!PollOne(socket, ZMQ_POLLIN, timeoutMs, timedOut)) return false;
  if (zmq_msg_recv(message.handle(), socket.handle(), 0) >= 0) return true;
  if (zmq_errno() == EAGAIN) return false;
  throw zmq::error_t();
}

uint16_t SocketServerBase::ReadUInt16BE(const uint8_t* buffer, size_t offset) {
  return static_cast<uint16_t>(buffer[offset] << 8 | buffer[offset + 1]);
}

uint32_t SocketServerBase::ReadUInt32BE(const uint8_t* buffer, size_t offset) {
  // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would reach
  // the sign bit.
  return static_cast<uint32_t>(buffer[offset]) << 24 | static_cast<uint32_t>(buffer[offset + 1]) << 16 |
         static_cast<uint32_t>(buffer[offset + 2]) << 8 | static_cast<uint32_t>(buffer[offset + 3]);
}

void SocketServerBase::WriteUInt16BE(uint8_t* buffer, size_t offset, uint16_t value) {
  buffer[offset] = static_cast<uint8_t>(value >> 8);
  buffer[offset + 1] = static_cast<uint8_t>(value);
}

void SocketServerBase::WriteUInt32BE(uint8_t* buffer, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) buffer[offset + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

int SocketServerBase::GetPeerSocketType(int type) {
  QV_CHECK(type >= 0 && type < kSocketTypeCount);
  return kSocketTypes[type].peer;
}

std::string SocketServerBase::GetSocketTypeName(int type) {
  if (type < 0 || type >= kSocketTypeCount) return std::to_string(type);
  return kSocketTypes[type].name;
}

}  // namespace qv
