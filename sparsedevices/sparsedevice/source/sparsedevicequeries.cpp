// SparseDevice: questions to the Vek about channels and devices, and
// request pipes to other devices.
#include <utility>

#include "messageaddress.h"
#include "logger.h"
#include "sparsedevice.h"
#include "sparsedevicehelper.h"
#include "stringutils.h"

namespace qv {

// The request carries no channel name, so the reply holds the mappings of other channels too and
// callers pick out their own; channelName serves the log lines. A failed attempt is followed at
// once by the next, up to kChannelMappingAttempts, so a caller can be held for about attempts
// times kChannelMappingTimeoutMs. False means that no attempt got an answer, not that the channel
// has no producer.
bool SparseDevice::RequestChannelMappings(const std::string& channelName, vek::GetChannelMappings::Reply* reply) {
  for (int attempt = 0; attempt < kChannelMappingAttempts; ++attempt) {
    QV_LOG(LOG_LEVEL_INFO, "%s: Starting channel request...", channelName.c_str());
    vek::GetChannelMappings request;
    // Cleared before each attempt, so that mappings left by an earlier call or a half-filled
    // attempt cannot mix with the new ones.
    reply->Clear();
    if (SendServerRequest(request, reply, kChannelMappingTimeoutMs)) {
      QV_LOG(LOG_LEVEL_INFO, "%s: Finished channel request...", channelName.c_str());
      return true;
    }
    QV_LOG(LOG_LEVEL_INFO, "%s: Retrying...", channelName.c_str());
  }
  QV_LOG(LOG_LEVEL_ERROR, "Failed to get channel mapping for %s", channelName.c_str());
  return false;
}

// The first mapping whose channel name matches exactly decides. An empty result covers both a
// failed request and a channel without a producer; only the log tells them apart.
std::string SparseDevice::GetChannelProviderDeviceName(const std::string& channelName) {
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

// The order of devices decides, not the order of the reply: the outer loop walks the preferences.
// With devices {"b", "a"} and mappings (a, x), (b, x), a call for x returns "b".
std::string SparseDevice::GetChannelProviderDeviceNameByPriority(const std::string& channelName,
                                                                 const std::vector<std::string>& devices) {
  vek::GetChannelMappings::Reply reply;
  if (!RequestChannelMappings(channelName, &reply)) return std::string();
  // An empty preference list ends here with no device instead of falling back to whichever
  // producer exists. Callers without preferences use GetChannelProviderDeviceName, as the pipe
  // lookup below does.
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
  // None of the preferred devices produces the channel, so another producer of it is taken. It is
  // the last match, unlike the first match of GetChannelProviderDeviceName: for (c, x), (d, x)
  // this gives "d" and the other gives "c".
  const vek::DeviceAndChannel* last = nullptr;
  for (const vek::DeviceAndChannel& mapping : reply.mappings()) {
    if (mapping.channel() == channelName) last = &mapping;
  }
  if (last != nullptr) return last->device();
  QV_LOG(LOG_LEVEL_VERBOSE, "No producer for channel %s", channelName.c_str());
  return std::string();
}

// Works in two steps: channel to device name, then device name to pipe. An empty device list
// selects the lookup without preferences, since the priority lookup would return nothing for it.
// Null when either step fails.
AMessagePipeRequestReply* SparseDevice::GetChannelProviderDeviceRequestReplyPipe(
    const std::string& channelName, const std::vector<std::string>& devices, const std::string& identity) {
  const std::string device = devices.empty() ? GetChannelProviderDeviceName(channelName)
                                             : GetChannelProviderDeviceNameByPriority(channelName, devices);
  if (device.empty()) {
    QV_LOG(LOG_LEVEL_VERBOSE, "no req/rep pipe for %s", channelName.c_str());
    return nullptr;
  }
  return GetDeviceRequestReplyPipe(device, identity);
}

// Asks the Vek where the named device listens and connects there. The identity is not part of this
// request; it is used when the client pipe is made from the address.
AMessagePipeRequestReply* SparseDevice::GetDeviceRequestReplyPipe(const std::string& deviceName,
                                                                  const std::string& identity) {
  QV_LOG(LOG_LEVEL_VERBOSE, "Attempting to retrieve pipe address for %s", deviceName.c_str());
  vek::GetDeviceRequestReplyAddress request;
  request.set_device_name(deviceName);
  request.set_flag(false);
  vek::GetDeviceRequestReplyAddress::Reply reply;
  if (!SendServerRequest(request, &reply, kRequestTimeoutMs)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to get the address of %s from the VEK", deviceName.c_str());
    return nullptr;
  }
  return GetDeviceRequestReplyPipeFromAddress(deviceName, reply.address(), identity);
}

// Opens the client pipe for an address already known. The address is text from outside this class,
// so it is parsed first and accepted only if it is an endpoint on this computer; a remote one is
// refused before any connection is tried.
AMessagePipeRequestReply* SparseDevice::GetDeviceRequestReplyPipeFromAddress(const std::string& deviceName,
                                                                             const std::string& addressText,
                                                                             const std::string& identity) {
  const MessageAddress address = MessageAddress::FromString(addressText);
  AMessagePipeProvider* provider = messageContext != nullptr ? messageContext->GetPipeProvider() : nullptr;
  AMessagePipeRequestReply* pipe = nullptr;
  if (provider == nullptr) {
    QV_LOG(LOG_LEVEL_ERROR, "No messaging context for a pipe to %s, SparseDevice must call Init() first",
           PrintableText(deviceName, kLoggedNameBytes).c_str());
  } else if (!address.IsLocalEndpoint()) {
    QV_LOG(LOG_LEVEL_ERROR, "Refusing request pipe to %s: '%s' is not an endpoint on this computer",
           PrintableText(deviceName, kLoggedNameBytes).c_str(), PrintableText(addressText).c_str());
  } else {
    pipe = provider->GetRequestReplyClient(address, identity);
  }
  // Reached by each failure above as well as by a provider that returned null, so a missing
  // context or a refused address logs two errors: its own and this one.
  if (pipe == nullptr) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to create device request reply pipe");
    return nullptr;
  }
  QV_LOG(LOG_LEVEL_VERBOSE, "Sparse Device Address for %s [%s]: %s",
         PrintableText(deviceName, kLoggedNameBytes).c_str(),
         hostIdentity.empty() ? "host" : hostIdentity.c_str(), pipe->GetAddress().ToString().c_str());
  return pipe;
}

// An empty list can mean a failed request as well as no matching channel. The names are copied out
// because the reply ends with this call.
std::vector<std::string> SparseDevice::FindChannelsOfType(const std::string& channelType, bool flag) {
  vek::GetChannelsOfType request;
  request.set_channel_type(channelType);
  request.set_flag(flag);
  vek::GetChannelsOfType::Reply reply;
  if (!SendServerRequest(request, &reply, kRequestTimeoutMs)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to get channel list");
    return {};
  }
  return {reply.channel_names().begin(), reply.channel_names().end()};
}

// The request names the type as text, so the numeric type is translated by DeviceTypeToName first.
std::vector<std::string> SparseDevice::FindDevicesOfType(uint32_t deviceType) {
  vek::GetDevicesOfType request;
  request.set_device_type(DeviceTypeToName(deviceType));
  vek::GetDevicesOfType::Reply reply;
  if (!SendServerRequest(request, &reply, kRequestTimeoutMs)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to get device list");
    return {};
  }
  return {reply.device_names().begin(), reply.device_names().end()};
}

// Lists one side of a device's channels. CHANNEL_ROLE_PRODUCER selects the produced channels; any
// other role value gets the observed ones. An empty namePart keeps all names, otherwise a name
// must contain it, with case mattering.
std::vector<std::string> SparseDevice::FindDeviceChannels(const std::string& deviceName, ch::ChannelRole role,
                                                          const std::string& namePart) {
  vek::GetDeviceInfo request;
  request.set_device_name(deviceName);
  vek::GetDeviceInfo::Reply reply;
  vek::GetDeviceInfo::Error error;
  if (!SendServerRequest(request, &reply, &error, kRequestTimeoutMs)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to get device info.");
    return {};
  }
  // The exchange itself can succeed and still bring back an error from the Vek. The error object
  // counts as filled once its required fields are set, so it is tested apart from the send result.
  if (error.IsInitialized()) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to get device info %s", PrintableText(error.message()).c_str());
    return {};
  }
  std::vector<std::string> names;
  // A reply about another device is treated as no channels, without a log line.
  if (reply.device_info().name() != deviceName) return names;
  const auto& channels = role == ch::CHANNEL_ROLE_PRODUCER ? reply.device_info().producer_channels()
                                                           : reply.device_info().observer_channels();
  for (const std::string& name : channels) {
    if (namePart.empty() || name.find(namePart) != std::string::npos) names.push_back(name);
  }
  return names;
}

// Fills the caller's reply and returns true only when the request went through and the Vek
// reported no error. After false, the contents of reply are not to be relied on.
bool SparseDevice::GetDeviceInfo(const std::string& deviceName, vek::GetDeviceInfo::Reply* reply) {
  if (reply == nullptr) return false;
  vek::GetDeviceInfo request;
  request.set_device_name(deviceName);
  vek::GetDeviceInfo::Error error;
  if (!SendServerRequest(request, reply, &error, kRequestTimeoutMs)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to get device info for %s", deviceName.c_str());
    return false;
  }
  if (error.IsInitialized()) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to get device info for %s, %s",
           PrintableText(deviceName, kLoggedNameBytes).c_str(), PrintableText(error.message()).c_str());
    return false;
  }
  return true;
}

// One request for the infos of devices in general, so no name is sent and no separate error object
// is read; the send result alone decides.
bool SparseDevice::GetDeviceInfos(vek::GetDeviceInfos::Reply* reply) {
  if (reply == nullptr) return false;
  vek::GetDeviceInfos request;
  if (!SendServerRequest(request, reply, kRequestTimeoutMs)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to get device infos");
    return false;
  }
  return true;
}

}  // namespace qv
