// Channel: what every producer and observer channel has.
//
// A channel is a named stream of values of one channel type. It has the id
// the Vek assigned when the channel was registered (0 until then, sent in
// the header of every event the channel sends), its role (producer or
// observer), its descriptor (not owned; the channel's name is the
// descriptor's) and a connected flag.
//
// A channel owns none of its collaborators. Its destructor touches neither
// the descriptor nor the pipes nor the context: the device framework
// deletes the channel factory, and with it every descriptor, before the
// channels. Channels are made and fed on their device's thread and take no
// lock of their own.
#pragma once

#include <cstdint>
#include <string>

#include "channeldescriptor.h"
#include "channels.pb.h"
#include "descriptors.pb.h"

namespace qv {

class Channel {
 public:
  Channel() = default;
  virtual ~Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  uint32_t GetChannelId() const { return channelId_; }
  void SetChannelId(uint32_t id) { channelId_ = id; }
  ch::ChannelRole GetRole() const { return role_; }
  ChannelDescriptor* GetDescriptor() const { return descriptor_; }
  bool IsConnected() const { return connected_; }
  // The descriptor's name; "" without a descriptor.
  const std::string& GetName() const;

  // The channel as the Vek registers it: name, type, default producer, the
  // two flags and the role, every field set (the label is not sent).
  void FillChannelDescription(descriptors::data::ChannelDescription* description) const;

 protected:
  uint32_t channelId_ = 0;
  ch::ChannelRole role_ = ch::CHANNEL_ROLE_OBSERVER;
  ChannelDescriptor* descriptor_ = nullptr;
  bool connected_ = false;
};

}  // namespace qv
