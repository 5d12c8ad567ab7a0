// A recorded device for the playback tests: a request server on 127.0.0.1
// that answers qv.sd.StartPlayback and qv.sd.StopPlayback as told (reply,
// its own error, or no answer at all), records every request it gets, and
// can report its files finished to the playback device
// (qv.sd.FinishPlayback).
//
// Threads: one thread serves the socket; Requests/WaitFor/SetAnswer may be
// called from any thread (`mutex_` guards requests_ and answer_).
// FinishPlayback runs on the caller's thread with a socket of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "playback.pb.h"
#include "sparsedevicerequests.pb.h"
#include "standinwire.h"
#include "vek.pb.h"

namespace qv {
namespace testing {

class PeerStandIn {
 public:
  enum class Answer { Reply, Error, Silent };

  struct Request {
    std::string type;
    std::string payload;
    std::string identity;
    template <typename M>
    M As() const {
      M message;
      message.ParseFromString(payload);
      return message;
    }
  };

  explicit PeerStandIn(std::string name) : name_(std::move(name)) {
    socket_ = standins::MakeSocket(context_, zmq::socket_type::rep);
    port_ = standins::BindLocal(socket_, 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PeerStandIn() {
    stop_.store(true);
    thread_.join();
  }
  PeerStandIn(const PeerStandIn&) = delete;
  PeerStandIn& operator=(const PeerStandIn&) = delete;

  const std::string& Name() const { return name_; }
  std::string Address() const { return standins::AdvertisedAddress(port_); }
  bool IsBound() const { return port_ != 0; }

  void SetAnswer(Answer answer, std::string errorText = "busy") {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = answer;
    errorText_ = std::move(errorText);
  }

  std::vector<Request> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<Request> RequestsOfType(const std::string& type) const {
    std::vector<Request> out;
    for (const Request& r : Requests()) {
      if (r.type == type) out.push_back(r);
    }
    return out;
  }
  // Waits (real clock) until `count` requests of `type` arrived.
  bool WaitFor(const std::string& type, int timeoutMs, size_t count = 1) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      size_t n = 0;
      for (const Request& r : requests_) n += r.type == type ? 1 : 0;
      return n >= count;
    });
  }

  // Reports `files` finished to the playback device at `address` (its
  // request server's text form); true when it answered with the reply.
  bool FinishPlayback(const std::string& address, const std::vector<std::string>& files) {
    sd::FinishPlayback finish;
    finish.set_device_name(name_);
    for (const std::string& f : files) finish.add_files(f);
    zmq::socket_t client = standins::MakeSocket(context_, zmq::socket_type::req);
    client.connect(standins::LocalEndpoint(standins::LocalPortOf(address)));
    if (!standins::SendFrames(client, {name_, finish.GetTypeName(), finish.SerializeAsString()}, false)) {
      return false;
    }
    standins::Frames reply;
    return standins::RecvFrames(client, reply, 5000) && reply.size() == 3 &&
           reply[1] == sd::FinishPlayback::Reply().GetTypeName();
  }

 private:
  void Serve() {
    while (!stop_.load()) {
      standins::Frames frames;
      if (!standins::RecvFrames(socket_, frames, 20)) continue;
      Request request;
      if (frames.size() == 3) request = Request{frames[1], frames[2], frames[0]};
      Answer answer;
      std::string errorText;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        answer = answer_;
        errorText = errorText_;
      }
      changed_.notify_all();
      if (answer == Answer::Silent) {
        // A REP socket must answer before it can read again: stay mute for
        // good by never answering and reading nothing more.
        while (!stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
      }
      standins::SendFrames(socket_, AnswerFor(request, answer, errorText), false);
    }
  }

  static standins::Frames AnswerFor(const Request& request, Answer answer, const std::string& errorText) {
    if (request.type == sd::StartPlayback().GetTypeName()) {
      if (answer == Answer::Error) {
        sd::StartPlayback::Error error;
        error.set_message(errorText);
        return {"", error.GetTypeName(), error.SerializeAsString()};
      }
      return {"", sd::StartPlayback::Reply().GetTypeName(), ""};
    }
    if (request.type == sd::StopPlayback().GetTypeName()) {
      if (answer == Answer::Error) {
        sd::StopPlayback::Error error;
        error.set_message(errorText);
        return {"", error.GetTypeName(), error.SerializeAsString()};
      }
      sd::StopPlayback::Reply reply;
      reply.set_was_playing(true);
      return {"", reply.GetTypeName(), reply.SerializeAsString()};
    }
    vek::Error error;
    error.set_message("peer stand-in: unsupported request " + request.type);
    return {"", error.GetTypeName(), error.SerializeAsString()};
  }

  std::string name_;
  zmq::context_t context_{1};
  zmq::socket_t socket_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Request> requests_;
  Answer answer_ = Answer::Reply;
  std::string errorText_ = "busy";
};

}  // namespace testing
}  // namespace qv
