/*
 * Finds a channel type's name by the address of a message's default instance, in a map built once
 * from the channel type table.
 */
#include "channeldata.h"

#include <map>

#include "channeltypetable.h"

namespace qv {

const std::string& ChannelTypeNameOf(const google::protobuf::MessageLite& prototype) {
  static const std::map<const google::protobuf::MessageLite*, std::string> names = [] {
    std::map<const google::protobuf::MessageLite*, std::string> byPrototype;
    for (const ChannelTypeBinding& binding : ChannelTypeBindings()) {
      byPrototype.emplace(binding.prototype, binding.name);
    }
    return byPrototype;
  }();
  static const std::string none;
  // Compares addresses, not contents: another instance of a bound type gives "".
  const auto found = names.find(&prototype);
  return found == names.end() ? none : found->second;
}

}  // namespace qv
