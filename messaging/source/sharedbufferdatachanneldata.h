// The value of a "Shared Buffer Data" channel: a notice that a block of
// Vek-managed shared memory was written.
//
// The notice names the block (its server memory id), describes the layout
// of its contents (a qv.bd.BufferDescriptor) and gives the generation the
// write produced and the byte range it covered. On the wire it is a
// qv.ch.SharedBufferChannelDataUpdatedEvent; the holder keeps the event's
// five fields rather than the event itself. It holds no reference to the
// block: the id and the generation are the only link.
//
// ISharedMemoryData is the base of holders that may carry a 64-bit value
// and a heap block of their own (released with free); this system uses
// neither.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "bufferdescriptors.pb.h"
#include "channeldata.h"
#include "channels.pb.h"

namespace qv {

class ISharedMemoryData : public IData {
 public:
  struct FreeDeleter {
    void operator()(void* block) const { std::free(block); }
  };

  ISharedMemoryData() = default;
  explicit ISharedMemoryData(uint64_t initialValue) : value(initialValue) {}
  ISharedMemoryData(const ISharedMemoryData&) = delete;
  ISharedMemoryData& operator=(const ISharedMemoryData&) = delete;

  uint64_t value = 0;
  std::unique_ptr<void, FreeDeleter> buffer;  // owned; null unless given
};

class SharedBufferDataChannelData : public ISharedMemoryData {
 public:
  using Event = ch::SharedBufferChannelDataUpdatedEvent;

  // Empty id, default descriptor, zeros: filled in place before sharing.
  SharedBufferDataChannelData() = default;
  // The event's five fields; a missing descriptor gives the default one.
  explicit SharedBufferDataChannelData(const Event& event);
  explicit SharedBufferDataChannelData(Event&& event);

  // A new event with all five fields set from the holder.
  std::unique_ptr<google::protobuf::MessageLite> CreateMessage() const override;
  std::string GetChannelTypeName() const override { return TypeName(); }

  // "Shared Buffer Data".
  static const std::string& TypeName();

  std::string serverMemoryId;
  bd::BufferDescriptor descriptor;
  uint64_t generation = 0;
  uint64_t updateOffset = 0;
  uint64_t updateSize = 0;
};

}  // namespace qv
