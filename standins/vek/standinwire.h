// Wire helpers of the stand-ins, written on cppzmq alone so that the
// stand-ins check the framing independently of the project's pipes:
//
//   request / reply  [sender identity][full type name][protobuf payload]
//                    (below the REQ/REP empty delimiter)
//   event            [header][payload], header = type name, 0x00, channel
//                    name, 0x00, channel id as uint32 little-endian, so
//                    exactly type + channel + 6 bytes
//
// Addresses are advertised in the text form "SOCKET:localhost:<port>" and
// always reached or bound on 127.0.0.1. Every function is thread-safe on its
// own; a socket is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <zmq.hpp>

namespace qv {
namespace standins {

using Frames = std::vector<std::string>;

// A reply: full type name and payload.
struct Reply {
  std::string type;
  std::string payload;
};

// A message as a reply.
template <typename M>
Reply Encode(const M& message) {
  return {message.GetTypeName(), message.SerializeAsString()};
}
// qv.vek.Error with the text.
Reply VekErrorReply(const std::string& text);

// Sends all frames as one message; false when the socket would block or
// refused it.
bool SendFrames(zmq::socket_t& socket, const Frames& frames, bool dontWait = true);
// Receives one whole message, waiting at most timeoutMs (0: just looks).
bool RecvFrames(zmq::socket_t& socket, Frames& frames, int timeoutMs);

// The event header of the shape above.
std::string MakeEventHeader(const std::string& type, const std::string& channel, uint32_t channelId);
// Splits a header of exactly that shape; false for anything else.
bool ParseEventHeader(const std::string& header, std::string* type, std::string* channel, uint32_t* channelId);

// "SOCKET:localhost:<port>".
std::string AdvertisedAddress(int port);
// "tcp://127.0.0.1:<port>".
std::string LocalEndpoint(int port);
// The port of an advertised SOCKET address on this machine ("localhost" or
// "127.0.0.1" as host, no options); 0 for anything else.
int LocalPortOf(const std::string& addressText);
// The port a socket is bound to (from its last endpoint).
int BoundPort(zmq::socket_t& socket);

// Binds `socket` on 127.0.0.1: on `port` when it is not 0, else on a port
// from GetEphemeralPort (a few tries, since another process may take the
// port between the two steps). The port bound, or 0 (logged).
int BindLocal(zmq::socket_t& socket, int port);

// Creates a socket with linger 0.
zmq::socket_t MakeSocket(zmq::context_t& context, zmq::socket_type type);

}  // namespace standins
}  // namespace qv
