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

  const std::string& GetTypeName() const override { return typeName_; }
  void SetTypeName(const std::string& name) override { typeName_ = name; }
  // "<address>: (<type>)\n\t<hex dump>"
  std::string ToString() const override;

 private:
  std::string typeName_;
};

class ZMQChannelMessage final : public AChannelMessage, public ZMQPayload {
 public:
  ZMQChannelMessage();

  const std::string& GetTypeName() const override { return typeName_; }
  void SetTypeName(const std::string& name) override { typeName_ = name; }
  // "<address>: (<type>) -> <channel> : <id as int32>\n\t<hex dump>"
  std::string ToString() const override;

  uint32_t GetChannelId() const override { return channelId_; }
  const std::string& GetChannelName() const override { return channelName_; }
  void SetChannelId(uint32_t id) override { channelId_ = id; }
  void SetChannelName(const std::string& name) override { channelName_ = name; }

 private:
  std::string typeName_;
  uint32_t channelId_ = 0;
  std::string channelName_;
};

}  // namespace qv
