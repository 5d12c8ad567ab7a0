/*
 * Checks the receiving end of a channel: which message types an observer subscribes to and
 * accepts, what it queues or turns away, and how its bounded queue gives values back. Envelopes
 * are either handed straight to Consume or sent by real producers through the fixture's sender and
 * listener pipes. Values go into the queue, while a hello only switches the observer to connected.
 * The test over real pipes must therefore see a hello arrive before it publishes values, since a
 * publisher drops what nobody has subscribed to yet.
 */
#include "channelobserver.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "channelfixture.h"
#include "channelobservertemplate.h"
#include "channelproducertemplate.h"
#include "channels.pb.h"
#include "channeltypelist.h"
#include "logcount.h"

namespace qv {
namespace {

using testing::ChannelEventOf;
using testing::LogCapture;
using testing::MakeChannelEvent;
using IntegerData = ProtoMessageDataTemplate<ch::IntegerChannelDataEvent>;
using IntegerObserver = ChannelObserverTemplate<ch::IntegerChannelDataEvent, IntegerData>;
using IntegerProducer = ChannelProducerTemplate<ch::IntegerChannelDataEvent, IntegerData>;

ch::IntegerChannelDataEvent Integer(int value) {
  ch::IntegerChannelDataEvent event;
  event.set_value(value);
  return event;
}

// The queue must have yielded a value: a null pointer may not be dereferenced here, and a holder
// of another type makes the reference cast throw std::bad_cast.
int ValueOf(const std::shared_ptr<IData>& data) {
  return dynamic_cast<const IntegerData&>(*data).message.value();
}

ch::HelloDataEvent Hello() {
  ch::HelloDataEvent hello;
  hello.set_call_sign("hi");
  return hello;
}

class ChannelObserverTest : public testing::ChannelTest {
 protected:
  // Observers and producers are given this as a raw pointer. As a fixture member it outlives the
  // ones a test body creates.
  std::unique_ptr<ChannelDescriptor> descriptor_ = testing::Descriptor("Counter", "Integer");
};

TEST_F(ChannelObserverTest, EveryTypedObserverSubscribesToItsTypeAndTheHello) {
  // An XPUB socket receives subscriptions as messages, so the test can see which prefixes the
  // observers ask for.
  testing::RawXPub publisher(zmq_);
  AMessagePipeEventListener* listener =
      Provider()->GetEventListener(testing::SocketAddress(publisher.Port()), "observers", true);
  ASSERT_NE(listener, nullptr);
  int observers = 0;
  ForEachChannelEventType([&](auto tag) {
    using T = typename decltype(tag)::type;
    const std::string type = T::default_instance().GetTypeName();
    SCOPED_TRACE(type);
    ChannelObserverTemplate<T, ChannelDataHolder<T>> observer(context_.get(), listener, descriptor_.get());
    EXPECT_EQ(observer.GetRole(), ch::CHANNEL_ROLE_OBSERVER);
    EXPECT_EQ(observer.GetDescriptor(), descriptor_.get());
    // The publisher sees each distinct prefix once, in subscription order.
    if (observers == 0) {
      // Later passes share the same listener, which has already forwarded this prefix, so waiting
      // for it again would run into the timeout.
      EXPECT_TRUE(publisher.WaitForSubscription("qv.ch.HelloDataEvent", 30000));
    }
    EXPECT_TRUE(publisher.WaitForSubscription(type, 30000));
    EXPECT_TRUE(observer.AcceptsType(type));
    EXPECT_TRUE(observer.AcceptsType("qv.ch.HelloDataEvent"));
    // ZeroMQ matches subscriptions by prefix, so a subscription to a type also lets through longer
    // names such as the type followed by .Block. AcceptsType has to compare the whole name.
    EXPECT_FALSE(observer.AcceptsType(type + ".Block"));
    EXPECT_FALSE(observer.AcceptsType(type.substr(0, type.size() - 1)));
    EXPECT_FALSE(observer.AcceptsType(type == "qv.ch.IntegerChannelDataEvent" ? "qv.ch.PcfDataEvent"
                                                                               : "qv.ch.IntegerChannelDataEvent"));
    ++observers;
  });
  // Pins the length of the type list; adding or removing a channel type means changing this number
  // too.
  EXPECT_EQ(observers, 25);

  // Without a descriptor and a data type, the base observer accepts hellos only.
  ChannelObserver base(context_.get(), listener);
  EXPECT_TRUE(base.AcceptsType("qv.ch.HelloDataEvent"));
  EXPECT_FALSE(base.AcceptsType("qv.ch.HelloDataEventX"));
  EXPECT_FALSE(base.AcceptsType("qv.ch.IntegerChannelDataEvent"));
}

TEST_F(ChannelObserverTest, ConsumeQueuesDecodedValuesAndRecognisesHellos) {
  IntegerObserver observer(context_.get(), Listener(), descriptor_.get());
  EXPECT_FALSE(observer.IsConnected());
  EXPECT_EQ(observer.GetDataQueueCapacity(), 20u);
  EXPECT_EQ(observer.GetDataQueueCount(), 0u);

  auto first = ChannelEventOf(Integer(1), "Counter");
  auto second = ChannelEventOf(Integer(2), "Counter");
  EXPECT_TRUE(observer.Consume(first.get()));
  EXPECT_TRUE(observer.Consume(second.get()));
  first.reset();  // the queued value is a copy, independent of the envelope
  second.reset();
  // Values alone do not make the observer connected; that takes the hello below.
  EXPECT_FALSE(observer.IsConnected());

  auto hello = ChannelEventOf(Hello(), "Counter");
  EXPECT_TRUE(observer.Consume(hello.get()));
  EXPECT_TRUE(observer.IsConnected());

  std::list<std::shared_ptr<IData>> values;
  ASSERT_TRUE(observer.TakeAllData(values));
  // Three messages were consumed but two are queued, because the hello is not data. The front of
  // the list is the oldest value.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(ValueOf(values.front()), 1);
  EXPECT_EQ(ValueOf(values.back()), 2);
}

TEST_F(ChannelObserverTest, UndecodableAndForeignMessagesChangeNothing) {
  IntegerObserver observer(context_.get(), Listener(), descriptor_.get());
  // A payload that decodes as an integer event, so the last two cases can fail only because of
  // their type name.
  const std::string valid = Integer(5).SerializeAsString();
  const struct {
    const char* label;
    std::string type;
    std::string payload;
  } cases[] = {
      {"malformed payload", "qv.ch.IntegerChannelDataEvent", std::string("\x08", 1)},
      {"missing required field", "qv.ch.IntegerChannelDataEvent", ""},
      {"nested type name", "qv.ch.IntegerChannelDataEvent.Extra", valid},
      {"other type", "qv.ch.PcfDataEvent", valid},
  };
  // Capturing from trace level lets the check after the loop show that these messages are dropped
  // without a log line.
  LogCapture logs(LOG_LEVEL_TRACE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto event = MakeChannelEvent(c.type, "Counter", 0, c.payload);
    EXPECT_FALSE(observer.Consume(event.get()));
  }
  EXPECT_FALSE(observer.Consume(nullptr));
  EXPECT_EQ(observer.GetDataQueueCount(), 0u);
  EXPECT_FALSE(observer.IsConnected());
  EXPECT_TRUE(testing::AllMessages(logs).empty());

  // ConsumeMessages takes the good ones, ignores the rest and is always true.
  auto bad = MakeChannelEvent("qv.ch.IntegerChannelDataEvent", "Counter", 0, "");
  auto good = ChannelEventOf(Integer(7), "Counter");
  auto hello = ChannelEventOf(Hello(), "Counter");
  EXPECT_TRUE(observer.ConsumeMessages({}));
  // The result says nothing about the individual messages: it is true here although the first one
  // is refused.
  EXPECT_TRUE(observer.ConsumeMessages({bad.get(), good.get(), hello.get()}));
  EXPECT_TRUE(observer.IsConnected());
  EXPECT_EQ(ValueOf(observer.PopData()), 7);
  EXPECT_EQ(observer.PopData(), nullptr);

  ChannelObserver base(context_.get(), Listener());
  auto value = ChannelEventOf(Integer(1), "Counter");
  EXPECT_FALSE(base.Consume(value.get()));
  EXPECT_FALSE(base.IsConnected());
  EXPECT_TRUE(base.Consume(hello.get()));
  EXPECT_TRUE(base.IsConnected());
}

TEST_F(ChannelObserverTest, ProducerToObserverOverRealPipes) {
  IntegerObserver observer(context_.get(), Listener(), descriptor_.get());
  IntegerProducer producer(context_.get(), descriptor_.get());
  producer.SetSenderPipe(Sender());

  // The way a device hands an observer its messages: of those that came
  // through its listener, the ones with its channel name and an accepted
  // type. Returns how many the observer was given.
  auto pump = [&](int timeoutMs) {
    // Owns the envelopes until ConsumeMessages has returned, since the list handed to the observer
    // holds bare pointers into them.
    std::vector<std::unique_ptr<AMessage>> received;
    std::vector<AMessage*> mine;
    // Ends at the first receive that yields nothing, so a call lasts at least timeoutMs even when
    // messages are waiting.
    while (std::unique_ptr<AMessage> message = observer.GetListenerPipe()->ReceiveNext(timeoutMs, nullptr)) {
      auto* event = dynamic_cast<AChannelMessage*>(message.get());
      if (event && event->GetChannelName() == observer.GetName() && observer.AcceptsType(event->GetTypeName())) {
        mine.push_back(message.get());
      }
      received.push_back(std::move(message));
    }
    EXPECT_TRUE(observer.ConsumeMessages(mine));
    return mine.size();
  };

  // Subscriptions take a moment to reach the sender: say hello until one
  // arrives.
  for (int i = 0; i < 200 && !observer.IsConnected(); ++i) {
    // Up to 200 rounds, each waiting at least 10 ms for the hello to come back.
    ASSERT_TRUE(producer.SendHello());
    pump(10);
  }
  ASSERT_TRUE(observer.IsConnected());
  // Drains hellos still under way from the loop; one left over would upset the exact count of four
  // below.
  pump(50);
  EXPECT_EQ(observer.GetDataQueueCount(), 0u);

  for (int v = 1; v <= 3; ++v) ASSERT_TRUE(producer.SetDataFromMessage(Integer(v)));
  ASSERT_TRUE(producer.SendHello());
  // Same type under another channel name: the subscription lets its value through, and only the
  // name check in pump keeps 99 out.
  ChannelDescriptor other("Other", "", "Integer", "", false, true);
  IntegerProducer stranger(context_.get(), &other);
  stranger.SetSenderPipe(Sender());
  ASSERT_TRUE(stranger.SetDataFromMessage(Integer(99)));
  // Three values and one hello; the hello is handed over but not queued, hence the count of three
  // next.
  EXPECT_EQ(pump(500), 4u);
  EXPECT_EQ(observer.GetDataQueueCount(), 3u);

  // Takes the newest value and leaves the older ones in place: from 1, 2, 3 it returns 3, then
  // PopData yields 1 and 2.
  EXPECT_EQ(ValueOf(observer.PopLatestData()), 3);
  EXPECT_EQ(ValueOf(observer.PopData()), 1);
  EXPECT_EQ(ValueOf(observer.PopData()), 2);
  EXPECT_EQ(observer.PopLatestData(), nullptr);
}

TEST_F(ChannelObserverTest, QueueOperationsAndUnsupportedInitialState) {
  IntegerObserver observer(context_.get(), Listener(), descriptor_.get());
  // One value more than the capacity of 20, so the oldest, 1, is pushed out and the first pop
  // returns 2.
  for (int v = 1; v <= 21; ++v) {
    auto event = ChannelEventOf(Integer(v), "Counter");
    observer.Consume(event.get());
  }
  EXPECT_EQ(observer.GetDataQueueCount(), 20u);
  EXPECT_EQ(ValueOf(observer.PopData()), 2);

  LogCapture logs;
  // Shrinking keeps the newest values: 3 to 21 are queued, and 17 to 21 remain.
  observer.ResizeDataQueue(5);
  EXPECT_EQ(observer.GetDataQueueCapacity(), 5u);
  // A size of zero and the size already in force are both ignored, with one warning each.
  observer.ResizeDataQueue(0);
  observer.ResizeDataQueue(5);
  EXPECT_EQ(testing::CountLogs(logs, "Resize ignored. Reason: ", LOG_LEVEL_WARNING), 2);
  std::list<std::shared_ptr<IData>> values;
  ASSERT_TRUE(observer.TakeAllData(values));
  ASSERT_EQ(values.size(), 5u);
  EXPECT_EQ(ValueOf(values.front()), 17);
  observer.PushData(values.front());
  observer.ClearData();
  EXPECT_EQ(observer.GetDataQueueCount(), 0u);

  observer.RequestInitialDataState();
  EXPECT_EQ(testing::CountLogs(logs, "ChannelObserver::RequestInitialDataState() Not Implemented", LOG_LEVEL_WARNING),
            1);
}

}  // namespace
}  // namespace qv
