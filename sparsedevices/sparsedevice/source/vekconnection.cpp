/*
 * Keeps a device's link to the Vek: it connects the request client and two event listeners,
 * registers the device, and answers questions about channels and devices over the same client.
 * Open must succeed before Register, because registration needs both the client and the data event
 * listener; Register in turn creates the sender for data events. Lookups of other devices go from
 * channel name to device name to address to pipe, and only addresses on this computer are
 * connected. Failures are logged and returned as false, null or an empty result. Close gives back
 * the request client, after which further requests are refused.
 */
#include "vekconnection.h"

#include <algorithm>
#include <exception>

#include "amessagepipeprovider.h"
#include "descriptors.pb.h"
#include "logger.h"
#include "messageaddress.h"
#include "sparsedevicehelper.h"
#include "stringutils.h"
#include "timeouts.h"

namespace qv {

bool VekConnection::Usable() const { return ClientUsable(serverClient_); }

// Asks the abandoned_ callback, if one is set, whether start-up has been given up. True means the
// request is to be dropped; the log line names its type, so a missing request can be traced.
bool VekConnection::Abandoned(const google::protobuf::MessageLite& request) const {
  if (!abandoned_ || !abandoned_()) return false;
  QV_LOG(LOG_LEVEL_INFO, "Quitting during start-up: %s not sent", request.GetTypeName().c_str());
  return true;
}

// Tests the client it is given instead of the member, so the pipe lookup that works on a passed
// client can share it. A missing client and one that was shut down are logged apart.
bool VekConnection::ClientUsable(const AMessagePipeRequestReply* client) {
  if (client == nullptr) {
    QV_LOG(LOG_LEVEL_ERROR, "No request client to the VEK, SparseDevice must call Init() first");
    return false;
  }
  if (client->IsShutdown()) {
    QV_LOG(LOG_LEVEL_ERROR, "The request client to the VEK has been shut down");
    return false;
  }
  return true;
}

// Connects in a fixed order: the request client first, because the addresses of both listeners are
// asked for through it. The first failure ends the call with false and leaves the members set so
// far as they are. The context is kept, as BindRequestServer takes its address later.
bool VekConnection::Open(AMessageContext* context, const std::string& name) {
  context_ = context;
  AMessagePipeProvider* provider = Provider();
  if (provider == nullptr) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to get request reply client for VEK connection");
    return false;
  }
  serverClient_ = provider->GetRequestReplyClient(context_->GetAddress(), name);
  if (serverClient_ == nullptr) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to get request reply client for VEK connection");
    return false;
  }

  // Asks the Vek for an event address and connects a listener there.
  auto listenAt = [&](const auto& request, auto reply, const char* failure) -> AMessagePipeEventListener* {
    if (!Send(request, &reply, requestTimeoutMs_)) {
      QV_LOG(LOG_LEVEL_ERROR, "%s", failure);
      return nullptr;
    }
    AMessagePipeEventListener* listener =
        provider->GetEventListener(MessageAddress::FromString(reply.address()), name, true);
    if (listener == nullptr) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to get event listener for address @ %s", PrintableText(reply.address()).c_str());
    }
    return listener;
  };
  serverEventListener_ = listenAt(vek::GetServerEventAddress(), vek::GetServerEventAddress::Reply(),
                                  "Failed to get server event address");
  if (serverEventListener_ == nullptr) return false;
  // Subscribe may throw; the exception is turned into a false result here, so callers of Open have
  // one way of failure to handle.
  try {
    serverEventListener_->Subscribe("qv.vek");
  } catch (const std::exception& e) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to subscribe to the VEK's events: %s", e.what());
    return false;
  }
  // Observer channels subscribe this listener to their own types.
  dataEventListener_ = listenAt(vek::GetServerDataEventBroadcastAddress(),
                                vek::GetServerDataEventBroadcastAddress::Reply(),
                                "Failed to get server data event broadcast address");
  return dataEventListener_ != nullptr;
}

// Makes the server on which others reach this device, at the context's own type and address with a
// name of its own: "cam" gives "sparseDevice.cam". The context is touched only once a provider was
// found, so a missing one leads to null.
AMessagePipeRequestReply* VekConnection::BindRequestServer(const std::string& name) {
  AMessagePipeProvider* provider = Provider();
  AMessagePipeRequestReply* server = nullptr;
  if (provider != nullptr) {
    const MessageAddress& contextAddress = context_->GetAddress();
    server = provider->GetRequestReplyServer(
        MessageAddress(contextAddress.type, contextAddress.address, "sparseDevice." + name), "");
  }
  if (server == nullptr) QV_LOG(LOG_LEVEL_ERROR, "Failed to create device request reply pipe");
  return server;
}

// Works in two stages: the Vek first gives the device an id, then an address for its data events,
// to which the sender is attached. deviceId and automaticStats are written after the first stage,
// so they can be set even when the second one fails and the result is false.
bool VekConnection::Register(const DeviceDescriptor& descriptor, AMessagePipeRequestReply* requestServer,
                             uint32_t& deviceId, bool& automaticStats, const SubscriberWait& wait) {
  AMessagePipeProvider* provider = Provider();
  if (serverClient_ == nullptr || dataEventListener_ == nullptr || provider == nullptr) {
    QV_LOG(LOG_LEVEL_ERROR,
           "Failed to send register device message, SparseDevice must call Init() before sending RegisterDevice "
           "message");
    return false;
  }
  vek::RegisterSparseDevice request;
  descriptors::data::SparseDeviceDescription* description = request.mutable_device_description();
  description->set_device_name(descriptor.name);
  description->set_device_label(descriptor.label);
  description->set_device_type(DeviceTypeToName(descriptor.deviceType));
  description->set_device_application_id(descriptor.applicationId);
  description->set_qvsdk_application_id(descriptor.shimApplicationId);
  // A device without a request server registers with an empty address.
  request.set_request_reply_address(requestServer != nullptr ? requestServer->GetAddress().ToString() : "");
  vek::RegisterSparseDevice::Reply reply;
  if (!Send(request, &reply, requestTimeoutMs_)) return false;
  deviceId = static_cast<uint32_t>(reply.device_id());
  // An id of 0 means that the Vek did not register the device, even though the request itself was
  // answered.
  if (deviceId == 0) return false;
  automaticStats = reply.automatic_stats_enabled();

  vek::CreateServerDataEventListenerAddress addressRequest;
  addressRequest.set_device_id(static_cast<int32_t>(deviceId));
  vek::CreateServerDataEventListenerAddress::Reply addressReply;
  if (!Send(addressRequest, &addressReply, requestTimeoutMs_)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to get server data event listener address");
    return false;
  }
  dataEventSender_ = provider->GetEventSender(MessageAddress::FromString(addressReply.address()), "", false);
  if (dataEventSender_ == nullptr) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to get data event sender for address @ %s",
           PrintableText(addressReply.address()).c_str());
    return false;
  }
  // The Vek's listener connects to this address once it has handed it out,
  // and what the sender publishes before that connection is up is lost: a
  // playback started right after registration lost its beginning. Nothing
  // is sent until the listener has subscribed, or until the wait for it ran
  // out (then the device carries on, as its events may still find one).
  switch (WaitForDataEventSubscriber(wait)) {
    case SubscriberWaitEnd::kSubscribed:
      break;
    case SubscriberWaitEnd::kTimedOut:
      QV_LOG(LOG_LEVEL_WARNING,
             "No subscriber at the data event address @ %s after %lld ms: data events are lost until one comes",
             PrintableText(addressReply.address()).c_str(), static_cast<long long>(requestTimeoutMs_));
      break;
    case SubscriberWaitEnd::kQuit:
      QV_LOG(LOG_LEVEL_INFO, "Stopped waiting for a subscriber at the data event address @ %s: quitting",
             PrintableText(addressReply.address()).c_str());
      break;
  }
  return true;
}

// Needs dataEventSender_ to be set, which Register has checked. A shut-down socket is reported as
// kTimedOut, since no subscriber can come any more.
VekConnection::SubscriberWaitEnd VekConnection::WaitForDataEventSubscriber(const SubscriberWait& wait) {
  // The socket cannot be woken by a quit, so it is looked at in short
  // slices, the quit request asked before each.
  const int64_t deadline =
      IsUnlimitedTimeout(requestTimeoutMs_) ? INT64_MAX : DeadlineAfterMs(wait.timeSource.NowNs(), requestTimeoutMs_);
  for (;;) {
    // The callback may be empty; then a quit cannot end the wait.
    if (wait.quitRequested && wait.quitRequested()) return SubscriberWaitEnd::kQuit;
    const int64_t leftMs = MsUntil(deadline, wait.timeSource.NowNs());
    // Waits for one slice or for the rest of the time, whichever is shorter, so the last slice
    // does not run past the deadline.
    if (dataEventSender_->WaitForSubscriber(std::min(leftMs, kSubscriberPollMs))) {
      return SubscriberWaitEnd::kSubscribed;
    }
    // The deadline is tested after the wait and not before it, so even a timeout of 0 gives the
    // socket one look.
    if (dataEventSender_->IsShutdown() || wait.timeSource.NowNs() >= deadline) return SubscriberWaitEnd::kTimedOut;
  }
}

// Goes straight to the client instead of through Send and takes its timeout from the caller, so a
// shutdown can choose another limit than ordinary requests have. Both id and name are sent. False
// also when there is no usable client.
bool VekConnection::Unregister(uint32_t deviceId, const std::string& name, int64_t timeoutMs) {
  vek::UnregisterSparseDevice request;
  request.set_device_id(static_cast<int32_t>(deviceId));
  request.set_device_name(name);
  vek::UnregisterSparseDevice::Reply reply;
  // The one request a quit during start-up still sends.
  return Usable() && MessageUtils::SendReceive(serverClient_, request, &reply, timeoutMs);
}

// Returns the request client to the provider that made it. The pointer is cleared, so a second
// call does nothing and later requests fail in Usable instead of using a disposed pipe. The
// listeners and the data event sender are not touched here.
void VekConnection::Close() {
  AMessagePipeProvider* provider = Provider();
  if (provider != nullptr && serverClient_ != nullptr) {
    provider->DisposePipe(serverClient_);
    serverClient_ = nullptr;
  }
}

bool VekConnection::GetChannelInfos(vek::GetChannelInfos::Reply* reply) {
  vek::GetChannelInfos request;
  if (!Send(request, reply, requestTimeoutMs_)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to get channel infos from the VEK");
    return false;
  }
  return true;
}

// Asks for the full mapping table, as the request has no field filled in; the name only marks the
// log lines. Failed attempts are repeated without a pause, each with kChannelMappingTimeoutMs and
// not the connection's general timeout.
bool VekConnection::RequestChannelMappings(const std::string& channelName, vek::GetChannelMappings::Reply* reply) {
  for (int attempt = 0; attempt < kChannelMappingAttempts; ++attempt) {
    QV_LOG(LOG_LEVEL_INFO, "%s: Starting channel request...", channelName.c_str());
    vek::GetChannelMappings request;
    // Starts each attempt from an empty reply, so callers see the mappings of one answer only.
    reply->Clear();
    if (Send(request, reply, kChannelMappingTimeoutMs)) {
      QV_LOG(LOG_LEVEL_INFO, "%s: Finished channel request...", channelName.c_str());
      return true;
    }
    QV_LOG(LOG_LEVEL_INFO, "%s: Retrying...", channelName.c_str());
  }
  QV_LOG(LOG_LEVEL_ERROR, "Failed to get channel mapping for %s", channelName.c_str());
  return false;
}

// Returns the device of the first mapping for exactly this channel. Callers cannot tell a failed
// request from a channel without a producer, as both give an empty name.
std::string VekConnection::GetChannelProviderDeviceName(const std::string& channelName) {
  vek::GetChannelMappings::Reply reply;
  if (!RequestChannelMappings(channelName, &reply)) return std::string();
  for (const vek::DeviceAndChannel& mapping : reply.mappings()) {
    if (mapping.channel() == channelName) {
      QV_LOG(LOG_LEVEL_VERBOSE, "Attempting to retrieve pipe for %s",
             PrintableText(mapping.device(), kLoggedNameBytes).c_str());
      return mapping.device();
    }
  }
  QV_LOG(LOG_LEVEL_VERBOSE, "No producer for channel %s", channelName.c_str());
  return std::string();
}

// Tries the preferred devices in the caller's order and searches all mappings for each, so an
// earlier preference wins wherever it stands in the reply. A device counts only if it produces
// this very channel: being present with another channel is not enough.
std::string VekConnection::GetChannelProviderDeviceNameByPriority(const std::string& channelName,
                                                                 const std::vector<std::string>& devices) {
  vek::GetChannelMappings::Reply reply;
  if (!RequestChannelMappings(channelName, &reply)) return std::string();
  // No preferences means no result here, even if the channel has a producer; the fallback further
  // down is for lists of which no entry matched.
  if (reply.mappings_size() == 0 || devices.empty()) {
    QV_LOG(LOG_LEVEL_VERBOSE, "No producer for channel %s", channelName.c_str());
    return std::string();
  }
  for (const std::string& device : devices) {
    for (const vek::DeviceAndChannel& mapping : reply.mappings()) {
      if (mapping.device() == device && mapping.channel() == channelName) {
        QV_LOG(LOG_LEVEL_VERBOSE, "Attempting to retrieve pipe for %s",
               PrintableText(mapping.device(), kLoggedNameBytes).c_str());
        return mapping.device();
      }
    }
  }
  // Falls back to a producer outside the list. The pointer is overwritten at each match, so the
  // last one stays: with (p, x), (q, y), (r, x), a call for x returns "r". It points into the
  // local reply, so the name is copied out on return.
  const vek::DeviceAndChannel* last = nullptr;
  for (const vek::DeviceAndChannel& mapping : reply.mappings()) {
    if (mapping.channel() == channelName) last = &mapping;
  }
  if (last != nullptr) return last->device();
  QV_LOG(LOG_LEVEL_VERBOSE, "No producer for channel %s", channelName.c_str());
  return std::string();
}

// The empty list must be handled here, because the lookup by priority returns no device for it. No
// producer gives null before any address is asked for.
AMessagePipeRequestReply* VekConnection::GetChannelProviderDeviceRequestReplyPipe(
    const std::string& channelName, const std::vector<std::string>& devices, const std::string& identity) {
  const std::string device = devices.empty() ? GetChannelProviderDeviceName(channelName)
                                             : GetChannelProviderDeviceNameByPriority(channelName, devices);
  if (device.empty()) {
    QV_LOG(LOG_LEVEL_VERBOSE, "no req/rep pipe for %s", channelName.c_str());
    return nullptr;
  }
  return GetDeviceRequestReplyPipe(device, identity);
}

// Passes the connection's own client and provider to the shared lookup. The false keeps the
// identity out of the address request; it still names the client end of the pipe that is made.
AMessagePipeRequestReply* VekConnection::GetDeviceRequestReplyPipe(const std::string& deviceName,
                                                                  const std::string& identity) {
  return RequestDeviceRequestReplyPipe(serverClient_, Provider(), {deviceName, identity, false, hostIdentity_},
                                       requestTimeoutMs_);
}

AMessagePipeRequestReply* VekConnection::GetDeviceRequestReplyPipeFromAddress(const std::string& deviceName,
                                                                             const std::string& addressText,
                                                                             const std::string& identity) {
  return DeviceRequestReplyPipeAt(Provider(), {deviceName, identity, false, hostIdentity_}, addressText);
}

// Uses only what it is passed, so it also serves callers that hold a client and provider of their
// own. The identity goes into the request only if peer.identityInRequest is set.
AMessagePipeRequestReply* VekConnection::RequestDeviceRequestReplyPipe(AMessagePipeRequestReply* vekClient,
                                                                      AMessagePipeProvider* provider,
                                                                      const PeerPipe& peer, int64_t timeoutMs) {
  QV_LOG(LOG_LEVEL_VERBOSE, "Attempting to retrieve pipe address for %s",
         PrintableText(peer.deviceName, kLoggedNameBytes).c_str());
  vek::GetDeviceRequestReplyAddress request;
  request.set_device_name(peer.deviceName);
  request.set_flag(false);
  if (peer.identityInRequest) request.set_identity(peer.identity);
  vek::GetDeviceRequestReplyAddress::Reply reply;
  // The client is checked before the request, so a missing or shut-down one is not used; the log
  // then shows that reason followed by the general failure.
  if (!ClientUsable(vekClient) || !MessageUtils::SendReceive(vekClient, request, &reply, timeoutMs)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to get the address of %s from the VEK",
           PrintableText(peer.deviceName, kLoggedNameBytes).c_str());
    return nullptr;
  }
  return DeviceRequestReplyPipeAt(provider, peer, reply.address());
}

// Both ways to a pipe end here, so the check of the address holds for an address from the Vek and
// for one passed in by a caller. The device name is shortened and made printable once, for all the
// log lines.
AMessagePipeRequestReply* VekConnection::DeviceRequestReplyPipeAt(AMessagePipeProvider* provider,
                                                                 const PeerPipe& peer,
                                                                 const std::string& addressText) {
  const MessageAddress address = MessageAddress::FromString(addressText);
  const std::string name = PrintableText(peer.deviceName, kLoggedNameBytes);
  AMessagePipeRequestReply* pipe = nullptr;
  if (provider == nullptr) {
    QV_LOG(LOG_LEVEL_ERROR, "No messaging context for a pipe to %s", name.c_str());
  } else if (!address.IsLocalEndpoint()) {
    QV_LOG(LOG_LEVEL_ERROR, "Refusing request pipe to %s: '%s' is not an endpoint on this computer", name.c_str(),
           PrintableText(addressText).c_str());
  } else {
    pipe = provider->GetRequestReplyClient(address, peer.identity);
  }
  // Common end of the three failing paths, which is why a refused address or a missing provider is
  // followed by this second, general line.
  if (pipe == nullptr) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to create device request reply pipe");
    return nullptr;
  }
  QV_LOG(LOG_LEVEL_VERBOSE, "Sparse Device Address for %s [%s]: %s", name.c_str(),
         peer.hostIdentity.empty() ? "host" : peer.hostIdentity.c_str(), pipe->GetAddress().ToString().c_str());
  return pipe;
}

// The flag is passed on to the Vek unchanged. A failed request and a type without channels both
// give an empty list.
std::vector<std::string> VekConnection::FindChannelsOfType(const std::string& channelType, bool flag) {
  vek::GetChannelsOfType request;
  request.set_channel_type(channelType);
  request.set_flag(flag);
  vek::GetChannelsOfType::Reply reply;
  if (!Send(request, &reply, requestTimeoutMs_)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to get channel list");
    return {};
  }
  return {reply.channel_names().begin(), reply.channel_names().end()};
}

// The Vek knows device types by name, so the number is translated with DeviceTypeToName, as in
// Register.
std::vector<std::string> VekConnection::FindDevicesOfType(uint32_t deviceType) {
  vek::GetDevicesOfType request;
  request.set_device_type(DeviceTypeToName(deviceType));
  vek::GetDevicesOfType::Reply reply;
  if (!Send(request, &reply, requestTimeoutMs_)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to get device list");
    return {};
  }
  return {reply.device_names().begin(), reply.device_names().end()};
}

// Any role but CHANNEL_ROLE_PRODUCER selects the observed channels. The part is searched for
// anywhere in the name, so "pos" finds "head.pos" and "position"; an empty part keeps every name.
std::vector<std::string> VekConnection::FindDeviceChannels(const std::string& deviceName, ch::ChannelRole role,
                                                          const std::string& namePart) {
  vek::GetDeviceInfo request;
  request.set_device_name(deviceName);
  vek::GetDeviceInfo::Reply reply;
  vek::GetDeviceInfo::Error error;
  if (!Send(request, &reply, &error, requestTimeoutMs_)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to get device info.");
    return {};
  }
  // An answered request may still carry an error, which shows by its required fields being set;
  // the device info is then not read.
  if (error.IsInitialized()) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to get device info %s", PrintableText(error.message()).c_str());
    return {};
  }
  std::vector<std::string> names;
  // Guards against an answer about a different device; its channels would otherwise be listed
  // under the wrong name.
  if (reply.device_info().name() != deviceName) return names;
  const auto& channels = role == ch::CHANNEL_ROLE_PRODUCER ? reply.device_info().producer_channels()
                                                           : reply.device_info().observer_channels();
  for (const std::string& name : channels) {
    if (namePart.empty() || name.find(namePart) != std::string::npos) names.push_back(name);
  }
  return names;
}

// Two things must hold for true: the request was answered, and the answer carried no error. The
// reply belongs to the caller and may have been written to even when the result is false.
bool VekConnection::GetDeviceInfo(const std::string& deviceName, vek::GetDeviceInfo::Reply* reply) {
  if (reply == nullptr) return false;
  vek::GetDeviceInfo request;
  request.set_device_name(deviceName);
  vek::GetDeviceInfo::Error error;
  if (!Send(request, reply, &error, requestTimeoutMs_)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to get device info for %s", PrintableText(deviceName, kLoggedNameBytes).c_str());
    return false;
  }
  if (error.IsInitialized()) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to get device info for %s, %s",
           PrintableText(deviceName, kLoggedNameBytes).c_str(), PrintableText(error.message()).c_str());
    return false;
  }
  return true;
}

// Asks without naming a device, so there is no unknown name to report and success depends on the
// exchange alone. A null reply is turned away before anything is sent.
bool VekConnection::GetDeviceInfos(vek::GetDeviceInfos::Reply* reply) {
  if (reply == nullptr) return false;
  vek::GetDeviceInfos request;
  if (!Send(request, reply, requestTimeoutMs_)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to get device infos");
    return false;
  }
  return true;
}

}  // namespace qv
