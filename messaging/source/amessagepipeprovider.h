// Pipe providers: the only place where pipes (and their sockets) are made.
//
// Each message context owns one provider. A caller names an endpoint by a
// logical MessageAddress: its type and address text pick a transport, its
// options name an endpoint within that transport. The provider resolves the
// name into a concrete address, makes and connects or binds the socket of
// the requested kind, and keeps the pipe, so a second request for the same
// (address, identity) returns the same pipe. Pipes stay valid until
// DisposePipe or Cleanup.
//
// Getters and disposal may be called from several threads (they are
// serialised inside the provider); a given pipe is still used by one thread
// at a time. ShutdownPipes only raises the pipes' shut-down flags and may
// run while pipes are in use.
#pragma once

#include <string>

#include "amessagepipe.h"
#include "messageaddress.h"

namespace qv {

class AMessageContext;
class RemoteDeviceHandler;

class AMessagePipeProvider {
 public:
  virtual ~AMessagePipeProvider() = default;

  // Disposes every pipe, forgets every transport (and the ports chosen for
  // logical names) and drops the remote device connections. The provider
  // stays usable.
  virtual void Cleanup() = 0;
  virtual AMessageContext* GetContext() const = 0;
  virtual RemoteDeviceHandler* GetRemoteDeviceHandler() const = 0;
  // The concrete address for `logical`, or the NONE address when its type
  // has no transport or the name cannot be resolved. forceNew asks a
  // socket transport for a fresh port.
  virtual MessageAddress Resolve(const MessageAddress& logical, bool forceNew) = 0;

  // Request server (bound) and request client (connected); null when the
  // pipe cannot be made.
  virtual AMessagePipeRequestReply* GetRequestReplyServer(const MessageAddress& address,
                                                          const std::string& localIdentity) = 0;
  virtual AMessagePipeRequestReply* GetRequestReplyClient(const MessageAddress& address,
                                                          const std::string& localIdentity) = 0;
  // Event pipes; `identity` only tells pipes on one endpoint apart, and
  // `connect` matters only when the pipe is made.
  virtual AMessagePipeEventSender* GetEventSender(const MessageAddress& address,
                                                  const std::string& identity, bool connect) = 0;
  virtual AMessagePipeEventListener* GetEventListener(const MessageAddress& address,
                                                      const std::string& identity, bool connect) = 0;

  // Closes and forgets one pipe (a warning for a pipe this provider does
  // not hold).
  virtual void DisposePipe(AMessagePipe* pipe) = 0;
  // Marks every pipe shut down without closing anything.
  virtual void ShutdownPipes() = 0;
};

}  // namespace qv
