/*
 * Checks the sending end of a channel: what a producer puts on the wire for typed values, raw
 * bytes and hellos, and what it reports when a value is refused or cannot be sent. A raw
 * subscriber reads the frames, a header and a payload, in the order they were published, so
 * reading the next event also shows whether an earlier call sent something it should not have.
 * Refusal and send failure differ: a refused value leaves the current one in place, while a value
 * that fails to send still becomes the current one.
 */
#include "channelproducer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "channelfixture.h"
#include "channelproducertemplate.h"
#include "channels.pb.h"
#include "descriptors.pb.h"
#include "logcount.h"

namespace qv {
namespace {

using testing::Frames;
using testing::Header;
using testing::LogCapture;
using Vec3Producer = ChannelProducerTemplate<ch::Vec3ChannelDataEvent, ProtoMessageDataTemplate<ch::Vec3ChannelDataEvent>>;
using FeatureProducer =
    ChannelProducerTemplate<ch::FeatureChannelDataEvent, ProtoMessageDataTemplate<ch::FeatureChannelDataEvent>>;

ch::Vec3ChannelDataEvent Vec3(float x, float y, float z) {
  ch::Vec3ChannelDataEvent event;
  event.set_x(x);
  event.set_y(y);
  event.set_z(z);
  return event;
}

// Uses the partial encoding, which does not insist on required fields being set.
std::string PayloadOf(const IData& data) { return data.CreateMessage()->SerializePartialAsString(); }

class ChannelProducerTest : public testing::ChannelTest {
 protected:
  // Connects the raw subscriber before handing out the producer; an event published earlier would
  // be lost to it.
  std::unique_ptr<Vec3Producer> MakeProducer() {
    auto producer = std::make_unique<Vec3Producer>(context_.get(), descriptor_.get());
    producer->SetSenderPipe(Sender());
    Wire();
    return producer;
  }

  std::unique_ptr<ChannelDescriptor> descriptor_ = testing::Descriptor("Head", "Vec3");
};

TEST_F(ChannelProducerTest, PublishesTypedValuesAndRawBytesAsTwoFrameEvents) {
  auto producer = MakeProducer();
  EXPECT_EQ(producer->GetRole(), ch::CHANNEL_ROLE_PRODUCER);
  // Having a sender pipe is not enough to count as connected.
  EXPECT_FALSE(producer->IsConnected());
  EXPECT_TRUE(producer->IsAvailable());

  const ch::Vec3ChannelDataEvent first = Vec3(1, 2, 3);
  // No channel id has been set yet, so the header carries 0.
  ASSERT_TRUE(producer->SetDataFromMessage(first));
  EXPECT_EQ(NextOnWire(), (Frames{Header("qv.ch.Vec3ChannelDataEvent", "Head", 0), first.SerializeAsString()}));
  EXPECT_EQ(PayloadOf(*producer->GetData()), first.SerializeAsString());

  // Once the Vek has assigned an id, the header carries it.
  producer->SetChannelId(0x01020304);
  const std::string bytes = Vec3(4, 5, 6).SerializeAsString();
  ASSERT_TRUE(producer->SetDataFromBytes(bytes.data(), static_cast<uint32_t>(bytes.size())));
  EXPECT_EQ(NextOnWire(), (Frames{Header("qv.ch.Vec3ChannelDataEvent", "Head", 0x01020304), bytes}));
  EXPECT_EQ(PayloadOf(*producer->GetData()), bytes);
  // The holder reports the short channel type, not the protobuf name used in the header.
  EXPECT_EQ(producer->GetData()->GetChannelTypeName(), "Vec3");
}

TEST_F(ChannelProducerTest, RefusedValuesSendNothingAndKeepTheCurrentOne) {
  auto producer = MakeProducer();
  ASSERT_TRUE(producer->SetDataFromMessage(Vec3(1, 1, 1)));
  // Takes this event off the wire so that the read after the refusals starts from a clear queue.
  const Frames published = NextOnWire();
  // Kept as a pointer so that the checks below compare identity: even an equal copy in its place
  // would fail them.
  const std::shared_ptr<IData> current = producer->GetData();

  const std::string valid = Vec3(2, 2, 2).SerializeAsString();
  ch::Vec3ChannelDataEvent incomplete = Vec3(3, 3, 3);
  incomplete.clear_z();
  // The partial form is needed to encode a message that lacks a required field.
  const std::string missingField = incomplete.SerializePartialAsString();
  // Two bytes short, so the data ends inside its last field.
  const std::string cutShort = valid.substr(0, valid.size() - 2);
  const std::string garbage("\xff\xff\xff\xff", 4);
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {{"cut short", cutShort}, {"missing a required field", missingField},
               {"not protobuf", garbage}, {"empty", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture logs;
    EXPECT_FALSE(producer->SetDataFromBytes(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())));
    // Compares the whole log, so a refusal gives this one line and no other; for the empty case it
    // reads "Failed to parse 0 bytes".
    EXPECT_EQ(testing::AllMessages(logs),
              std::vector<std::string>{"Failed to parse " + std::to_string(c.bytes.size()) +
                                       " bytes as qv.ch.Vec3ChannelDataEvent"});
    EXPECT_EQ(logs.Records().at(0).level, LOG_LEVEL_WARNING);
    EXPECT_EQ(producer->GetData(), current);
  }
  {
    LogCapture logs;
    ch::QuatChannelDataEvent quat;
    // The type is compared by name, so a message of another channel type is refused with an error.
    EXPECT_FALSE(producer->SetDataFromMessage(quat));
    EXPECT_EQ(testing::CountLogs(
                  logs, "Unexpected data type: qv.ch.QuatChannelDataEvent != qv.ch.Vec3ChannelDataEvent",
                  LOG_LEVEL_ERROR),
              1);
    // SetData returns nothing, so the log and the unchanged value are the only signs of the
    // refusal.
    producer->SetData(nullptr);
    EXPECT_EQ(testing::CountLogs(logs, "Refusing empty data for channel Head", LOG_LEVEL_ERROR), 1);
    EXPECT_EQ(producer->GetData(), current);
  }
  // Nothing of the above reached the wire: the next event is the next value.
  ASSERT_TRUE(producer->SetDataFromBytes(valid.data(), static_cast<uint32_t>(valid.size())));
  // The second frame is the payload; at() throws if no event arrived, which fails the test instead
  // of reading past the end.
  EXPECT_EQ(NextOnWire().at(1), valid);

  // A type without fields parses from nothing.
  FeatureProducer feature(context_.get(), descriptor_.get());
  // The descriptor's type is Vec3, yet the header below names the feature event: the type on the
  // wire comes from the message, not from the descriptor.
  feature.SetSenderPipe(Sender());
  // A null pointer is accepted together with a size of zero.
  EXPECT_TRUE(feature.SetDataFromBytes(nullptr, 0));
  EXPECT_EQ(NextOnWire(), (Frames{Header("qv.ch.FeatureChannelDataEvent", "Head", 0), ""}));
}

TEST_F(ChannelProducerTest, FailedSendsAreLoggedAndTheValueStaysCurrent) {
  auto producer = MakeProducer();
  {
    // An incomplete value does not encode.
    LogCapture logs;
    // Its required fields are unset, so the holder can be stored but not encoded for sending.
    auto incomplete = std::make_shared<ProtoMessageDataTemplate<ch::Vec3ChannelDataEvent>>();
    producer->SetData(incomplete);
    EXPECT_EQ(producer->GetData(), incomplete);
    EXPECT_EQ(testing::CountLogs(logs,
                                 "FAILED to send event qv.ch.Vec3ChannelDataEvent to " +
                                     Sender()->GetAddress().ToString(),
                                 LOG_LEVEL_ERROR),
              1);
  }
  {
    Vec3Producer unconnected(context_.get(), descriptor_.get());
    LogCapture logs;
    // True means the value was accepted, not that it was sent; the failed send shows only in the
    // log.
    EXPECT_TRUE(unconnected.SetDataFromMessage(Vec3(1, 2, 3)));
    EXPECT_NE(unconnected.GetData(), nullptr);
    EXPECT_EQ(testing::CountLogs(logs, "FAILED to send event qv.ch.Vec3ChannelDataEvent to (no sender pipe)",
                                 LOG_LEVEL_ERROR),
              1);
    // Unlike setting a value, a hello has nothing to keep, and its result reports the failure.
    EXPECT_FALSE(unconnected.SendHello());
    EXPECT_EQ(testing::CountLogs(logs, "Message sender for send is nullptr", LOG_LEVEL_ERROR), 1);
  }
  // Silence is expected, so a short wait replaces the default of two seconds.
  EXPECT_EQ(NextOnWire(200), Frames{});
}

TEST_F(ChannelProducerTest, HelloCarriesTheCallSignOnly) {
  auto producer = MakeProducer();
  producer->SetChannelId(9);
  ASSERT_TRUE(producer->SendHello());
  const Frames frames = NextOnWire();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], Header("qv.ch.HelloDataEvent", "Head", 9));
  ch::HelloDataEvent hello;
  ASSERT_TRUE(hello.ParseFromString(frames[1]));
  // Pins the length of the call sign, not its text.
  EXPECT_EQ(hello.call_sign().size(), 74u);
  EXPECT_FALSE(hello.has_device_id());

  producer->MarkConnected();
  EXPECT_TRUE(producer->IsConnected());
  producer->MarkDisconnected();
  EXPECT_FALSE(producer->IsConnected());
}

TEST_F(ChannelProducerTest, RegistrationDescriptionCarriesTheDescriptorAndRole) {
  ChannelDescriptor placeholder(ChannelDescriptor::kUndefined, ChannelDescriptor::kUndefined,
                                ChannelDescriptor::kUndefined, ChannelDescriptor::kUndefined, false, true);
  // Empty strings and the opposite flags, to tell values that were copied from values that were
  // left out.
  ChannelDescriptor blank("", "", "", "", true, false);
  Vec3Producer producer(context_.get(), &placeholder);

  descriptors::data::ChannelDescription description;
  producer.FillChannelDescription(&description);
  EXPECT_EQ(description.channel_name(), "undefined");
  EXPECT_EQ(description.channel_type(), "undefined");
  EXPECT_EQ(description.default_producer(), "undefined");
  EXPECT_FALSE(description.resizable());
  EXPECT_TRUE(description.user_visible());
  EXPECT_EQ(description.role(), ch::CHANNEL_ROLE_PRODUCER);

  Vec3Producer blankProducer(context_.get(), &blank);
  // The message is reused, so it is cleared first; otherwise a field the second call failed to set
  // could still hold the first descriptor's value.
  description.Clear();
  blankProducer.FillChannelDescription(&description);
  EXPECT_TRUE(description.IsInitialized());
  EXPECT_TRUE(description.resizable());
  EXPECT_FALSE(description.user_visible());
  // Comparing the exact bytes shows that empty strings and false flags are written as present
  // fields rather than omitted.
  EXPECT_EQ(description.SerializeAsString(), std::string("\x0a\x00\x12\x00\x1a\x00\x20\x01\x28\x00\x30\x00", 12));
}

}  // namespace
}  // namespace qv
