/*
 * Builds, copies and compares channel descriptors; the constructors that read a message delegate
 * to the one that takes plain values, so the fields are set in one place.
 */
#include "channeldescriptor.h"

namespace qv {

ChannelDescriptor::ChannelDescriptor(const std::string& name, const std::string& label,
                                     const std::string& channelType, const std::string& defaultProducer,
                                     bool resizable, bool userVisible)
    : name(name),
      label(label),
      channelType(channelType),
      defaultProducer(defaultProducer),
      resizable(resizable),
      userVisible(userVisible) {}

ChannelDescriptor::ChannelDescriptor(const descriptors::data::ChannelDescription& description)
    : ChannelDescriptor(description.channel_name(), description.channel_name(), description.channel_type(),
                        description.default_producer(), description.resizable(), description.user_visible()) {}

ChannelDescriptor::ChannelDescriptor(const vek::ChannelInfo& info)
    : ChannelDescriptor(info.name(), info.label(), info.type(), info.default_producer(), info.resizable(),
                        info.user_visible()) {}

std::unique_ptr<ChannelDescriptor> ChannelDescriptor::Clone() const {
  // Plain new, because std::make_unique cannot reach the protected copy constructor. The copy is
  // always a plain ChannelDescriptor, without whatever a derived class adds.
  return std::unique_ptr<ChannelDescriptor>(new ChannelDescriptor(*this));
}

bool ChannelDescriptor::operator==(const ChannelDescriptor& other) const {
  // Two descriptors that differ only in label, producer or flags are equal.
  return name == other.name && channelType == other.channelType;
}

}  // namespace qv
