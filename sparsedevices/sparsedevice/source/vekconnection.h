// VekConnection: a device's conversation with the Vek.
//
// It holds the request client to the Vek and the pipes the set-up
// conversation hands out, and it sends every request a device makes of the
// Vek: the set-up conversation (event addresses, registration, the
// data-event sender's address, the channel list), the unregistration, the
// questions about channels and devices, and the request pipes to other
// devices. A SparseDevice owns one and forwards to it.
//
// Set-up conversation, each request waiting RequestTimeoutMs() (15000 ms by
// default): Open asks GetServerEventAddress (the listener subscribes to
// "qv.vek") and GetServerDataEventBroadcastAddress, BindRequestServer binds
// the request server "sparseDevice.<name>", Register sends
// RegisterSparseDevice and CreateServerDataEventListenerAddress (the
// data-event sender binds there and waits, as long as for a request, until
// the Vek's listener has subscribed; the wait takes its time from the
// device's TimeSource and ends at once when the application quits),
// GetChannelInfos gives the channel list.
//
// The pipes are the pipe provider's; the request client is disposed by Close
// (and the destructor). Threads: the device's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "amessagecontext.h"
#include "amessagepipe.h"
#include "channels.pb.h"
#include "devicedescriptor.h"
#include "messageutils.h"
#include "timesource.h"
#include "vekrequests.pb.h"

namespace qv {

class AMessagePipeProvider;

class VekConnection {
 public:
  static constexpr int64_t kDefaultRequestTimeoutMs = 15000;
  static constexpr int64_t kChannelMappingTimeoutMs = 2000;
  static constexpr int kChannelMappingAttempts = 5;
  // The wait for the data-event subscriber looks at the socket for at most
  // this long (real time) between two looks at the quit request.
  static constexpr int64_t kSubscriberPollMs = 20;

  // What the wait for the data-event subscriber is measured with, and what
  // ends it early: `quitRequested` (may be empty) is asked before each look
  // at the socket, and true ends the wait at once.
  struct SubscriberWait {
    TimeSource& timeSource;
    std::function<bool()> quitRequested;
  };

  VekConnection() = default;
  ~VekConnection() { Close(); }
  VekConnection(const VekConnection&) = delete;
  VekConnection& operator=(const VekConnection&) = delete;

  // Makes the request client to the Vek in `context` under `name`, then
  // asks for the Vek's event and data-event broadcast addresses and connects
  // a listener to each (the first subscribed to "qv.vek"). False (logged)
  // at the first step that fails; the pipes made so far stay.
  bool Open(AMessageContext* context, const std::string& name);
  // Binds the device's request server "sparseDevice.<name>" at the
  // context's address; null (logged) when it cannot be made.
  AMessagePipeRequestReply* BindRequestServer(const std::string& name);
  // qv.vek.RegisterSparseDevice of `descriptor` with its request server's
  // address, then qv.vek.CreateServerDataEventListenerAddress and the
  // data-event sender there. The assigned id goes to `deviceId` and the
  // Vek's statistics switch to `automaticStats`; false when a step fails or
  // the id is 0. The wait for the subscriber as `wait` says; neither a wait
  // that ran out nor one a quit ended is a failure (the device is
  // registered then, and a quitting application unregisters it).
  bool Register(const DeviceDescriptor& descriptor, AMessagePipeRequestReply* requestServer, uint32_t& deviceId,
                bool& automaticStats, const SubscriberWait& wait);
  // qv.vek.UnregisterSparseDevice waiting `timeoutMs`; whether it was answered.
  bool Unregister(uint32_t deviceId, const std::string& name, int64_t timeoutMs);
  // Disposes the request client (the other pipes stay the provider's).
  void Close();

  // One request to the Vek (refused, logged, without a usable client, and
  // while the abandon check holds).
  template <typename Request, typename Reply>
  bool Send(const Request& request, Reply* reply, int64_t timeoutMs) {
    return Usable() && !Abandoned(request) && MessageUtils::SendReceive(serverClient_, request, reply, timeoutMs);
  }
  template <typename Request, typename Reply, typename Error>
  bool Send(const Request& request, Reply* reply, Error* error, int64_t timeoutMs) {
    return Usable() && !Abandoned(request) &&
           MessageUtils::SendReceive(serverClient_, request, reply, error, timeoutMs);
  }
  // While `abandoned` holds (a quit during the device's start-up), no
  // request but the unregistration goes out: each is refused unsent,
  // logged at info level. Null: none is refused.
  void SetAbandonCheck(std::function<bool()> abandoned) { abandoned_ = std::move(abandoned); }
  bool Usable() const;
  // Whether the abandon check refuses `request` (logged).
  bool Abandoned(const google::protobuf::MessageLite& request) const;
  // A client that is there and not shut down (logged otherwise).
  static bool ClientUsable(const AMessagePipeRequestReply* client);

  // --- Questions about channels and devices -----------------------------
  // qv.vek.GetChannelInfos.
  bool GetChannelInfos(vek::GetChannelInfos::Reply* reply);
  // The device producing `channelName` (qv.vek.GetChannelMappings, up to 5
  // attempts of 2000 ms); "" when none.
  std::string GetChannelProviderDeviceName(const std::string& channelName);
  // The first of `devices` that produces it, else the last producer listed.
  std::string GetChannelProviderDeviceNameByPriority(const std::string& channelName,
                                                     const std::vector<std::string>& devices);
  AMessagePipeRequestReply* GetChannelProviderDeviceRequestReplyPipe(const std::string& channelName,
                                                                     const std::vector<std::string>& devices,
                                                                     const std::string& identity);
  // A request client to another device, its address asked of the Vek.
  AMessagePipeRequestReply* GetDeviceRequestReplyPipe(const std::string& deviceName, const std::string& identity);
  // A request client to another device at `addressText`; null (logged
  // "Failed to create device request reply pipe") unless the address is a
  // local endpoint (LOOPBACK, IPC, or SOCKET on localhost / 127.x / ::1).
  AMessagePipeRequestReply* GetDeviceRequestReplyPipeFromAddress(const std::string& deviceName,
                                                                 const std::string& addressText,
                                                                 const std::string& identity);

  // The two steps above on any request client to the Vek and pipe
  // provider; the device application opens its pipes to devices with them.
  struct PeerPipe {
    std::string deviceName;
    std::string identity;          // the new pipe's local identity
    bool identityInRequest;        // the address request names it too
    std::string hostIdentity;      // named in the log line ("" logs "host")
  };
  static AMessagePipeRequestReply* RequestDeviceRequestReplyPipe(AMessagePipeRequestReply* vekClient,
                                                                 AMessagePipeProvider* provider,
                                                                 const PeerPipe& peer, int64_t timeoutMs);
  static AMessagePipeRequestReply* DeviceRequestReplyPipeAt(AMessagePipeProvider* provider, const PeerPipe& peer,
                                                            const std::string& addressText);

  std::vector<std::string> FindChannelsOfType(const std::string& channelType, bool flag);
  std::vector<std::string> FindDevicesOfType(uint32_t deviceType);
  std::vector<std::string> FindDeviceChannels(const std::string& deviceName, ch::ChannelRole role,
                                              const std::string& namePart);
  bool GetDeviceInfo(const std::string& deviceName, vek::GetDeviceInfo::Reply* reply);
  bool GetDeviceInfos(vek::GetDeviceInfos::Reply* reply);

  // --- Settings and pipes ----------------------------------------------
  // How long each request waits for its answer (default 15000 ms).
  int64_t RequestTimeoutMs() const { return requestTimeoutMs_; }
  void SetRequestTimeoutMs(int64_t timeoutMs) { requestTimeoutMs_ = timeoutMs; }
  // The host identity named in the peer-pipe log line ("" logs "host").
  void SetHostIdentity(const std::string& identity) { hostIdentity_ = identity; }
  AMessageContext* GetContext() const { return context_; }
  AMessagePipeRequestReply* GetServerClient() const { return serverClient_; }
  AMessagePipeEventListener* GetServerEventListener() const { return serverEventListener_; }
  AMessagePipeEventListener* GetDataEventListener() const { return dataEventListener_; }
  AMessagePipeEventSender* GetDataEventSender() const { return dataEventSender_; }

 private:
  enum class SubscriberWaitEnd { kSubscribed, kTimedOut, kQuit };
  // The data-event sender's wait for its first subscriber, at most
  // RequestTimeoutMs() on wait.timeSource.
  SubscriberWaitEnd WaitForDataEventSubscriber(const SubscriberWait& wait);
  AMessagePipeProvider* Provider() const { return context_ != nullptr ? context_->GetPipeProvider() : nullptr; }
  // qv.vek.GetChannelMappings with its retries; false after the last one.
  bool RequestChannelMappings(const std::string& channelName, vek::GetChannelMappings::Reply* reply);

  AMessageContext* context_ = nullptr;                        // not owned
  std::function<bool()> abandoned_;
  AMessagePipeRequestReply* serverClient_ = nullptr;          // the provider's; disposed by Close
  AMessagePipeEventListener* serverEventListener_ = nullptr;  // the provider's
  AMessagePipeEventListener* dataEventListener_ = nullptr;    // the provider's
  AMessagePipeEventSender* dataEventSender_ = nullptr;        // the provider's
  int64_t requestTimeoutMs_ = kDefaultRequestTimeoutMs;
  std::string hostIdentity_;
};

}  // namespace qv
