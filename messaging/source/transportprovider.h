// Transports: how a logical endpoint name becomes a concrete address.
//
// ZMQLoopbackAddressProvider: LOOPBACK "<prefix>.<name>" (or "<prefix>"
// for the empty name); the prefix is the address text, "_" when empty.
// ZMQSocketAddressProvider: SOCKET "<host>:<port>", one port per name. The
// empty name has the port of the address text itself (forceNew does not
// change it); any other name gets a free ephemeral port on first use (or on
// forceNew) and keeps it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "messageaddress.h"

namespace qv {

class TransportProvider {
 public:
  virtual ~TransportProvider() = default;
  // The concrete address for `logicalName`; NONE when none can be had.
  virtual MessageAddress Resolve(const std::string& logicalName, bool forceNew) = 0;
};

class ZMQLoopbackAddressProvider final : public TransportProvider {
 public:
  explicit ZMQLoopbackAddressProvider(const std::string& prefix);
  MessageAddress Resolve(const std::string& logicalName, bool forceNew) override;

 private:
  std::string prefix_;
};

class ZMQSocketAddressProvider final : public TransportProvider {
 public:
  ZMQSocketAddressProvider(const std::string& host, uint32_t port);
  MessageAddress Resolve(const std::string& logicalName, bool forceNew) override;

 private:
  std::string hostPrefix_;  // "<host>:"
  std::map<std::string, uint32_t> ports_;
};

}  // namespace qv
