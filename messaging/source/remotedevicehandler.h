// The connections from this host to the socket servers of hardware devices:
// one SocketServerClient per device serial, owned here. A client enters the
// map only once it is connected through a forwarded port and has passed the
// platform API level check, and leaves it through DisconnectRemoteClient or
// Cleanup (deleting a client removes the port forwards it made). The pipe
// provider owns one handler and cleans it up with itself.
//
// No lock: callers use a handler from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "socketserverclient.h"

namespace qv {

class AMessageContext;

class RemoteDeviceHandler {
 public:
  RemoteDeviceHandler();
  virtual ~RemoteDeviceHandler();
  RemoteDeviceHandler(const RemoteDeviceHandler&) = delete;
  RemoteDeviceHandler& operator=(const RemoteDeviceHandler&) = delete;

  // The connected client for `serial`, or null with the reason in `error`:
  // the kept client when it uses the same port ("Remote client already
  // connected", info); null with "Remote client already connected at port
  // <n>" when it uses another; otherwise a new client that must connect
  // ("Remote client is not available") and pass VerifyVersion (its text).
  // The context must be the ZeroMQ message context (a fatal check: a
  // programming error). A ZeroMQ failure creating the socket throws
  // zmq::error_t.
  SocketServerClient* ConnectRemoteClient(AMessageContext* context, const std::string& serial,
                                          uint32_t devicePort, uint32_t minimumApiLevel, std::string& error);
  // Deletes the client kept under `serial`; false when there is none.
  bool DisconnectRemoteClient(const std::string& serial);
  // The client kept under `serial`, or null.
  SocketServerClient* GetRemoteClient(const std::string& serial) const;
  // The first client (in map order) whose own device serial is `serial`.
  SocketServerClient* FindRemoteClient(const std::string& serial) const;
  // Deletes every client.
  void Cleanup();

  // Test seam: applied to every client this handler creates from now on
  // (see SocketServerClient::SetTimeoutsForTesting).
  void SetClientTimeoutsForTesting(int64_t commandMs, int64_t longMs) {
    testCommandMs_ = commandMs;
    testLongMs_ = longMs;
  }

 private:
  std::unordered_map<std::string, std::unique_ptr<SocketServerClient>> clients_;
  int64_t testCommandMs_ = 0;  // 0: the clients' own waits
  int64_t testLongMs_ = 0;
};

}  // namespace qv
