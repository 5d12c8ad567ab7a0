#include "remotedevicehandler.h"

namespace qv {

RemoteDeviceHandler::RemoteDeviceHandler() = default;

RemoteDeviceHandler::~RemoteDeviceHandler() { Cleanup(); }

SocketServerClient* RemoteDeviceHandler::AdoptRemoteClient(const std::string& serial,
                                                           std::unique_ptr<SocketServerClient> client) {
  std::unique_ptr<SocketServerClient>& slot = clients_[serial];
  slot = std::move(client);
  return slot.get();
}

bool RemoteDeviceHandler::DisconnectRemoteClient(const std::string& serial) {
  return clients_.erase(serial) > 0;
}

SocketServerClient* RemoteDeviceHandler::GetRemoteClient(const std::string& serial) const {
  auto it = clients_.find(serial);
  return it == clients_.end() ? nullptr : it->second.get();
}

SocketServerClient* RemoteDeviceHandler::FindRemoteClient(const std::string& serial) const {
  for (const auto& entry : clients_) {
    if (entry.second && entry.second->GetDeviceSerial() == serial) return entry.second.get();
  }
  return nullptr;
}

void RemoteDeviceHandler::Cleanup() {
  for (auto& entry : clients_) entry.second.reset();
  clients_.clear();
}

}  // namespace qv
