#include "zmqmessage.h"

#include <sstream>

#include "socketutils.h"

namespace qv {

const char* const kUnsetTypeName = "<unset>";

std::ostream& operator<<(std::ostream& os, const AMessage& message) {
  return os << message.ToString();
}

std::string ZMQPayload::DumpPayload() const { return HexDump(payload_.data(), payload_.size()); }

zmq::message_t* ZMQPayloadOf(AMessage* message) {
  ZMQPayload* holder = dynamic_cast<ZMQPayload*>(message);
  return holder ? &holder->GetPayload() : nullptr;
}

const zmq::message_t* ZMQPayloadOf(const AMessage* message) {
  const ZMQPayload* holder = dynamic_cast<const ZMQPayload*>(message);
  return holder ? &holder->GetPayload() : nullptr;
}

ZMQMessage::ZMQMessage() : typeName_(kUnsetTypeName) {}

std::string ZMQMessage::ToString() const {
  std::ostringstream out;
  out << static_cast<const void*>(this) << ": (" << typeName_ << ")\n\t" << DumpPayload();
  return out.str();
}

ZMQChannelMessage::ZMQChannelMessage() : typeName_(kUnsetTypeName) {}

std::string ZMQChannelMessage::ToString() const {
  std::ostringstream out;
  out << static_cast<const void*>(this) << ": (" << typeName_ << ") -> " << channelName_ << " : "
      << static_cast<int32_t>(channelId_) << "\n\t" << DumpPayload();
  return out.str();
}

}  // namespace qv
