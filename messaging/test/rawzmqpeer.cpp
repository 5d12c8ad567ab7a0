#include "rawzmqpeer.h"

#include <chrono>

namespace qv {
namespace testing {

void SendFrames(zmq::socket_t& socket, const Frames& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    socket.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
  }
}

bool RecvFrames(zmq::socket_t& socket, Frames& frames, int timeoutMs) {
  frames.clear();
  zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
  if (zmq::poll(&item, 1, std::chrono::milliseconds(timeoutMs)) <= 0) return false;
  zmq::message_t frame;
  do {
    if (!socket.recv(frame, zmq::recv_flags::dontwait)) return false;
    frames.push_back(frame.to_string());
  } while (frame.more());
  return true;
}

zmq::socket_t RawRequester(zmq::context_t& context, int port) {
  zmq::socket_t socket(context, zmq::socket_type::req);
  socket.set(zmq::sockopt::linger, 0);
  socket.connect("tcp://127.0.0.1:" + std::to_string(port));
  return socket;
}

int EndpointPort(const std::string& endpoint) {
  return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
}

RawRepServer::RawRepServer(zmq::context_t& context, Script script, const std::string& endpoint)
    : socket_(context, zmq::socket_type::router), script_(std::move(script)) {
  socket_.set(zmq::sockopt::linger, 0);
  socket_.bind(endpoint);
  endpoint_ = socket_.get(zmq::sockopt::last_endpoint);
  thread_ = std::thread([this] { Run(); });
}

RawRepServer::~RawRepServer() {
  stop_ = true;
  thread_.join();
}

void RawRepServer::Run() {
  while (!stop_) {
    Frames frames;
    if (!RecvFrames(socket_, frames, 10)) continue;
    // [routing id][""][application frames...]
    if (frames.size() < 2) continue;
    const Frames envelope(frames.begin(), frames.begin() + 2);
    const Frames request(frames.begin() + 2, frames.end());
    int index;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
      index = static_cast<int>(requests_.size()) - 1;
    }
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
  socket_.set(zmq::sockopt::xpub_verbose, 1);
  socket_.bind(endpoint);
  endpoint_ = socket_.get(zmq::sockopt::last_endpoint);
}

bool RawXPub::WaitForSubscription(const std::string& prefix, int timeoutMs) {
  const std::string wanted = std::string(1, '\x01') + prefix;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  Frames frames;
  while (std::chrono::steady_clock::now() < deadline) {
    if (RecvFrames(socket_, frames, 10) && frames.size() == 1 && frames[0] == wanted) return true;
  }
  return false;
}

RawSub::RawSub(zmq::context_t& context, const std::string& endpoint, bool slowReader)
    : socket_(context, zmq::socket_type::sub) {
  socket_.set(zmq::sockopt::linger, 0);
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
      while (Receive(frames, 20)) {
      }
      return true;
    }
  }
  return false;
}

}  // namespace testing
}  // namespace qv
