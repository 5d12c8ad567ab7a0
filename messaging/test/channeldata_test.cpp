/*
 * Checks the holders that wrap channel events as channel data: their names, their independence
 * from the message they were built from, and the messages they copy out. CheckHolder runs the same
 * steps for the types that ProtoMessageDataTemplate backs, driven by ForEachChannelEventType. The
 * shared buffer event has a holder with separate fields, so it gets tests of its own, which start
 * from SampleUpdate or a default holder and cover copying, moving, defaults and a missing
 * descriptor.
 */
#include "channeldata.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "channeltypelist.h"
#include "channeltypetable.h"
#include "sharedbufferdatachanneldata.h"

namespace qv {
namespace {

// Field 1000 as a varint of 7: outside every schema, so it lands in the
// unknown fields and must survive every copy.
const std::string kUnknownField("\xC0\x3E\x07", 3);

template <typename T>
void CheckHolder() {
  using D = ProtoMessageDataTemplate<T>;
  // The one body runs for many types, so a failure needs the type's name to be traceable.
  SCOPED_TRACE(T::default_instance().GetTypeName());

  const std::string name = D::TypeName();
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(FindChannelDataPrototype(name), &T::default_instance());

  auto argument = std::make_unique<T>();
  // Partial parsing, since the bytes hold no schema field: a type with required fields would fail
  // a full parse.
  ASSERT_TRUE(argument->ParsePartialFromString(kUnknownField));
  D holder(*argument);
  EXPECT_EQ(holder.GetChannelTypeName(), name);
  EXPECT_EQ(holder.GetName(), name);

  // Changing and then deleting the argument leaves the holder alone.
  argument->Clear();
  argument.reset();

  auto first = holder.CreateMessage();
  auto second = holder.CreateMessage();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first.get(), second.get());
  EXPECT_EQ(first->GetTypeName(), T::default_instance().GetTypeName());
  EXPECT_EQ(first->SerializePartialAsString(), kUnknownField);
  // Clearing one copy must reach neither the other copy nor the message inside the holder.
  first->Clear();
  EXPECT_EQ(second->SerializePartialAsString(), kUnknownField);
  EXPECT_EQ(holder.CreateMessage()->SerializePartialAsString(), kUnknownField);

  // Moving a message in keeps every byte of it.
  T moved;
  ASSERT_TRUE(moved.ParsePartialFromString(kUnknownField));
  D taken(std::move(moved));
  EXPECT_EQ(taken.message.SerializePartialAsString(), kUnknownField);

  // A default holder copies out default messages.
  D empty;
  EXPECT_EQ(empty.CreateMessage()->SerializePartialAsString(), "");
}

TEST(ChannelData, EveryMessageBackedHolderIsNamedAfterItsTypeAndCopiesOutIndependentMessages) {
  std::set<std::string> names;
  int holders = 0;
  ForEachChannelEventType([&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (!std::is_same<T, ch::SharedBufferChannelDataUpdatedEvent>::value) {
      CheckHolder<T>();
      names.insert(ProtoMessageDataTemplate<T>::TypeName());
      ++holders;
    }
  });
  EXPECT_EQ(holders, 24);
  // The set drops duplicates, so 24 names for 24 holders means that no two types share a name.
  EXPECT_EQ(names.size(), 24u);
  EXPECT_EQ(ProtoMessageDataTemplate<ch::PlaneDataEvent>().GetName(), "Planes");
  EXPECT_EQ(ProtoMessageDataTemplate<ch::LifecycleDataEvent>().GetName(), "Lifecycle Event");
}

ch::SharedBufferChannelDataUpdatedEvent SampleUpdate() {
  ch::SharedBufferChannelDataUpdatedEvent event;
  event.set_server_memory_id("camera frames");
  event.mutable_descriptor()->set_value_6(99);
  // The mutable accessor marks the submessage present although nothing in it is set, so the round
  // trip has to keep presence as well as values.
  event.mutable_descriptor()->mutable_raw_buffer_descriptor();
  event.set_generation(12);
  event.set_update_offset(100);
  event.set_update_size(3996);
  return event;
}

TEST(ChannelData, SharedBufferHolderRoundTripsAllFiveFields) {
  const ch::SharedBufferChannelDataUpdatedEvent event = SampleUpdate();
  for (bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved in" : "copied in");
    // A fresh copy for each pass, because the second pass moves from it and event stays the
    // reference for the comparison.
    ch::SharedBufferChannelDataUpdatedEvent source = event;
    SharedBufferDataChannelData holder = moved ? SharedBufferDataChannelData(std::move(source))
                                               : SharedBufferDataChannelData(source);
    EXPECT_EQ(holder.GetChannelTypeName(), "Shared Buffer Data");
    EXPECT_EQ(holder.GetName(), "Shared Buffer Data");
    const auto message = holder.CreateMessage();
    ASSERT_TRUE(message->IsInitialized());
    EXPECT_EQ(message->SerializeAsString(), event.SerializeAsString());
  }
}

TEST(ChannelData, SharedBufferHolderDefaultsAndMissingDescriptor) {
  SharedBufferDataChannelData empty;
  auto message = empty.CreateMessage();
  auto* event = static_cast<ch::SharedBufferChannelDataUpdatedEvent*>(message.get());
  // The has checks show that CreateMessage sets all five fields explicitly, even where the value
  // is zero or empty.
  EXPECT_TRUE(event->has_server_memory_id() && event->has_descriptor() && event->has_generation() &&
              event->has_update_offset() && event->has_update_size());
  EXPECT_EQ(event->server_memory_id(), "");
  EXPECT_EQ(event->generation() + event->update_offset() + event->update_size(), 0u);
  // The default descriptor lacks its own required field, so the event is
  // complete only once the descriptor is.
  EXPECT_FALSE(event->IsInitialized());
  empty.descriptor.set_value_6(1);
  EXPECT_TRUE(empty.CreateMessage()->IsInitialized());

  ch::SharedBufferChannelDataUpdatedEvent withoutDescriptor = SampleUpdate();
  // A holder built from an event without a descriptor keeps a default one and still takes the
  // remaining fields.
  withoutDescriptor.clear_descriptor();
  SharedBufferDataChannelData holder(withoutDescriptor);
  EXPECT_EQ(holder.descriptor.SerializePartialAsString(), "");
  EXPECT_EQ(holder.serverMemoryId, "camera frames");
  EXPECT_EQ(holder.updateSize, 3996u);
}

}  // namespace
}  // namespace qv
