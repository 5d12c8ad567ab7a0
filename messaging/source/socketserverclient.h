// The host-side client of a hardware device's socket server, one per device
// serial, kept by the RemoteDeviceHandler.
//
// Connect forwards a free host port to the device's socket-server port with
// the bridge tool and connects a REQ socket (identity "socket server")
// through it. The commands are single frames: an ASCII tag, big-endian
// numbers, raw strings to the end of the frame; the device answers "ACK"
// (with the command's payload), "NAK" + text or "ERR" + text. Every reply is
// length-checked before it is read: a short, over-long or unknown reply is a
// protocol error (logged, false), never a read past the frame.
//
// The client also records the host/device port pairs it forwarded (hostRole
// 1) or reversed (hostRole 0); its accessor removes every mapping when the
// client is destroyed. After a request whose reply never came the REQ socket
// accepts no further request: such a client is deleted and made anew.
//
// Threads: a client is used by one thread at a time; no operation locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <zmq.hpp>

#include "qvlinkaccessor.h"
#include "socketserverbase.h"

namespace google {
namespace protobuf {
class MessageLite;
}
}  // namespace google

namespace qv {

class SocketServerClient : public SocketServerBase {
 public:
  static constexpr uint32_t kNoPort = 0xFFFFFFFFu;

  // Creates the accessor for the serial and the REQ socket; a ZeroMQ
  // failure throws zmq::error_t.
  SocketServerClient(zmq::context_t* context, const std::string& deviceSerial, uint32_t devicePort);
  // Closes the socket, then the accessor removes its port mappings.
  ~SocketServerClient();

  const std::string& GetDeviceSerial() const { return deviceSerial_; }
  uint32_t GetDevicePort() const { return devicePort_; }
  QvlinkAccessor& GetAccessor() { return *accessor_; }

  bool Connect();
  bool VerifyVersion(uint32_t minimumApiLevel, std::string& error);
  bool CommandVersion(uint32_t minimumApiLevel, std::string& error);
  bool CommandGetPort(uint16_t* port);
  bool AllocateRemotePort(uint32_t* port);
  bool AdvertiseVEK(uint32_t hostPort, const std::string& serverName);
  bool CommandAdvertiseVEK(uint16_t devicePort, const std::string& serverName);
  bool ConnectSharedMemory(const google::protobuf::MessageLite& configuration, uint32_t* readHostPort,
                           uint32_t* writeHostPort, uint32_t* writeDevicePort, uint32_t* readDevicePort);
  bool CommandConnectSharedMemory(uint16_t writeDevicePort, uint16_t readDevicePort,
                                  const google::protobuf::MessageLite& configuration);
  bool DisconnectSharedMemory(const std::string& name, uint8_t code, uint32_t readHostPort,
                              uint32_t writeHostPort, uint32_t writeDevicePort, uint32_t readDevicePort);
  bool CommandDisconnectSharedMemory(const std::string& name, uint8_t code);
  bool RunRemoteTest(uint8_t a, uint16_t b, uint16_t c);
  bool CommandRunRemoteTest(uint8_t a, uint16_t b, uint16_t c);

  bool PerformPortForwardReverse(int hostRole, uint32_t hostPort, uint32_t devicePort);
  bool PerformPortUnforwardReverse(int hostRole, uint32_t hostPort, uint32_t devicePort);
  bool PairWithRemotePort(int hostRole, uint32_t devicePort, uint32_t* hostPort);
  bool PairWithLocalPort(int hostRole, uint32_t hostPort, uint32_t* devicePort);
  bool PairNewPorts(int hostRole, uint32_t* hostPort, uint32_t* devicePort);
  bool FindPairedRemotePort(int hostRole, uint32_t hostPort, uint32_t* devicePort) const;
  bool FindPairedLocalPort(int hostRole, uint32_t devicePort, uint32_t* hostPort) const;

  // Always false; the reply's text (or the whole frame) in `error`, logged.
  static bool HandleErrors(const zmq::message_t& reply, std::string& error);
  static bool HandleErrorsAndLog(const zmq::message_t& reply);

  // Test seam: the ordinary command wait (5 s) and the long wait (15 s) of
  // the shared-memory commands, in milliseconds.
  void SetTimeoutsForTesting(int64_t commandMs, int64_t longMs) {
    commandTimeoutMs_ = commandMs;
    longTimeoutMs_ = longMs;
  }

 private:
  // Sends `request` and receives the reply; false on a failed or timed-out
  // step (the flags say which, when given).
  bool Exchange(const std::string& request, int64_t sendMs, int64_t recvMs, zmq::message_t& reply,
                bool* sendTimedOut = nullptr, bool* recvTimedOut = nullptr);
  // A plain "ACK" (exactly three bytes) answers the command; otherwise the
  // reply goes through HandleErrorsAndLog.
  bool ExpectPlainAck(const zmq::message_t& reply);
  std::map<uint32_t, uint32_t>* LocalToRemote(int hostRole);
  std::map<uint32_t, uint32_t>* RemoteToLocal(int hostRole);
  const std::map<uint32_t, uint32_t>* LocalToRemote(int hostRole) const;
  const std::map<uint32_t, uint32_t>* RemoteToLocal(int hostRole) const;

  uint32_t devicePort_;
  std::unique_ptr<QvlinkAccessor> accessor_;
  zmq::socket_t socket_;
  int64_t commandTimeoutMs_ = 5000;  // SocketServerTimeoutSeconds x 1000
  int64_t longTimeoutMs_ = 15000;
  std::map<uint32_t, uint32_t> forwardedLocalToRemote_;
  std::map<uint32_t, uint32_t> reversedLocalToRemote_;
  std::map<uint32_t, uint32_t> forwardedRemoteToLocal_;
  std::map<uint32_t, uint32_t> reversedRemoteToLocal_;
  std::string deviceSerial_;
};

}  // namespace qv
