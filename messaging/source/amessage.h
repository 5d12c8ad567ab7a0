// Message envelopes: what the pipes carry.
//
// An envelope holds one message on its way between processes: the protobuf
// full type name ("qv.vek.RegisterSparseDevice"), the serialized payload and
// the sender identity of a received request or reply. A channel envelope adds
// the name and the 32-bit id of the channel a data event belongs to.
//
// Envelopes live on the heap and have one owner at a time (the code that
// created or received them). Components handle them only through these two
// interfaces; the ZeroMQ classes (zmqmessage.h) keep the payload.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace qv {

class AMessage {
 public:
  virtual ~AMessage() = default;

  virtual const std::string& GetTypeName() const = 0;
  virtual void SetTypeName(const std::string& name) = 0;
  // A printable rendering for logs: address, type name and a hex dump of
  // the payload.
  virtual std::string ToString() const = 0;

  // The sender identity carried in the first frame of a received request or
  // reply; empty in every other envelope.
  std::string sender;
};

class AChannelMessage : public AMessage {
 public:
  virtual uint32_t GetChannelId() const = 0;
  virtual const std::string& GetChannelName() const = 0;
  virtual void SetChannelId(uint32_t id) = 0;
  virtual void SetChannelName(const std::string& name) = 0;
};

// Writes message.ToString().
std::ostream& operator<<(std::ostream& os, const AMessage& message);

}  // namespace qv
