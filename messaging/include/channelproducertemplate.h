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
//
// SetDataFromBytes is the playback path and runs once per recorded record:
// it parses into a message the producer keeps, and while the producer alone
// holds its current holder (nobody kept the pointer GetData gave) it swaps
// the parsed message into that holder instead of making a new one. Message
// storage (strings, list elements) is thus reused from record to record and
// a steady stream of records allocates nothing here. A holder someone else
// still holds is left as it was and a new one becomes current.
#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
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
    // A partial parse plus the completeness test: the same result as a
    // checking parse, without the library's own error line. The parse
    // replaces what the scratch message held, keeping its storage.
    const bool parsed = size <= static_cast<uint32_t>(INT_MAX) && (bytes != nullptr || size == 0) &&
                        scratch_.ParsePartialFromArray(bytes, static_cast<int>(size)) && scratch_.IsInitialized();
    if (!parsed) {
      QV_LOG(LOG_LEVEL_WARNING, "Failed to parse %u bytes as %s", size, TypeName().c_str());
      DropLargeScratch(size);
      return false;
    }
    if (RefillHeldValue()) {
      DropLargeScratch(size);
      SendDataChangedMessage();
      return true;
    }
    SetData(std::make_shared<D>(std::move(scratch_)));
    return true;
  }

  // T's full protobuf type name.
  static const std::string& TypeName() { return FullTypeNameOf<T>(); }

 private:
  // Records larger than this do not leave their storage behind in the
  // scratch message (the current value keeps its own).
  static constexpr uint32_t kKeptScratchBytes = 1024 * 1024;

  // Moves the parsed scratch message into the current holder when that is
  // a message holder of T that only this producer holds; the previous value
  // goes back to the scratch message for its storage to be reused.
  bool RefillHeldValue() {
    if constexpr (std::is_same<D, ProtoMessageDataTemplate<T>>::value) {
      if (!data_ || data_.use_count() != 1 || typeid(*data_) != typeid(D)) return false;
      // Copying the pointer is an acquire-release step on its count, so
      // whatever a thread that has just dropped its own copy did with the
      // holder happens before the refill below.
      const std::shared_ptr<IData> ordering = data_;
      static_cast<D&>(*data_).message.Swap(&scratch_);
      return true;
    } else {
      return false;
    }
  }

  void DropLargeScratch(uint32_t size) {
    if (size > kKeptScratchBytes) T().Swap(&scratch_);
  }

  T scratch_;
};

}  // namespace qv
