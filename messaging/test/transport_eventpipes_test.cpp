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
#include "eventheader.h"
#include "subscriberbound.h"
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

  // An event sender bound over tcp for `channel`, with the endpoint it is
  // bound to; null when there is none.
  ZMQMessagePipeEventSender* TcpSender(const std::string& channel, std::string& endpoint) {
    auto* xpub = dynamic_cast<ZMQMessagePipeEventSender*>(
        Provider()->GetEventSender(testing::SocketAddress(17975, channel), "", false));
    if (xpub != nullptr) endpoint = xpub->GetSocket()->get(zmq::sockopt::last_endpoint);
    return xpub;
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
  // topics past the bound are ignored, and the peer is dropped alone once it
  // has sent more than any subscriber would. The peer is a raw one, which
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
  // and dropped, or the topics past the bound are ignored (and the peer is
  // dropped if it is still there once it has sent more than any subscriber
  // would).
  enum class End { kPeerDropped, kDrained, kIgnored };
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
      {"distinct 200-byte topics", [&](int i) { return distinct(i, 200); }, End::kIgnored},
  };
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.label);
    const uint64_t ignoredBefore = xpub->Ignored();
    const uint64_t droppedBefore = xpub->UpstreamDropped();
    const int64_t before = ResidentBytes();
    ASSERT_GT(before, 0);
    std::atomic<bool> done{false};
    std::atomic<bool> leave{false};
    int sent = 0;
    // The peer stays connected until what it sent has been looked at (the
    // subscriptions of a connection that is gone are nobody's).
    std::thread peer([&] {
      testing::RawWirePeer raw(port, 200);  // gives up on a stalled connection at once
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
      while (sent < 8000 && std::chrono::steady_clock::now() < deadline) {
        if (raw.Send(flood.message(sent))) {
          ++sent;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));  // dropped or not yet bound again
        }
      }
      done = true;
      while (!leave && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    while (!done) {
      sender->Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // What the kernel still held when the peer had written it all is read.
    if (flood.end == End::kDrained) {
      EXPECT_TRUE(testing::WaitUntil([&] { return xpub->UpstreamDropped() == droppedBefore + 8000; }, 30000,
                                     [&] { sender->Drain(); }));
    }
    if (flood.end == End::kIgnored) {
      EXPECT_TRUE(testing::WaitUntil([&] { return xpub->Ignored() > ignoredBefore; }, 30000, [&] { sender->Drain(); }));
    }
    EXPECT_TRUE(testing::WaitUntil([&] { return xpub->TopicCount() <= xpub->TopicBound(); }, 30000,
                                   [&] { sender->Drain(); }));
    leave = true;
    peer.join();
    EXPECT_EQ(sent, 8000);
#if !defined(__SANITIZE_ADDRESS__)
    // (AddressSanitizer holds freed memory back for a while: resident
    // memory is no measure there.)
    const int64_t grown = ResidentBytes() - before;
    EXPECT_LT(grown, int64_t{64} << 20) << "resident memory grew by " << (grown >> 20) << " MiB";
#endif
  }
}

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

// Receives one message from `sub`. libzmq is not built with
// ThreadSanitizer, so the ordering between its I/O thread filling a receive
// buffer and this thread copying it out is invisible there: under
// ThreadSanitizer that copy (and only it) goes unchecked.
bool ReceiveFromLibzmq(testing::RawSub& sub, Frames& frames, int timeoutMs) {
#if defined(__SANITIZE_THREAD__)
  __tsan_ignore_thread_begin();
#endif
  const bool received = sub.Receive(frames, timeoutMs);
#if defined(__SANITIZE_THREAD__)
  __tsan_ignore_thread_end();
#endif
  return received;
}

// A subscriber to everything that reads as fast as it can on its own
// thread, counting the events of one channel in order.
class CountingReader {
 public:
  CountingReader(zmq::context_t& context, const std::string& endpoint, std::string channel)
      : sub_(context, endpoint), channel_(std::move(channel)) {}
  ~CountingReader() { Stop(); }
  testing::RawSub& Sub() { return sub_; }
  void Start() {
    thread_ = std::thread([this] {
      Frames frames;
      while (!stop_) {
        if (!ReceiveFromLibzmq(sub_, frames, 50) || frames.size() != 2) continue;
        std::string type, channel;
        uint32_t id = 0;
        if (!ParseEventHeader(frames[0].data(), frames[0].size(), &type, &channel, &id) || channel != channel_) continue;
        if (id != count_) inOrder_ = false;
        bytes_ += frames[1].size();
        ++count_;
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint32_t Count() const { return count_; }
  uint64_t Bytes() const { return bytes_; }
  bool InOrder() const { return inOrder_; }

 private:
  testing::RawSub sub_;
  std::string channel_;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> count_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<bool> inOrder_{true};
  std::thread thread_;
};

// `count` more readers of `channel` in `readers`, each one's subscription
// known to have reached `sender`, all reading; false when one's did not.
bool StartReaders(zmq::context_t& context, const std::string& endpoint, const std::string& channel,
                  AMessagePipeEventSender* sender, int count, std::vector<std::unique_ptr<CountingReader>>& readers) {
  for (int i = 0; i < count; ++i) {
    readers.push_back(std::make_unique<CountingReader>(context, endpoint, channel));
    const bool synced = readers.back()->Sub().Sync(
        [&] {
          auto probe = testing::MakeChannelEvent("probe", "", 0, "");
          sender->SendNext(probe.get(), InfiniteTimeout, nullptr);
        },
        30000);
    if (!synced) return false;
    readers.back()->Start();
  }
  return true;
}

TEST_F(EventPipesTest, SubscribersThatReadGetEveryEventOfBurstsAfterALargeOne) {
  // One 4 MiB event, then bursts of 200 small ones 100 ms apart, as a tick
  // of a recording sends them: however late ZeroMQ hears of the reads,
  // every subscriber that reads gets every event.
  const struct {
    const char* label;
    int readers;
  } cases[] = {{"one reader", 1}, {"three readers", 3}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string channel = "burst" + std::to_string(round++);
    std::string endpoint;
    ZMQMessagePipeEventSender* xpub = TcpSender(channel, endpoint);
    ASSERT_NE(xpub, nullptr);
    AMessagePipeEventSender* sender = xpub;
    std::vector<std::unique_ptr<CountingReader>> readers;
    ASSERT_TRUE(StartReaders(zmq_, endpoint, channel, sender, c.readers, readers));
    constexpr uint32_t kBursts = 50, kPerBurst = 200;
    uint32_t id = 0;
    auto large = Event("qv.ch.MeshChannelDataEvent", channel, id++, std::string(4 << 20, 'm'));
    ASSERT_TRUE(sender->SendNext(large.get(), InfiniteTimeout, nullptr));
    for (uint32_t burst = 0; burst < kBursts; ++burst) {
      for (uint32_t i = 0; i < kPerBurst; ++i) {
        auto small = Event("qv.ch.HelloDataEvent", channel, id++, std::string(64, 's'));
        ASSERT_TRUE(sender->SendNext(small.get(), InfiniteTimeout, nullptr));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the shape of the load, not a wait
    }
    for (auto& reader : readers) {
      EXPECT_TRUE(testing::WaitUntil([&] { return reader->Count() == id; }, 60000, [&] { sender->Drain(); }))
          << reader->Count() << " of " << id;
      reader->Stop();
      EXPECT_TRUE(reader->InOrder());
      EXPECT_EQ(reader->Bytes(), (uint64_t{4} << 20) + uint64_t{64} * kBursts * kPerBurst);
    }
    EXPECT_EQ(xpub->Overflows(), 0u);
    EXPECT_EQ(xpub->PeersDropped(), 0u);
    Provider()->DisposePipe(sender);
  }
}

TEST_F(EventPipesTest, ManySubscribersThatReadGetEveryEventOfTicksOfSmallOnes) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "51 readers of 80,000 events each take too long under ThreadSanitizer";
#endif
  // 4 ticks of 20,000 events of 64 bytes, 1 s apart, to 50 readers and one
  // more subscriber to everything, as the Vek is: ZeroMQ queues each event
  // once for each of them, and none of them is dropped or misses one.
  const std::string channel = "ticks";
  std::string endpoint;
  ZMQMessagePipeEventSender* xpub = TcpSender(channel, endpoint);
  ASSERT_NE(xpub, nullptr);
  AMessagePipeEventSender* sender = xpub;
  zmq::context_t readersContext(4);  // the readers' side keeps up as theirs would, on its own threads
  std::vector<std::unique_ptr<CountingReader>> readers;
  ASSERT_TRUE(StartReaders(readersContext, endpoint, channel, sender, 51, readers));
  constexpr uint32_t kTicks = 4, kPerTick = 20000;
  uint32_t id = 0;
  for (uint32_t tick = 0; tick < kTicks; ++tick) {
    if (tick > 0) std::this_thread::sleep_for(std::chrono::seconds(1));  // the shape of the load, not a wait
    for (uint32_t i = 0; i < kPerTick; ++i) {
      auto event = Event("qv.ch.BlobChannelDataEvent", channel, id++, std::string(64, 'r'));
      ASSERT_TRUE(sender->SendNext(event.get(), InfiniteTimeout, nullptr));
    }
  }
  for (size_t r = 0; r < readers.size(); ++r) {
    CountingReader& reader = *readers[r];
    EXPECT_TRUE(testing::WaitUntil([&] { return reader.Count() == id; }, 120000, [&] { sender->Drain(); }))
        << "reader " << r << ": " << reader.Count() << " of " << id;
    reader.Stop();
    EXPECT_TRUE(reader.InOrder()) << "reader " << r;
  }
  EXPECT_EQ(xpub->Overflows(), 0u);
  EXPECT_EQ(xpub->EventsMissed(), 0u);
  EXPECT_EQ(xpub->PeersDropped(), 0u);
  readers.clear();
  Provider()->DisposePipe(sender);
}

TEST(RateLimitedWarningTest, LinesAreMergedButEveryOccurrenceIsTold) {
  // (time, Due or Flush) -> whether a line is due, and the count it tells.
  RateLimitedWarning warning(100);
  const struct {
    int64_t nowNs;
    bool flush;
    bool due;
    uint64_t count;
  } steps[] = {
      {1000, true, false, 0},  // nothing happened: nothing to tell
      {1000, false, true, 1},  // the first is told at once
      {1010, false, false, 0}, {1020, false, false, 0},
      {1050, true, false, 0},   // held back within the interval
      {1100, true, true, 2},    // then told, both, without a new one
      {1150, true, false, 0},   // and only once
      {1300, false, true, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.nowNs);
    uint64_t count = 0;
    EXPECT_EQ(step.flush ? warning.Flush(step.nowNs, count) : warning.Due(step.nowNs, count), step.due);
    if (step.due) {
      EXPECT_EQ(count, step.count);
    }
  }
}

TEST_F(EventPipesTest, LazySubscribersAreDroppedAndAllOfThemPinAtMostTheBudget) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // AddressSanitizer holds freed memory back, so resident memory is no
  // measure; ThreadSanitizer reads every received buffer as a race.
  GTEST_SKIP() << "resident memory is no measure under the sanitizers";
#endif
  // Subscribers that never read, connecting one by one while large events
  // go out, pin at most the sender's one budget in all and are dropped; a
  // subscriber that reads gets every event. This process holds the
  // subscribers' own receive buffers too (a few events each).
  LogCapture logs(LOG_LEVEL_WARNING);
  const struct {
    const char* label;
    int lazy;
    size_t eventBytes;
    int events;
    int everyMs;
    bool slow;  // its kernel buffer is as small as it goes: it reads, slowly
  } cases[] = {
      {"7 lazy subscribers, 64 KiB each ms", 7, 64 << 10, 3000, 1, false},
      {"one lazy subscriber, 16 MiB events", 1, 16 << 20, 20, 100, false},
      {"one slow subscriber, 16 MiB events", 1, 16 << 20, 30, 50, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string channel = "lazy" + std::to_string(round++);
    std::string endpoint;
    ZMQMessagePipeEventSender* xpub = TcpSender(channel, endpoint);
    ASSERT_NE(xpub, nullptr);
    AMessagePipeEventSender* sender = xpub;
    const auto probe = [&] {
      auto event = Event("probe", "", 0, "");
      sender->SendNext(event.get(), InfiniteTimeout, nullptr);
    };
    CountingReader reader(zmq_, endpoint, channel);
    ASSERT_TRUE(reader.Sub().Sync(probe, 30000));
    reader.Start();
    const int64_t before = ResidentBytes();
    ASSERT_GT(before, 0);
    // Lazy: never read, and ZeroMQ takes in one event at most for them (a
    // slow one takes that event in slowly).
    std::vector<std::unique_ptr<zmq::socket_t>> lazy;
    const std::string payload(c.eventBytes, 'z');
    int64_t mostQueued = 0;
    for (int i = 0; i < c.events; ++i) {
      // One more lazy subscriber every tenth of the events.
      if (static_cast<int>(lazy.size()) < c.lazy && i % std::max(1, c.events / 10) == 0) {
        lazy.push_back(std::make_unique<zmq::socket_t>(zmq_, zmq::socket_type::sub));
        lazy.back()->set(zmq::sockopt::linger, 0);
        lazy.back()->set(zmq::sockopt::rcvhwm, 1);
        if (c.slow) lazy.back()->set(zmq::sockopt::rcvbuf, 64 * 1024);
        lazy.back()->set(zmq::sockopt::subscribe, "");
        lazy.back()->connect(endpoint);
      }
      auto event = Event("qv.ch.BlobChannelDataEvent", channel, static_cast<uint32_t>(i), payload);
      ASSERT_TRUE(sender->SendNext(event.get(), InfiniteTimeout, nullptr));
      mostQueued = std::max(mostQueued, xpub->QueuedBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(c.everyMs));  // the pace of the load, not a wait
    }
    EXPECT_TRUE(testing::WaitUntil([&] { return reader.Count() == static_cast<uint32_t>(c.events); }, 60000,
                                   [&] { sender->Drain(); }))
        << reader.Count() << " of " << c.events;
    reader.Stop();
    EXPECT_TRUE(reader.InOrder());
    const int64_t grown = ResidentBytes() - before;
    EXPECT_LE(mostQueued, SubscriberBound::DefaultBudgetBytes);
    EXPECT_LT(grown, SubscriberBound::DefaultBudgetBytes + (int64_t{64} << 20))
        << "resident memory grew by " << (grown >> 20) << " MiB";
    EXPECT_GE(xpub->PeersDropped(), 1u);
    EXPECT_EQ(xpub->Overflows(), 0u);
    lazy.clear();
    Provider()->DisposePipe(sender);
  }
  EXPECT_GE(testing::CountLogs(logs, "it stopped reading while", LOG_LEVEL_WARNING), 1);
}

TEST_F(EventPipesTest, ThePortStaysTheSendersWhateverPeersSubscribe) {
  // A hostile peer's topics past the bounds are ignored (and the peer
  // dropped alone once it has sent more than any subscriber would); the
  // endpoint stays bound, nothing else can bind it, a well-behaved
  // subscriber keeps its connection and every event, and one that comes
  // while the hostile peer holds all it may still has its topic applied.
  std::string endpoint;
  ZMQMessagePipeEventSender* xpub = TcpSender("port", endpoint);
  ASSERT_NE(xpub, nullptr);
  AMessagePipeEventSender* sender = xpub;
  const size_t longest = xpub->TopicBytesBound();
  EXPECT_EQ(longest, ZMQMessagePipeEventSender::MinTopicBytes);
  testing::RawSub subscriber(zmq_, endpoint);
  uint32_t id = 0;
  const auto everyEventArrives = [&](zmq::socket_t* late) {
    for (int i = 0; i < 100; ++i) {
      auto event = Event("qv.ch.HelloDataEvent", "port", id + i, "p");
      if (!sender->SendNext(event.get(), InfiniteTimeout, nullptr)) return false;
    }
    Frames frames;
    for (int i = 0; i < 100; ++i) {
      const std::string header = Header("qv.ch.HelloDataEvent", "port", id + i);
      if (!subscriber.Receive(frames, 30000) || frames[0] != header) return false;
      if (late != nullptr && (!testing::RecvFrames(*late, frames, 30000) || frames[0] != header)) return false;
    }
    id += 100;
    return true;
  };
  ASSERT_TRUE(subscriber.Sync(
      [&] {
        auto probe = Event("probe", "", 0, "");
        sender->SendNext(probe.get(), InfiniteTimeout, nullptr);
      },
      30000));
  ASSERT_TRUE(everyEventArrives(nullptr));
  const auto topic = [](int i, size_t bytes) {
    std::string text = "\x01" + std::to_string(i) + ".";
    text.resize(bytes + 1, 't');
    return text;
  };
  const struct {
    const char* label;
    int topics;
    size_t bytes;
    bool applied;  // all of them held
  } cases[] = {
      {"1,024 topics: the bound, all held", 1024, 16, true},
      {"1,100 distinct 15-byte topics", 1100, 15, false},
      {"1,100 distinct 4,000-byte topics", 1100, 4000, false},
      {"topics as long as the longest header", 50, longest, true},
      {"topics a byte longer", 50, longest + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const uint64_t ignoredBefore = xpub->Ignored();
    {
      testing::RawWirePeer hostile(testing::EndpointPort(endpoint));
      // The peer floods from a thread of its own while the sender drains,
      // as the device's updates would.
      std::atomic<bool> flooded{false};
      std::thread flood([&] {
        for (int i = 0; i < c.topics; ++i) hostile.Send(topic(i, c.bytes));
        flooded = true;
      });
      // Taken once every topic is held or something was ignored; the
      // kernel's buffers may still hold the rest. ZeroMQ files every
      // subscription it reads in a tree of its own, a node a byte, within a
      // single receive: 4.4 MB of distinct topics take a minute under
      // ThreadSanitizer, hence the longer bound.
      EXPECT_TRUE(testing::WaitUntil(
          [&] {
            sender->Drain();
            return flooded && (c.applied ? xpub->TopicCount() == static_cast<size_t>(c.topics) + 1
                                         : xpub->Ignored() > ignoredBefore);
          },
          240000))
          << xpub->TopicCount() << " topics";
      while (!flooded) {
        sender->Drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      flood.join();
      // What it holds counts against itself alone.
      EXPECT_LE(xpub->TopicCount(), xpub->TopicBound() + 1);
      EXPECT_TRUE(everyEventArrives(nullptr));
      // A subscriber that comes now, to a topic of its own, gets it.
      const size_t held = xpub->TopicCount();
      zmq::socket_t late(zmq_, zmq::socket_type::sub);
      late.set(zmq::sockopt::linger, 0);
      late.set(zmq::sockopt::subscribe, "qv.ch.HelloDataEvent");
      late.connect(endpoint);
      EXPECT_TRUE(testing::WaitUntil([&] {
        sender->Drain();
        return xpub->TopicCount() == held + 1;
      })) << xpub->TopicCount() << " topics";
      EXPECT_TRUE(everyEventArrives(&late));
      // Nothing else can take the port.
      zmq::socket_t thief(zmq_, zmq::socket_type::pub);
      EXPECT_THROW(thief.bind(endpoint), zmq::error_t);
    }
    // The hostile peer's topics go with it.
    EXPECT_TRUE(testing::WaitUntil([&] {
      sender->Drain();
      return xpub->TopicCount() == 1;
    })) << xpub->TopicCount() << " topics";
    EXPECT_TRUE(everyEventArrives(nullptr));
  }
}

TEST_F(EventPipesTest, ASubscriberPerChannelOfLongNamesKeepsReceiving) {
  // The bounds grow with what the sender publishes: 1,100 channels of
  // 250-byte names, a subscription to each channel's full header.
  std::string endpoint;
  ZMQMessagePipeEventSender* xpub = TcpSender("channels", endpoint);
  ASSERT_NE(xpub, nullptr);
  AMessagePipeEventSender* sender = xpub;
  constexpr int kChannels = 1100;
  const auto name = [](int i) {
    std::string text = "channel." + std::to_string(i) + ".";
    text.resize(250, 'n');
    return text;
  };
  for (int i = 0; i < kChannels; ++i) sender->Publishes(name(i));
  EXPECT_GE(xpub->TopicBound(), static_cast<size_t>(kChannels));
  zmq::socket_t vek(zmq_, zmq::socket_type::sub);
  vek.set(zmq::sockopt::linger, 0);
  vek.set(zmq::sockopt::sndhwm, 0);  // its own queue of subscriptions
  for (int i = 0; i < kChannels; ++i) vek.set(zmq::sockopt::subscribe, Header("qv.ch.HelloDataEvent", name(i), i));
  vek.connect(endpoint);
  ASSERT_TRUE(testing::WaitUntil([&] {
    sender->Drain();
    return xpub->TopicCount() == static_cast<size_t>(kChannels);
  })) << xpub->TopicCount() << " topics";
  for (int i = 0; i < kChannels; ++i) {
    auto event = Event("qv.ch.HelloDataEvent", name(i), static_cast<uint32_t>(i), "c");
    ASSERT_TRUE(sender->SendNext(event.get(), InfiniteTimeout, nullptr));
  }
  Frames frames;
  for (int i = 0; i < kChannels; ++i) {
    ASSERT_TRUE(testing::RecvFrames(vek, frames, 30000)) << i;
    EXPECT_EQ(frames[0], Header("qv.ch.HelloDataEvent", name(i), i));
  }
  EXPECT_EQ(xpub->Ignored(), 0u);
  EXPECT_EQ(xpub->PeersDropped(), 0u);
}

// A subscriber to `topic` at `endpoint` that has taken the topic back and
// subscribed again `churns` times (its connection's lifetime bytes grow,
// what ZeroMQ holds for it does not). It subscribes last to a topic no
// event matches, so once `sender` holds `topics` + 1 topics it has read
// everything the subscriber sent.
std::unique_ptr<zmq::socket_t> ChurnedSubscriber(zmq::context_t& context, ZMQMessagePipeEventSender& sender,
                                                 const std::string& endpoint, const std::string& topic, int churns,
                                                 size_t topics) {
  auto sub = std::make_unique<zmq::socket_t>(context, zmq::socket_type::sub);
  sub->set(zmq::sockopt::linger, 0);
  sub->set(zmq::sockopt::sndhwm, 0);  // its own queue of subscriptions
  sub->connect(endpoint);
  for (int i = 0; i < churns; ++i) {
    sub->set(zmq::sockopt::subscribe, topic);
    sub->set(zmq::sockopt::unsubscribe, topic);
  }
  sub->set(zmq::sockopt::subscribe, topic);
  sub->set(zmq::sockopt::subscribe, "~read");
  if (!testing::WaitUntil([&] {
        sender.Drain();
        return sender.TopicCount() == topics + 1;
      })) {
    return nullptr;
  }
  return sub;
}

// Waits until `xpub` holds `topics` topics again and resident memory is back
// within 16 MiB of `before`.
::testing::AssertionResult MemoryComesBack(ZMQMessagePipeEventSender& xpub, size_t topics, int64_t before) {
  if (testing::WaitUntil(
          [&] {
            xpub.Drain();
            return xpub.TopicCount() == topics && ResidentBytes() - before < int64_t{16} << 20;
          },
          30000)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "resident memory grew by " << ((ResidentBytes() - before) >> 20) << " MiB, "
                                       << xpub.TopicCount() << " topic(s) held";
}

TEST_F(EventPipesTest, ASubscriberIsJudgedByWhatItHoldsNotByWhatItEverSent) {
  // One that subscribed and took it back 5,000 times holds one topic, and
  // one that sent many long subscriptions and cancelled each holds none:
  // both keep their connections, and the first its events, when an
  // over-long subscription is ignored.
  std::string endpoint;
  ZMQMessagePipeEventSender* xpub = TcpSender("judged", endpoint);
  ASSERT_NE(xpub, nullptr);
  AMessagePipeEventSender* sender = xpub;
  const std::string type = "qv.ch.HelloDataEvent";
  const std::string topic = type + std::string(1, '\0') + "judged" + std::string(1, '\0');
  auto churned = ChurnedSubscriber(zmq_, *xpub, endpoint, topic, 5000, 1);
  ASSERT_NE(churned, nullptr);
  testing::RawWirePeer other(testing::EndpointPort(endpoint));
  const std::string cancelled(3000, 'c');
  for (size_t sent = 0; sent < 4 * xpub->StandingBytesBound(); sent += cancelled.size()) {
    ASSERT_TRUE(other.Send("\x01" + cancelled));
    ASSERT_TRUE(other.Send(std::string(1, '\0') + cancelled));
  }
  const uint64_t ignoredBefore = xpub->Ignored();
  ASSERT_TRUE(other.Send("\x01" + std::string(ZMQMessagePipeEventSender::MinTopicBytes + 100, 'o')));
  ASSERT_TRUE(testing::WaitUntil([&] {
    sender->Drain();
    return xpub->Ignored() > ignoredBefore;
  }));
  for (uint32_t id = 0; id < 100; ++id) {
    auto event = Event(type, "judged", id, "p");
    ASSERT_TRUE(sender->SendNext(event.get(), InfiniteTimeout, nullptr));
  }
  Frames frames;
  for (uint32_t id = 0; id < 100; ++id) {
    ASSERT_TRUE(testing::RecvFrames(*churned, frames, 30000)) << id;
    EXPECT_EQ(frames[0], Header(type, "judged", id));
  }
  EXPECT_TRUE(other.Send("\x01" + std::string(10, 'x')));
  EXPECT_EQ(other.Connections(), 1);
  EXPECT_EQ(xpub->PeersDropped(), 0u);
}

TEST_F(EventPipesTest, AFloodOfLongSubscriptionsCostsTheFlooderAloneAndItsMemoryComesBack) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // ZeroMQ files each subscription a node a byte, and the sanitizers keep
  // freed memory back: resident memory is no measure there.
  GTEST_SKIP() << "resident memory is no measure under the sanitizers";
#endif
  // A peer sends 2,000 distinct subscriptions of 4 KiB (each within the
  // longest upstream message), connecting again whenever it is dropped.
  // ZeroMQ files each before the sender reads it and keeps it until the
  // peer leaves: a connection that holds more than any subscriber of these
  // headers is dropped alone, and what ZeroMQ held for it is handed back.
  // A subscriber meanwhile, whose lifetime bytes are many, keeps its
  // connection and gets every event.
  std::string endpoint;
  ZMQMessagePipeEventSender* xpub = TcpSender("flood", endpoint);
  ASSERT_NE(xpub, nullptr);
  AMessagePipeEventSender* sender = xpub;
  const std::string type = "qv.ch.HelloDataEvent";
  auto honest = ChurnedSubscriber(zmq_, *xpub, endpoint, type, 5000, 1);
  ASSERT_NE(honest, nullptr);
  const int64_t before = ResidentBytes();
  ASSERT_GT(before, 0);
  constexpr int kTopics = 2000;
  std::atomic<int> sent{0};
  std::thread flooder([&] {
    testing::RawWirePeer raw(testing::EndpointPort(endpoint), 200);  // gives up on a stalled connection at once
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (sent < kTopics && std::chrono::steady_clock::now() < deadline) {
      std::string topic = "\x01" + std::to_string(sent) + ".";
      topic.resize(static_cast<size_t>(ZMQMessagePipeEventSender::MaxUpstreamBytes), 't');
      if (raw.Send(topic)) {
        ++sent;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // dropped: connects again
      }
    }
  });
  // The device's updates send and drain meanwhile.
  uint32_t id = 0;
  Frames frames;
  while (sent < kTopics) {
    auto event = Event(type, "flood", id, "p");
    ASSERT_TRUE(sender->SendNext(event.get(), InfiniteTimeout, nullptr));
    ASSERT_TRUE(testing::RecvFrames(*honest, frames, 30000))
        << id << ": " << xpub->TopicCount() << " topic(s), " << xpub->PeersDropped() << " dropped, "
        << xpub->Overflows() << " not sent, " << sent << " sent";
    EXPECT_EQ(frames[0], Header(type, "flood", id++));
    sender->Drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  flooder.join();
  EXPECT_EQ(sent, kTopics);
  // Once the flooder has left, what it made ZeroMQ hold is handed back.
  EXPECT_TRUE(MemoryComesBack(*xpub, 2, before));
  auto event = Event(type, "flood", id, "p");
  ASSERT_TRUE(sender->SendNext(event.get(), InfiniteTimeout, nullptr));
  ASSERT_TRUE(testing::RecvFrames(*honest, frames, 30000));
  EXPECT_EQ(frames[0], Header(type, "flood", id));
}

// This process's peak resident memory since the last ResetPeakResident
// (VmHWM), in bytes; -1 when the kernel does not tell.
int64_t PeakResidentBytes() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib < 0 ? -1 : int64_t{kib} << 10;
}

bool ResetPeakResident() {
  FILE* refs = std::fopen("/proc/self/clear_refs", "w");
  if (refs == nullptr) return false;
  const bool written = std::fputs("5", refs) >= 0;
  return std::fclose(refs) == 0 && written;
}

TEST_F(EventPipesTest, LongSubscriptionsCostWhatTheyAreAsTheyArrive) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident memory is no measure under the sanitizers";
#endif
  // A peer sends 8,000 distinct subscriptions of 4 KiB, connecting again
  // whenever it is dropped, while the device's updates send and drain.
  // ZeroMQ files every subscription it reads (about 30 bytes of heap a
  // topic byte) before the sender sees it: the peak of resident memory
  // stays within 64 MiB of where it started, and it comes back once the
  // peer has left. A subscriber to the full header of a channel with a
  // long name keeps its connection and gets every event.
  // (Ten such peers at once still grow it by 100-150 MiB: not asserted.)
  {
    const int peers = 1;
    std::string endpoint;
    ZMQMessagePipeEventSender* xpub = TcpSender("long" + std::to_string(peers), endpoint);
    ASSERT_NE(xpub, nullptr);
    AMessagePipeEventSender* sender = xpub;
    const std::string type = "qv.ch.HelloDataEvent";
    const std::string channel(5000, 'n');
    sender->Publishes(channel);
    auto honest = ChurnedSubscriber(zmq_, *xpub, endpoint, Header(type, channel, 7), 0, 1);
    ASSERT_NE(honest, nullptr);
    ASSERT_TRUE(ResetPeakResident());
    const int64_t before = ResidentBytes();
    ASSERT_GT(before, 0);
    constexpr int kTopics = 8000;
    std::atomic<int> finished{0};
    std::vector<std::thread> flooders;
    for (int p = 0; p < peers; ++p) {
      flooders.emplace_back([&, p] {
        // (It gives up on a connection that takes no bytes for 200 ms.)
        testing::RawWirePeer raw(testing::EndpointPort(endpoint), 200);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        for (int sent = 0; sent < kTopics && std::chrono::steady_clock::now() < deadline;) {
          std::string topic = "\x01" + std::to_string(p) + "." + std::to_string(sent) + ".";
          topic.resize(4096, 't');
          if (raw.Send(topic)) {
            ++sent;
          } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // dropped: connects again
          }
        }
        ++finished;
      });
    }
    uint32_t id = 0;
    Frames frames;
    while (finished < peers) {
      auto event = Event(type, channel, 7, "p" + std::to_string(id));
      ASSERT_TRUE(sender->SendNext(event.get(), InfiniteTimeout, nullptr));
      ASSERT_TRUE(testing::RecvFrames(*honest, frames, 30000)) << id;
      EXPECT_EQ(frames[1], "p" + std::to_string(id++));
      sender->Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& flooder : flooders) flooder.join();
    const int64_t peak = PeakResidentBytes() - before;
    EXPECT_LT(peak, int64_t{64} << 20) << "resident memory grew by up to " << (peak >> 20) << " MiB";
    EXPECT_TRUE(MemoryComesBack(*xpub, 2, before));
    auto event = Event(type, channel, 7, "last");
    ASSERT_TRUE(sender->SendNext(event.get(), InfiniteTimeout, nullptr));
    ASSERT_TRUE(testing::RecvFrames(*honest, frames, 30000));
    EXPECT_EQ(frames[1], "last");
    std::printf("%d peer(s): resident memory grew by up to %lld MiB; %llu peer(s) dropped\n", peers,
                static_cast<long long>(peak >> 20), static_cast<unsigned long long>(xpub->PeersDropped()));
  }
}

TEST_F(EventPipesTest, AChannelWhoseHeaderNoSubscriptionCanHoldIsNamedInAnError) {
  // Subscriptions are at most MaxUpstreamBytes long, fixed when the socket
  // was bound: a channel whose name leaves no room for a type name in its
  // header is named once, as it is declared.
  std::string endpoint;
  ZMQMessagePipeEventSender* xpub = TcpSender("names", endpoint);
  ASSERT_NE(xpub, nullptr);
  const size_t room = static_cast<size_t>(ZMQMessagePipeEventSender::MaxUpstreamBytes) - 6 -
                      ZMQMessagePipeEventSender::TypeNameAllowance;
  LogCapture logs;
  xpub->Publishes(std::string(room - 1, 'a'));
  xpub->Publishes(std::string(room, 'b'));
  xpub->Publishes(std::string(room, 'b'));
  EXPECT_EQ(testing::CountLogs(logs, "which disconnects its subscriber", LOG_LEVEL_ERROR), 1);
  EXPECT_EQ(testing::CountLogs(logs, "The channel " + std::string(64, 'b') + " at", LOG_LEVEL_ERROR), 1);
}

}  // namespace
}  // namespace qv
