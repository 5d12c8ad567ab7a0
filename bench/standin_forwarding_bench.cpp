// The stand-in Vek's data-event forwarding (device PUB -> stand-in SUB ->
// broadcast PUB -> observer SUB) against a raw SUB->PUB loop of the same
// shape, with 200-byte payloads on 127.0.0.1. Events go in batches of 500;
// one iteration is one batch sent and all of it received. Every socket of
// both paths queues without limit (high-water mark 0), as the stand-in's
// broadcast does, so neither drops an event while a reader lags. Compare the
// items-per-second of the two; the goal is a ratio of at most 1.2.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "benchhome.h"
#include "standinwire.h"
#include "vekrequests.pb.h"
#include "vekstandin.h"

namespace {

using qv::standins::Frames;
constexpr int kBatch = 500;
// A lost event shows as silence this long; a loaded machine can hold a
// reader back for seconds.
constexpr int kSilenceMs = 30000;

// A socket that queues without limit in both directions.
zmq::socket_t Unbounded(zmq::context_t& zmq, zmq::socket_type type) {
  zmq::socket_t socket = qv::standins::MakeSocket(zmq, type);
  socket.set(zmq::sockopt::sndhwm, 0);
  socket.set(zmq::sockopt::rcvhwm, 0);
  return socket;
}

const Frames& Event() {
  static const Frames event = {qv::standins::MakeEventHeader("qv.ch.Vec3ChannelDataEvent", "Bench", 7),
                               std::string(200, '\x5a')};
  return event;
}

// Sends until the observer sees something, then drains.
bool Sync(zmq::socket_t& pub, zmq::socket_t& observer) {
  Frames frames;
  for (int i = 0; i < 500; ++i) {
    qv::standins::SendFrames(pub, Event());
    if (qv::standins::RecvFrames(observer, frames, 10)) {
      while (qv::standins::RecvFrames(observer, frames, 50)) {
      }
      return true;
    }
  }
  return false;
}

void RunBatches(benchmark::State& state, zmq::socket_t& pub, zmq::socket_t& observer) {
  zmq::message_t frame;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) qv::standins::SendFrames(pub, Event(), false);
    for (int i = 0; i < kBatch; ++i) {
      zmq::pollitem_t item{observer.handle(), 0, ZMQ_POLLIN, 0};
      if (zmq::poll(&item, 1, std::chrono::milliseconds(kSilenceMs)) <= 0) {
        state.SkipWithError("events lost");
        return;
      }
      do {
        (void)observer.recv(frame, zmq::recv_flags::none);
      } while (frame.more());
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_RawSubPubLoop(benchmark::State& state) {
  zmq::context_t zmq(1);
  zmq::socket_t pub = Unbounded(zmq, zmq::socket_type::pub);
  const int inPort = qv::standins::BindLocal(pub, 0);
  zmq::socket_t out = Unbounded(zmq, zmq::socket_type::pub);
  const int outPort = qv::standins::BindLocal(out, 0);
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    zmq::socket_t in = Unbounded(zmq, zmq::socket_type::sub);
    in.set(zmq::sockopt::subscribe, "");
    in.connect(qv::standins::LocalEndpoint(inPort));
    zmq::message_t frame;
    while (!stop) {
      zmq::pollitem_t item{in.handle(), 0, ZMQ_POLLIN, 0};
      if (zmq::poll(&item, 1, std::chrono::milliseconds(5)) <= 0) continue;
      while (in.recv(frame, zmq::recv_flags::dontwait)) {
        const bool more = frame.more();
        out.send(frame, more ? zmq::send_flags::sndmore : zmq::send_flags::none);
      }
    }
  });
  zmq::socket_t observer = Unbounded(zmq, zmq::socket_type::sub);
  observer.set(zmq::sockopt::subscribe, "");
  observer.connect(qv::standins::LocalEndpoint(outPort));
  if (Sync(pub, observer)) {
    RunBatches(state, pub, observer);
  } else {
    state.SkipWithError("no connection");
  }
  stop = true;
  loop.join();
}

void BM_VekStandInForwarding(benchmark::State& state) {
  qv::standins::VekStandInOptions options;
  options.useRegistry = false;
  options.keepDataEvents = state.range(0) != 0;
  qv::standins::VekStandIn vek(options);
  if (!vek.Start()) {
    state.SkipWithError("stand-in did not start");
    return;
  }
  zmq::context_t zmq(1);
  zmq::socket_t req = qv::standins::MakeSocket(zmq, zmq::socket_type::req);
  req.connect(qv::standins::LocalEndpoint(vek.RequestPort()));
  qv::vek::CreateServerDataEventListenerAddress listener;
  listener.set_device_id(1);
  qv::standins::SendFrames(req, {"", listener.GetTypeName(), listener.SerializeAsString()}, false);
  Frames reply;
  qv::vek::CreateServerDataEventListenerAddress::Reply address;
  if (!qv::standins::RecvFrames(req, reply, 5000) || reply.size() != 3 || !address.ParseFromString(reply[2])) {
    state.SkipWithError("no data-event address");
    return;
  }
  zmq::socket_t pub = Unbounded(zmq, zmq::socket_type::pub);
  pub.bind(qv::standins::LocalEndpoint(qv::standins::LocalPortOf(address.address())));
  zmq::socket_t observer = Unbounded(zmq, zmq::socket_type::sub);
  observer.set(zmq::sockopt::subscribe, "");
  observer.connect(qv::standins::LocalEndpoint(vek.BroadcastPort()));
  if (Sync(pub, observer)) {
    RunBatches(state, pub, observer);
  } else {
    state.SkipWithError("no connection");
  }
}

}  // namespace

BENCHMARK(BM_RawSubPubLoop)->UseRealTime();
// Argument: 1 keeps every event in the log (the default), 0 only counts.
BENCHMARK(BM_VekStandInForwarding)->Arg(1)->Arg(0)->UseRealTime();
// HOME is a temporary folder made before the benchmarks run: the stand-in
// Vek's registry entry goes there.
int main(int argc, char** argv) {
  const qv::bench::BenchHome home("forwarding-bench");
  if (!home.Ready()) return 1;
  return qv::bench::RunBenchmarks(argc, argv);
}
