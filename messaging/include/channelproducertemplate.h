// ChannelProducerTemplate<T, D>: a producer of the channel data event T,
// kept as a holder of type D (ProtoMessageDataTemplate<T>, or the
// shared-buffer holder).
//
//   SetDataFromMessage  publishes a copy of a T; another type is refused
//                       ("Unexpected data type: <given> != <T>"), nothing
//                       is sent and the current value stays
//   SetDataFromBytes    parses the bytes as a T and publishes it without a
//                       further copy; bytes that do not parse into a
//                       complete T are refused with a warning, nothing is
//                       sent and the current value stays
//
// Both return true once the value is current, whatever the send did (a
// failed send is logged by the base).
#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "channelproducer.h"
#include "logger.h"

namespace qv {

template <typename T, typename D>
class ChannelProducerTemplate : public ChannelProducer {
 public:
  ChannelProducerTemplate(AMessageContext* context, ChannelDescriptor* descriptor) : ChannelProducer(context) {
    descriptor_ = descriptor;
  }

  bool IsAvailable() const override { return ChannelProducer::IsAvailable(); }

  bool SetDataFromMessage(const google::protobuf::MessageLite& message) override {
    const T* value = message.GetTypeName() == TypeName() ? dynamic_cast<const T*>(&message) : nullptr;
    if (value == nullptr) {
      QV_LOG(LOG_LEVEL_ERROR, "Unexpected data type: %s != %s", message.GetTypeName().c_str(), TypeName().c_str());
      return false;
    }
    SetData(std::make_shared<D>(*value));
    return true;
  }

  bool SetDataFromBytes(const void* bytes, uint32_t size) override {
    T value;
    // A partial parse plus the completeness test: the same result as a
    // checking parse, without the library's own error line.
    const bool parsed = size <= static_cast<uint32_t>(INT_MAX) && (bytes != nullptr || size == 0) &&
                        value.ParsePartialFromArray(bytes, static_cast<int>(size)) && value.IsInitialized();
    if (!parsed) {
      QV_LOG(LOG_LEVEL_WARNING, "Failed to parse %u bytes as %s", size, TypeName().c_str());
      return false;
    }
    SetData(std::make_shared<D>(std::move(value)));
    return true;
  }

  // T's full protobuf type name.
  static const std::string& TypeName() { return FullTypeNameOf<T>(); }
};

}  // namespace qv
