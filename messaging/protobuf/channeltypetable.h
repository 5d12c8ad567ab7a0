// The kinds of channel and the data event message each one carries.
//
// Every channel has a type, named by a display name ("Vec3", "Hand Tracking
// Data", ...): the key under which the kind of channel is registered and by
// which manifests, channel descriptions and recordings give a channel's type.
// Each of the 25 names is bound to exactly one data event of channels.proto;
// producers publish that message under its full type name and observers of the
// type accept exactly that name. Names are compared exactly (case and blanks
// count). Hellos, NamedChannelData, ContributorInfo, HandTrackingKeypoint and
// nested messages are no channel type's data event.
#pragma once

#include <google/protobuf/message_lite.h>

#include <string>
#include <vector>

namespace qv {

struct ChannelTypeBinding {
  const char* name;                                // display name of the channel type
  const google::protobuf::MessageLite* prototype;  // default instance of its data event
};

// All channel types with their data events, in a fixed order.
const std::vector<ChannelTypeBinding>& ChannelTypeBindings();

// The default instance of the data event of channel type `name`, or nullptr
// when no channel type has that name.
const google::protobuf::MessageLite* FindChannelDataPrototype(const std::string& name);

}  // namespace qv
