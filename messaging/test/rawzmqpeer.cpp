/*
 * Moves multi-frame messages over bare ZeroMQ sockets and builds a scripted reply server, a
 * publisher and a subscriber on top, plus a client that writes the wire protocol to a TCP socket
 * itself. The ZeroMQ classes share SendFrames and RecvFrames, and their waits are short polls
 * against a steady-clock deadline. Once the reply server's thread has started, it alone uses the
 * socket; other threads see only the request list, under the mutex. The TCP client connects on
 * demand in Send and drops its connection after a failure.
 */
#include "rawzmqpeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace qv {
namespace testing {

void SendFrames(zmq::socket_t& socket, const Frames& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    // Each frame but the last announces another one; an empty list sends nothing.
    socket.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
  }
}

bool RecvFrames(zmq::socket_t& socket, Frames& frames, int timeoutMs) {
  frames.clear();
  zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
  if (zmq::poll(&item, 1, std::chrono::milliseconds(timeoutMs)) <= 0) return false;
  zmq::message_t frame;
  do {
    // ZeroMQ delivers a multi-frame message whole, so after the poll the remaining frames are
    // there without waiting.
    if (!socket.recv(frame, zmq::recv_flags::dontwait)) return false;
    frames.push_back(frame.to_string());
  } while (frame.more());
  return true;
}

zmq::socket_t RawRequester(zmq::context_t& context, int port) {
  zmq::socket_t socket(context, zmq::socket_type::req);
  // Without this, unsent messages could hold up the closing of the context.
  socket.set(zmq::sockopt::linger, 0);
  socket.connect("tcp://127.0.0.1:" + std::to_string(port));
  return socket;
}

int EndpointPort(const std::string& endpoint) {
  // The last colon is the one before the port; the scheme has an earlier one.
  return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
}

RawRepServer::RawRepServer(zmq::context_t& context, Script script, const std::string& endpoint)
    : socket_(context, zmq::socket_type::router), script_(std::move(script)) {
  socket_.set(zmq::sockopt::linger, 0);
  socket_.bind(endpoint);
  // Reads back the real port that was bound in place of "*".
  endpoint_ = socket_.get(zmq::sockopt::last_endpoint);
  thread_ = std::thread([this] { Run(); });
}

RawRepServer::~RawRepServer() {
  // Run sees the flag after its poll of at most 10 ms, or once a running script returns.
  stop_ = true;
  thread_.join();
}

void RawRepServer::Run() {
  while (!stop_) {
    Frames frames;
    if (!RecvFrames(socket_, frames, 10)) continue;
    // [routing id][""][application frames...]
    if (frames.size() < 2) continue;
    // The reply has to carry the same two frames: the routing id picks the connection, and a REQ
    // socket expects the empty delimiter.
    const Frames envelope(frames.begin(), frames.begin() + 2);
    const Frames request(frames.begin() + 2, frames.end());
    int index;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
      // The index starts at 0 and also counts requests left unanswered.
      index = static_cast<int>(requests_.size()) - 1;
    }
    // Runs without the lock, so a script may call Requests(), which already includes the current
    // request.
    std::optional<Frames> reply = script_(request, index);
    if (!reply) continue;
    Frames out = envelope;
    out.insert(out.end(), reply->begin(), reply->end());
    SendFrames(socket_, out);
  }
}

std::vector<Frames> RawRepServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool RawRepServer::WaitForRequests(size_t count, int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (requests_.size() >= count) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

RawXPub::RawXPub(zmq::context_t& context, const std::string& endpoint, int sendHighWaterMark)
    : socket_(context, zmq::socket_type::xpub) {
  socket_.set(zmq::sockopt::linger, 0);
  socket_.set(zmq::sockopt::sndhwm, sendHighWaterMark);
  // Without this, a second subscription to the same prefix would not be reported and a wait for it
  // would time out.
  socket_.set(zmq::sockopt::xpub_verbose, 1);
  socket_.bind(endpoint);
  endpoint_ = socket_.get(zmq::sockopt::last_endpoint);
}

bool RawXPub::WaitForSubscription(const std::string& prefix, int timeoutMs) {
  const std::string wanted = std::string(1, '\x01') + prefix;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  Frames frames;
  while (std::chrono::steady_clock::now() < deadline) {
    // Subscriptions to other prefixes are read and dropped here, so waits should follow the order
    // in which subscriptions arrive.
    if (RecvFrames(socket_, frames, 10) && frames.size() == 1 && frames[0] == wanted) return true;
  }
  return false;
}

RawSub::RawSub(zmq::context_t& context, const std::string& endpoint, bool slowReader)
    : socket_(context, zmq::socket_type::sub) {
  socket_.set(zmq::sockopt::linger, 0);
  // The limits are set before connecting because ZeroMQ applies them to later connections only.
  if (slowReader) {
    socket_.set(zmq::sockopt::rcvhwm, 1);
    socket_.set(zmq::sockopt::rcvbuf, 1);
  }
  socket_.set(zmq::sockopt::subscribe, "");
  socket_.connect(endpoint);
}

bool RawSub::Sync(const std::function<void()>& probe, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  Frames frames;
  while (std::chrono::steady_clock::now() < deadline) {
    probe();
    if (Receive(frames, 5)) {
      // Drains until 20 ms pass without a message.
      while (Receive(frames, 20)) {
      }
      return true;
    }
  }
  return false;
}

namespace {

// A frame of the wire protocol: flags (0x02 for an 8-byte size, 0x04 for a
// command), the size, the body.
std::string WireFrame(const std::string& body, bool command) {
  std::string out;
  // A 255-byte body gets a one-byte size; one of 256 bytes gets the large flag and eight size
  // bytes, highest first, ending in 01 00.
  const bool large = body.size() > 255;
  out += static_cast<char>((large ? 0x02 : 0x00) | (command ? 0x04 : 0x00));
  if (large) {
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(uint64_t{body.size()} >> shift);
  } else {
    out += static_cast<char>(body.size());
  }
  return out + body;
}

}  // namespace

bool RawWirePeer::Send(const std::string& frame) {
  if (fd_ < 0 && !Connect()) return false;
  if (Write(WireFrame(frame, false))) return true;
  // Part of the frame may already be out, so the stream cannot be continued with another frame.
  Close();
  return false;
}

bool RawWirePeer::Connect() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  // 1500 ms becomes 1 second and 500000 microseconds.
  timeval limit{timeoutMs_ / 1000, (timeoutMs_ % 1000) * 1000};
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Close();
    return false;
  }
  // Greeting: signature, version 3.0, mechanism "NULL", not a server.
  std::string greeting("\xff\0\0\0\0\0\0\0\x01\x7f\x03\x00", 12);
  greeting += std::string("NULL") + std::string(16, '\0');
  // 12 bytes of signature and version, 20 of mechanism and these 32 make up the 64-byte greeting.
  greeting += std::string(32, '\0');
  // The lengths are written by hand: 5 for "READY", 11 for "Socket-Type" and a four-byte 3 for
  // "SUB".
  const std::string ready = std::string("\x05READY") + "\x0bSocket-Type" + std::string("\0\0\0\x03", 4) + "SUB";
  if (!Write(greeting) || !Write(WireFrame(ready, true))) {
    Close();
    return false;
  }
  // ZeroMQ reads what follows the handshake only once its own greeting
  // and READY have gone out: both are read before anything is sent.
  std::string answer;
  // The two bytes after the greeting are the flags and size of READY, so answer[65] says how much
  // is left. The cast keeps sizes above 127 from turning negative.
  if (!Read(64 + 2, answer) || !Read(static_cast<unsigned char>(answer[65]), answer)) {
    Close();
    return false;
  }
  ++connections_;
  return true;
}

bool RawWirePeer::Write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // A closed connection then gives an error instead of a SIGPIPE that would end the process. A
    // send may also take only part of the bytes, hence the loop.
    const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool RawWirePeer::Read(size_t count, std::string& bytes) {
  const size_t end = bytes.size() + count;
  char buffer[256];
  while (bytes.size() < end) {
    // Asks for no more than is still missing, so bytes beyond `count` stay in the socket.
    const ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, end - bytes.size()), 0);
    if (n <= 0) return false;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

void RawWirePeer::Close() {
  if (fd_ >= 0) close(fd_);
  // Send takes a negative descriptor as the sign to connect again, and a repeated Close does
  // nothing.
  fd_ = -1;
}

}  // namespace testing
}  // namespace qv
