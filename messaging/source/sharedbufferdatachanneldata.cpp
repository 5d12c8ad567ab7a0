/*
 * Converts the shared-memory update notice between its wire event and the holder's own fields,
 * copying from a const event, taking over the contents of an expiring one, and building a fresh
 * event on the way out.
 */
#include "sharedbufferdatachanneldata.h"

#include <utility>

namespace qv {

SharedBufferDataChannelData::SharedBufferDataChannelData(const Event& event)
    : serverMemoryId(event.server_memory_id()),
      descriptor(event.descriptor()),
      generation(event.generation()),
      updateOffset(event.update_offset()),
      updateSize(event.update_size()) {}

SharedBufferDataChannelData::SharedBufferDataChannelData(Event&& event)
    : generation(event.generation()), updateOffset(event.update_offset()), updateSize(event.update_size()) {
  serverMemoryId = std::move(*event.mutable_server_memory_id());
  // The descriptor is touched only when present, because mutable_descriptor() would first create
  // an empty one; otherwise the default member stays.
  if (event.has_descriptor()) descriptor.Swap(event.mutable_descriptor());
}

std::unique_ptr<google::protobuf::MessageLite> SharedBufferDataChannelData::CreateMessage() const {
  std::unique_ptr<Event> event(new Event);
  event->set_server_memory_id(serverMemoryId);
  event->mutable_descriptor()->CopyFrom(descriptor);
  event->set_generation(generation);
  event->set_update_offset(updateOffset);
  event->set_update_size(updateSize);
  return event;
}

const std::string& SharedBufferDataChannelData::TypeName() {
  static const std::string& name = ChannelTypeNameOf(Event::default_instance());
  return name;
}

}  // namespace qv
