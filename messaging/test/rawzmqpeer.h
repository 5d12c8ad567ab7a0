// Peers for the transport tests, written with cppzmq alone so they check the
// wire format independently of the pipes:
//
//   RawRepServer  answers requests the way a REP server would, driven by a
//                 script, on its own thread; it records every request. It
//                 is a ROUTER underneath so it can also leave a request
//                 unanswered and still serve the next one.
//   RawXPub       a publisher that reports subscriptions, so a test waits
//                 for a listener's subscription instead of sleeping.
//   RawSub        a subscriber to everything, optionally a slow reader.
//   RawWirePeer   a subscriber that speaks the wire protocol by hand over a
//                 plain TCP socket, for floods: a ZeroMQ subscriber would
//                 itself keep every topic it subscribes to.
//
// Frames are std::string; endpoints bind to 127.0.0.1 on a free port unless
// given.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

namespace qv {
namespace testing {

using Frames = std::vector<std::string>;

// Sends all frames as one message.
void SendFrames(zmq::socket_t& socket, const Frames& frames);
// Receives one whole message; false when none arrived within timeoutMs.
bool RecvFrames(zmq::socket_t& socket, Frames& frames, int timeoutMs);
// A REQ socket connected to a request server pipe's port on 127.0.0.1.
zmq::socket_t RawRequester(zmq::context_t& context, int port);
// The port of a bound tcp endpoint ("tcp://127.0.0.1:40123" → 40123).
int EndpointPort(const std::string& endpoint);

class RawRepServer {
 public:
  // Called on the server thread with the request's frames (below ZeroMQ's
  // delimiter); the reply's frames, or nullopt to leave it unanswered.
  using Script = std::function<std::optional<Frames>(const Frames& request, int index)>;

  RawRepServer(zmq::context_t& context, Script script, const std::string& endpoint = "tcp://127.0.0.1:*");
  ~RawRepServer();

  const std::string& Endpoint() const { return endpoint_; }
  int Port() const { return EndpointPort(endpoint_); }
  std::vector<Frames> Requests() const;
  // Waits until `count` requests have been recorded.
  bool WaitForRequests(size_t count, int timeoutMs) const;

  // Replies with [type, payload] after the empty sender identity.
  static Frames Reply(const std::string& type, const std::string& payload) { return {"", type, payload}; }

 private:
  void Run();

  zmq::socket_t socket_;
  std::string endpoint_;
  Script script_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Frames> requests_;
  std::thread thread_;
};

class RawXPub {
 public:
  // sendHighWaterMark 0 queues without limit (for floods that must all
  // arrive); ZeroMQ's default is 1000.
  explicit RawXPub(zmq::context_t& context, const std::string& endpoint = "tcp://127.0.0.1:*",
                   int sendHighWaterMark = 1000);
  const std::string& Endpoint() const { return endpoint_; }
  int Port() const { return EndpointPort(endpoint_); }
  // Waits for the subscription to `prefix` (ZeroMQ's 0x01 + prefix).
  bool WaitForSubscription(const std::string& prefix, int timeoutMs);
  void Send(const Frames& frames) { SendFrames(socket_, frames); }

 private:
  zmq::socket_t socket_;
  std::string endpoint_;
};

class RawSub {
 public:
  // `slowReader` keeps the queues on the reading side as small as they go
  // (one message, the kernel's smallest receive buffer), so what is not
  // read backs up to the publisher at once.
  RawSub(zmq::context_t& context, const std::string& endpoint, bool slowReader = false);
  bool Receive(Frames& frames, int timeoutMs) { return RecvFrames(socket_, frames, timeoutMs); }
  // Calls `probe` (which publishes something) until a message arrives, so
  // the subscription is known to have reached the publisher; then drops
  // whatever the probes left queued.
  bool Sync(const std::function<void()>& probe, int timeoutMs);

 private:
  zmq::socket_t socket_;
};

// ZMTP 3.0 with the NULL mechanism, as a SUB, to 127.0.0.1:<port>. Send
// connects first while the connection is down (the far end may drop it at
// any time); what the far end sends is never read.
class RawWirePeer {
 public:
  // A write or read that waits longer than `timeoutMs` fails (the
  // connection is then closed).
  explicit RawWirePeer(int port, int timeoutMs = 5000) : port_(port), timeoutMs_(timeoutMs) {}
  ~RawWirePeer() { Close(); }
  RawWirePeer(const RawWirePeer&) = delete;
  RawWirePeer& operator=(const RawWirePeer&) = delete;

  // Sends one single-frame message; false when it could not be written
  // (the connection is then closed).
  bool Send(const std::string& frame);
  // Connections made so far.
  int Connections() const { return connections_; }

 private:
  bool Connect();
  bool Write(const std::string& bytes);
  // Appends exactly `count` bytes read to `bytes`.
  bool Read(size_t count, std::string& bytes);
  void Close();

  int port_;
  int timeoutMs_;
  int fd_ = -1;
  int connections_ = 0;
};

}  // namespace testing
}  // namespace qv
