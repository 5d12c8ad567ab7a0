/*
 * Turns logical names into addresses: loopback ones are computed from the prefix alone, socket
 * ones come from a port table that Resolve fills as names appear.
 */
#include "transportprovider.h"

#include "socketutils.h"

namespace qv {

ZMQLoopbackAddressProvider::ZMQLoopbackAddressProvider(const std::string& prefix)
    : prefix_(prefix.empty() ? "_" : prefix) {}

// The flag is ignored, as the result depends only on prefix and name: "a" and "b" give "a.b".
MessageAddress ZMQLoopbackAddressProvider::Resolve(const std::string& logicalName, bool) {
  return MessageAddress(MessageAddressType::LOOPBACK,
                        logicalName.empty() ? prefix_ : prefix_ + "." + logicalName);
}

ZMQSocketAddressProvider::ZMQSocketAddressProvider(const std::string& host, uint32_t port)
    : hostPrefix_((host.empty() ? std::string("localhost") : host) + ":") {
  // Seeded here so that the lookup in Resolve finds the empty name and never draws an ephemeral
  // port for it.
  ports_[""] = port;
}

MessageAddress ZMQSocketAddressProvider::Resolve(const std::string& logicalName, bool forceNew) {
  uint32_t port = 0;
  auto it = ports_.find(logicalName);
  // The empty name is the address's own port: never replaced.
  if (it != ports_.end() && (!forceNew || logicalName.empty())) {
    port = it->second;
  } else {
    // On failure the table is untouched, so a name being renewed keeps its old port.
    if (!GetEphemeralPort(&port)) return MessageAddress();
    ports_[logicalName] = port;
  }
  return MessageAddress(MessageAddressType::SOCKET, hostPrefix_ + std::to_string(port));
}

}  // namespace qv
