#include "standinwire.h"

#include <chrono>
#include <cstring>

#include "logger.h"
#include "messageaddress.h"
#include "socketutils.h"
#include "vek.pb.h"

namespace qv {
namespace standins {

Reply VekErrorReply(const std::string& text) {
  vek::Error error;
  error.set_message(text);
  return Encode(error);
}

bool SendFrames(zmq::socket_t& socket, const Frames& frames, bool dontWait) {
  try {
    for (size_t i = 0; i < frames.size(); ++i) {
      // Each frame but the last carries sndmore: three frames go out as more, more, none. Without
      // it they would arrive as separate messages.
      zmq::send_flags flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
      if (dontWait) flags = flags | zmq::send_flags::dontwait;
      if (!socket.send(zmq::buffer(frames[i]), flags)) return false;
    }
  } catch (const zmq::error_t& error) {
    QV_LOG(LOG_LEVEL_WARNING, "stand-in send failed: %s", error.what());
    return false;
  }
  return true;
}

bool RecvFrames(zmq::socket_t& socket, Frames& frames, int timeoutMs) {
  frames.clear();
  try {
    // Without a positive timeout the poll is skipped and the receive below just looks once.
    if (timeoutMs > 0) {
      zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
      if (zmq::poll(&item, 1, std::chrono::milliseconds(timeoutMs)) <= 0) return false;
    }
    zmq::message_t frame;
    if (!socket.recv(frame, zmq::recv_flags::dontwait)) return false;
    frames.push_back(frame.to_string());
    while (frame.more()) {
      // ZeroMQ delivers a multipart message as a whole, so once the first frame is in, the others
      // can be read without waiting for the peer.
      if (!socket.recv(frame, zmq::recv_flags::none)) break;
      frames.push_back(frame.to_string());
    }
  } catch (const zmq::error_t& error) {
    QV_LOG(LOG_LEVEL_WARNING, "stand-in receive failed: %s", error.what());
    return !frames.empty();
  }
  return true;
}

std::string MakeEventHeader(const std::string& type, const std::string& channel, uint32_t channelId) {
  std::string header = type;
  header.push_back('\0');
  header += channel;
  header.push_back('\0');
  // Lowest byte first: id 258 becomes 02 01 00 00. With type "A" and channel "b" the header has 1
  // + 1 + 6 = 8 bytes.
  for (int i = 0; i < 4; ++i) header.push_back(static_cast<char>((channelId >> (8 * i)) & 0xFF));
  return header;
}

bool ParseEventHeader(const std::string& header, std::string* type, std::string* channel, uint32_t* channelId) {
  const size_t first = header.find('\0');
  if (first == std::string::npos) return false;
  const size_t second = header.find('\0', first + 1);
  // Exactly four id bytes must follow the second zero: with that zero at index 3 the size has to
  // be 8. Zeros inside the id do no harm, as the search stops before it.
  if (second == std::string::npos || header.size() != second + 5) return false;
  uint32_t id = 0;
  // The unsigned cast keeps a byte such as 0xFF from being sign-extended into the higher bytes.
  for (int i = 0; i < 4; ++i) id |= static_cast<uint32_t>(static_cast<unsigned char>(header[second + 1 + i])) << (8 * i);
  // Outputs are written only after the checks have passed, and a null pointer skips that part.
  if (type) *type = header.substr(0, first);
  if (channel) *channel = header.substr(first + 1, second - first - 1);
  if (channelId) *channelId = id;
  return true;
}

std::string AdvertisedAddress(int port) { return "SOCKET:localhost:" + std::to_string(port); }

std::string LocalEndpoint(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

int LocalPortOf(const std::string& addressText) {
  const MessageAddress address = MessageAddress::FromString(addressText);
  if (address.type != MessageAddressType::SOCKET || address.IsLogical()) return 0;
  const size_t colon = address.address.rfind(':');
  if (colon == std::string::npos) return 0;
  const std::string host = address.address.substr(0, colon);
  if (host != "localhost" && host != "127.0.0.1") return 0;
  const int port = address.GetPort();
  return port > 0 && port < 65536 ? port : 0;
}

int BoundPort(zmq::socket_t& socket) {
  const std::string endpoint = socket.get(zmq::sockopt::last_endpoint);
  const size_t colon = endpoint.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(endpoint.c_str() + colon + 1);
}

int BindLocal(zmq::socket_t& socket, int port) {
  // A fixed port gets one attempt, since trying the same port again would gain little. Otherwise
  // there are up to eight, each with a newly picked port; a failed pick uses up an attempt too.
  for (int attempt = 0; attempt < (port != 0 ? 1 : 8); ++attempt) {
    uint32_t chosen = static_cast<uint32_t>(port);
    if (port == 0 && !GetEphemeralPort(&chosen)) continue;
    try {
      socket.bind(LocalEndpoint(static_cast<int>(chosen)));
      return static_cast<int>(chosen);
    } catch (const zmq::error_t& error) {
      QV_LOG(LOG_LEVEL_WARNING, "stand-in could not bind port %u: %s", chosen, error.what());
    }
  }
  return 0;
}

zmq::socket_t MakeSocket(zmq::context_t& context, zmq::socket_type type) {
  zmq::socket_t socket(context, type);
  // With linger 0, closing a socket drops unsent messages instead of holding up the shutdown of
  // the context.
  socket.set(zmq::sockopt::linger, 0);
  return socket;
}

}  // namespace standins
}  // namespace qv
