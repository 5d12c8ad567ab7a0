// The host-side client of a hardware device's socket server, one per device
// serial, kept by the RemoteDeviceHandler.
//
// This is the client's identity only (the device serial and the device's
// socket-server port); the command protocol, the port forwarding and the
// request socket belong to the device-side protocol layer built on it.
#pragma once

#include <cstdint>
#include <string>

#include <zmq.hpp>

namespace qv {

class SocketServerClient {
 public:
  SocketServerClient(zmq::context_t* context, const std::string& deviceSerial, uint32_t devicePort);
  ~SocketServerClient();
  SocketServerClient(const SocketServerClient&) = delete;
  SocketServerClient& operator=(const SocketServerClient&) = delete;

  const std::string& GetDeviceSerial() const { return deviceSerial_; }
  uint32_t GetDevicePort() const { return devicePort_; }

 private:
  zmq::context_t* context_;  // not owned
  uint32_t devicePort_;
  std::string deviceSerial_;
};

}  // namespace qv
