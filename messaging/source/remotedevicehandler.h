// The connections from this host to the socket servers of hardware devices:
// one SocketServerClient per device serial, owned here. A client enters the
// map only once it is connected and checked (AdoptRemoteClient is that last
// step) and leaves it through DisconnectRemoteClient or Cleanup. The pipe
// provider owns one handler and cleans it up with itself.
//
// No lock: callers use a handler from one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "socketserverclient.h"

namespace qv {

class RemoteDeviceHandler {
 public:
  RemoteDeviceHandler();
  virtual ~RemoteDeviceHandler();
  RemoteDeviceHandler(const RemoteDeviceHandler&) = delete;
  RemoteDeviceHandler& operator=(const RemoteDeviceHandler&) = delete;

  // Keeps `client` under `serial`, replacing (and deleting) any earlier one.
  SocketServerClient* AdoptRemoteClient(const std::string& serial,
                                        std::unique_ptr<SocketServerClient> client);
  // Deletes the client kept under `serial`; false when there is none.
  bool DisconnectRemoteClient(const std::string& serial);
  // The client kept under `serial`, or null.
  SocketServerClient* GetRemoteClient(const std::string& serial) const;
  // The first client (in map order) whose own device serial is `serial`.
  SocketServerClient* FindRemoteClient(const std::string& serial) const;
  // Deletes every client.
  void Cleanup();

 private:
  std::unordered_map<std::string, std::unique_ptr<SocketServerClient>> clients_;
};

}  // namespace qv
