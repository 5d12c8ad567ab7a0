/*
 * Drives a device's socket server with one request and one reply at a time over a REQ socket, and
 * keeps track of the port pairs made for other channels. Connect must succeed before a command can
 * reach the device. Command methods build a frame, pass it through Send and Recv, mostly by way of
 * Exchange, and accept only an ACK of the expected form; other replies end in HandleErrors. The
 * methods that set up channels first get a device port with GET, then have the accessor map it,
 * and record the pair in two maps per role, one for each lookup direction.
 */
#include "socketserverclient.h"

#include <cstring>

#include <google/protobuf/message_lite.h>

#include "logger.h"
#include "socketutils.h"

namespace qv {
namespace {

constexpr char kIdentity[] = "socket server";
constexpr size_t kTagSize = 3;

bool StartsWith(const zmq::message_t& frame, const char* tag) {
  // The size test comes first so that a short frame is never compared past its end. This is a
  // prefix test only; callers that need an exact ACK check the length too.
  return frame.size() >= kTagSize && std::memcmp(frame.data(), tag, kTagSize) == 0;
}

const uint8_t* Bytes(const zmq::message_t& frame) { return static_cast<const uint8_t*>(frame.data()); }

std::string Text(const zmq::message_t& frame, size_t from) {
  // A frame that ends at `from` has no text: a bare three-byte "NAK" read from 3 gives an empty
  // string.
  if (frame.size() <= from) return std::string();
  return std::string(static_cast<const char*>(frame.data()) + from, frame.size() - from);
}

void AppendUInt16BE(std::string& out, uint16_t value) {
  uint8_t bytes[2];
  SocketServerBase::WriteUInt16BE(bytes, 0, value);
  // The length is given because a port may contain a zero byte: 80 is sent as 00 50.
  out.append(reinterpret_cast<const char*>(bytes), 2);
}

bool ValidRole(int hostRole) {
  if (hostRole == 0 || hostRole == 1) return true;
  QV_LOG(LOG_LEVEL_ERROR, "unexpected hostRole %d", hostRole);
  return false;
}

}  // namespace

SocketServerClient::SocketServerClient(zmq::context_t* context, const std::string& deviceSerial,
                                       uint32_t devicePort)
    : SocketServerBase(context),
      devicePort_(devicePort),
      accessor_(std::make_unique<QvlinkAccessor>(deviceSerial)),
      socket_(*context, zmq::socket_type::req),
      deviceSerial_(deviceSerial) {
  // The identity is sent without the terminating NUL, hence the size less one. It is set before
  // Connect because ZeroMQ applies it to later connections only.
  socket_.set(zmq::sockopt::routing_id, zmq::buffer(kIdentity, sizeof(kIdentity) - 1));
  // Without lingering, closing drops a request that was not delivered, and ending the context does
  // not wait for it.
  socket_.set(zmq::sockopt::linger, 0);
}

SocketServerClient::~SocketServerClient() {
  // Explicit calls keep this order even if the members are rearranged: the connection through the
  // forwarded port ends before the mapping goes.
  socket_.close();
  accessor_.reset();
}

bool SocketServerClient::Connect() {
  uint32_t hostPort = 0;
  if (!GetEphemeralPort(&hostPort)) return false;
  if (!accessor_->ForwardPort(hostPort, devicePort_)) return false;
  // ZeroMQ connects in the background, so true means that the port was forwarded, not that the
  // device answers; VerifyVersion finds that out. This pair is not entered in the port maps, so
  // the Find methods do not report it.
  socket_.connect("tcp://localhost:" + std::to_string(hostPort));
  return true;
}

bool SocketServerClient::Exchange(const std::string& request, int64_t sendMs, int64_t recvMs,
                                  zmq::message_t& reply, bool* sendTimedOut, bool* recvTimedOut) {
  // Recv clears this flag too, but is not reached when the send fails.
  if (recvTimedOut) *recvTimedOut = false;
  // The message copies the bytes, so `request` may be a temporary.
  zmq::message_t out(request.data(), request.size());
  if (!Send(socket_, out, sendMs, sendTimedOut)) return false;
  return Recv(socket_, reply, recvMs, recvTimedOut);
}

bool SocketServerClient::ExpectPlainAck(const zmq::message_t& reply) {
  if (reply.size() == kTagSize && StartsWith(reply, "ACK")) {
    QV_LOG(LOG_LEVEL_VERBOSE, "Got ACK from remote");
    return true;
  }
  return HandleErrorsAndLog(reply);
}

bool SocketServerClient::VerifyVersion(uint32_t minimumApiLevel, std::string& error) {
  // The handle exists from construction until the socket is closed, so this does not show whether
  // Connect has run.
  if (!socket_.handle()) return false;
  return CommandVersion(minimumApiLevel, error);
}

bool SocketServerClient::CommandVersion(uint32_t minimumApiLevel, std::string& error) {
  // With the text cleared here, false with an empty error can mean a step that failed without
  // timing out.
  error.clear();
  std::string request = "VER";
  request.push_back('\x03');
  zmq::message_t out(request.data(), request.size());
  bool sendTimedOut = false;
  if (!Send(socket_, out, commandTimeoutMs_, &sendTimedOut)) {
    if (sendTimedOut) {
      error =
          "Was not able to send version check request.\nBe sure the device is connected properly and that the "
          "com.corvane.kx_server package is running.";
    }
    return false;
  }
  zmq::message_t reply;
  bool recvTimedOut = false;
  if (!Recv(socket_, reply, commandTimeoutMs_, &recvTimedOut)) {
    if (recvTimedOut) {
      error =
          "Did not receive a reply to the version check request.\nNOTE: this usually indicates a mismatch between "
          "a consumer vs. R&D device.\nIf you have a consumer device, you need an official release of Orvel SDK "
          "to talk to it.\nOtherwise, be sure the device is connected properly and that the "
          "com.corvane.kx_server package is running.";
    }
    return false;
  }
  if (StartsWith(reply, "ACK")) {
    // Three tag bytes and a four-byte level make 7; with fewer, the read at offset 3 would pass
    // the frame's end.
    if (reply.size() < 7) {
      error =
          "Unexpectedly short reply to VER command.  Verify that Kavrin and the com.corvane.kx_server package "
          "match.";
      return false;
    }
    uint32_t level = ReadUInt32BE(Bytes(reply), 3);
    // The minimum itself is accepted: with a minimum of 29, a reported 29 passes and 28 is
    // refused.
    if (level >= minimumApiLevel) {
      QV_LOG(LOG_LEVEL_VERBOSE, "Got ACK from remote");
      return true;
    }
    error = "The device is running an older platform API level (" + std::to_string(level) + ") " +
            "than the minimum level (" + std::to_string(minimumApiLevel) + "). " +
            "Verify that you are using a Orvel SDK and Kavrin compatible with the device image.";
    return false;
  }
  HandleErrors(reply, error);
  // The NAK or ERR tag is already stripped, so "NAKBad VER message" matches here. The comparison
  // is exact; another text reaches the caller as the device sent it.
  if (error == "Bad VER message") {
    error = "The com.corvane.kx_server package on device is out-of-date.  Please install a newer version.";
  }
  return false;
}

bool SocketServerClient::CommandGetPort(uint16_t* port) {
  zmq::message_t reply;
  if (!Exchange("GET", commandTimeoutMs_, commandTimeoutMs_, reply)) return false;
  // Exactly 5 bytes: the tag and a 16-bit port, so 1F 90 after "ACK" gives 8080. An ACK of another
  // length is treated as an error.
  if (reply.size() == kTagSize + 2 && StartsWith(reply, "ACK")) {
    uint16_t value = ReadUInt16BE(Bytes(reply), 3);
    if (port) *port = value;
    QV_LOG(LOG_LEVEL_VERBOSE, "Got ACK %d from remote", static_cast<int>(value));
    return true;
  }
  return HandleErrorsAndLog(reply);
}

bool SocketServerClient::AllocateRemotePort(uint32_t* port) {
  uint16_t value = 0;
  bool ok = CommandGetPort(&value);
  // Device ports are 16-bit, 0 to 65535, so kNoPort can never be mistaken for an allocated one.
  if (port) *port = ok ? value : kNoPort;
  return ok;
}

bool SocketServerClient::AdvertiseVEK(uint32_t hostPort, const std::string& serverName) {
  uint16_t devicePort = 0;
  if (!CommandGetPort(&devicePort) || !accessor_->ReversePort(hostPort, devicePort)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to allocate port to device %s", serverName.c_str());
    return false;
  }
  // Recorded before the device is told, since the reversal already exists; the pair stays in the
  // maps even if the VEK command is then refused.
  reversedLocalToRemote_[hostPort] = devicePort;
  reversedRemoteToLocal_[devicePort] = hostPort;
  return CommandAdvertiseVEK(devicePort, serverName);
}

bool SocketServerClient::CommandAdvertiseVEK(uint16_t devicePort, const std::string& serverName) {
  std::string request = "VEK";
  AppendUInt16BE(request, devicePort);
  // The name goes last and without a length, as it runs to the frame's end: port 8080 and name
  // "abc" make 8 bytes, "VEK", 1F 90, "abc".
  request += serverName;
  zmq::message_t reply;
  if (!Exchange(request, commandTimeoutMs_, commandTimeoutMs_, reply)) return false;
  if (reply.size() == kTagSize && StartsWith(reply, "ACK")) {
    QV_LOG(LOG_LEVEL_VERBOSE, "Got ACK %d from remote", static_cast<int>(devicePort));
    return true;
  }
  return HandleErrorsAndLog(reply);
}

bool SocketServerClient::ConnectSharedMemory(const google::protobuf::MessageLite& configuration,
                                             uint32_t* readHostPort, uint32_t* writeHostPort,
                                             uint32_t* writeDevicePort, uint32_t* readDevicePort) {
  uint32_t readHost = 0, writeHost = 0, readDevice = kNoPort, writeDevice = kNoPort;
  // The read channel is reversed, from device to host, and the write channel below is forwarded,
  // from host to device. The && chain stops at the first failure, so nothing is mapped until both
  // port numbers are known.
  bool readOk = GetEphemeralPort(&readHost) && AllocateRemotePort(&readDevice) &&
                accessor_->ReversePort(readHost, readDevice);
  // The outputs are filled before the result is tested, so a caller sees how far a failed call
  // got; a device port that was not allocated reads kNoPort.
  if (readHostPort) *readHostPort = readHost;
  if (readDevicePort) *readDevicePort = readDevice;
  if (!readOk) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to allocate read port to device");
    return false;
  }
  reversedLocalToRemote_[readHost] = readDevice;
  reversedRemoteToLocal_[readDevice] = readHost;

  bool writeOk = GetEphemeralPort(&writeHost) && AllocateRemotePort(&writeDevice) &&
                 accessor_->ForwardPort(writeHost, writeDevice);
  if (writeHostPort) *writeHostPort = writeHost;
  if (writeDevicePort) *writeDevicePort = writeDevice;
  if (!writeOk) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to allocate write port to device");
    return false;
  }
  forwardedLocalToRemote_[writeHost] = writeDevice;
  forwardedRemoteToLocal_[writeDevice] = writeHost;
  // The casts lose nothing, as both device ports came from 16-bit replies. The write port goes
  // first in the frame, although the read port was allocated first.
  return CommandConnectSharedMemory(static_cast<uint16_t>(writeDevice), static_cast<uint16_t>(readDevice),
                                    configuration);
}

bool SocketServerClient::CommandConnectSharedMemory(uint16_t writeDevicePort, uint16_t readDevicePort,
                                                    const google::protobuf::MessageLite& configuration) {
  std::string request = "MEM";
  AppendUInt16BE(request, writeDevicePort);
  AppendUInt16BE(request, readDevicePort);
  // The partial form skips protobuf's check for missing required fields. It appends, so the tag
  // and both ports, 7 bytes, stay in front of the configuration.
  if (!configuration.AppendPartialToString(&request)) return false;
  zmq::message_t reply;
  // Only the reply gets the long wait here; the disconnect command uses it for both steps.
  if (!Exchange(request, commandTimeoutMs_, longTimeoutMs_, reply)) return false;
  return ExpectPlainAck(reply);
}

bool SocketServerClient::DisconnectSharedMemory(const std::string& name, uint8_t code, uint32_t readHostPort,
                                                uint32_t writeHostPort, uint32_t writeDevicePort,
                                                uint32_t readDevicePort) {
  // The device must acknowledge before a mapping is removed, so a refused disconnect leaves both
  // channels in place. The roles mirror ConnectSharedMemory: 0 for the reversed read pair, 1 for
  // the forwarded write pair.
  return CommandDisconnectSharedMemory(name, code) &&
         PerformPortUnforwardReverse(0, readHostPort, readDevicePort) &&
         PerformPortUnforwardReverse(1, writeHostPort, writeDevicePort);
}

bool SocketServerClient::CommandDisconnectSharedMemory(const std::string& name, uint8_t code) {
  std::string request = "MUM";
  request.push_back(static_cast<char>(code));
  request += name;
  zmq::message_t reply;
  if (!Exchange(request, longTimeoutMs_, longTimeoutMs_, reply)) return false;
  return ExpectPlainAck(reply);
}

bool SocketServerClient::RunRemoteTest(uint8_t a, uint16_t b, uint16_t c) { return CommandRunRemoteTest(a, b, c); }

bool SocketServerClient::CommandRunRemoteTest(uint8_t a, uint16_t b, uint16_t c) {
  // This tag has four letters, so the fields start at byte 4 and the frame is 9 bytes long.
  std::string request = "TEST";
  request.push_back(static_cast<char>(a));
  AppendUInt16BE(request, b);
  AppendUInt16BE(request, c);
  zmq::message_t reply;
  if (!Exchange(request, commandTimeoutMs_, commandTimeoutMs_, reply)) return false;
  return ExpectPlainAck(reply);
}

std::map<uint32_t, uint32_t>* SocketServerClient::LocalToRemote(int hostRole) {
  // Any role other than 1 selects the reversed maps, so callers run ValidRole first.
  return hostRole == 1 ? &forwardedLocalToRemote_ : &reversedLocalToRemote_;
}
std::map<uint32_t, uint32_t>* SocketServerClient::RemoteToLocal(int hostRole) {
  return hostRole == 1 ? &forwardedRemoteToLocal_ : &reversedRemoteToLocal_;
}
const std::map<uint32_t, uint32_t>* SocketServerClient::LocalToRemote(int hostRole) const {
  return hostRole == 1 ? &forwardedLocalToRemote_ : &reversedLocalToRemote_;
}
const std::map<uint32_t, uint32_t>* SocketServerClient::RemoteToLocal(int hostRole) const {
  return hostRole == 1 ? &forwardedRemoteToLocal_ : &reversedRemoteToLocal_;
}

bool SocketServerClient::PerformPortForwardReverse(int hostRole, uint32_t hostPort, uint32_t devicePort) {
  if (!ValidRole(hostRole)) return false;
  bool ok = hostRole == 1 ? accessor_->ForwardPort(hostPort, devicePort)
                          : accessor_->ReversePort(hostPort, devicePort);
  // The maps change only after the accessor succeeded, and both change together, so that a pair
  // can be found from either end.
  if (!ok) return false;
  (*LocalToRemote(hostRole))[hostPort] = devicePort;
  (*RemoteToLocal(hostRole))[devicePort] = hostPort;
  return true;
}

bool SocketServerClient::PerformPortUnforwardReverse(int hostRole, uint32_t hostPort, uint32_t devicePort) {
  if (!ValidRole(hostRole)) return false;
  bool ok = hostRole == 1 ? accessor_->UnforwardPort(hostPort, devicePort)
                          : accessor_->UnreversePort(hostPort, devicePort);
  if (!ok) return false;
  // Each map is erased by its own key, so the two ports must belong together: with 5000 paired to
  // 9000, passing 5000 and 9001 would leave 9000 pointing to 5000. Erasing a pair that was never
  // recorded does nothing.
  LocalToRemote(hostRole)->erase(hostPort);
  RemoteToLocal(hostRole)->erase(devicePort);
  return true;
}

bool SocketServerClient::PairWithRemotePort(int hostRole, uint32_t devicePort, uint32_t* hostPort) {
  uint32_t port = 0;
  if (!GetEphemeralPort(&port)) return false;
  // Set before the mapping is tried, so the caller gets the chosen port even when false is
  // returned.
  if (hostPort) *hostPort = port;
  return PerformPortForwardReverse(hostRole, port, devicePort);
}

bool SocketServerClient::PairWithLocalPort(int hostRole, uint32_t hostPort, uint32_t* devicePort) {
  uint32_t port = kNoPort;
  bool allocated = AllocateRemotePort(&port);
  // On a failed allocation this hands out kNoPort, not a stale value.
  if (devicePort) *devicePort = port;
  if (!allocated) return false;
  return PerformPortForwardReverse(hostRole, hostPort, port);
}

bool SocketServerClient::PairNewPorts(int hostRole, uint32_t* hostPort, uint32_t* devicePort) {
  uint32_t host = 0;
  if (!GetEphemeralPort(&host)) return false;
  if (hostPort) *hostPort = host;
  // The device port comes from a GET exchange, so this needs a working connection, unlike
  // PairWithRemotePort, whose caller already has the device port.
  return PairWithLocalPort(hostRole, host, devicePort);
}

bool SocketServerClient::FindPairedRemotePort(int hostRole, uint32_t hostPort, uint32_t* devicePort) const {
  // Set first, so that both a bad role and an unknown port leave kNoPort behind.
  if (devicePort) *devicePort = kNoPort;
  if (!ValidRole(hostRole)) return false;
  const auto* pairs = LocalToRemote(hostRole);
  auto it = pairs->find(hostPort);
  if (it == pairs->end()) return false;
  if (devicePort) *devicePort = it->second;
  return true;
}

bool SocketServerClient::FindPairedLocalPort(int hostRole, uint32_t devicePort, uint32_t* hostPort) const {
  if (hostPort) *hostPort = kNoPort;
  if (!ValidRole(hostRole)) return false;
  // The reverse map makes this a lookup by key; nothing is asked of the device, so the answer
  // covers only pairs this client recorded.
  const auto* pairs = RemoteToLocal(hostRole);
  auto it = pairs->find(devicePort);
  if (it == pairs->end()) return false;
  if (hostPort) *hostPort = it->second;
  return true;
}

bool SocketServerClient::HandleErrors(const zmq::message_t& reply, std::string& error) {
  if (StartsWith(reply, "NAK")) {
    error = Text(reply, kTagSize);
    QV_LOG(LOG_LEVEL_ERROR, "Got NAK from server: %s", error.c_str());
  } else if (StartsWith(reply, "ERR")) {
    error = Text(reply, kTagSize);
    QV_LOG(LOG_LEVEL_ERROR, "Got ERR from server: %s", error.c_str());
  } else if (StartsWith(reply, "ACK")) {
    // An ACK gets here only after a command rejected its length. Its payload is logged, then
    // replaced by a text that makes sense to the caller.
    error = Text(reply, kTagSize);
    QV_LOG(LOG_LEVEL_ERROR, "Got unexpected ACK from server: %s", error.c_str());
    error = "Unexpected content in ACK message: client and server may be different versions";
  } else {
    // No known tag to strip, so the text starts at byte 0.
    error = Text(reply, 0);
    QV_LOG(LOG_LEVEL_ERROR, "Got unknown reply from server: %s", error.c_str());
  }
  return false;
}

bool SocketServerClient::HandleErrorsAndLog(const zmq::message_t& reply) {
  std::string error;
  bool result = HandleErrors(reply, error);
  // HandleErrors has already logged the raw reply; this adds the final text, which differs for an
  // unexpected ACK. A bare "NAK" has no text and adds no second line.
  if (!result && !error.empty()) QV_LOG(LOG_LEVEL_ERROR, "%s", error.c_str());
  return result;
}

}  // namespace qv
