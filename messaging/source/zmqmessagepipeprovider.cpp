/*
 * Creates, shares and destroys the ZeroMQ pipes of one context. A getter locks mutex_ and looks
 * for a pipe of its kind under the address and identity; if there is none, it resolves the
 * address, turns it into an endpoint, opens a socket and wraps it in a pipe that the kind's map
 * then owns. pipeKinds_ leads back from a pipe's pointer to its key and kind, which is how
 * disposal finds the map to take it from. Disposal has two halves: pipes leave the maps under
 * mutex_, and are then marked, waited for and destroyed without it. Methods ending in Locked, and
 * MakePipe, need mutex_ held by the caller.
 */
#include "zmqmessagepipeprovider.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "logger.h"
#include "remotedevicehandler.h"
#include "serverregistry.h"
#include "zmqmessagecontext.h"
#include "zmqmessagepipeeventlistener.h"
#include "zmqmessagepipeeventsender.h"
#include "zmqmessagepiperequestreply.h"

namespace qv {
namespace {

// Creates the socket of `kind` and sets it up (options, then connect or
// bind, in the order each kind needs). Throws zmq::error_t.
std::unique_ptr<zmq::socket_t> OpenSocket(zmq::context_t& context, PipeKind kind,
                                          const std::string& endpoint, bool connect,
                                          const std::string& routingId,
                                          const std::string& localIdentity) {
  // An event sender is an XPUB: it publishes as a PUB does and also tells
  // who has subscribed (zmqmessagepipeeventsender.h).
  static const zmq::socket_type kTypes[] = {zmq::socket_type::rep, zmq::socket_type::req,
                                            zmq::socket_type::xpub, zmq::socket_type::sub};
  // The table is indexed by PipeKind itself, so its order has to follow the enum's values: a kind
  // added or moved there must be added or moved here too.
  auto socket = std::make_unique<zmq::socket_t>(context, kTypes[kind]);
  void* handle = static_cast<void*>(socket.get());
  // Every kind reads from peers (an event sender reads their subscriptions):
  // no peer makes it take a larger frame.
  socket->set(zmq::sockopt::maxmsgsize, ZMQMessagePipeProvider::MaxMessageSize);
  // Deferred into a lambda because each kind below runs it at a different point among its options.
  const auto connectOrBind = [&] {
    if (connect) {
      socket->connect(endpoint);
    } else {
      // Only a bind goes through BindEndpoint: ZeroMQ resolves host names when connecting, but a
      // tcp bind wants an interface or a numeric address.
      socket->bind(ZMQMessagePipeProvider::BindEndpoint(endpoint));
    }
  };
  switch (kind) {
    case PIPE_KIND_REQUEST_REPLY_SERVER:
      QV_LOG(LOG_LEVEL_TRACE, "NEW Rep ZMQ_SOCKET = %p, Local Identity = %s", handle, localIdentity.c_str());
      connectOrBind();
      // The send timeout governs calls on the socket rather than its connections, so it still
      // counts when set after the bind. A server gets no receive timeout here, a client no send
      // timeout.
      socket->set(zmq::sockopt::sndtimeo, ZMQMessagePipeProvider::RequestReplyTimeoutMs);
      break;
    case PIPE_KIND_REQUEST_REPLY_CLIENT:
      QV_LOG(LOG_LEVEL_TRACE, "NEW Req ZMQ_SOCKET = %p, Local Identity = %s", handle, localIdentity.c_str());
      connectOrBind();
      socket->set(zmq::sockopt::rcvtimeo, ZMQMessagePipeProvider::RequestReplyTimeoutMs);
      break;
    case PIPE_KIND_EVENT_SENDER:
    case PIPE_KIND_EVENT_LISTENER:
      QV_LOG(LOG_LEVEL_TRACE, kind == PIPE_KIND_EVENT_SENDER ? "NEW Pub ZMQ_SOCKET = %p" : "NEW Sub ZMQ_SOCKET = %p",
             handle);
      // ZeroMQ uses a routing id only for connections made after it is set, hence before
      // connectOrBind. It takes 1 to 255 bytes; a longer one throws, which CreatePipeLocked treats
      // as a failed attempt.
      socket->set(zmq::sockopt::routing_id, routingId);
      if (kind == PIPE_KIND_EVENT_SENDER) {
        // Its peers only subscribe: it takes short messages and queues few,
        // and applies their subscriptions itself (the sender drains them,
        // zmqmessagepipeeventsender.h). Over tcp the bound on what it sends
        // is the sender's, in bytes; the queue options hold for pipes made
        // after they are set, so they are set before the bind.
        const bool inproc = endpoint.rfind("inproc://", 0) == 0;
        // Zero means no limit on queued messages in ZeroMQ, so over tcp the byte budget that
        // MakePipe passes to the sender is what bounds the queue. Inproc is the reverse: a message
        // limit here and a budget of 0 there. Both places test the same prefix and have to change
        // together.
        socket->set(zmq::sockopt::sndhwm, inproc ? ZMQMessagePipeProvider::EventSendQueueMessages : 0);
        // Replaces the general MaxMessageSize set above for every kind, so it must come after it.
        socket->set(zmq::sockopt::maxmsgsize, ZMQMessagePipeEventSender::MaxUpstreamBytes);
        socket->set(zmq::sockopt::rcvhwm, ZMQMessagePipeEventSender::UpstreamQueueMessages);
        // Without manual mode the XPUB would apply each subscription as it reads it, and the
        // sender could not refuse any.
        socket->set(zmq::sockopt::xpub_manual, 1);
      }
      connectOrBind();
      break;
  }
  return socket;
}

// The sender identity of request/reply pipes: the process-wide registry's.
std::string RequestSenderIdentity() { return ServerRegistry::Get().identity; }

// The pointer returned is borrowed, the map keeps ownership; null when the key is absent.
template <typename Pipe>
Pipe* Lookup(const std::unordered_map<PipeKey, std::unique_ptr<Pipe>, PipeKeyHash>& map, const PipeKey& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second.get();
}

}  // namespace

const char* PipeKindName(PipeKind kind) {
  switch (kind) {
    case PIPE_KIND_REQUEST_REPLY_SERVER: return "request/reply server";
    case PIPE_KIND_REQUEST_REPLY_CLIENT: return "request/reply client";
    case PIPE_KIND_EVENT_SENDER: return "event server";
    case PIPE_KIND_EVENT_LISTENER: return "event listener";
  }
  return "unknown";
}

// The kind is not part of a key, since each kind has its own map: a server and a client may share
// one key, while one address under two identities gives two pipes.
bool operator==(const PipeKey& a, const PipeKey& b) {
  return a.address == b.address && a.identity == b.identity;
}

// Covers the same two fields as operator==, so equal keys hash alike; a field added to one belongs
// in the other. Overflow simply wraps, the arithmetic being unsigned.
uint64_t PipeKeyHash::Hash(const PipeKey& key) {
  return MessageAddressHash::Hash(key.address) * 111 + Fnv1a64(key.identity);
}

ZMQMessagePipeProvider::ZMQMessagePipeProvider(ZMQMessageContext* owner)
    : owner_(owner), remoteDeviceHandler_(std::make_unique<RemoteDeviceHandler>()) {}

ZMQMessagePipeProvider::~ZMQMessagePipeProvider() { Cleanup(); }

AMessageContext* ZMQMessagePipeProvider::GetContext() const { return owner_; }

// Splits at the last colon: "device:5555" gives "device" and 5555, "device" gives
// DefaultServerPort, and ":5555" gives "localhost" and 5555. On failure host holds the whole text
// and port is 0, so callers must look at the result first.
bool ZMQMessagePipeProvider::ParseHostPort(const std::string& text, std::string& host, uint32_t& port) {
  host = text;
  port = 0;
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    port = DefaultServerPort;
  } else {
    const long value = std::strtol(text.c_str() + colon + 1, nullptr, 10);
    // strtol returns 0 when no digits follow the colon, so the lower limit also rejects "device:";
    // "device:70000" fails the upper one.
    if (value < 1 || value > 65535) {
      QV_LOG(LOG_LEVEL_ERROR, "Invalid port in %s", text.c_str());
      return false;
    }
    port = static_cast<uint32_t>(value);
    host = text.substr(0, colon);
  }
  if (host.empty()) host = "localhost";
  return true;
}

std::string ZMQMessagePipeProvider::BindEndpoint(const std::string& endpoint) {
  static const std::string kTcp = "tcp://";
  static const std::string kLocalhost = "localhost";
  if (endpoint.compare(0, kTcp.size(), kTcp) != 0) return endpoint;
  const std::size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos || colon < kTcp.size()) return endpoint;
  if (endpoint.compare(kTcp.size(), colon - kTcp.size(), kLocalhost) != 0 ||
      colon - kTcp.size() != kLocalhost.size()) {
    return endpoint;
  }
  return kTcp + "127.0.0.1" + endpoint.substr(colon);
}

// Transports are cached by address and type. The options are left out of the key, so addresses
// differing only in options share a transport and pass their options at each Resolve. A failure is
// not cached and is tried afresh next time.
std::shared_ptr<TransportProvider> ZMQMessagePipeProvider::GetTransportProviderLocked(
    const MessageAddress& address) {
  const TransportKey key(address.address, address.type);
  auto it = transports_.find(key);
  if (it != transports_.end()) return it->second;
  std::shared_ptr<TransportProvider> transport;
  switch (address.type) {
    case MessageAddressType::LOOPBACK:
      transport = std::make_shared<ZMQLoopbackAddressProvider>(address.address);
      break;
    case MessageAddressType::SOCKET: {
      std::string host;
      uint32_t port = 0;
      if (!ParseHostPort(address.address, host, port)) return nullptr;
      transport = std::make_shared<ZMQSocketAddressProvider>(host, port);
      break;
    }
    default:  // NONE, IPC and unknown types have no transport
      return nullptr;
  }
  transports_.emplace(key, transport);
  return transport;
}

// Failure shows as a default MessageAddress, which CreatePipeLocked detects with IsNone.
MessageAddress ZMQMessagePipeProvider::ResolveLocked(const MessageAddress& logical, bool forceNew) {
  std::shared_ptr<TransportProvider> transport = GetTransportProviderLocked(logical);
  if (!transport) return MessageAddress();
  MessageAddress resolved = transport->Resolve(logical.options, forceNew);
  QV_LOG(LOG_LEVEL_VERBOSE, "Resolved address for %s is %s", logical.ToString().c_str(),
         resolved.ToString().c_str());
  return resolved;
}

MessageAddress ZMQMessagePipeProvider::Resolve(const MessageAddress& logical, bool forceNew) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ResolveLocked(logical, forceNew);
}

std::string ZMQMessagePipeProvider::MakeEndpointLocked(const MessageAddress& address) {
  // Used as a check: an unsupported type, or a socket address whose port does not parse, yields an
  // empty endpoint. It also leaves a cached transport for the address asked about.
  if (!GetTransportProviderLocked(address)) return std::string();
  std::string endpoint = address.type == MessageAddressType::LOOPBACK ? "inproc://" : "tcp://";
  endpoint += address.address;
  if (!address.options.empty()) endpoint += "?" + address.options;
  return endpoint;
}

std::string ZMQMessagePipeProvider::MakeEndpoint(const MessageAddress& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  return MakeEndpointLocked(address);
}

AMessagePipe* ZMQMessagePipeProvider::FindPipeLocked(PipeKind kind, const PipeKey& key) const {
  switch (kind) {
    case PIPE_KIND_REQUEST_REPLY_SERVER: return Lookup(reqRepServers_, key);
    case PIPE_KIND_REQUEST_REPLY_CLIENT: return Lookup(reqRepClients_, key);
    case PIPE_KIND_EVENT_SENDER: return Lookup(eventSenders_, key);
    case PIPE_KIND_EVENT_LISTENER: return Lookup(eventListeners_, key);
  }
  return nullptr;
}

// Expects no pipe of this kind under the key: the assignments below would destroy an existing one
// and leave its pointer in pipeKinds_. A zmq::error_t from OpenSocket escapes before any map is
// touched, so the caller can simply try again.
AMessagePipe* ZMQMessagePipeProvider::MakePipe(PipeKind kind, const PipeKey& key,
                                               const MessageAddress& resolved,
                                               const std::string& endpoint, bool connect) {
  zmq::context_t* context = owner_->GetZMQContext();
  std::unique_ptr<zmq::socket_t> socket =
      OpenSocket(*context, kind, endpoint, connect, resolved.ToString(), key.identity);
  AMessagePipe* pipe = nullptr;
  switch (kind) {
    case PIPE_KIND_REQUEST_REPLY_SERVER:
    case PIPE_KIND_REQUEST_REPLY_CLIENT: {
      // Stays empty for a server; only a client can reopen its socket.
      ZMQMessagePipeRequestReply::SocketFactory reopen;
      if (kind == PIPE_KIND_REQUEST_REPLY_CLIENT) {
        const std::string identity = key.identity;
        // Everything is captured by value, so the factory outlives this call and touches no
        // provider state. It connects to the endpoint already resolved, without a new lookup; the
        // empty routing id is unused for this kind. The context is a bare pointer and must outlive
        // the pipe.
        reopen = [context, endpoint, identity] {
          return OpenSocket(*context, PIPE_KIND_REQUEST_REPLY_CLIENT, endpoint, true, "", identity);
        };
      }
      auto made = std::make_unique<ZMQMessagePipeRequestReply>(owner_, resolved, std::move(socket),
                                                                key.identity, std::move(reopen));
      made->senderIdentity = RequestSenderIdentity();
      pipe = made.get();
      (kind == PIPE_KIND_REQUEST_REPLY_SERVER ? reqRepServers_ : reqRepClients_)[key] = std::move(made);
      break;
    }
    case PIPE_KIND_EVENT_SENDER: {
      const int64_t budget = endpoint.rfind("inproc://", 0) == 0 ? 0 : SubscriberBound::DefaultBudgetBytes;
      auto made = std::make_unique<ZMQMessagePipeEventSender>(owner_, resolved, std::move(socket), *context,
                                                              budget);
      pipe = made.get();
      eventSenders_[key] = std::move(made);
      break;
    }
    case PIPE_KIND_EVENT_LISTENER: {
      auto made = std::make_unique<ZMQMessagePipeEventListener>(owner_, resolved, std::move(socket));
      pipe = made.get();
      eventListeners_[key] = std::move(made);
      break;
    }
  }
  pipeKinds_[pipe] = std::make_pair(key, kind);
  return pipe;
}

// The key holds the address as requested, not as resolved, so asking again finds the same pipe
// even if its bind moved to another port. For an existing pipe `connect` is not considered.
AMessagePipe* ZMQMessagePipeProvider::CreatePipeLocked(PipeKind kind, const PipeKey& key, bool connect) {
  if (AMessagePipe* existing = FindPipeLocked(kind, key)) return existing;
  const std::string logicalText = key.address.ToString();
  for (unsigned attempt = 0; attempt < PipeCreateAttempts; ++attempt) {
    // Only a bound pipe may move to another port; a concrete address or a
    // peer's endpoint is tried as it is.
    const bool forceNew = attempt > 0 && !connect && key.address.IsLogical();
    const MessageAddress resolved = ResolveLocked(key.address, forceNew);
    // Ends at once rather than using up the attempts: only errors thrown by ZeroMQ are retried.
    if (resolved.IsNone()) return nullptr;
    try {
      return MakePipe(kind, key, resolved, MakeEndpointLocked(resolved), connect);
    } catch (const zmq::error_t& e) {
      QV_LOG(LOG_LEVEL_VERBOSE, "failed to create %s socket for %s (%s) #%u: %s", PipeKindName(kind),
             logicalText.c_str(), resolved.ToString().c_str(), attempt, e.what());
    }
  }
  QV_LOG(LOG_LEVEL_ERROR, "Failed to create %s socket for %s after %u tries", PipeKindName(kind),
         logicalText.c_str(), PipeCreateAttempts);
  return nullptr;
}

// Servers bind and clients connect; for event pipes the caller chooses. The pointer stays the
// provider's and is valid until the pipe is disposed of or Cleanup runs. A failed creation gives
// null, which dynamic_cast passes through.
AMessagePipeRequestReply* ZMQMessagePipeProvider::GetRequestReplyServer(const MessageAddress& address,
                                                                        const std::string& localIdentity) {
  std::lock_guard<std::mutex> lock(mutex_);
  return dynamic_cast<AMessagePipeRequestReply*>(
      CreatePipeLocked(PIPE_KIND_REQUEST_REPLY_SERVER, PipeKey{address, localIdentity}, false));
}

AMessagePipeRequestReply* ZMQMessagePipeProvider::GetRequestReplyClient(const MessageAddress& address,
                                                                        const std::string& localIdentity) {
  std::lock_guard<std::mutex> lock(mutex_);
  return dynamic_cast<AMessagePipeRequestReply*>(
      CreatePipeLocked(PIPE_KIND_REQUEST_REPLY_CLIENT, PipeKey{address, localIdentity}, true));
}

AMessagePipeEventSender* ZMQMessagePipeProvider::GetEventSender(const MessageAddress& address,
                                                                const std::string& identity, bool connect) {
  std::lock_guard<std::mutex> lock(mutex_);
  return dynamic_cast<AMessagePipeEventSender*>(
      CreatePipeLocked(PIPE_KIND_EVENT_SENDER, PipeKey{address, identity}, connect));
}

AMessagePipeEventListener* ZMQMessagePipeProvider::GetEventListener(const MessageAddress& address,
                                                                    const std::string& identity,
                                                                    bool connect) {
  std::lock_guard<std::mutex> lock(mutex_);
  return dynamic_cast<AMessagePipeEventListener*>(
      CreatePipeLocked(PIPE_KIND_EVENT_LISTENER, PipeKey{address, identity}, connect));
}

// Moves a pipe's ownership out of the maps without destroying it, so getters no longer find it.
// The pointer serves only as a key until it is found, so an unknown or null one gives a warning
// and an empty TakenPipe.
ZMQMessagePipeProvider::TakenPipe ZMQMessagePipeProvider::TakePipeLocked(AMessagePipe* pipe) {
  TakenPipe taken;
  auto it = pipeKinds_.find(pipe);
  if (it == pipeKinds_.end()) {
    QV_LOG(LOG_LEVEL_WARNING, "Can't find the message pipe in the reverse map");
    return taken;
  }
  // Copied, not referenced: the erase below destroys the entry they come from.
  const PipeKey key = it->second.first;
  const PipeKind kind = it->second.second;
  pipeKinds_.erase(it);
  const auto take = [&](auto& map) {
    auto found = map.find(key);
    if (found == map.end()) {
      QV_LOG(LOG_LEVEL_ERROR, "Can't find the message pipe");
      return;
    }
    QV_LOG(LOG_LEVEL_VERBOSE, "Deleting the pipe %p (%s)", static_cast<void*>(pipe),
           pipe->GetAddress().ToString().c_str());
    taken.pipe = pipe;
    // The owner moves out before the erase, which would otherwise destroy the pipe under mutex_
    // with calls possibly still running on it.
    taken.owner = std::move(found->second);
    map.erase(found);
  };
  switch (kind) {
    case PIPE_KIND_REQUEST_REPLY_SERVER: take(reqRepServers_); break;
    case PIPE_KIND_REQUEST_REPLY_CLIENT: take(reqRepClients_); break;
    case PIPE_KIND_EVENT_SENDER: take(eventSenders_); break;
    case PIPE_KIND_EVENT_LISTENER: take(eventListeners_); break;
  }
  return taken;
}

// Call without mutex_, since WaitUntilIdle can block. Entries without an owner, from a failed
// TakePipeLocked, are skipped.
void ZMQMessagePipeProvider::DestroyTaken(std::vector<TakenPipe>& taken) {
  // All are marked first, so every call in flight on any of them winds down
  // at the same time.
  for (TakenPipe& entry : taken) {
    if (entry.owner) entry.pipe->shutdown.store(true, std::memory_order_release);
  }
  for (TakenPipe& entry : taken) {
    if (!entry.owner) continue;
    // Calls in flight still use the object, so it is destroyed only once they have left.
    entry.pipe->WaitUntilIdle();
    entry.owner.reset();
  }
  taken.clear();
}

void ZMQMessagePipeProvider::DisposePipe(AMessagePipe* pipe) {
  std::vector<TakenPipe> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    taken.push_back(TakePipeLocked(pipe));
  }
  DestroyTaken(taken);
}

bool ZMQMessagePipeProvider::DisposeRequestReplyClient(const MessageAddress& address,
                                                       const std::string& localIdentity) {
  std::vector<TakenPipe> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Found and taken under one lock, so no other thread can dispose of the pipe in between.
    AMessagePipe* pipe = FindPipeLocked(PIPE_KIND_REQUEST_REPLY_CLIENT, PipeKey{address, localIdentity});
    if (pipe == nullptr) return false;
    taken.push_back(TakePipeLocked(pipe));
  }
  DestroyTaken(taken);
  return true;
}

// Only marks the pipes: they stay in their maps, and waiting for them and destroying them is left
// to DisposePipe or Cleanup.
void ZMQMessagePipeProvider::ShutdownPipes() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : reqRepServers_) entry.second->shutdown = true;
  for (auto& entry : reqRepClients_) entry.second->shutdown = true;
  for (auto& entry : eventSenders_) entry.second->shutdown = true;
  for (auto& entry : eventListeners_) entry.second->shutdown = true;
}

// Also run by the destructor; after an earlier call it finds no pipes left. The loop ends because
// TakePipeLocked erases the pipeKinds_ entry before anything else can fail.
void ZMQMessagePipeProvider::Cleanup() {
  std::vector<TakenPipe> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!pipeKinds_.empty()) taken.push_back(TakePipeLocked(pipeKinds_.begin()->first));
    // A pipe still here has no entry in pipeKinds_, so the loop above could not reach it.
    if (!reqRepServers_.empty() || !reqRepClients_.empty() || !eventSenders_.empty() ||
        !eventListeners_.empty()) {
      QV_LOG(LOG_LEVEL_ERROR,
             "Maps are not empty, something is not right..        reqRepServers(%lu),         "
             "reqRepClients(%lu),         eventSenders(%lu),         eventListeners(%lu) ",
             static_cast<unsigned long>(reqRepServers_.size()),
             static_cast<unsigned long>(reqRepClients_.size()),
             static_cast<unsigned long>(eventSenders_.size()),
             static_cast<unsigned long>(eventListeners_.size()));
    }
    // May go before the pipes are destroyed, as MakePipe gives them a resolved address and no
    // transport.
    transports_.clear();
    remoteDeviceHandler_->Cleanup();
  }
  // Waiting for the calls in flight happens without the provider's mutex,
  // so other threads' getters go on meanwhile.
  DestroyTaken(taken);
}

}  // namespace qv
