// Channel data holders: one value of a channel.
//
// IData is what producers, observers and the wire share: a holder carries
// one channel data event and knows the name of its channel type. Holders are
// created with new, handed to a std::shared_ptr<IData> before anyone else
// sees them, and never changed while anyone but their producer holds them:
// a producer may refill the holder it alone holds with its next value
// (channelproducertemplate.h). CreateMessage makes a fresh copy of the
// carried message; a holder that keeps the message itself also lends it out
// (CarriedMessage), so a send encodes it without a copy.
//
// ProtoMessageDataTemplate<T> holds one T (a qv.ch data event) by value.
// Its channel type name is the one the channel type table binds to T
// (channeltypetable.h), the same constant under which the channel factory
// registers the type, so a holder's name always equals the channel type of
// the channel it belongs to.
#pragma once

#include <google/protobuf/message_lite.h>

#include <memory>
#include <string>
#include <utility>

namespace qv {

class IData {
 public:
  virtual ~IData() = default;

  // A new copy of the carried message; the caller owns it.
  virtual std::unique_ptr<google::protobuf::MessageLite> CreateMessage() const = 0;
  // The carried message itself, valid while the holder lives and is not
  // refilled; null when the holder keeps its value in another form (then
  // only CreateMessage gives it).
  virtual const google::protobuf::MessageLite* CarriedMessage() const { return nullptr; }
  // The channel type name of the value ("Vec3", "Planes", ...).
  virtual std::string GetChannelTypeName() const = 0;
  std::string GetName() const { return GetChannelTypeName(); }
};

// The full protobuf type name of message type T ("qv.ch.Vec3ChannelDataEvent").
template <typename T>
const std::string& FullTypeNameOf() {
  static const std::string name = T::default_instance().GetTypeName();
  return name;
}

// The channel type name bound to the data event whose default instance is
// `prototype`; "" for a message no channel type carries.
const std::string& ChannelTypeNameOf(const google::protobuf::MessageLite& prototype);

template <typename T>
class ProtoMessageDataTemplate : public IData {
 public:
  // An empty message, to be filled in place before the holder is shared.
  ProtoMessageDataTemplate() = default;
  // An exact copy of `value`: every field, list element and unknown field.
  explicit ProtoMessageDataTemplate(const T& value) : message(value) {}
  // Takes the contents of `value` over without copying them.
  explicit ProtoMessageDataTemplate(T&& value) : message(std::move(value)) {}

  std::unique_ptr<google::protobuf::MessageLite> CreateMessage() const override {
    return std::unique_ptr<google::protobuf::MessageLite>(new T(message));
  }
  const google::protobuf::MessageLite* CarriedMessage() const override { return &message; }
  std::string GetChannelTypeName() const override { return TypeName(); }

  // The channel type name of T.
  static const std::string& TypeName() {
    static const std::string& name = ChannelTypeNameOf(T::default_instance());
    return name;
  }

  T message;
};

}  // namespace qv
