// A request server pipe on a private ZeroMQ context with a raw client beside
// it, for driving command handlers the way a device's request loop does.
//
// The client is a DEALER written with cppzmq alone, so it checks the wire
// form independently of the pipes and can tell "no answer" and "a second
// answer" apart from a stuck socket. Frames it sends and receives are the
// application frames [sender identity, type name, payload].
//
//   RequestBench bench;
//   bench.Send(request);                      // or SendRaw(type, bytes)
//   bench.Serve([&](AMessage* m) { return handler.HandleCommand(m); });
//   auto answer = bench.Answer();             // the one answer, decoded
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <google/protobuf/message_lite.h>
#include <gtest/gtest.h>
#include <zmq.hpp>

#include "amessagepipeprovider.h"
#include "rawzmqpeer.h"
#include "transportfixture.h"
#include "vek.pb.h"
#include "zmqmessagecontext.h"

namespace qv {
namespace testing {

class RequestBench {
 public:
  RequestBench()
      : context_(std::make_unique<ZMQMessageContext>(SocketAddress(17975), &zmq_)),
        server_(context_->GetPipeProvider()->GetRequestReplyServer(SocketAddress(17975, "requests"), "")),
        client_(zmq_, zmq::socket_type::dealer) {
    client_.set(zmq::sockopt::linger, 0);
    if (server_ != nullptr) client_.connect("tcp://127.0.0.1:" + std::to_string(server_->GetAddress().GetPort()));
  }

  AMessagePipeRequestReply* Server() const { return server_; }

  void SendRaw(const std::string& type, const std::string& payload) {
    SendFrames(client_, {"", "", type, payload});
  }
  // Any application frames, for requests of the wrong shape.
  void SendApplicationFrames(const Frames& frames) {
    Frames all{""};
    all.insert(all.end(), frames.begin(), frames.end());
    SendFrames(client_, all);
  }
  void Send(const google::protobuf::MessageLite& request) {
    SendRaw(request.GetTypeName(), request.SerializePartialAsString());
  }

  // Takes the next request off the server pipe and hands it to `dispatch`;
  // false when none arrived. `result` receives dispatch's answer.
  bool Serve(const std::function<bool(AMessage*)>& dispatch, bool* result = nullptr, int timeoutMs = 30000) {
    std::unique_ptr<AMessage> request = server_->ReceiveNext(timeoutMs, nullptr);
    if (request == nullptr) return false;
    const bool handled = dispatch(request.get());
    if (result != nullptr) *result = handled;
    return true;
  }

  // The next answer's [identity, type, payload], or nullopt when none came.
  std::optional<Frames> Answer(int timeoutMs = 30000) {
    Frames frames;
    if (!RecvFrames(client_, frames, timeoutMs) || frames.empty()) return std::nullopt;
    frames.erase(frames.begin());  // the delimiter
    return frames;
  }

  // Decodes the next answer into `reply` when its type matches; the type
  // name it had in `type`.
  bool AnswerAs(google::protobuf::MessageLite& reply, std::string* type = nullptr, int timeoutMs = 30000) {
    std::optional<Frames> frames = Answer(timeoutMs);
    if (!frames || frames->size() != 3) return false;
    if (type != nullptr) *type = (*frames)[1];
    return (*frames)[1] == reply.GetTypeName() && reply.ParseFromString((*frames)[2]);
  }

  // The text of a qv.vek.Error answer, or nullopt for any other answer.
  std::optional<std::string> ErrorAnswer(int timeoutMs = 30000) {
    vek::Error error;
    if (!AnswerAs(error, nullptr, timeoutMs)) return std::nullopt;
    return error.message();
  }

 private:
  zmq::context_t zmq_;
  std::unique_ptr<ZMQMessageContext> context_;
  AMessagePipeRequestReply* server_;
  zmq::socket_t client_;
};

}  // namespace testing
}  // namespace qv
