// A scripted raw client of the stand-in Vek for its tests: a REQ socket
// (linger 0) that sends [identity][type][payload] and reads the reply, with
// a bounded wait, plus a subscriber helper. Used by one test thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <zmq.hpp>

#include "standinwire.h"
#include "vekstandin.h"

namespace qv {
namespace standins {
namespace testing {

struct RawReply {
  std::string type;
  std::string payload;
  template <typename M>
  std::optional<M> As() const {
    M message;
    if (type != M::default_instance().GetTypeName() || !message.ParseFromString(payload)) return std::nullopt;
    return message;
  }
};

class RawClient {
 public:
  RawClient(zmq::context_t& context, int port, std::string identity = "")
      : socket_(MakeSocket(context, zmq::socket_type::req)), identity_(std::move(identity)) {
    socket_.connect(LocalEndpoint(port));
  }

  // Sends raw frames (below the REQ delimiter) and waits for the reply.
  std::optional<Frames> Exchange(const Frames& frames, int timeoutMs = 30000) {
    SendFrames(socket_, frames, false);
    Frames reply;
    if (!RecvFrames(socket_, reply, timeoutMs)) return std::nullopt;
    return reply;
  }

  template <typename M>
  std::optional<RawReply> Call(const M& request, int timeoutMs = 30000) {
    auto reply = Exchange({identity_, request.GetTypeName(), request.SerializePartialAsString()}, timeoutMs);
    if (!reply || reply->size() != 3 || !(*reply)[0].empty()) return std::nullopt;
    return RawReply{(*reply)[1], (*reply)[2]};
  }

 private:
  zmq::socket_t socket_;
  std::string identity_;
};

// A SUB connected to a stand-in address text, subscribed to `prefix`.
inline zmq::socket_t Subscriber(zmq::context_t& context, const std::string& addressText,
                                const std::string& prefix = "") {
  zmq::socket_t socket = MakeSocket(context, zmq::socket_type::sub);
  socket.set(zmq::sockopt::subscribe, prefix);
  socket.connect(LocalEndpoint(LocalPortOf(addressText)));
  return socket;
}

// A started stand-in Vek outside the registry (null when it did not start).
std::unique_ptr<VekStandIn> StartedVek(VekStandInOptions options = {});

// Registers a device named `name` whose request address is `address`;
// its id, or 0.
int32_t RegisterDevice(RawClient& client, const std::string& name, const std::string& address);
// Asks for the device's data-event address; its port, or 0.
int DataEventPort(RawClient& client, int32_t deviceId);

// The mark that ends a subscriber's sync: `probe` puts the mark it is given
// in the last frame of what it publishes (as the payload, or in a field of it).
extern const char kSyncFence[];
// Calls `probe` with a probe mark until `socket` receives a message, so the
// subscription is known to be up; then calls it once with kSyncFence and
// drops everything up to and including the message that carries the fence.
// A subscription that is up delivers in the order sent, so no probe can
// arrive afterwards, however late the machine runs. Bounded by timeoutMs.
bool SyncSubscriber(zmq::socket_t& socket, const std::function<void(const std::string& mark)>& probe,
                    int timeoutMs);

}  // namespace testing
}  // namespace standins
}  // namespace qv
