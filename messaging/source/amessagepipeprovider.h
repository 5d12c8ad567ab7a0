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
// serialised inside the provider). A pipe may be used by several threads
// (each call takes the pipe's own lock; request pipes take turns by whole
// exchanges through MessageUtils). ShutdownPipes raises the pipes'
// shut-down flags and may run while pipes are in use: every call waiting on
// a pipe returns within one poll round. Disposal may also run while a pipe
// is in use: it marks the pipe shut down and waits for the calls in flight
// before destroying it, without holding up the provider's other callers.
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

  // Disposes every pipe (as DisposePipe does: shut down, calls in flight
  // waited for), forgets every transport (and the ports chosen for logical
  // names) and drops the remote device connections. The provider stays
  // usable.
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
  // not hold), once no call is in flight on it.
  virtual void DisposePipe(AMessagePipe* pipe) = 0;
  // Disposes the request client pipe of (address, localIdentity) when the
  // provider holds one; false when it does not. For owners that keep a key
  // rather than a pointer whose provider may have been cleaned up since.
  virtual bool DisposeRequestReplyClient(const MessageAddress& address, const std::string& localIdentity) = 0;
  // Marks every pipe shut down without closing anything; calls waiting on
  // them return within one poll round.
  virtual void ShutdownPipes() = 0;
};

}  // namespace qv
