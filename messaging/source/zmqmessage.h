// The ZeroMQ envelopes.
//
// ZMQMessage (requests, replies) and ZMQChannelMessage (data and broadcast
// events) keep their payload in a zmq::message_t, so a received frame moves
// into the envelope and a sent payload is handed to ZeroMQ without a copy:
// after a successful send the payload is empty (size 0). A new envelope has
// the type name "<unset>", an empty payload and, for the channel envelope,
// channel id 0 and an empty channel name.
//
// Both classes share the payload holder ZMQPayload; ZMQPayloadOf() finds it
// behind any envelope (null for envelopes of other transports).
#pragma once

#include <typeinfo>

#include <zmq.hpp>

#include "amessage.h"

namespace qv {

class ZMQPayload {
 public:
  zmq::message_t& GetPayload() { return payload_; }
  const zmq::message_t& GetPayload() const { return payload_; }

 protected:
  ZMQPayload() = default;
  ~ZMQPayload() = default;

  // " xx" per byte, then "\n\t", then the printable characters.
  std::string DumpPayload() const;

  zmq::message_t payload_;
};

// The payload of a ZeroMQ envelope, or null when `message` is none.
zmq::message_t* ZMQPayloadOf(AMessage* message);
const zmq::message_t* ZMQPayloadOf(const AMessage* message);

extern const char* const kUnsetTypeName;  // "<unset>"

class ZMQMessage final : public AMessage, public ZMQPayload {
 public:
  ZMQMessage();
  // Envelopes are made and dropped once per message: each thread keeps a
  // few freed ones for reuse.
  static void* operator new(std::size_t size);
  static void operator delete(void* block, std::size_t size);

  const std::string& GetTypeName() const override { return typeName_; }
  void SetTypeName(const std::string& name) override { typeName_ = name; }
  // "<address>: (<type>)\n\t<hex dump>"
  std::string ToString() const override;

  // Direct access for the request pipe, which fills it from a frame.
  std::string& MutableTypeName() { return typeName_; }

 private:
  std::string typeName_;
};

class ZMQChannelMessage final : public AChannelMessage, public ZMQPayload {
 public:
  ZMQChannelMessage();
  // Envelopes are made and dropped once per message: each thread keeps a
  // few freed ones for reuse.
  static void* operator new(std::size_t size);
  static void operator delete(void* block, std::size_t size);

  const std::string& GetTypeName() const override { return typeName_; }
  void SetTypeName(const std::string& name) override { typeName_ = name; }
  // "<address>: (<type>) -> <channel> : <id as int32>\n\t<hex dump>"
  std::string ToString() const override;

  uint32_t GetChannelId() const override { return channelId_; }
  const std::string& GetChannelName() const override { return channelName_; }
  void SetChannelId(uint32_t id) override { channelId_ = id; }
  void SetChannelName(const std::string& name) override { channelName_ = name; }

  // Direct access for the listener, which fills them from the header frame.
  std::string& MutableTypeName() { return typeName_; }
  std::string& MutableChannelName() { return channelName_; }

 private:
  std::string typeName_;
  uint32_t channelId_ = 0;
  std::string channelName_;
};

// `message` as the given envelope class, or null (the classes are final, so
// an exact type comparison decides).
inline const ZMQMessage* AsZMQMessage(const AMessage* message) {
  return message && typeid(*message) == typeid(ZMQMessage) ? static_cast<const ZMQMessage*>(message) : nullptr;
}
inline ZMQMessage* AsZMQMessage(AMessage* message) {
  return const_cast<ZMQMessage*>(AsZMQMessage(static_cast<const AMessage*>(message)));
}
inline const ZMQChannelMessage* AsZMQChannelMessage(const AMessage* message) {
  return message && typeid(*message) == typeid(ZMQChannelMessage) ? static_cast<const ZMQChannelMessage*>(message)
                                                                   : nullptr;
}
inline ZMQChannelMessage* AsZMQChannelMessage(AMessage* message) {
  return const_cast<ZMQChannelMessage*>(AsZMQChannelMessage(static_cast<const AMessage*>(message)));
}

}  // namespace qv
