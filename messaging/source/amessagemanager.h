// The message manager: the process-wide entry point of the transport.
//
// It knows the well-known addresses, finds the Vek's address (environment
// or server registry), and keeps one message context per address, created
// on first request. Callers get the manager, ask it for an address, then for
// that address's context, and from the context's pipe provider for pipes.
#pragma once

#include "amessagecontext.h"
#include "messageaddress.h"

namespace qv {

class AMessageManager {
 public:
  virtual ~AMessageManager() = default;

  // Deletes every context (and with them every pipe) and ends the transport
  // context; the manager starts over on the next GetMessageContext.
  virtual void Cleanup() = 0;

  // LOOPBACK "default".
  virtual MessageAddress GetLoopbackAddress() = 0;
  // The Vek: QV_VEK_ADDRESS (a full address text or a port), else the only
  // server in the registry, else the default server address.
  virtual MessageAddress GetServerAddress() = 0;
  // SOCKET "localhost:17975".
  virtual MessageAddress GetDefaultServerAddress() = 0;
  // NONE.
  virtual MessageAddress GetNullAddress() = 0;

  // The context of `address` (type, text and options all count), created
  // when missing. Valid until Cleanup.
  virtual AMessageContext* GetMessageContext(const MessageAddress& address) = 0;
  // The context of `address`, or null; never creates one.
  virtual AMessageContext* FindMessageContext(const MessageAddress& address) = 0;
};

}  // namespace qv
