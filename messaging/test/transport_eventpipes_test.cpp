#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "channels.pb.h"
#include "logcount.h"
#include "rawzmqpeer.h"
#include "transportfixture.h"
#include "waituntil.h"
#include "vek.pb.h"
#include "zmqmessagepipeeventsender.h"

namespace qv {
namespace {

using testing::Frames;
using testing::Header;
using testing::LogCapture;
using testing::PayloadText;

// This process's resident memory (/proc/self/statm), in bytes.
int64_t ResidentBytes() {
  long pages = 0;
  long resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return -1;
  const int read = std::fscanf(statm, "%ld %ld", &pages, &resident);
  std::fclose(statm);
  return read == 2 ? int64_t{resident} * sysconf(_SC_PAGESIZE) : -1;
}

class EventPipesTest : public testing::TransportTest {
 protected:
  // A listener connected to a raw publisher and subscribed to `prefix`.
  AMessagePipeEventListener* Listen(testing::RawXPub& publisher, const std::string& prefix = "") {
    AMessagePipeEventListener* listener =
        Provider()->GetEventListener(testing::SocketAddress(publisher.Port()), "test", true);
    if (listener == nullptr) return nullptr;
    listener->Subscribe(prefix);
    return publisher.WaitForSubscription(prefix, 30000) ? listener : nullptr;
  }

  std::unique_ptr<AChannelMessage> Event(const std::string& type, const std::string& channel, uint32_t id,
                                         const std::string& payload) {
    return testing::MakeChannelEvent(type, channel, id, payload);
  }
};

TEST_F(EventPipesTest, ListenerReadsTheTwoFrameEvent) {
  testing::RawXPub publisher(zmq_);
  AMessagePipeEventListener* listener = Listen(publisher);
  ASSERT_NE(listener, nullptr);
  publisher.Send({Header("qv.ch.HelloDataEvent", "ch", 258), "payload"});
  publisher.Send({Header("qv.vek.ServerHeartbeat", "", 0), ""});

  std::unique_ptr<AMessage> first = listener->ReceiveNext(30000, nullptr);
  ASSERT_NE(first, nullptr);
  auto* event = dynamic_cast<AChannelMessage*>(first.get());
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->GetTypeName(), "qv.ch.HelloDataEvent");
  EXPECT_EQ(event->GetChannelName(), "ch");
  EXPECT_EQ(event->GetChannelId(), 258u);
  EXPECT_EQ(PayloadText(*event), "payload");
  EXPECT_TRUE(event->sender.empty());

  std::unique_ptr<AMessage> second = listener->ReceiveNext(30000, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->GetTypeName(), "qv.vek.ServerHeartbeat");
  EXPECT_EQ(dynamic_cast<AChannelMessage&>(*second).GetChannelName(), "");
  EXPECT_EQ(PayloadText(*second), "");
}

TEST_F(EventPipesTest, MisshapenMessagesAreDroppedAndTheNextOneIsRead) {
  testing::RawXPub publisher(zmq_);
  AMessagePipeEventListener* listener = Listen(publisher);
  ASSERT_NE(listener, nullptr);
  const std::string good = Header("qv.ch.HelloDataEvent", "ch", 258);
  const struct {
    const char* label;
    Frames frames;
    const char* log;
  } cases[] = {
      {"header one byte short", {good.substr(0, good.size() - 1), "p"}, "invalid event message frame: "},
      {"header one byte long", {good + "x", "p"}, "invalid event message frame: "},
      {"no second terminator", {std::string("qv.x\0chan\1\2\3\4", 13), "p"}, "invalid event message frame: "},
      {"no terminator", {"qv.vek.Something", "p"}, "invalid event message frame: "},
      {"one frame", {good}, "expected MORE after frame: "},
      {"three frames", {good, "p", "surplus"}, "unexpected frame(s)"},
      {"four frames", {good, "p", "x", "y"}, "discarded 2 unexpected frame(s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture logs;
    publisher.Send(c.frames);
    publisher.Send({Header("qv.vek.Good", "c", 1), "next"});
    EXPECT_EQ(listener->ReceiveNext(30000, nullptr), nullptr);
    EXPECT_EQ(testing::CountLogs(logs, c.log, LOG_LEVEL_ERROR), 1);
    std::unique_ptr<AMessage> next = listener->ReceiveNext(30000, nullptr);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->GetTypeName(), "qv.vek.Good");
    EXPECT_EQ(PayloadText(*next), "next");
  }
}

TEST_F(EventPipesTest, SubscriptionsArePrefixesOfTheTypeName) {
  testing::RawXPub publisher(zmq_);
  AMessagePipeEventListener* listener = Listen(publisher, "qv.vek");
  ASSERT_NE(listener, nullptr);
  listener->Subscribe("qv.ch.HelloDataEvent");
  ASSERT_TRUE(publisher.WaitForSubscription("qv.ch.HelloDataEvent", 30000));
  for (const char* type : {"qv.ch.Pose", "qv.vek.A", "qv.ch.HelloDataEventX", "qv.ve", "qv.vek.B",
                           "qv.ch.HelloDataEvent"}) {
    publisher.Send({Header(type, "", 0), ""});
  }
  // Sent last, the exact subscription comes last: the rest arrived or were
  // filtered out by then.
  std::vector<std::string> received;
  while (received.empty() || received.back() != "qv.ch.HelloDataEvent") {
    std::unique_ptr<AMessage> m = listener->ReceiveNext(30000, nullptr);
    if (!m) break;
    received.push_back(m->GetTypeName());
  }
  EXPECT_EQ(received, (std::vector<std::string>{"qv.vek.A", "qv.ch.HelloDataEventX", "qv.vek.B",
                                                "qv.ch.HelloDataEvent"}));
}

TEST_F(EventPipesTest, ReceiveTimeouts) {
  testing::RawXPub publisher(zmq_);
  AMessagePipeEventListener* listener = Listen(publisher);
  ASSERT_NE(listener, nullptr);
  bool timedOut = false;
  EXPECT_EQ(listener->ReceiveNext(0, &timedOut), nullptr);
  EXPECT_TRUE(timedOut);
  timedOut = false;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(listener->ReceiveNext(100, &timedOut), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_TRUE(timedOut);

  // A message that is there is taken with timeout 0 and leaves the flag
  // alone.
  publisher.Send({Header("qv.vek.A", "", 0), ""});
  ASSERT_NE(listener->ReceiveNext(30000, nullptr), nullptr);
  publisher.Send({Header("qv.vek.A", "", 0), ""});
  std::unique_ptr<AMessage> m;
  ASSERT_TRUE(testing::WaitUntil([&] {
    timedOut = false;
    m = listener->ReceiveNext(0, &timedOut);
    return m != nullptr;
  }));
  EXPECT_FALSE(timedOut);
}

TEST_F(EventPipesTest, ShutDownPipesReturnAtOnce) {
  testing::RawXPub publisher(zmq_);
  AMessagePipeEventListener* listener = Listen(publisher);
  AMessagePipeEventSender* sender = Provider()->GetEventSender(testing::LoopbackAddress("out"), "", false);
  ASSERT_TRUE(listener && sender);
  publisher.Send({Header("qv.vek.A", "", 0), ""});
  Provider()->ShutdownPipes();
  bool timedOut = false;
  EXPECT_EQ(listener->ReceiveNext(InfiniteTimeout, &timedOut), nullptr);
  EXPECT_FALSE(timedOut);
  std::unique_ptr<AChannelMessage> event = Event("qv.vek.A", "", 0, "p");
  EXPECT_FALSE(sender->SendNext(event.get(), InfiniteTimeout, nullptr));
  EXPECT_EQ(PayloadText(*event), "p");
}

TEST_F(EventPipesTest, SenderWritesHeaderAndPayloadWithoutKeepingThePayload) {
  AMessagePipeEventSender* sender = Provider()->GetEventSender(testing::LoopbackAddress("events"), "", false);
  ASSERT_NE(sender, nullptr);
  testing::RawSub subscriber(zmq_, "inproc://events");
  ASSERT_TRUE(subscriber.Sync(
      [&] {
        auto probe = Event("probe", "", 0, "");
        sender->SendNext(probe.get(), InfiniteTimeout, nullptr);
      },
      5000));

  std::unique_ptr<AChannelMessage> event = Event("qv.ch.HelloDataEvent", "ch", 258, "payload");
  ASSERT_TRUE(sender->SendNext(event.get(), InfiniteTimeout, nullptr));
  EXPECT_EQ(ZMQPayloadOf(event.get())->size(), 0u);
  EXPECT_EQ(event->GetTypeName(), "qv.ch.HelloDataEvent");
  EXPECT_EQ(event->GetChannelId(), 258u);
  std::unique_ptr<AChannelMessage> bare = Event("qv.vek.X", "", 0, "");
  ASSERT_TRUE(sender->SendNext(bare.get(), 0, nullptr));

  Frames frames;
  ASSERT_TRUE(subscriber.Receive(frames, 30000));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], std::string("qv.ch.HelloDataEvent\0ch\0\x02\x01\x00\x00", 28));
  EXPECT_EQ(frames[1], "payload");
  ASSERT_TRUE(subscriber.Receive(frames, 30000));
  EXPECT_EQ(frames, (Frames{std::string("qv.vek.X\0\0\0\0\0\0", 14), ""}));
}

TEST_F(EventPipesTest, SenderTakesChannelEnvelopesOnly) {
  AMessagePipeEventSender* sender = Provider()->GetEventSender(testing::LoopbackAddress("events"), "", false);
  ASSERT_NE(sender, nullptr);
  LogCapture logs;
  std::unique_ptr<AMessage> plain = sender->CreateMessage();
  EXPECT_FALSE(sender->SendNext(plain.get(), InfiniteTimeout, nullptr));
  EXPECT_EQ(testing::CountLogs(logs, "expected ZMQChannelMessage for message " + plain->ToString(), LOG_LEVEL_ERROR), 1);
  EXPECT_FALSE(sender->SendNext(nullptr, InfiniteTimeout, nullptr));
  EXPECT_EQ(testing::CountLogs(logs, "expected ZMQChannelMessage for message <null>", LOG_LEVEL_ERROR), 1);
}

TEST_F(EventPipesTest, SenderLogsWhatItSends) {
  AMessagePipeEventSender* sender = Provider()->GetEventSender(testing::LoopbackAddress("events"), "", false);
  ASSERT_NE(sender, nullptr);
  const std::string to = sender->GetAddress().ToString();

  ch::SharedBufferChannelDataUpdatedEvent update;
  update.set_server_memory_id("mem-7");
  update.mutable_descriptor();
  update.set_generation(3);
  update.set_update_offset(4096);
  update.set_update_size(1ull << 40);
  const struct {
    std::string type;
    std::string payload;
    std::string verbose;  // "" when none is expected
  } cases[] = {
      {"qv.ch.SharedBufferChannelDataUpdatedEvent", update.SerializePartialAsString(),
       "Sending qv.ch.SharedBufferChannelDataUpdatedEvent to " + to + ": mem-7 [4096...+1099511627776))"},
      {"qv.ch.SharedBufferChannelDataUpdatedEvent", "\x0a\x09garbage",
       "Sending qv.ch.SharedBufferChannelDataUpdatedEvent to " + to + ":  [0...+0))"},
      {"qv.vek.DeviceUnregistered", "", "Sending qv.vek.DeviceUnregistered to " + to},
      {"qv.ch.HelloDataEvent", "", ""},
      {"qv.vek.ServerHeartbeat", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    LogCapture logs(LOG_LEVEL_VERBOSE);
    std::unique_ptr<AChannelMessage> event = Event(c.type, "", 0, c.payload);
    ASSERT_TRUE(sender->SendNext(event.get(), InfiniteTimeout, nullptr));
    const std::vector<std::string> messages = testing::AllMessages(logs);
    EXPECT_EQ(messages, c.verbose.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.verbose});
  }
  // Nothing at the default level.
  LogCapture logs(LOG_LEVEL_INFO);
  std::unique_ptr<AChannelMessage> event = Event("qv.vek.DeviceUnregistered", "", 0, "");
  ASSERT_TRUE(sender->SendNext(event.get(), InfiniteTimeout, nullptr));
  EXPECT_TRUE(testing::AllMessages(logs).empty());
}

TEST_F(EventPipesTest, EventSocketsCarryTheResolvedAddressAsIdentity) {
  AMessagePipeEventSender* sender =
      Provider()->GetEventSender(testing::SocketAddress(17975, "dataEvents"), "", false);
  ASSERT_NE(sender, nullptr);
  const std::string resolved = sender->GetAddress().ToString();
  EXPECT_EQ(resolved.rfind("SOCKET:localhost:", 0), 0u);
  auto* base = dynamic_cast<ZMQMessagePipeBase*>(sender);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->GetSocket()->get(zmq::sockopt::routing_id), resolved);
  EXPECT_EQ(base->GetSocket()->get(zmq::sockopt::linger), 0);
}

TEST_F(EventPipesTest, ABurstThatBacksUpToTheSenderArrivesWholeAndInOrder) {
  // 20,000 events sent while the subscriber reads nothing and its own queue
  // holds one: the sender's queue takes them all. (ZeroMQ's default queue of
  // 1,000 dropped most of them.) In-process, so no kernel buffer takes a
  // share and the queues alone decide what arrives.
  AMessagePipeEventSender* sender = Provider()->GetEventSender(testing::LoopbackAddress("burst"), "", false);
  ASSERT_NE(sender, nullptr);
  auto* base = dynamic_cast<ZMQMessagePipeBase*>(sender);
  ASSERT_NE(base, nullptr);
  testing::RawSub subscriber(zmq_, base->GetSocket()->get(zmq::sockopt::last_endpoint), true);
  ASSERT_TRUE(subscriber.Sync(
      [&] {
        auto probe = Event("probe", "", 0, "");
        sender->SendNext(probe.get(), InfiniteTimeout, nullptr);
      },
      30000));

  constexpr uint32_t kEvents = 20000;
  for (uint32_t i = 0; i < kEvents; ++i) {
    std::unique_ptr<AChannelMessage> event = Event("qv.ch.HelloDataEvent", "burst", i, "event " + std::to_string(i));
    ASSERT_TRUE(sender->SendNext(event.get(), InfiniteTimeout, nullptr));
  }
  Frames frames;
  for (uint32_t i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(subscriber.Receive(frames, 30000)) << "only " << i << " of " << kEvents << " arrived";
    ASSERT_EQ(frames, (Frames{Header("qv.ch.HelloDataEvent", "burst", i), "event " + std::to_string(i)}));
  }
}

TEST_F(EventPipesTest, TheSenderKnowsWhetherAnyoneIsSubscribed) {
  // A subscriber's subscription takes a moment to reach the sender, and what
  // is sent before then reaches no one: once the wait says a subscriber is
  // there, the very first event arrives. A subscriber that leaves is
  // noticed, and the next one is waited for again.
  AMessagePipeEventSender* sender =
      Provider()->GetEventSender(testing::SocketAddress(17975, "join"), "", false);
  ASSERT_NE(sender, nullptr);
  EXPECT_FALSE(sender->WaitForSubscriber(0));
  EXPECT_FALSE(sender->WaitForSubscriber(50));
  const std::string resolved = sender->GetAddress().ToString();
  const std::string endpoint = "tcp://127.0.0.1:" + resolved.substr(resolved.rfind(':') + 1);
  for (uint32_t round = 0; round < 2; ++round) {
    {
      testing::RawSub subscriber(zmq_, endpoint);
      ASSERT_TRUE(sender->WaitForSubscriber(30000)) << "round " << round;
      EXPECT_TRUE(sender->WaitForSubscriber(0));
      std::unique_ptr<AChannelMessage> event = Event("qv.ch.HelloDataEvent", "join", round, "first");
      ASSERT_TRUE(sender->SendNext(event.get(), InfiniteTimeout, nullptr));
      Frames frames;
      ASSERT_TRUE(subscriber.Receive(frames, 30000)) << "round " << round << ": the first event was lost";
      EXPECT_EQ(frames, (Frames{Header("qv.ch.HelloDataEvent", "join", round), "first"}));
    }
    EXPECT_TRUE(testing::WaitUntil([&] { return !sender->WaitForSubscriber(0); }, 30000)) << "round " << round;
  }
}

TEST_F(EventPipesTest, PayloadTravelsWithoutACopy) {
  // In-process the payload buffer that was encoded is the buffer received.
  AMessagePipeEventSender* sender = Provider()->GetEventSender(testing::LoopbackAddress("zero"), "", false);
  ASSERT_NE(sender, nullptr);
  AMessagePipeEventListener* listener = Provider()->GetEventListener(sender->GetAddress(), "", true);
  ASSERT_NE(listener, nullptr);
  listener->Subscribe("");
  vek::Error big;
  big.set_message(std::string(4096, 'x'));
  std::unique_ptr<AMessage> received;
  const void* sent = nullptr;
  for (int i = 0; i < 200 && !received; ++i) {
    std::unique_ptr<AChannelMessage> event = sender->CreateChannelMessage();
    event->SetTypeName(big.GetTypeName());
    ASSERT_TRUE(context_->EncodeMessage(big, event.get()));
    sent = ZMQPayloadOf(event.get())->data();
    ASSERT_TRUE(sender->SendNext(event.get(), InfiniteTimeout, nullptr));
    received = listener->ReceiveNext(10, nullptr);
  }
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(ZMQPayloadOf(received.get())->data(), sent);
  EXPECT_EQ(PayloadText(*received), big.SerializeAsString());
}

TEST_F(EventPipesTest, WhatPeersSendTheSenderIsDroppedAndMemoryStaysFlat) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's shadow memory grows with what libzmq allocates and
  // frees, so resident memory is no measure there, and each of the floods'
  // reconnections takes it many times as long.
  GTEST_SKIP() << "not under ThreadSanitizer: resident memory is no measure there";
#endif
  // Anything can connect to the sender and send it anything. A message
  // longer than the longest subscription makes ZeroMQ drop the peer before
  // it keeps anything of it; shorter upstream data is drained and dropped;
  // topics past the bound make the sender drop every peer, which frees what
  // they held. The peer is a raw one, which
  // holds nothing of what it sends, and it connects again whenever it was
  // dropped. The device's updates drain meanwhile.
  AMessagePipeEventSender* sender = Provider()->GetEventSender(testing::SocketAddress(17975, "flood"), "", false);
  ASSERT_NE(sender, nullptr);
  auto* xpub = dynamic_cast<ZMQMessagePipeEventSender*>(sender);
  ASSERT_NE(xpub, nullptr);
  const int port = testing::EndpointPort(xpub->GetSocket()->get(zmq::sockopt::last_endpoint));
  const auto distinct = [](int i, size_t bytes) {
    std::string topic = "\x01" + std::to_string(i) + ".";
    topic.resize(bytes + 1, 't');
    return topic;
  };
  // How a flood ends: each message drops the peer, every message is read
  // and dropped, or the peers are dropped for their topics.
  enum class End { kPeerDropped, kDrained, kPeersDropped };
  const struct {
    const char* label;
    std::function<std::string(int)> message;
    End end;
  } floods[] = {
      {"64 KiB upstream messages", [](int i) { return "x" + std::string(65535, static_cast<char>(i)); },
       End::kPeerDropped},
      {"200-byte upstream messages", [](int i) { return "x" + std::string(199, static_cast<char>(i)); },
       End::kDrained},
      {"distinct 4 KiB topics", [&](int i) { return distinct(i, 4096); }, End::kPeerDropped},
      {"distinct 200-byte topics", [&](int i) { return distinct(i, 200); }, End::kPeersDropped},
  };
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.label);
    const uint64_t resetsBefore = xpub->Resets();
    const uint64_t droppedBefore = xpub->UpstreamDropped();
    const int64_t before = ResidentBytes();
    ASSERT_GT(before, 0);
    std::atomic<bool> done{false};
    int sent = 0;
    std::thread peer([&] {
      testing::RawWirePeer raw(port);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
      while (sent < 8000 && std::chrono::steady_clock::now() < deadline) {
        if (raw.Send(flood.message(sent))) {
          ++sent;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));  // dropped or not yet bound again
        }
      }
      done = true;
    });
    while (!done) {
      sender->Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    peer.join();
    EXPECT_EQ(sent, 8000);
    // What the kernel still held when the peer had written it all is read.
    if (flood.end == End::kDrained) {
      EXPECT_TRUE(testing::WaitUntil([&] { return xpub->UpstreamDropped() == droppedBefore + 8000; }, 30000,
                                     [&] { sender->Drain(); }));
    }
    if (flood.end == End::kPeersDropped) {
      EXPECT_TRUE(testing::WaitUntil([&] { return xpub->Resets() > resetsBefore; }, 30000, [&] { sender->Drain(); }));
    } else {
      EXPECT_EQ(xpub->Resets(), resetsBefore);
    }
#if !defined(__SANITIZE_ADDRESS__)
    // (AddressSanitizer holds freed memory back for a while: resident
    // memory is no measure there.)
    const int64_t grown = ResidentBytes() - before;
    EXPECT_LT(grown, int64_t{64} << 20) << "resident memory grew by " << (grown >> 20) << " MiB";
#endif
  }
}

TEST_F(EventPipesTest, TopicsPastTheBoundDropThePeersAndSubscribersComeBack) {
  // Subscribers that hold more topics than the bound make the sender drop
  // every peer; a well-behaved subscriber subscribes again by itself and
  // gets its events once more. A topic too long drops only the peer that
  // sent it. The sender never holds more than the bound.
  AMessagePipeEventSender* sender = Provider()->GetEventSender(testing::SocketAddress(17975, "topics"), "", false);
  ASSERT_NE(sender, nullptr);
  auto* xpub = dynamic_cast<ZMQMessagePipeEventSender*>(sender);
  ASSERT_NE(xpub, nullptr);
  const std::string endpoint = xpub->GetSocket()->get(zmq::sockopt::last_endpoint);
  testing::RawSub subscriber(zmq_, endpoint);
  ASSERT_TRUE(sender->WaitForSubscriber(30000));
  const auto arrives = [&](uint32_t id) {
    // Sent until it arrives: while the subscriber comes back, events reach no one.
    Frames frames;
    return testing::WaitUntil([&] {
      std::unique_ptr<AChannelMessage> event = Event("qv.ch.HelloDataEvent", "topics", id, "after");
      sender->SendNext(event.get(), InfiniteTimeout, nullptr);
      return subscriber.Receive(frames, 10) && frames[0] == Header("qv.ch.HelloDataEvent", "topics", id);
    });
  };
  ASSERT_TRUE(arrives(0));
  const struct {
    const char* label;
    int topics;
    size_t bytes;
    bool resets;
  } cases[] = {
      {"1,024 topics: the bound", 1023, 16, false},  // with the subscriber's own "", 1,024
      {"1,025 topics", 1024, 16, true},
      {"a topic of 256 bytes", 1, ZMQMessagePipeEventSender::MaxTopicBytes, false},
  };
  uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The peer of the case before has gone, and the subscriber is back.
    ASSERT_TRUE(testing::WaitUntil([&] {
      sender->Drain();
      return xpub->TopicCount() == 1;
    }));
    const uint64_t resetsBefore = xpub->Resets();
    {
      testing::RawWirePeer raw(testing::EndpointPort(endpoint));
      const auto subscribe = [&] {
        for (int i = 0; i < c.topics; ++i) {
          std::string topic = "\x01" + std::to_string(i) + ".";
          topic.resize(c.bytes + 1, 't');
          raw.Send(topic);
        }
      };
      subscribe();
      // Its subscriptions have all been taken once the topic count shows
      // them or the peers were dropped. Subscribing again changes nothing
      // but makes up for a connection that was lost.
      int looks = 0;
      ASSERT_TRUE(testing::WaitUntil([&] {
        sender->Drain();
        if (++looks % 500 == 0) subscribe();
        return xpub->Resets() > resetsBefore || xpub->TopicCount() == static_cast<size_t>(c.topics) + 1;
      }));
      EXPECT_EQ(xpub->Resets() > resetsBefore, c.resets);
      // Once the dropped peers' topics are gone, the sender is within the bound again.
      EXPECT_TRUE(testing::WaitUntil([&] {
        sender->Drain();
        return xpub->TopicCount() <= ZMQMessagePipeEventSender::MaxTopics;
      }));
    }
    EXPECT_TRUE(arrives(id++));
  }

  // A topic one byte too long: that peer is disconnected (its writes start
  // failing), nothing of it is applied, and nobody else is dropped.
  const uint64_t resetsBefore = xpub->Resets();
  testing::RawWirePeer raw(testing::EndpointPort(endpoint));
  const std::string tooLong = "\x01" + std::string(ZMQMessagePipeEventSender::MaxTopicBytes + 1, 'L');
  ASSERT_TRUE(testing::WaitUntil([&] {
    sender->Drain();
    return !raw.Send(tooLong);
  }));
  EXPECT_EQ(xpub->TopicCount(), 1u);
  EXPECT_EQ(xpub->Resets(), resetsBefore);
  EXPECT_TRUE(arrives(id++));
}

TEST_F(EventPipesTest, ASubscriberThatStopsReadingPinsAtMostItsByteBudget) {
#if defined(__SANITIZE_THREAD__)
  // As for the stand-in's burst test: ThreadSanitizer reports every read of
  // the buffers libzmq received large messages into, which takes minutes.
  GTEST_SKIP() << "not under ThreadSanitizer: libzmq's received buffers read as races";
#endif
  // The bound per subscriber is a byte budget: with 64 KiB events it is
  // 64 MiB / 64 KiB = 1,024 events, set once the first such event is sent,
  // after both subscribers connected (so ZeroMQ applies it to pipes that
  // exist). A subscriber that reads nothing gets at most that many when it
  // finally reads; one that reads gets every event; the overflow is
  // logged. The lagging subscriber's own queues are as small as they go, so
  // little besides the sender's queue holds what it does not read.
  LogCapture logs(LOG_LEVEL_WARNING);
  AMessagePipeEventSender* sender = Provider()->GetEventSender(testing::SocketAddress(17975, "budget"), "", false);
  ASSERT_NE(sender, nullptr);
  auto* xpub = dynamic_cast<ZMQMessagePipeEventSender*>(sender);
  ASSERT_NE(xpub, nullptr);
  const std::string endpoint = xpub->GetSocket()->get(zmq::sockopt::last_endpoint);
  testing::RawSub lagging(zmq_, endpoint, true);
  testing::RawSub reading(zmq_, endpoint);
  const auto probe = [&] {
    auto event = Event("probe", "", 0, "");
    sender->SendNext(event.get(), InfiniteTimeout, nullptr);
  };
  ASSERT_TRUE(lagging.Sync(probe, 30000));
  ASSERT_TRUE(reading.Sync(probe, 30000));

  constexpr uint32_t kEvents = 3000;
  const std::string payload(64 * 1024 - 64, 'e');
  std::atomic<uint32_t> received{0};
  std::atomic<bool> inOrder{true};
  std::thread reader([&] {
    Frames frames;
    while (received < kEvents && reading.Receive(frames, 30000)) {
      if (frames[0] != Header("qv.ch.HelloDataEvent", "budget", received)) inOrder = false;
      ++received;
    }
  });
  for (uint32_t i = 0; i < kEvents; ++i) {
    // The reading subscriber is kept well inside its own bound.
    ASSERT_TRUE(testing::WaitUntil([&] { return i < received + 256; }))
        << i << " sent, " << received << " received, " << xpub->Overflows() << " overflows, bound "
        << xpub->QueueMessages();
    std::unique_ptr<AChannelMessage> event = Event("qv.ch.HelloDataEvent", "budget", i, payload);
    ASSERT_TRUE(sender->SendNext(event.get(), InfiniteTimeout, nullptr));
  }
  reader.join();
  EXPECT_EQ(received, kEvents);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(xpub->QueueMessages(), 1024);

  uint32_t pinned = 0;
  Frames frames;
  while (lagging.Receive(frames, 1000)) ++pinned;
  EXPECT_GT(pinned, 0u);
  EXPECT_LE(pinned, 1024u + 128u) << "the kernel's buffers hold a few dozen";
  EXPECT_GE(xpub->Overflows(), 1u);
  EXPECT_EQ(testing::CountLogs(logs, "is not reading: it misses events until it reads", LOG_LEVEL_WARNING), 1);
}

}  // namespace
}  // namespace qv
