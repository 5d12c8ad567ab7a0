// The stand-in Vek's normal answers: the conversation of a device
// application and its devices. They run on the poll thread and take
// `stateMutex_` for the conversation state.
#include <algorithm>

#include "logger.h"
#include "socketutils.h"
#include "vekevents.pb.h"
#include "vekrequests.pb.h"
#include "vekstandin.h"

namespace qv {
namespace standins {
namespace {

Reply StandInError(const std::string& text) { return VekErrorReply("vek stand-in: " + text); }

vek::DeviceInfo InfoOf(const StandInDevice& device, const std::vector<StandInChannel>& channels) {
  vek::DeviceInfo info;
  info.set_id(device.id);
  info.set_name(device.name);
  info.set_label(device.label);
  info.set_type(device.type);
  for (const StandInChannel& channel : channels) {
    if (channel.deviceId != device.id) continue;
    // Two outcomes only: a channel with any role other than observer is listed as a producer.
    if (channel.role == ch::CHANNEL_ROLE_OBSERVER) {
      info.add_observer_channels(channel.name);
    } else {
      info.add_producer_channels(channel.name);
    }
  }
  // Visibility and, below, the application id of 0 are fixed answers; neither is tracked per
  // device.
  info.set_user_visible(true);
  info.set_initialized(device.initialized);
  info.set_device_application_id(device.applicationId);
  info.set_qvsdk_application_id(0);
  return info;
}

}  // namespace

// Registers the answer for one request type. It wraps a typed handler in a function that takes raw
// bytes, so all answers fit in one table whatever their message class. The handler may fill
// `summary` with a short text about the request. Installing a second answer for the same type
// replaces the first.
template <typename Request, typename Fn>
void VekStandIn::On(Fn fn) {
  // The key is the full protobuf name, package included, taken from the message class itself, so
  // it cannot drift from the schema.
  const std::string type = Request::default_instance().GetTypeName();
  // `fn` and `type` are captured by value because the stored function outlives this call.
  answers_[type] = [fn, type](const std::string& payload, std::string& summary) -> Reply {
    Request request;
    // A payload that does not parse gets an error reply; the handler never runs and `summary`
    // stays as it was.
    if (!request.ParseFromString(payload)) return StandInError("cannot decode " + type);
    return fn(request, summary);
  };
}

// Picks the port on which a device will publish its data events. For example, if "cam" is device 3
// and gets port 40001, then registers again as device 7, the key is still "cam" and the answer is
// again 40001. Returns 0 when no free port was found.
int VekStandIn::ListenerPortFor(int32_t deviceId) {
  // Caller holds stateMutex_. The same device name gets the same port again.
  std::string key = "#" + std::to_string(deviceId);
  // The name is preferred as key because ids change with each registration; the "#" form, such as
  // "#9", serves an id that is not in the table.
  const auto device = devices_.find(deviceId);
  if (device != devices_.end()) key = device->second.name;
  const auto known = portByDeviceName_.find(key);
  if (known != portByDeviceName_.end()) return known->second;
  uint32_t port = 0;
  // A failure is not remembered, so the next request for this device tries again.
  if (!GetEphemeralPort(&port)) return 0;
  portByDeviceName_[key] = static_cast<int>(port);
  return static_cast<int>(port);
}

void VekStandIn::InstallAnswers() {
  using namespace vek;

  On<RegisterDeviceApplication>([this](const RegisterDeviceApplication& r, std::string& summary) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    const uint32_t id = nextApplicationId_++;
    applications_[id] = r.application_name();
    summary = r.application_name() + " (" + r.application_label() + ") pid " + std::to_string(r.pid()) +
              " -> application " + std::to_string(id);
    RegisterDeviceApplication::Reply reply;
    reply.set_device_application_id(id);
    return Encode(reply);
  });
  // Acknowledged without recording anything; only the summary shows that it arrived.
  On<ReportDeviceApplicationInitialized>([](const ReportDeviceApplicationInitialized& r, std::string& summary) {
    summary = "application " + std::to_string(r.device_application_id());
    return Encode(ReportDeviceApplicationInitialized::Reply());
  });
  On<UnregisterDeviceApplication>([this](const UnregisterDeviceApplication& r, std::string& summary) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Erasing an id that is not there does nothing, and the reply is still a success.
    applications_.erase(r.device_application_id());
    summary = "application " + std::to_string(r.device_application_id());
    return Encode(UnregisterDeviceApplication::Reply());
  });

  On<GetServerEventAddress>([this](const GetServerEventAddress&, std::string&) {
    GetServerEventAddress::Reply reply;
    reply.set_address(ServerEventAddress());
    return Encode(reply);
  });
  On<GetServerHeartbeatEventAddress>([this](const GetServerHeartbeatEventAddress&, std::string&) {
    GetServerHeartbeatEventAddress::Reply reply;
    reply.set_address(HeartbeatAddress());
    return Encode(reply);
  });
  On<GetServerDataEventBroadcastAddress>([this](const GetServerDataEventBroadcastAddress&, std::string&) {
    GetServerDataEventBroadcastAddress::Reply reply;
    reply.set_address(BroadcastAddress());
    return Encode(reply);
  });

  On<RegisterSparseDevice>([this](const RegisterSparseDevice& r, std::string& summary) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    StandInDevice device;
    // Ids only count up, so a device that registers again gets a new one and its old id stops
    // resolving.
    device.id = nextDeviceId_++;
    device.name = r.device_description().device_name();
    device.label = r.device_description().device_label();
    device.type = r.device_description().device_type();
    device.applicationId = r.device_description().device_application_id();
    device.requestReplyAddress = r.request_reply_address();
    // A device registering again under its name replaces its old entry.
    for (auto it = devices_.begin(); it != devices_.end();) {
      // This has to run before the new entry is inserted, or the new entry would match its own
      // name and be erased too. erase() returns the next iterator, which keeps the loop valid.
      it = it->second.name == device.name ? devices_.erase(it) : std::next(it);
    }
    devices_[device.id] = device;
    summary = device.name + " (" + device.type + ") at " + device.requestReplyAddress + " -> device " +
              std::to_string(device.id);
    RegisterSparseDevice::Reply reply;
    reply.set_device_id(device.id);
    reply.set_automatic_stats_enabled(automaticStats_);
    return Encode(reply);
  });
  On<CreateServerDataEventListenerAddress>([this](const CreateServerDataEventListenerAddress& r,
                                                  std::string& summary) {
    int port = 0;
    {
      // The lock covers only the port choice and the device entry; the socket work below runs
      // without it.
      std::lock_guard<std::mutex> lock(stateMutex_);
      port = ListenerPortFor(r.device_id());
      auto device = devices_.find(r.device_id());
      if (device != devices_.end()) device->second.dataPort = port;
    }
    if (port == 0) return StandInError("no free port for a data-event listener");
    // There is one subscriber per port. As ports follow device names, a device that registers
    // again finds its socket already here.
    if (dataSubs_.find(port) == dataSubs_.end()) {
      // Connects before the device binds; a short reconnect interval picks
      // the device up quickly once it does.
      auto sub = std::make_unique<zmq::socket_t>(MakeSocket(context_, zmq::socket_type::sub));
      sub->set(zmq::sockopt::reconnect_ivl, options_.dataReconnectIntervalMs);
      // Reads the device's events off the wire as fast as they come, so its
      // publisher's queue does not fill and drop them while the stand-in is busy.
      sub->set(zmq::sockopt::rcvhwm, 0);
      sub->set(zmq::sockopt::subscribe, "");
      sub->connect(LocalEndpoint(port));
      // The device id is stored beside the socket so that what arrives on it can be tied to a
      // device. The map takes ownership of the socket.
      dataSubs_[port] = {r.device_id(), std::move(sub)};
    } else {
      // Keeps the existing connection and only points it at the current id, for example from 3 to
      // 7 after "cam" registered again.
      dataSubs_[port].first = r.device_id();
    }
    summary = "device " + std::to_string(r.device_id()) + " -> " + AdvertisedAddress(port);
    CreateServerDataEventListenerAddress::Reply reply;
    reply.set_address(AdvertisedAddress(port));
    return Encode(reply);
  });
  On<GetChannelInfos>([this](const GetChannelInfos&, std::string& summary) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    GetChannelInfos::Reply reply;
    for (const ChannelInfo& info : channelInfos_) *reply.add_channel_infos() = info;
    summary = std::to_string(channelInfos_.size()) + " channels";
    return Encode(reply);
  });
  On<RegisterSparseDeviceChannels>([this](const RegisterSparseDeviceChannels& r, std::string& summary) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Checked before any id is handed out, so a refused request leaves the channel list and the id
    // counter unchanged.
    if (devices_.find(r.device_id()) == devices_.end()) {
      return StandInError("unknown device " + std::to_string(r.device_id()));
    }
    RegisterSparseDeviceChannels::Reply reply;
    summary = "device " + std::to_string(r.device_id()) + ":";
    // Ids are returned in the order of the request, which is how the device matches them to its
    // channels. With the counter at 5, two descriptions become channels 5 and 6.
    for (const auto& description : r.channels()) {
      StandInChannel channel;
      channel.id = nextChannelId_++;
      channel.deviceId = r.device_id();
      channel.name = description.channel_name();
      channel.type = description.channel_type();
      channel.role = description.role();
      // The request carries one automap flag, copied to each of its channels.
      channel.automap = r.automap_producer_channels();
      channels_.push_back(channel);
      reply.add_channel_ids(channel.id);
      summary += " " + channel.name + ":" + channel.type + "=" + std::to_string(channel.id);
    }
    return Encode(reply);
  });
  On<UnregisterSparseDeviceChannels>([this](const UnregisterSparseDeviceChannels& r, std::string& summary) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    for (int32_t id : r.channel_ids()) {
      // Both the id and the owner must match, so a device cannot remove another device's channel.
      // Ids that match nothing are skipped, and the summary counts the ids asked for, not those
      // removed.
      channels_.erase(std::remove_if(channels_.begin(), channels_.end(),
                                     [&](const StandInChannel& c) { return c.id == id && c.deviceId == r.device_id(); }),
                      channels_.end());
    }
    summary = "device " + std::to_string(r.device_id()) + ", " + std::to_string(r.channel_ids_size()) + " channels";
    return Encode(UnregisterSparseDeviceChannels::Reply());
  });
  On<ReportSparseDeviceInitialized>([this](const ReportSparseDeviceInitialized& r, std::string& summary) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    auto device = devices_.find(r.device_id());
    // An unknown id changes nothing and still gets a success reply.
    if (device != devices_.end()) device->second.initialized = true;
    summary = "device " + std::to_string(r.device_id());
    return Encode(ReportSparseDeviceInitialized::Reply());
  });
  // Logs a device's event with its arrival time and, if the options ask for it, publishes it again
  // to the listeners on `events_`. The log entry is made in either case.
  On<SendSparseDeviceEvent>([this](const SendSparseDeviceEvent& r, std::string& summary) {
    DeviceEventRecord record;
    record.deviceId = r.device_id();
    record.type = r.device_event_type();
    record.bytes = r.device_event();
    record.arrivalNs = time_->NowNs();
    log_.AddDeviceEvent(record);
    summary = "device " + std::to_string(r.device_id()) + ": " + r.device_event_type();
    if (options_.publishDeviceEvents) {
      DeviceEvent event;
      {
        // Held only to look up the name, so that publishing does not happen under the lock.
        std::lock_guard<std::mutex> lock(stateMutex_);
        auto device = devices_.find(r.device_id());
        event.set_device(device != devices_.end() ? device->second.name : "");
      }
      event.set_device_event_type(r.device_event_type());
      event.set_device_event(r.device_event());
      Publish(*events_, event.GetTypeName(), event.SerializeAsString());
    }
    return Encode(SendSparseDeviceEvent::Reply());
  });
  On<SparseDeviceStatsUpdate>([](const SparseDeviceStatsUpdate& r, std::string& summary) {
    summary = r.device_name();
    return Encode(SparseDeviceStatsUpdate::Reply());
  });
  On<UnregisterSparseDevice>([this](const UnregisterSparseDevice& r, std::string& summary) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Removal goes by id alone; the name in the request only feeds the summary. The port
    // remembered for the name stays, so a later registration under it gets the same port.
    devices_.erase(r.device_id());
    summary = r.device_name() + " (device " + std::to_string(r.device_id()) + ")";
    return Encode(UnregisterSparseDevice::Reply());
  });

  // Formats mappings for the summary: two entries become "[cam/rgb, cam/depth]" and none become
  // "[]". The handlers below copy it, since it is local to this function.
  auto describe = [](const google::protobuf::RepeatedPtrField<DeviceAndChannel>& mappings) {
    std::string text;
    for (const DeviceAndChannel& m : mappings) text += (text.empty() ? "" : ", ") + m.device() + "/" + m.channel();
    return "[" + text + "]";
  };
  On<AddChannelMappings>([this, describe](const AddChannelMappings& r, std::string& summary) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Duplicates are not filtered: a pair added twice is stored and listed twice.
    for (const DeviceAndChannel& mapping : r.mappings()) mappings_.push_back(mapping);
    summary = describe(r.mappings());
    return Encode(AddChannelMappings::Reply());
  });
  On<RemoveChannelMappings>([this, describe](const RemoveChannelMappings& r, std::string& summary) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    for (const DeviceAndChannel& mapping : r.mappings()) {
      // Removes every stored copy of the pair, so one removal undoes repeated additions. A pair
      // that is not stored is ignored.
      mappings_.erase(std::remove_if(mappings_.begin(), mappings_.end(),
                                     [&](const DeviceAndChannel& m) {
                                       return m.device() == mapping.device() && m.channel() == mapping.channel();
                                     }),
                      mappings_.end());
    }
    summary = describe(r.mappings());
    return Encode(RemoveChannelMappings::Reply());
  });
  On<ClearChannelMappings>([this](const ClearChannelMappings&, std::string&) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    mappings_.clear();
    return Encode(ClearChannelMappings::Reply());
  });
  On<GetChannelMappings>([this](const GetChannelMappings&, std::string&) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    GetChannelMappings::Reply reply;
    for (const DeviceAndChannel& mapping : mappings_) *reply.add_mappings() = mapping;
    return Encode(reply);
  });

  On<GetDeviceRequestReplyAddress>([this](const GetDeviceRequestReplyAddress& r, std::string& summary) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    summary = r.device_name();
    // The table is keyed by id, so a name needs a scan. Registration drops older entries of the
    // same name, which leaves at most one match.
    for (const auto& entry : devices_) {
      if (entry.second.name != r.device_name()) continue;
      GetDeviceRequestReplyAddress::Reply reply;
      reply.set_address(entry.second.requestReplyAddress);
      return Encode(reply);
    }
    return StandInError("unknown device " + r.device_name());
  });
  On<GetDeviceInfo>([this](const GetDeviceInfo& r, std::string& summary) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    summary = r.device_name();
    for (const auto& entry : devices_) {
      if (entry.second.name != r.device_name()) continue;
      GetDeviceInfo::Reply reply;
      *reply.mutable_device_info() = InfoOf(entry.second, channels_);
      return Encode(reply);
    }
    GetDeviceInfo::Error error;
    error.set_message("unknown device " + r.device_name());
    return Encode(error);
  });
  On<GetDeviceInfos>([this](const GetDeviceInfos&, std::string&) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    GetDeviceInfos::Reply reply;
    for (const auto& entry : devices_) *reply.add_device_infos() = InfoOf(entry.second, channels_);
    return Encode(reply);
  });
  On<GetDevicesOfType>([this](const GetDevicesOfType& r, std::string& summary) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    summary = r.device_type();
    // A type that no device has yields an empty list, not an error.
    GetDevicesOfType::Reply reply;
    for (const auto& entry : devices_) {
      if (entry.second.type == r.device_type()) reply.add_device_names(entry.second.name);
    }
    return Encode(reply);
  });
  On<GetChannelsOfType>([this](const GetChannelsOfType& r, std::string& summary) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    summary = r.channel_type();
    GetChannelsOfType::Reply reply;
    // Looks across the channels of all devices and adds one name per channel, so a name used by
    // two devices appears twice.
    for (const StandInChannel& channel : channels_) {
      if (channel.type == r.channel_type()) reply.add_channel_names(channel.name);
    }
    return Encode(reply);
  });
  On<Ping>([](const Ping&, std::string&) { return Encode(Ping::Reply()); });
  On<GetProtocolVersion>([](const GetProtocolVersion&, std::string&) {
    GetProtocolVersion::Reply reply;
    reply.set_protocol(1);
    reply.set_minimum_protocol(1);
    return Encode(reply);
  });
}

}  // namespace standins
}  // namespace qv
