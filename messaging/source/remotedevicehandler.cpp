/*
 * Keeps one live client per device serial and hands out raw pointers to it. ConnectRemoteClient
 * reuses a kept client or builds, connects and checks a new one, storing it only after both steps
 * succeed. The pointers stay valid until DisconnectRemoteClient, Cleanup or the handler's
 * destruction deletes the client.
 */
#include "remotedevicehandler.h"

#include "logcheck.h"
#include "logger.h"
#include "zmqmessagecontext.h"

namespace qv {

RemoteDeviceHandler::RemoteDeviceHandler() = default;

RemoteDeviceHandler::~RemoteDeviceHandler() { Cleanup(); }

SocketServerClient* RemoteDeviceHandler::ConnectRemoteClient(AMessageContext* context, const std::string& serial,
                                                             uint32_t devicePort, uint32_t minimumApiLevel,
                                                             std::string& error) {
  error.clear();
  auto* zmqContext = dynamic_cast<ZMQMessageContext*>(context);
  // Checked before the lookup, so a wrong or null context is fatal even when a client is already
  // kept.
  QV_CHECK(zmqContext != nullptr);
  auto found = clients_.find(serial);
  if (found != clients_.end()) {
    if (found->second->GetDevicePort() == devicePort) {
      QV_LOG(LOG_LEVEL_INFO, "Remote client already connected");
      return found->second.get();
    }
    error = "Remote client already connected at port " + std::to_string(found->second->GetDevicePort());
    return nullptr;
  }
  auto client = std::make_unique<SocketServerClient>(zmqContext->GetZMQContext(), serial, devicePort);
  // Must come before Connect for the test waits to cover connecting; zero or less leaves the
  // client's own.
  if (testCommandMs_ > 0) client->SetTimeoutsForTesting(testCommandMs_, testLongMs_);
  if (!client->Connect()) {
    error = "Remote client is not available";
    return nullptr;
  }
  // Returning here destroys the connected client, since the map does not own it yet.
  if (!client->VerifyVersion(minimumApiLevel, error)) return nullptr;
  // Taken before the move, which leaves client null.
  SocketServerClient* kept = client.get();
  clients_[serial] = std::move(client);
  return kept;
}

bool RemoteDeviceHandler::DisconnectRemoteClient(const std::string& serial) {
  return clients_.erase(serial) > 0;
}

SocketServerClient* RemoteDeviceHandler::GetRemoteClient(const std::string& serial) const {
  auto it = clients_.find(serial);
  return it == clients_.end() ? nullptr : it->second.get();
}

SocketServerClient* RemoteDeviceHandler::FindRemoteClient(const std::string& serial) const {
  // Compares each client's own serial, not the map key.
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
