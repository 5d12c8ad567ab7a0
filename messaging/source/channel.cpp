/*
 * Gives out a channel's name and registration description from its descriptor, with fixed blank
 * values when there is none.
 */
#include "channel.h"

namespace qv {

const std::string& Channel::GetName() const {
  // Static, so the returned reference outlives the call.
  static const std::string none;
  return descriptor_ != nullptr ? descriptor_->name : none;
}

void Channel::FillChannelDescription(descriptors::data::ChannelDescription* description) const {
  if (description == nullptr) return;
  // Used without a descriptor: empty texts, not resizable, user visible.
  static const ChannelDescriptor unnamed("", "", "", "", false, true);
  const ChannelDescriptor& source = descriptor_ != nullptr ? *descriptor_ : unnamed;
  description->set_channel_name(source.name);
  description->set_channel_type(source.channelType);
  description->set_default_producer(source.defaultProducer);
  description->set_resizable(source.resizable);
  description->set_user_visible(source.userVisible);
  description->set_role(role_);
}

}  // namespace qv
