// SparseDevice: its producer and observer channels, their registration
// with the Vek and the channel mappings to this device.
#include <utility>

#include "logcheck.h"
#include "logger.h"
#include "sparsedevice.h"
#include "stringutils.h"

namespace qv {
namespace {

// What the two channel kinds say when a registration or removal goes wrong.
struct ChannelTexts {
  // Each text is used as a log format with one string argument, the channel's printable name, so
  // it must keep exactly one %s. The producer and observer tables fill the fields in this order.
  const char* sameChannelTwice;
  const char* otherChannelSameName;
  const char* invalidDescriptor;
};

const ChannelTexts kProducerTexts = {
    "Failed to register channel, device aleady registered producer channel for %s - ignoring second registration",
    "Failed to register channel, device already contains a producer channel for %s - deleting new channel",
    "Failed to get producer channel %s, invalid channel descriptor",
};
const ChannelTexts kObserverTexts = {
    "Failed to register channel, device already registered observer channel for %s - ignoring second registration",
    "Failed to register channel, device already contains an observer channel for %s - deleting new channel",
    "Failed to get observer channel %s, invalid channel descriptor",
};

// Stores `channel` in `channels` unless the name is taken; returns the
// channel registered under the name and whether it is the new one.
template <typename C>
std::pair<C*, bool> Store(std::map<std::string, std::unique_ptr<C>>& channels, std::unique_ptr<C> channel,
                          const ChannelTexts& texts) {
  // The name is copied because it is still needed as map key and log argument after the channel
  // has been moved from or released.
  const std::string name = channel->GetName();
  auto it = channels.find(name);
  if (it != channels.end()) {
    // The same object under its own name means that two unique_ptrs hold one channel. The
    // parameter must let go of it, or the channel would be destroyed on return while the map still
    // points to it. A different object with that name stays in the parameter and is destroyed with
    // it, so the caller gets the earlier channel back.
    if (it->second.get() == channel.get()) {
      QV_LOG(LOG_LEVEL_WARNING, texts.sameChannelTwice, PrintableText(name, kLoggedNameBytes).c_str());
      channel.release();  // the map owns it already
    } else {
      QV_LOG(LOG_LEVEL_ERROR, texts.otherChannelSameName, PrintableText(name, kLoggedNameBytes).c_str());
    }
    return {it->second.get(), false};
  }
  // Taken before the move, which leaves the parameter empty.
  C* stored = channel.get();
  channels.emplace(name, std::move(channel));
  return {stored, true};
}

// A new channel of role `role` from the factory, as its concrete kind.
template <typename C>
std::unique_ptr<C> CreateFromFactory(ChannelFactory& factory, const std::string& name, ch::ChannelRole role) {
  std::unique_ptr<Channel> made = factory.CreateChannel(name, role);
  // A null result from the factory and a channel of another class both end as null here. Ownership
  // passes on only after the cast succeeds, so a channel of the wrong class is still destroyed by
  // its first owner.
  C* typed = dynamic_cast<C*>(made.get());
  if (typed == nullptr) return nullptr;
  made.release();
  return std::unique_ptr<C>(typed);
}

// Removes and deletes `channel` when it is the one registered under its
// name (`beforeRemove` runs first); a channel that is not is deleted and
// false returned. A channel of the other role is left alone.
template <typename C, typename BeforeRemove>
bool Remove(std::map<std::string, std::unique_ptr<C>>& channels, C* channel, ch::ChannelRole role,
            BeforeRemove beforeRemove) {
  // This refusal deletes nothing, so the caller's pointer stays valid, unlike the refusal below.
  if (channel == nullptr || channel->GetRole() != role) return false;
  auto it = channels.find(channel->GetName());
  // Both the name and the address must match: a different channel that merely shares a registered
  // name does not remove the registered one.
  if (it == channels.end() || it->second.get() != channel) {
    QV_LOG(LOG_LEVEL_ERROR,
           "Failed to unregister channel, channel not registered with the device - deleting unregistered channel");
    delete channel;
    return false;
  }
  // The hook needs a live channel, since it reads the channel id for the message to the Vek; the
  // erase then destroys the object.
  beforeRemove(channel);
  channels.erase(it);
  return true;
}

std::string StringSetting(ConfigurationState& state, const std::string& settingName) {
  // A missing setting and one that holds something other than a string both read as an empty
  // string, so callers cannot tell them from a setting that is empty.
  const cfg::Variant* value = state.GetMutableValue(settingName);
  return value != nullptr && value->has_string() ? value->string() : std::string();
}

}  // namespace

// The map keeps ownership. The pointer is good until the channel is unregistered or the channels
// are cleared.
ChannelProducer* SparseDevice::FindProducerChannel(const std::string& name) const {
  auto it = producers_.find(name);
  return it == producers_.end() ? nullptr : it->second.get();
}

ChannelObserver* SparseDevice::FindObserverChannel(const std::string& name) const {
  auto it = observers_.find(name);
  return it == observers_.end() ? nullptr : it->second.get();
}

ChannelProducer* SparseDevice::MakeProducerChannel(const std::string& name) {
  // Asking again for a known name gives back the same channel, without a second registration and
  // even when there is no factory.
  if (ChannelProducer* existing = FindProducerChannel(name)) return existing;
  if (!channelFactory_) return nullptr;
  std::unique_ptr<ChannelProducer> made =
      CreateFromFactory<ChannelProducer>(*channelFactory_, name, ch::CHANNEL_ROLE_PRODUCER);
  return made ? RegisterChannel(std::move(made)) : nullptr;
}

ChannelObserver* SparseDevice::MakeObserverChannel(const std::string& name) {
  if (ChannelObserver* existing = FindObserverChannel(name)) return existing;
  if (!channelFactory_) return nullptr;
  std::unique_ptr<ChannelObserver> made =
      CreateFromFactory<ChannelObserver>(*channelFactory_, name, ch::CHANNEL_ROLE_OBSERVER);
  return made ? RegisterChannel(std::move(made)) : nullptr;
}

ChannelProducer* SparseDevice::MakeProducerChannel(const std::string& name, const std::string& channelType) {
  // The type is compared before any lookup by name, so a mismatch gives null even if a channel of
  // that name exists. Without a factory the type goes unchecked and only an existing channel can
  // be returned.
  if (channelFactory_) {
    ChannelDescriptor* descriptorOfName = channelFactory_->CreateChannelDescriptor(name, channelType, "");
    if (descriptorOfName->channelType != channelType) {
      QV_LOG(LOG_LEVEL_ERROR, kProducerTexts.invalidDescriptor, PrintableText(name, kLoggedNameBytes).c_str());
      return nullptr;
    }
  }
  return MakeProducerChannel(name);
}

ChannelObserver* SparseDevice::MakeObserverChannel(const std::string& name, const std::string& channelType) {
  if (channelFactory_) {
    ChannelDescriptor* descriptorOfName = channelFactory_->CreateChannelDescriptor(name, channelType, "");
    if (descriptorOfName->channelType != channelType) {
      QV_LOG(LOG_LEVEL_ERROR, kObserverTexts.invalidDescriptor, PrintableText(name, kLoggedNameBytes).c_str());
      return nullptr;
    }
  }
  return MakeObserverChannel(name);
}

ChannelProducer* SparseDevice::MakeProducerChannelFromSetting(const std::string& settingName) {
  return MakeProducerChannel(StringSetting(manifest_.configurationState, settingName));
}

ChannelProducer* SparseDevice::MakeProducerChannelFromSetting(const std::string& settingName,
                                                              const std::string& channelType) {
  return MakeProducerChannel(StringSetting(manifest_.configurationState, settingName), channelType);
}

ChannelObserver* SparseDevice::MakeObserverChannelFromSetting(const std::string& settingName) {
  return MakeObserverChannel(StringSetting(manifest_.configurationState, settingName));
}

ChannelProducer* SparseDevice::RegisterChannel(std::unique_ptr<ChannelProducer> channel) {
  // The role must fit the map, because removal compares the role first and would refuse a channel
  // stored in the wrong one.
  QV_CHECK(channel != nullptr && channel->GetRole() == ch::CHANNEL_ROLE_PRODUCER);
  auto [registered, added] = Store(producers_, std::move(channel), kProducerTexts);
  // A refused duplicate is not announced, and neither is a channel added outside the initialised
  // state. The result of the exchange is not used: the channel stays in the map even if the Vek
  // could not be reached.
  if (added && GetState() == SPARSE_DEVICE_STATE_INITIALIZED) SendRegisterDeviceChannelMessage(registered, true);
  return registered;
}

ChannelObserver* SparseDevice::RegisterChannel(std::unique_ptr<ChannelObserver> channel) {
  QV_CHECK(channel != nullptr && channel->GetRole() == ch::CHANNEL_ROLE_OBSERVER);
  auto [registered, added] = Store(observers_, std::move(channel), kObserverTexts);
  if (!added) return registered;
  // The listener pipe joins the readers before the Vek is told of the channel.
  UpdateObservers();
  if (GetState() == SPARSE_DEVICE_STATE_INITIALIZED) SendRegisterDeviceChannelMessage(registered, true);
  return registered;
}

bool SparseDevice::UnregisterChannel(ChannelProducer* channel) {
  return Remove(producers_, channel, ch::CHANNEL_ROLE_PRODUCER, [this](Channel* gone) {
    if (GetState() == SPARSE_DEVICE_STATE_INITIALIZED) SendUnregisterDeviceChannelMessage(gone);
  });
}

bool SparseDevice::UnregisterChannel(ChannelObserver* channel) {
  const bool removed = Remove(observers_, channel, ch::CHANNEL_ROLE_OBSERVER, [this](Channel* gone) {
    if (GetState() == SPARSE_DEVICE_STATE_INITIALIZED) SendUnregisterDeviceChannelMessage(gone);
  });
  // Runs after the erase, so that the list is built from the remaining observers only.
  if (removed) UpdateObservers();
  return removed;
}

// Unlike UnregisterChannel, this sends nothing to the Vek and does not rebuild the readers.
// Pointers handed out earlier end here.
void SparseDevice::ClearChannels() {
  producers_.clear();
  observers_.clear();
}

void SparseDevice::UpdateObservers() {
  // Must come first: the loop appends the pipe of every observer on each call, so pipes left from
  // an earlier call would be listed twice.
  ASparseDevice::UpdateObservers();
  for (auto& entry : observers_) readers_.push_back(entry.second->GetListenerPipe());
  TriggerApplicationRefresh();
}

bool SparseDevice::SendRegisterDeviceChannelMessage(Channel* channel, bool automap) {
  if (channel == nullptr) return false;
  QV_LOG(LOG_LEVEL_VERBOSE, "channel registration device id %d", static_cast<int>(deviceId_));
  // The sender takes subscriptions to this channel's events from now on.
  if (AMessagePipeEventSender* sender = vek_.GetDataEventSender()) sender->Publishes(channel->GetName());
  vek::RegisterSparseDeviceChannels request;
  request.set_device_id(static_cast<int32_t>(deviceId_));
  request.set_automap_producer_channels(automap);
  channel->FillChannelDescription(request.add_channels());
  vek::RegisterSparseDeviceChannels::Reply reply;
  if (!SendServerRequest(request, &reply, vek_.RequestTimeoutMs())) return false;
  // True reports that the exchange worked, not that an id came back; without one the channel keeps
  // the id it had.
  if (reply.channel_ids_size() == 0) {
    QV_LOG(LOG_LEVEL_ERROR, "channel registration returned 0 ids for 1 channels");
    return true;
  }
  // The request names one channel, so only the first id matters. Unregistration later sends this
  // id.
  channel->SetChannelId(static_cast<uint32_t>(reply.channel_ids(0)));
  return true;
}

bool SparseDevice::SendUnregisterDeviceChannelMessage(Channel* channel) {
  if (channel == nullptr) return false;
  QV_LOG(LOG_LEVEL_VERBOSE, "channel unregistration device id %d", static_cast<int>(deviceId_));
  vek::UnregisterSparseDeviceChannels request;
  request.set_device_id(static_cast<int32_t>(deviceId_));
  request.add_channel_ids(static_cast<int32_t>(channel->GetChannelId()));
  vek::UnregisterSparseDeviceChannels::Reply reply;
  return SendServerRequest(request, &reply, vek_.RequestTimeoutMs());
}

bool SparseDevice::AddChannelProducersFromSelf(const std::vector<std::string>& channelNames) {
  vek::AddChannelMappings request;
  for (const std::string& name : channelNames) {
    vek::DeviceAndChannel* mapping = request.add_mappings();
    // Every mapping names this device itself, so the descriptor must be set before the call.
    mapping->set_device(descriptor_->name);
    mapping->set_channel(name);
  }
  vek::AddChannelMappings::Reply reply;
  vek::AddChannelMappings::Error error;
  if (!SendServerRequest(request, &reply, &error, vek_.RequestTimeoutMs())) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to send channel map.");
    return false;
  }
  // The exchange can succeed while single mappings are refused. With three names and one refusal,
  // the log counts 1 and the whole call returns false.
  if (error.failed_mappings_size() > 0) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to set channel map for %d channels", error.failed_mappings_size());
    return false;
  }
  return true;
}

bool SparseDevice::AddChannelProducerFromSelf(const std::string& channelName) {
  return AddChannelProducersFromSelf({channelName});
}

}  // namespace qv
