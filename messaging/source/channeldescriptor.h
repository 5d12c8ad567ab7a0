// What a channel is: its name, label, channel type, the device that produces
// it by default, and whether it is resizable and shown to users.
//
// Descriptors come from a device manifest's custom channels, from the Vek's
// channel list, or are made by the channel factory for a channel it does not
// know yet. Equality looks at the name and the channel type only.
//
// Descriptors are made on the heap and shared by pointer. A holder that
// hands descriptors to an owner that takes them over (the channel factory)
// hands Clone()s, so that its own stay valid.
#pragma once

#include <memory>
#include <string>

#include "descriptors.pb.h"
#include "vek.pb.h"

namespace qv {

class ChannelDescriptor {
 public:
  // The text every field holds before its value is known.
  static constexpr const char* kUndefined = "undefined";

  ChannelDescriptor(const std::string& name, const std::string& label, const std::string& channelType,
                    const std::string& defaultProducer, bool resizable, bool userVisible);
  // From a registering device's description: the label is the name (the
  // description carries none); the role is not kept.
  explicit ChannelDescriptor(const descriptors::data::ChannelDescription& description);
  // From the Vek's channel list: every field but the id and the valid flag.
  explicit ChannelDescriptor(const vek::ChannelInfo& info);
  virtual ~ChannelDescriptor() = default;

  // A heap copy with the same values.
  std::unique_ptr<ChannelDescriptor> Clone() const;

  // Same name and channel type.
  bool operator==(const ChannelDescriptor& other) const;
  bool operator!=(const ChannelDescriptor& other) const { return !(*this == other); }

  std::string name;             // the key under which the channel factory keeps it
  std::string label;            // text shown for the channel
  std::string channelType;      // channel type name, as registered with the channel factory
  std::string defaultProducer;  // device that produces the channel by default
  bool resizable = false;
  bool userVisible = true;

 protected:
  ChannelDescriptor(const ChannelDescriptor&) = default;
  ChannelDescriptor& operator=(const ChannelDescriptor&) = default;
};

}  // namespace qv
