/*
 * Checks how a messaging context encodes and decodes protobuf payloads, polls several readers in
 * one call and tracks which readers may hold a message. Raw ZeroMQ peers play the other side, so a
 * test decides which frames are sent and when. Listeners reach their publisher over inproc
 * addresses, and a test waits until the publisher has seen a subscription before it sends, because
 * a publisher drops messages that nobody has subscribed to. Where messages may be spread over
 * several polls, the tests retry in bounded loops.
 */
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "logcount.h"
#include "rawzmqpeer.h"
#include "transportfixture.h"
#include "vek.pb.h"
#include "waituntil.h"

namespace qv {
namespace {

using testing::LogCapture;
using testing::TransportTest;

class ContextTest : public TransportTest {};

TEST_F(ContextTest, EncodeFillsThePayloadOnly) {
  vek::ServerHeartbeat heartbeat;
  heartbeat.set_address("SOCKET:localhost:1");
  ZMQChannelMessage event;
  event.SetTypeName("custom");
  event.SetChannelName("ch");
  // Encoding does not set the type name, yet decoding compares it, so a sender has to set the
  // protobuf type name itself.
  ASSERT_TRUE(context_->EncodeMessage(heartbeat, &event));
  EXPECT_EQ(testing::PayloadText(event), heartbeat.SerializeAsString());
  EXPECT_EQ(event.GetPayload().size(), heartbeat.ByteSizeLong());
  EXPECT_EQ(event.GetTypeName(), "custom");
  EXPECT_EQ(event.GetChannelName(), "ch");

  // A message without fields encodes to nothing, and that is a success.
  ZMQMessage message;
  // Old bytes are put in first, so that a size of zero shows they were replaced and not merely
  // absent.
  message.GetPayload().rebuild("old", 3);
  ASSERT_TRUE(context_->EncodeMessage(vek::Empty(), &message));
  EXPECT_EQ(message.GetPayload().size(), 0u);
}

TEST_F(ContextTest, EncodeRefusesIncompleteMessagesAndNoEnvelope) {
  LogCapture logs;
  ZMQMessage message;
  message.GetPayload().rebuild("old", 3);
  // The required message field is unset, so the call is refused before the payload is touched and
  // the old bytes remain.
  EXPECT_FALSE(context_->EncodeMessage(vek::Error(), &message));
  EXPECT_EQ(testing::PayloadText(message), "old");
  EXPECT_EQ(testing::CountLogs(logs, "protoMessage 'qv.vek.Error' is not initialized", LOG_LEVEL_ERROR), 1);
  EXPECT_FALSE(context_->EncodeMessage(vek::Empty(), nullptr));
  EXPECT_EQ(testing::CountLogs(logs, "wireMessage is null", LOG_LEVEL_ERROR), 1);
}

TEST_F(ContextTest, DecodeNeedsTheSameTypeName) {
  vek::Error error;
  error.set_message("x");
  ZMQMessage wire;
  ASSERT_TRUE(context_->EncodeMessage(error, &wire));

  // Still "<unset>": no type matches.
  vek::Error decoded;
  EXPECT_FALSE(context_->DecodeMessage(&wire, &decoded));

  wire.SetTypeName("qv.vek.Error");
  vek::ServerHeartbeat other;
  other.set_address("untouched");
  // The type name is compared before the target is written, so a mismatch leaves the caller's
  // object as it was.
  EXPECT_FALSE(context_->DecodeMessage(&wire, &other));
  EXPECT_EQ(other.address(), "untouched");
  ASSERT_TRUE(context_->DecodeMessage(&wire, &decoded));
  EXPECT_EQ(decoded.message(), "x");
  EXPECT_FALSE(context_->DecodeMessage(nullptr, &decoded));

  // An empty payload is a cleared message of a type without required fields
  // and an incomplete one otherwise.
  ZMQMessage empty;
  empty.SetTypeName("qv.vek.Empty");
  vek::Empty target;
  EXPECT_TRUE(context_->DecodeMessage(&empty, &target));
  empty.SetTypeName("qv.vek.Error");
  EXPECT_FALSE(context_->DecodeMessage(&empty, &decoded));

  ZMQMessage garbage;
  garbage.SetTypeName("qv.vek.Error");
  // The second byte announces five bytes of text, but only one follows, so parsing fails although
  // the type name matches.
  garbage.GetPayload().rebuild("\x0a\x05x", 3);  // length runs past the end
  EXPECT_FALSE(context_->DecodeMessage(&garbage, &decoded));
}

// A reader that is not a ZeroMQ pipe.
class FakeReader : public AMessageReader {
 public:
  AMessageContext* GetContext() const override { return nullptr; }
  const MessageAddress& GetAddress() const override { return address_; }
  std::unique_ptr<AMessage> ReceiveNext(int64_t, bool*) override { return nullptr; }

 private:
  MessageAddress address_;
};

TEST_F(ContextTest, PollReadersWithoutZeroMqReadersDoesNotWait) {
  LogCapture logs;
  ReaderMessages out;
  bool timedOut = true;
  // With nothing to poll, an infinite wait would never end, so the call returns false at once and
  // clears timedOut. A list holding only the foreign reader ends the same way, after a warning.
  EXPECT_FALSE(context_->PollReaders({}, out, InfiniteTimeout, &timedOut));
  EXPECT_FALSE(timedOut);
  FakeReader fake;
  EXPECT_FALSE(context_->PollReaders({&fake}, out, InfiniteTimeout, nullptr));
  EXPECT_EQ(testing::CountLogs(logs, "Ignoring non-ZMQ reader", LOG_LEVEL_WARNING), 1);
}

TEST_F(ContextTest, PollReadersCollectsEverythingQueuedOnce) {
  testing::RawXPub publisher(zmq_, "inproc://raw");
  AMessagePipeEventListener* a = Provider()->GetEventListener(testing::LoopbackAddress("raw"), "a", true);
  AMessagePipeEventListener* b = Provider()->GetEventListener(testing::LoopbackAddress("raw"), "b", true);
  ASSERT_TRUE(a && b);
  a->Subscribe("A");
  ASSERT_TRUE(publisher.WaitForSubscription("A", 30000));
  b->Subscribe("B");
  ASSERT_TRUE(publisher.WaitForSubscription("B", 30000));

  ReaderMessages out;
  bool timedOut = true;
  const auto start = std::chrono::steady_clock::now();
  // True means that the poll ran, not that it found something: out is empty here. A timeout of 0
  // that finds nothing is not reported as timed out either.
  EXPECT_TRUE(context_->PollReaders({a, b}, out, 0, &timedOut));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(timedOut);

  for (const char* type : {"A1", "B1", "A2", "A3"}) publisher.Send({testing::Header(type, "", 0), type});
  // Listing a reader twice polls its socket once.
  std::vector<std::string> seen;
  // The four messages may arrive over several polls, so they are gathered in seen. With 50 ms a
  // round, 100 rounds limit the waiting to about five seconds.
  for (int round = 0; round < 100 && seen.size() < 4; ++round) {
    ASSERT_TRUE(context_->PollReaders({a, b, a}, out, 50, nullptr));
    for (auto& entry : out) {
      // Each entry pairs a message with the reader it came from; the first letter of the type
      // tells which listener subscribed to it.
      EXPECT_EQ(entry.first, entry.second->GetTypeName()[0] == 'A' ? static_cast<AMessageReader*>(a)
                                                                    : static_cast<AMessageReader*>(b));
      seen.push_back(entry.second->GetTypeName());
    }
  }
  // Sorted because the order between the two listeners is not fixed.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"A1", "A2", "A3", "B1"}));
}

TEST_F(ContextTest, PollReadersLeavesShutDownReadersOutAndServesTheOthers) {
  testing::RawXPub publisher(zmq_, "inproc://mixed");
  AMessagePipeEventListener* down = Provider()->GetEventListener(testing::LoopbackAddress("mixed"), "down", true);
  AMessagePipeEventListener* live = Provider()->GetEventListener(testing::LoopbackAddress("mixed"), "live", true);
  ASSERT_TRUE(down && live);
  // An empty prefix subscribes to everything, so L1 is sent to this listener as well. That it
  // turns up only under live shows that the shutdown flag keeps a reader out of the poll.
  down->Subscribe("");
  ASSERT_TRUE(publisher.WaitForSubscription("", 30000));
  live->Subscribe("L");
  ASSERT_TRUE(publisher.WaitForSubscription("L", 30000));
  down->shutdown = true;
  ReaderMessages out;
  const auto start = std::chrono::steady_clock::now();
  // Unlike a list without ZeroMQ readers, one whose readers are all shut down gives true, and it
  // does so without waiting even though the timeout is infinite.
  EXPECT_TRUE(context_->PollReaders({down}, out, InfiniteTimeout, nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  publisher.Send({testing::Header("L1", "", 0), ""});
  std::vector<std::string> seen;
  for (int round = 0; round < 100 && seen.empty(); ++round) {
    ASSERT_TRUE(context_->PollReaders({down, live}, out, 50, nullptr));
    for (auto& entry : out) {
      EXPECT_EQ(entry.first, static_cast<AMessageReader*>(live));
      seen.push_back(entry.second->GetTypeName());
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"L1"}));
}

TEST_F(ContextTest, PollReadersTakesAtMostTenThousandMessagesPerReaderAndCall) {
  // A publisher whose queue has no limit, so the whole flood arrives.
  testing::RawXPub publisher(zmq_, "inproc://flood", 0);
  AMessagePipeEventListener* listener = Provider()->GetEventListener(testing::LoopbackAddress("flood"), "", true);
  ASSERT_NE(listener, nullptr);
  listener->Subscribe("");
  ASSERT_TRUE(publisher.WaitForSubscription("", 30000));
  // Five more than the limit: the first poll stops after messages 0 to 9999 and the second returns
  // 10000 to 10004, so the limit delays messages but loses none.
  for (int i = 0; i < 10005; ++i) publisher.Send({testing::Header("F", "", 0), std::to_string(i)});
  ReaderMessages out;
  ASSERT_TRUE(context_->PollReaders({listener}, out, 2000, nullptr));
  ASSERT_EQ(out.size(), 10000u);
  EXPECT_EQ(testing::PayloadText(*out.front().second), "0");
  ASSERT_TRUE(context_->PollReaders({listener}, out, 2000, nullptr));
  // out held 10000 entries before this call, so a size of 5 also shows that each poll replaces the
  // earlier contents.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(testing::PayloadText(*out.front().second), "10000");
}

// True once `ready` reports the reader ready (bounded, real clock).
bool BecomesReady(AMessageContext& context, AMessageReader* reader) {
  // With 2 ms of sleep per try this lasts at least ten seconds before giving up. The flag starts
  // as false each time, so a true can only come from the call.
  for (int i = 0; i < 5000; ++i) {
    bool ready = false;
    context.FindReadyReaders(&reader, 1, &ready);
    if (ready) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

bool IsReady(AMessageContext& context, AMessageReader* reader) {
  bool ready = false;
  context.FindReadyReaders(&reader, 1, &ready);
  return ready;
}

TEST_F(ContextTest, FindReadyReadersSkipsOnlyReadersKnownToBeEmpty) {
  testing::RawXPub publisher(zmq_, "inproc://ready");
  AMessagePipeEventListener* listener = Provider()->GetEventListener(testing::LoopbackAddress("ready"), "l", true);
  ASSERT_NE(listener, nullptr);
  listener->Subscribe("A");
  ASSERT_TRUE(publisher.WaitForSubscription("A", 30000));
  // Never read: it may hold something. Null and foreign readers always may.
  FakeReader fake;
  AMessageReader* readers[] = {listener, nullptr, &fake};
  bool ready[3] = {false, false, false};
  // Ready means that a reader may hold a message, not that it does, so callers must still expect
  // an empty receive. Only a reader known to be empty may be reported as not ready, or a waiting
  // message could be missed.
  context_->FindReadyReaders(readers, 3, ready);
  EXPECT_TRUE(ready[0] && ready[1] && ready[2]);

  // An empty receive, or a poll that finds nothing, makes it known empty
  // until the next event arrives.
  ReaderMessages out;
  const std::vector<std::function<void()>> emptyings = {
      [&] { EXPECT_EQ(listener->ReceiveNext(0, nullptr), nullptr); },
      [&] { EXPECT_TRUE(context_->PollReaders({listener}, out, 0, nullptr)); },
  };
  int sent = 0;
  for (const auto& empty : emptyings) {
    empty();
    EXPECT_FALSE(IsReady(*context_, listener));
    const std::string type = "A" + std::to_string(++sent);
    publisher.Send({testing::Header(type, "", 0), "x"});
    ASSERT_TRUE(BecomesReady(*context_, listener));
    // Takes the one message so that the next way of emptying starts with an empty queue. This
    // receive succeeds, so it is the next step that has to find the queue empty.
    std::unique_ptr<AMessage> message = listener->ReceiveNext(0, nullptr);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->GetTypeName(), type);
  }
}

TEST_F(ContextTest, FindReadyReadersSeesARequestThatCameWhileTheServerReplied) {
  AMessagePipeRequestReply* server = Provider()->GetRequestReplyServer(testing::SocketAddress(17975, "ready.D"), "");
  ASSERT_NE(server, nullptr);
  zmq::socket_t peer = testing::RawRequester(zmq_, server->GetAddress().GetPort());
  // The peer's connection signals the server's descriptor too, whenever it
  // comes up; once it has, an empty receive leaves the server known empty.
  ASSERT_TRUE(
      testing::WaitUntil([&] { return server->ReceiveNext(0, nullptr) == nullptr && !IsReady(*context_, server); }));
  testing::SendFrames(peer, {"id", "qv.vek.Ping", "1"});
  ASSERT_TRUE(BecomesReady(*context_, server));
  ASSERT_NE(server->ReceiveNext(30000, nullptr), nullptr);
  // The reply's send may take the socket's notification of the next request:
  // after any send the server counts as ready again.
  auto reply = std::make_unique<ZMQMessage>();
  reply->SetTypeName("qv.vek.Ping.Reply");
  ASSERT_TRUE(server->SendNext(reply.get(), 30000, nullptr));
  testing::Frames answer;
  // The peer takes the first answer before it asks again, so the exchanges stay in step.
  ASSERT_TRUE(testing::RecvFrames(peer, answer, 30000));
  testing::SendFrames(peer, {"id", "qv.vek.Ping", "2"});
  // Asked once, without a retry: readiness has to follow from the send itself, whether or not the
  // second request has arrived yet.
  EXPECT_TRUE(IsReady(*context_, server));
  std::unique_ptr<AMessage> second;
  // Being ready does not promise that the request is already there, so the receive is retried
  // without blocking until it comes or the tries run out.
  for (int i = 0; i < 5000 && !second; ++i) {
    second = server->ReceiveNext(0, nullptr);
    if (!second) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_NE(second, nullptr);
  // The payload tells the two requests apart, since both carry the same id and type.
  EXPECT_EQ(testing::PayloadText(*second), "2");
}

}  // namespace
}  // namespace qv
