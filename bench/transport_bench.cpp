// Transport hot paths beside raw cppzmq doing the same framing in the same
// run:
//   BM_Event*    one data event published and received (two frames: header
//                and payload), 64 B / 4 KiB / 1 MiB payloads, inproc and tcp
//                loopback; the payload is encoded straight into the frame
//                that goes out, and nothing copies it on the way.
//   BM_Request*  one request/reply round trip (three frames each way)
//                against an echo server thread, reply decoded.
// Compare each *Pipe line with the *Raw line of the same arguments.
//
// One thread sends and receives each event, faster than a PUB socket takes in
// the reader's flow-control credit on its own, so both event benchmarks let
// the publisher process its pending commands every 256 events (reading
// ZMQ_EVENTS); without it the PUB drops an event now and then.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <zmq.hpp>

#include "eventheader.h"
#include "logger.h"
#include "messageutils.h"
#include "vek.pb.h"
#include "zmqmessage.h"
#include "zmqmessagecontext.h"
#include "zmqmessagepipebase.h"

namespace {

using qv::MessageAddress;
using qv::MessageAddressType;

const std::string kChannel = "pose";
constexpr uint32_t kChannelId = 258;

qv::vek::Error Payload(int64_t size) {
  qv::vek::Error message;
  message.set_message(std::string(static_cast<size_t>(size), 'p'));
  return message;
}

// Argument 1: 0 inproc, 1 tcp loopback.
MessageAddress EventAddress(int64_t transport) {
  return transport == 0 ? MessageAddress(MessageAddressType::LOOPBACK, "bench", "events")
                        : MessageAddress(MessageAddressType::SOCKET, "localhost:17975", "events");
}

void SetPayloadCounters(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_EventPipe(benchmark::State& state) {
  zmq::context_t zmq;
  qv::ZMQMessageContext context(MessageAddress(MessageAddressType::SOCKET, "localhost:17975"), &zmq);
  qv::AMessagePipeEventSender* sender =
      context.GetPipeProvider()->GetEventSender(EventAddress(state.range(1)), "", false);
  qv::AMessagePipeEventListener* listener =
      context.GetPipeProvider()->GetEventListener(sender->GetAddress(), "", true);
  listener->Subscribe("");
  const qv::vek::Error message = Payload(state.range(0));
  std::unique_ptr<qv::AMessage> received;
  while (!received) {  // until the subscription has reached the sender
    qv::MessageUtils::SendEvent(sender, kChannelId, kChannel, message, qv::InfiniteTimeout);
    received = listener->ReceiveNext(10, nullptr);
  }
  while (listener->ReceiveNext(20, nullptr)) {
  }
  zmq::socket_t& pub = *dynamic_cast<qv::ZMQMessagePipeBase&>(*sender).GetSocket();
  unsigned count = 0;
  for (auto _ : state) {
    qv::MessageUtils::SendEvent(sender, kChannelId, kChannel, message, qv::InfiniteTimeout);
    received = listener->ReceiveNext(qv::InfiniteTimeout, nullptr);
    benchmark::DoNotOptimize(received.get());
    if ((++count & 255) == 0) benchmark::DoNotOptimize(pub.get(zmq::sockopt::events));
  }
  SetPayloadCounters(state);
}

void BM_EventRaw(benchmark::State& state) {
  zmq::context_t zmq;
  zmq::socket_t pub(zmq, zmq::socket_type::pub);
  zmq::socket_t sub(zmq, zmq::socket_type::sub);
  pub.set(zmq::sockopt::linger, 0);
  sub.set(zmq::sockopt::linger, 0);
  std::string endpoint = "inproc://raw-events";
  if (state.range(1) == 0) {
    pub.bind(endpoint);
  } else {
    pub.bind("tcp://127.0.0.1:*");
    endpoint = pub.get(zmq::sockopt::last_endpoint);
  }
  sub.set(zmq::sockopt::subscribe, "");
  sub.connect(endpoint);
  const qv::vek::Error message = Payload(state.range(0));
  const std::string typeName = message.GetTypeName();
  const auto send = [&] {
    zmq::message_t header(qv::EventHeaderSize(typeName, kChannel));
    qv::WriteEventHeader(header.data(), typeName, kChannel, kChannelId);
    zmq::message_t payload(message.ByteSizeLong());
    message.SerializeToArray(payload.data(), static_cast<int>(payload.size()));
    pub.send(header, zmq::send_flags::sndmore);
    pub.send(payload, zmq::send_flags::none);
  };
  zmq::message_t header, payload;
  std::string type, channel;
  uint32_t id = 0;
  for (bool synced = false; !synced;) {
    send();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    while (sub.recv(header, zmq::recv_flags::dontwait)) {
      synced = true;
      (void)sub.recv(payload);
    }
  }
  unsigned count = 0;
  for (auto _ : state) {
    send();
    (void)sub.recv(header);
    (void)sub.recv(payload);
    qv::ParseEventHeader(header.data(), header.size(), &type, &channel, &id);
    benchmark::DoNotOptimize(payload.data());
    if ((++count & 255) == 0) benchmark::DoNotOptimize(pub.get(zmq::sockopt::events));
  }
  SetPayloadCounters(state);
}

// Answers every request with [identity, "qv.vek.ServerHeartbeat", the same
// payload]: a heartbeat and an error share their wire encoding.
class EchoServer {
 public:
  explicit EchoServer(zmq::context_t& zmq) : socket_(zmq, zmq::socket_type::rep) {
    socket_.set(zmq::sockopt::linger, 0);
    socket_.bind("tcp://127.0.0.1:*");
    endpoint_ = socket_.get(zmq::sockopt::last_endpoint);
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
  }
  int Port() const { return std::stoi(endpoint_.substr(endpoint_.rfind(':') + 1)); }
  const std::string& Endpoint() const { return endpoint_; }

 private:
  void Run() {
    zmq::message_t identity, type, payload;
    zmq::message_t replyType("qv.vek.ServerHeartbeat", 22);
    zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
    while (!stop_) {
      if (zmq::poll(&item, 1, std::chrono::milliseconds(20)) <= 0) continue;
      (void)socket_.recv(identity);
      (void)socket_.recv(type);
      (void)socket_.recv(payload);
      zmq::message_t answerType;
      answerType.copy(replyType);
      socket_.send(identity, zmq::send_flags::sndmore);
      socket_.send(answerType, zmq::send_flags::sndmore);
      socket_.send(payload, zmq::send_flags::none);
    }
  }

  zmq::socket_t socket_;
  std::string endpoint_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_RequestPipe(benchmark::State& state) {
  zmq::context_t zmq;
  EchoServer server(zmq);
  const MessageAddress address(MessageAddressType::SOCKET, "localhost:" + std::to_string(server.Port()));
  qv::ZMQMessageContext context(address, &zmq);
  qv::AMessagePipeRequestReply* client = context.GetPipeProvider()->GetRequestReplyClient(address, "bench");
  const qv::vek::Error request = Payload(state.range(0));
  qv::vek::ServerHeartbeat reply;
  for (auto _ : state) {
    if (!qv::MessageUtils::SendReceive(client, request, &reply, qv::InfiniteTimeout)) {
      state.SkipWithError("exchange failed");
      break;
    }
    benchmark::DoNotOptimize(reply.address().data());
  }
  SetPayloadCounters(state);
}

void BM_RequestRaw(benchmark::State& state) {
  zmq::context_t zmq;
  EchoServer server(zmq);
  zmq::socket_t req(zmq, zmq::socket_type::req);
  req.set(zmq::sockopt::linger, 0);
  req.connect(server.Endpoint());
  const qv::vek::Error request = Payload(state.range(0));
  const std::string typeName = request.GetTypeName();
  qv::vek::ServerHeartbeat reply;
  zmq::message_t identity, type, payload;
  for (auto _ : state) {
    zmq::message_t outIdentity;
    zmq::message_t outType(typeName.data(), typeName.size());
    zmq::message_t outPayload(request.ByteSizeLong());
    request.SerializeToArray(outPayload.data(), static_cast<int>(outPayload.size()));
    req.send(outIdentity, zmq::send_flags::sndmore);
    req.send(outType, zmq::send_flags::sndmore);
    req.send(outPayload, zmq::send_flags::none);
    (void)req.recv(identity);
    (void)req.recv(type);
    (void)req.recv(payload);
    if (type.to_string_view() != reply.GetTypeName() ||
        !reply.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
      state.SkipWithError("exchange failed");
      break;
    }
    benchmark::DoNotOptimize(reply.address().data());
  }
  SetPayloadCounters(state);
}

// Wall time: tcp and request round trips wait on other threads.
void EventArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bytes", "tcp"})->UseRealTime();
  for (int64_t transport : {0, 1}) {
    for (int64_t size : {64, 4096, 1 << 20}) b->Args({size, transport});
  }
}

void RequestArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bytes"})->UseRealTime();
  for (int64_t size : {64, 4096, 1 << 20}) b->Args({size});
}

BENCHMARK(BM_EventPipe)->Apply(EventArgs);
BENCHMARK(BM_EventRaw)->Apply(EventArgs);
BENCHMARK(BM_RequestPipe)->Apply(RequestArgs);
BENCHMARK(BM_RequestRaw)->Apply(RequestArgs);

}  // namespace

BENCHMARK_MAIN();
