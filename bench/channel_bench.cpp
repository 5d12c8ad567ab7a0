// Cost of publishing a recorded payload on a producer channel
// (SetDataFromBytes: parse, hold, copy for the send, encode, send) beside
// two floors: a raw ZeroMQ send of the same bytes as a two-frame event, and
// parse + serialise of the same payload alone. The channel should add no
// more than one further copy of the payload (the per-send copy) to the
// parse + serialise floor: ParseCopyAndSerialise is that budget.
//
// Payloads: an audio buffer (one bytes field: parsing and encoding are
// copies) and a mesh (repeated vertices: parsing does real work), at about
// 1 KiB, 64 KiB and 2 MiB. The sender is bound in-process with no
// subscriber, so the figures are the publishing side's own cost.
//
//   bench_channel_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include <zmq.hpp>

#include "channeldata.h"
#include "channeldescriptor.h"
#include "channelproducertemplate.h"
#include "channels.pb.h"
#include "logger.h"
#include "messageaddress.h"
#include "zmqmessagecontext.h"

namespace {

using qv::ch::AudioBufferChannelDataEvent;
using qv::ch::MeshDataEvent;

std::string AudioPayload(size_t bytes) {
  AudioBufferChannelDataEvent event;
  event.set_frames(std::string(bytes, '\x5a'));
  return event.SerializeAsString();
}

std::string MeshPayload(size_t bytes) {
  MeshDataEvent event;
  event.set_result(0);
  event.mutable_request_handle()->set_handle(1);
  event.set_meshing_result(qv::sd::QV_MESHING_RESULT_0);
  event.set_timestamp(123456789);
  MeshDataEvent::Block* block = event.add_blocks();
  block->set_meshing_result(qv::sd::QV_MESHING_RESULT_0);
  block->mutable_id()->add_data(1);
  block->set_level(0);
  block->set_first_index(0);
  // A vertex is three floats of 5 bytes each plus 2 bytes of framing.
  for (size_t i = 0; i < bytes / 17; ++i) {
    qv::math::QVVec3f* v = block->add_vertices();
    v->set_x(static_cast<float>(i));
    v->set_y(0.5f);
    v->set_z(-1.25f);
  }
  return event.SerializeAsString();
}

// The producer's world: a message context on a private ZeroMQ context and
// a data-event sender bound in-process.
struct Publisher {
  Publisher()
      : context(qv::MessageAddress(qv::MessageAddressType::LOOPBACK, "bench"), &zmq),
        sender(context.GetPipeProvider()->GetEventSender(
            qv::MessageAddress(qv::MessageAddressType::LOOPBACK, "bench-events"), "", false)),
        descriptor("Recorded", "Recorded", "Any", "bench", false, true) {}

  zmq::context_t zmq;
  qv::ZMQMessageContext context;
  qv::AMessagePipeEventSender* sender;
  qv::ChannelDescriptor descriptor;
};

template <typename T>
void BM_ProducerPublishFromBytes(benchmark::State& state, const std::string& payload) {
  qv::Logger::Instance().SetLogLevel(qv::LOG_LEVEL_WARNING);
  Publisher publisher;
  qv::ChannelProducerTemplate<T, qv::ProtoMessageDataTemplate<T>> producer(&publisher.context,
                                                                            &publisher.descriptor);
  producer.SetSenderPipe(publisher.sender);
  for (auto _ : state) {
    if (!producer.SetDataFromBytes(payload.data(), static_cast<uint32_t>(payload.size()))) {
      state.SkipWithError("payload refused");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

void BM_RawZmqSend(benchmark::State& state, const std::string& payload) {
  zmq::context_t zmq;
  zmq::socket_t socket(zmq, zmq::socket_type::pub);
  socket.bind("inproc://bench-raw");
  const std::string header = std::string("qv.ch.AudioBufferChannelDataEvent") + '\0' + "Recorded" + '\0' +
                             std::string(4, '\0');
  for (auto _ : state) {
    zmq::message_t head(header.data(), header.size());
    zmq::message_t body(payload.data(), payload.size());
    socket.send(head, zmq::send_flags::sndmore);
    socket.send(body, zmq::send_flags::none);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

// Parse + serialise alone (the floor), or with the one copy per send that
// the channel makes in between (the budget).
template <typename T, bool kCopy>
void BM_ParseAndSerialise(benchmark::State& state, const std::string& payload) {
  std::string out;
  for (auto _ : state) {
    T message;
    if (!message.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
      state.SkipWithError("payload refused");
      break;
    }
    out.clear();
    if (kCopy) {
      const T copy(message);
      copy.SerializeToString(&out);
    } else {
      message.SerializeToString(&out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

// The four measurements of one payload kind and size.
template <typename T>
void RegisterPayload(const std::string& kind, const std::string& label, const std::string& payload) {
  const std::string prefix = kind + "/";
  benchmark::RegisterBenchmark((prefix + "ProducerPublishFromBytes/" + label).c_str(),
                               BM_ProducerPublishFromBytes<T>, payload);
  benchmark::RegisterBenchmark((prefix + "RawZmqSend/" + label).c_str(), BM_RawZmqSend, payload);
  benchmark::RegisterBenchmark((prefix + "ParseAndSerialise/" + label).c_str(), BM_ParseAndSerialise<T, false>,
                               payload);
  benchmark::RegisterBenchmark((prefix + "ParseCopyAndSerialise/" + label).c_str(), BM_ParseAndSerialise<T, true>,
                               payload);
}

void RegisterAll() {
  for (size_t size : {size_t(1) << 10, size_t(64) << 10, size_t(2) << 20}) {
    const std::string label = std::to_string(size >> 10) + "KiB";
    RegisterPayload<AudioBufferChannelDataEvent>("Audio", label, AudioPayload(size));
    RegisterPayload<MeshDataEvent>("Mesh", label, MeshPayload(size));
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
