// The ZeroMQ pipe provider (see amessagepipeprovider.h).
//
// Transports per (address text, type): LOOPBACK becomes inproc://<name>,
// SOCKET tcp://<host>:<port>; NONE and IPC have none, so no pipe is made for
// them. Sockets by kind:
//
//   kind                   socket  set up
//   request/reply server   REP     bind, ZMQ_SNDTIMEO 60000
//   request/reply client   REQ     connect, ZMQ_RCVTIMEO 60000
//   event server (sender)  XPUB    ZMQ_ROUTING_ID = resolved text,
//                                  ZMQ_SNDHWM 100000 over inproc, 0 over
//                                  tcp (the sender's byte budget bounds
//                                  it), ZMQ_MAXMSGSIZE 4096, ZMQ_RCVHWM
//                                  16, ZMQ_XPUB_MANUAL 1, then
//   event listener         SUB       connect or bind as asked
//
// The sender's XPUB publishes as a PUB would; it also reports
// subscriptions, so a device can wait for its subscriber before it
// publishes (AMessagePipeEventSender::WaitForSubscriber).
//
// A publisher drops, without a word, what it cannot queue for a
// subscriber. ZeroMQ's default queue of 1,000 messages filled whenever an
// I/O thread was starved for a few hundred milliseconds while a playback
// sent hundreds of events a tick, and events were lost; 100,000 rides out
// far longer stalls at any rate a device sends. Over tcp no message bound
// is set at all: what the subscribers make the sender hold is bounded in
// bytes (subscriberbound.h).
//
// Every socket has ZMQ_LINGER 0 and ZMQ_MAXMSGSIZE 256 MiB, 4096 for an
// event sender (a peer that
// sends a larger frame is disconnected by ZeroMQ). Binding a tcp endpoint whose host is
// "localhost" binds 127.0.0.1 (all peers share this computer); the address
// is still advertised as "localhost". A pipe that cannot be made is retried
// up to five times: a bound pipe with a logical address tries a fresh port
// each time, anything else the same endpoint again.
//
// One mutex guards the maps and transports on every creation and disposal
// path; sends and receives never take it. Disposal (DisposePipe, Cleanup)
// takes the pipe out of the maps under that mutex, then, without it, marks
// the pipe shut down, waits until no call is in flight on it
// (AMessagePipe::InUse; each ends within one poll round) and destroys it.
// So a disposal behind a blocked receive returns, and it holds up no other
// caller of the provider.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <zmq.hpp>

#include "amessagepipeprovider.h"
#include "transportprovider.h"

namespace qv {

class ZMQMessageContext;
class ZMQMessagePipeBase;
class ZMQMessagePipeRequestReply;
class ZMQMessagePipeEventSender;
class ZMQMessagePipeEventListener;

enum PipeKind {
  PIPE_KIND_REQUEST_REPLY_SERVER = 0,
  PIPE_KIND_REQUEST_REPLY_CLIENT = 1,
  PIPE_KIND_EVENT_SENDER = 2,
  PIPE_KIND_EVENT_LISTENER = 3,
};

// "request/reply server", "request/reply client", "event server",
// "event listener".
const char* PipeKindName(PipeKind kind);

// A pipe's key: the logical address as requested and the identity.
struct PipeKey {
  MessageAddress address;
  std::string identity;
};
bool operator==(const PipeKey& a, const PipeKey& b);

// MessageAddressHash(address) * 111 + FNV-1a(identity), wrapping 64-bit.
struct PipeKeyHash {
  std::size_t operator()(const PipeKey& key) const { return static_cast<std::size_t>(Hash(key)); }
  static uint64_t Hash(const PipeKey& key);
};

class ZMQMessagePipeProvider final : public AMessagePipeProvider {
 public:
  static constexpr unsigned PipeCreateAttempts = 5;
  static constexpr int RequestReplyTimeoutMs = 60000;
  static constexpr uint32_t DefaultServerPort = 17975;
  // ZMQ_SNDHWM of every event sender, in messages per subscriber.
  static constexpr int EventSendQueueMessages = 100000;
  // ZMQ_MAXMSGSIZE of every socket.
  static constexpr int64_t MaxMessageSize = int64_t{256} << 20;

  explicit ZMQMessagePipeProvider(ZMQMessageContext* owner);
  ~ZMQMessagePipeProvider() override;

  void Cleanup() override;
  AMessageContext* GetContext() const override;
  RemoteDeviceHandler* GetRemoteDeviceHandler() const override { return remoteDeviceHandler_.get(); }
  MessageAddress Resolve(const MessageAddress& logical, bool forceNew) override;

  AMessagePipeRequestReply* GetRequestReplyServer(const MessageAddress& address,
                                                  const std::string& localIdentity) override;
  AMessagePipeRequestReply* GetRequestReplyClient(const MessageAddress& address,
                                                  const std::string& localIdentity) override;
  AMessagePipeEventSender* GetEventSender(const MessageAddress& address, const std::string& identity,
                                          bool connect) override;
  AMessagePipeEventListener* GetEventListener(const MessageAddress& address, const std::string& identity,
                                              bool connect) override;

  void DisposePipe(AMessagePipe* pipe) override;
  bool DisposeRequestReplyClient(const MessageAddress& address, const std::string& localIdentity) override;
  void ShutdownPipes() override;

  // "host:port" → host ("localhost" when empty) and port (17975 without a
  // ':'; otherwise the number after the last ':', which must lie in
  // 1..65535, else "Invalid port in %s" and false).
  static bool ParseHostPort(const std::string& text, std::string& host, uint32_t& port);
  // The ZeroMQ endpoint of an address ("" when it has no transport).
  std::string MakeEndpoint(const MessageAddress& address);
  // The endpoint to bind for `endpoint`: a tcp host "localhost" becomes
  // 127.0.0.1.
  static std::string BindEndpoint(const std::string& endpoint);

 private:
  using TransportKey = std::pair<std::string, MessageAddressType>;
  template <typename Pipe>
  using PipeMap = std::unordered_map<PipeKey, std::unique_ptr<Pipe>, PipeKeyHash>;

  std::shared_ptr<TransportProvider> GetTransportProviderLocked(const MessageAddress& address);
  MessageAddress ResolveLocked(const MessageAddress& logical, bool forceNew);
  std::string MakeEndpointLocked(const MessageAddress& address);
  AMessagePipe* CreatePipeLocked(PipeKind kind, const PipeKey& key, bool connect);
  AMessagePipe* MakePipe(PipeKind kind, const PipeKey& key, const MessageAddress& resolved,
                         const std::string& endpoint, bool connect);
  AMessagePipe* FindPipeLocked(PipeKind kind, const PipeKey& key) const;

  // A pipe taken out of the maps, still to be destroyed.
  struct TakenPipe {
    AMessagePipe* pipe = nullptr;
    std::unique_ptr<ZMQMessagePipeBase> owner;  // null when nothing was taken
  };
  // Forgets `pipe` (logged as deleted) and hands it over.
  TakenPipe TakePipeLocked(AMessagePipe* pipe);
  // Marks every taken pipe shut down, then waits for each to be idle and
  // destroys it. Called without the mutex.
  static void DestroyTaken(std::vector<TakenPipe>& taken);

  std::mutex mutex_;
  ZMQMessageContext* owner_;  // not owned
  std::map<TransportKey, std::shared_ptr<TransportProvider>> transports_;
  PipeMap<ZMQMessagePipeRequestReply> reqRepServers_;
  PipeMap<ZMQMessagePipeRequestReply> reqRepClients_;
  PipeMap<ZMQMessagePipeEventSender> eventSenders_;
  PipeMap<ZMQMessagePipeEventListener> eventListeners_;
  std::unordered_map<AMessagePipe*, std::pair<PipeKey, PipeKind>> pipeKinds_;
  std::unique_ptr<RemoteDeviceHandler> remoteDeviceHandler_;
};

}  // namespace qv
