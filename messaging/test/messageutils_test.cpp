/*
 * Checks the helpers that send and receive protobuf messages over request and event pipes. The far
 * end is mostly a raw ZeroMQ peer, so a test sees both the frames on the wire and the message that
 * the helper filled in. A request travels as an empty frame, the type name and the serialized
 * message; an event as a header frame and the message. The type name decides whether an answer
 * fills the expected message, counts as an error answer or is refused as unexpected. Log captures
 * check that a failure is reported in the right words and not twice.
 */
#include "messageutils.h"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "logcount.h"
#include "rawzmqpeer.h"
#include "sparsedevicerequests.pb.h"
#include "transportfixture.h"
#include "vek.pb.h"

namespace qv {
namespace {

using testing::Frames;
using testing::LogCapture;
using testing::RawRepServer;

std::string ErrorPayload(const std::string& text) {
  vek::Error error;
  error.set_message(text);
  return error.SerializeAsString();
}

std::string HeartbeatPayload(const std::string& address) {
  vek::ServerHeartbeat heartbeat;
  heartbeat.set_address(address);
  return heartbeat.SerializeAsString();
}

class MessageUtilsTest : public testing::TransportTest {
 protected:
  // A server that answers every request with `reply` (nullopt: never).
  void Serve(std::optional<Frames> reply) {
    // The handler holds its own copy of the reply, because the server goes on using it after Serve
    // has returned.
    server_ = std::make_unique<RawRepServer>(zmq_, [reply](const Frames&, int) { return reply; });
    pipe_ = Provider()->GetRequestReplyClient(testing::SocketAddress(server_->Port()), "");
    ASSERT_NE(pipe_, nullptr);
  }

  // Sets both fields: a DeviceAndChannel without them does not count as initialized, and such a
  // message cannot be encoded.
  vek::DeviceAndChannel Request() {
    vek::DeviceAndChannel request;
    request.set_device("d");
    request.set_channel("c");
    return request;
  }

  std::unique_ptr<RawRepServer> server_;
  AMessagePipeRequestReply* pipe_ = nullptr;
};

TEST_F(MessageUtilsTest, SendReceiveFillsTheReply) {
  Serve(RawRepServer::Reply("qv.vek.ServerHeartbeat", HeartbeatPayload("SOCKET:localhost:1")));
  vek::ServerHeartbeat reply;
  // Starts as true so that the check below proves the call itself cleared it.
  bool timedOut = true;
  ASSERT_TRUE(MessageUtils::SendReceive(pipe_, Request(), &reply, 30000, &timedOut));
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(reply.address(), "SOCKET:localhost:1");
  ASSERT_EQ(server_->Requests().size(), 1u);
  // The empty first frame is the delimiter of the ZeroMQ request envelope; the type name and the
  // payload follow.
  EXPECT_EQ(server_->Requests()[0], (Frames{"", "qv.vek.DeviceAndChannel", Request().SerializeAsString()}));
}

TEST_F(MessageUtilsTest, AnErrorAnswerIsReportedAndLeavesTheReply) {
  Serve(RawRepServer::Reply("qv.vek.Error", ErrorPayload("x")));
  LogCapture logs;
  vek::ServerHeartbeat reply;
  reply.set_address("untouched");
  bool timedOut = true;
  EXPECT_FALSE(MessageUtils::SendReceive(pipe_, Request(), &reply, 30000, &timedOut));
  // An error answer is still an answer, so the call fails without counting as timed out.
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(reply.address(), "untouched");
  EXPECT_EQ(testing::CountLogs(logs, "got protocol error from qv.vek.DeviceAndChannel: x", LOG_LEVEL_ERROR), 1);
  // The error is reported by its own text only, not a second time as a message of the wrong type.
  EXPECT_EQ(testing::CountLogs(logs, "Unexpected message received"), 0);

  // With qv.vek.Error as the alternative the answer fills it: success.
  vek::Error alternative;
  // This form takes two possible answers and succeeds with either, so the caller has to find out
  // which of them was filled.
  EXPECT_TRUE(MessageUtils::SendReceive(pipe_, Request(), &reply, &alternative, 30000));
  EXPECT_EQ(alternative.message(), "x");
  EXPECT_EQ(reply.address(), "untouched");
}

TEST_F(MessageUtilsTest, AnUnrelatedAnswerIsReportedAndDropped) {
  Serve(RawRepServer::Reply("qv.vek.Empty", ""));
  LogCapture logs;
  vek::ServerHeartbeat reply;
  EXPECT_FALSE(MessageUtils::SendReceive(pipe_, Request(), &reply, 30000));
  EXPECT_EQ(testing::CountLogs(logs, "Unexpected message received, wanted qv.vek.ServerHeartbeat or qv.vek.Error, got "
                       "qv.vek.Empty",
                       LOG_LEVEL_ERROR),
            1);
  // The mismatch gives a single error, without a further one about a missing reply.
  EXPECT_EQ(testing::CountSevere(logs, LOG_LEVEL_ERROR), 1);
}

TEST_F(MessageUtilsTest, NoAnswerIsATimeoutOnlyForCallersWhoAsk) {
  // The server answers only requests for device "answered"; the others stay
  // unanswered. A first answered exchange shows the connection is up.
  vek::DeviceAndChannel answered = Request();
  answered.set_device("answered");
  const std::string answeredPayload = answered.SerializeAsString();
  const Frames heartbeat = RawRepServer::Reply("qv.vek.ServerHeartbeat", HeartbeatPayload("SOCKET:localhost:2"));
  server_ = std::make_unique<RawRepServer>(zmq_, [=](const Frames& request, int) -> std::optional<Frames> {
    // Frame 2 is the payload, after the empty delimiter and the type name. Comparing the
    // serialized bytes is enough to pick out the one request to answer.
    if (request.size() == 3 && request[2] == answeredPayload) return heartbeat;
    return std::nullopt;
  });
  pipe_ = Provider()->GetRequestReplyClient(testing::SocketAddress(server_->Port()), "");
  ASSERT_NE(pipe_, nullptr);
  vek::ServerHeartbeat reply;
  ASSERT_TRUE(MessageUtils::SendReceive(pipe_, answered, &reply, 30000));

  LogCapture logs;
  bool timedOut = false;
  // The server stays silent, so the call ends after 50 ms. With a flag to fill, it sets the flag
  // and logs one error.
  EXPECT_FALSE(MessageUtils::SendReceive(pipe_, Request(), &reply, 50, &timedOut));
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(testing::CountLogs(logs, "timedOut to receive expected reply for qv.vek.DeviceAndChannel", LOG_LEVEL_ERROR), 1);
  EXPECT_FALSE(MessageUtils::SendReceive(pipe_, Request(), &reply, 50));
  // The call without a flag failed too but logged no error, so the total stays at one.
  EXPECT_EQ(testing::CountSevere(logs, LOG_LEVEL_ERROR), 1);

  // The client still works afterwards: a further request gets its answer.
  reply.Clear();
  timedOut = true;
  // Two requests were left unanswered by now; they must not block this exchange or upset its
  // reply.
  EXPECT_TRUE(MessageUtils::SendReceive(pipe_, answered, &reply, 30000, &timedOut));
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(reply.address(), "SOCKET:localhost:2");
}

TEST_F(MessageUtilsTest, TwoThreadsExchangeOnOneRequestPipeAndEachGetsItsOwnReply) {
  // An echo server: every reply carries its request's payload back.
  server_ = std::make_unique<RawRepServer>(
      zmq_, [](const Frames& request, int) { return RawRepServer::Reply(request[1], request[2]); });
  pipe_ = Provider()->GetRequestReplyClient(testing::SocketAddress(server_->Port()), "shared");
  ASSERT_NE(pipe_, nullptr);
  constexpr int kPerThread = 100;
  std::atomic<int> lost{0};
  std::atomic<int> mixed{0};
  const auto run = [&](int thread) {
    // Stops after five failures in all, counted over both threads, because each lost exchange can
    // cost its full 30 s.
    for (int i = 0; i < kPerThread && lost + mixed < 5; ++i) {
      vek::ServerHeartbeat request;
      // The text is unique for each exchange, such as "thread 0 request 7", so a reply meant for
      // the other thread or for an earlier round shows up as a mismatch.
      request.set_address("thread " + std::to_string(thread) + " request " + std::to_string(i));
      vek::ServerHeartbeat reply;
      if (!MessageUtils::SendReceive(pipe_, request, &reply, 30000)) {
        ++lost;
      } else if (reply.address() != request.address()) {
        ++mixed;
      }
    }
  };
  std::thread a(run, 0);
  std::thread b(run, 1);
  a.join();
  b.join();
  EXPECT_EQ(lost, 0) << "exchanges without their reply";
  EXPECT_EQ(mixed, 0) << "exchanges that got the other thread's reply";
  // 2 * 100 = 200 requests, so each exchange reached the server exactly once and none was sent
  // again.
  EXPECT_EQ(server_->Requests().size(), 2u * kPerThread);
}

TEST_F(MessageUtilsTest, ReceiveOneOfFillsOnlyTheCandidateThatArrived) {
  testing::RawXPub publisher(zmq_);
  AMessagePipeEventListener* listener =
      Provider()->GetEventListener(testing::SocketAddress(publisher.Port()), "", true);
  ASSERT_NE(listener, nullptr);
  listener->Subscribe("");
  // Nothing may be published before the subscription has arrived: the publisher would drop it, and
  // the receive below would wait in vain.
  ASSERT_TRUE(publisher.WaitForSubscription("", 30000));
  publisher.Send({testing::Header("qv.vek.ServerHeartbeat", "", 0), HeartbeatPayload("hb")});
  vek::Error first;
  vek::ServerHeartbeat second;
  vek::DeviceAndChannel third;
  ASSERT_TRUE(MessageUtils::ReceiveOneOf(listener, &first, &second, &third, 30000));
  // Still uninitialized means that the required field is unset: a candidate that did not match is
  // left alone.
  EXPECT_FALSE(first.IsInitialized());
  EXPECT_EQ(second.address(), "hb");
  EXPECT_FALSE(third.IsInitialized());

  // The third candidate; then, when it is not a candidate, an unexpected
  // qv.vek.Error shows its text under the report.
  publisher.Send({testing::Header("qv.vek.Error", "", 0), ErrorPayload("boom")});
  LogCapture logs(LOG_LEVEL_INFO);
  // Error is now the third candidate, so it is filled like the others and not treated as a
  // failure.
  EXPECT_TRUE(MessageUtils::ReceiveOneOf(listener, &second, &third, &first, 30000));
  EXPECT_EQ(first.message(), "boom");
  publisher.Send({testing::Header("qv.vek.Error", "", 0), ErrorPayload("boom")});
  EXPECT_FALSE(MessageUtils::ReceiveOneOf(listener, &second, &third, 30000));
  // The comparison covers everything captured since the second publish, so it also proves that the
  // successful receive before it logged nothing at this level.
  EXPECT_EQ(testing::AllMessages(logs), (std::vector<std::string>{
                                 "Unexpected message received, wanted qv.vek.ServerHeartbeat or "
                                 "qv.vek.DeviceAndChannel, got qv.vek.Error",
                                 "(boom)"}));
}

TEST_F(MessageUtilsTest, SendEventPutsChannelNameAndIdInTheHeader) {
  AMessagePipeEventSender* sender = Provider()->GetEventSender(testing::LoopbackAddress("ev"), "", false);
  ASSERT_NE(sender, nullptr);
  testing::RawSub subscriber(zmq_, "inproc://ev");
  // Events sent before the subscriber is connected are lost, so trial events go first. They are of
  // type Empty and cannot be mistaken for the heartbeats checked below.
  ASSERT_TRUE(subscriber.Sync([&] { MessageUtils::SendEvent(sender, 0, "", vek::Empty(), 0); }, 5000));
  vek::ServerHeartbeat heartbeat;
  heartbeat.set_address("a");
  bool timedOut = true;
  // The id lies above the signed 32-bit range, so the check on the header also shows that it is
  // carried as an unsigned number.
  ASSERT_TRUE(MessageUtils::SendEvent(sender, 0xDEADBEEFu, "pose", heartbeat, InfiniteTimeout, &timedOut));
  EXPECT_FALSE(timedOut);
  ASSERT_TRUE(MessageUtils::SendEvent(sender, 0, "", heartbeat, InfiniteTimeout));
  Frames frames;
  ASSERT_TRUE(subscriber.Receive(frames, 30000));
  EXPECT_EQ(frames, (Frames{testing::Header("qv.vek.ServerHeartbeat", "pose", 0xDEADBEEFu),
                            heartbeat.SerializeAsString()}));
  ASSERT_TRUE(subscriber.Receive(frames, 30000));
  // An empty channel name and id 0 still give a complete header.
  EXPECT_EQ(frames[0], testing::Header("qv.vek.ServerHeartbeat", "", 0));
}

TEST_F(MessageUtilsTest, FailuresBeforeTheWire) {
  AMessagePipeEventSender* sender = Provider()->GetEventSender(testing::LoopbackAddress("ev"), "", false);
  AMessagePipeEventListener* listener = Provider()->GetEventListener(testing::LoopbackAddress("ev"), "", true);
  ASSERT_TRUE(sender && listener);
  LogCapture logs;
  vek::Error incomplete;
  vek::Empty empty;
  // The required message text was never set, so encoding fails and nothing is sent.
  EXPECT_FALSE(MessageUtils::SendEvent(sender, 1, "c", incomplete, InfiniteTimeout));
  EXPECT_EQ(testing::CountLogs(logs, "Failed to encode message to qv.vek.Error", LOG_LEVEL_ERROR), 1);
  // Plain sends need a request pipe: the sender refuses the envelope.
  EXPECT_FALSE(MessageUtils::Send(sender, empty, InfiniteTimeout));
  EXPECT_EQ(testing::CountLogs(logs, "expected ZMQChannelMessage for message", LOG_LEVEL_ERROR), 1);
  EXPECT_FALSE(MessageUtils::Send(nullptr, empty, 0));
  EXPECT_EQ(testing::CountLogs(logs, "Message writer for send is nullptr", LOG_LEVEL_ERROR), 1);
  EXPECT_FALSE(MessageUtils::SendEvent(nullptr, 0, "", empty, 0));
  EXPECT_EQ(testing::CountLogs(logs, "Message sender for send is nullptr", LOG_LEVEL_ERROR), 1);
  EXPECT_FALSE(MessageUtils::Receive(nullptr, &empty, 0));
  EXPECT_EQ(testing::CountLogs(logs, "Message reader for receive command is nullptr", LOG_LEVEL_ERROR), 1);
  EXPECT_FALSE(MessageUtils::SendError(nullptr, "x"));
  // The second entry with this text: the Send with a null pipe above logged the first, and
  // SendError reports a null pipe in the same way.
  EXPECT_EQ(testing::CountLogs(logs, "Message writer for send is nullptr", LOG_LEVEL_ERROR), 2);

  // A shut-down or empty listener: false and nothing logged.
  const int before = testing::CountSevere(logs, LOG_LEVEL_WARNING);
  bool timedOut = false;
  // With timeout 0 an empty listener returns at once, and that counts as a timeout.
  EXPECT_FALSE(MessageUtils::Receive(listener, &empty, 0, &timedOut));
  EXPECT_TRUE(timedOut);
  Provider()->ShutdownPipes();
  EXPECT_FALSE(MessageUtils::Receive(listener, &empty, InfiniteTimeout));
  EXPECT_EQ(testing::CountSevere(logs, LOG_LEVEL_WARNING), before);
}

TEST_F(MessageUtilsTest, SendErrorAnswersARequest) {
  AMessagePipeRequestReply* server =
      Provider()->GetRequestReplyServer(testing::SocketAddress(17975, "srv"), "");
  ASSERT_NE(server, nullptr);
  // The port is read back from the server's address, so the peer connects to the one the server
  // reports.
  zmq::socket_t peer = testing::RawRequester(zmq_, server->GetAddress().GetPort());
  testing::SendFrames(peer, {"", "qv.vek.Something", ""});
  vek::Empty unexpected;
  LogCapture logs;
  // The request of another type is taken and refused, not waited out.
  bool timedOut = true;
  // The call fails, but the request has been taken off the pipe, and so the error below can go out
  // as its answer.
  EXPECT_FALSE(MessageUtils::Receive(server, &unexpected, 30000, &timedOut));
  EXPECT_FALSE(timedOut);
  EXPECT_TRUE(MessageUtils::SendErrorAndLog(server, "cannot serve qv.vek.Something"));
  EXPECT_EQ(testing::CountLogs(logs, "cannot serve qv.vek.Something", LOG_LEVEL_ERROR), 1);
  Frames answer;
  ASSERT_TRUE(testing::RecvFrames(peer, answer, 30000));
  EXPECT_EQ(answer, (Frames{"", "qv.vek.Error", ErrorPayload("cannot serve qv.vek.Something")}));
}

TEST_F(MessageUtilsTest, SendErrorTakesTheRequestsOwnErrorType) {
  AMessagePipeRequestReply* server =
      Provider()->GetRequestReplyServer(testing::SocketAddress(17975, "srv"), "");
  ASSERT_NE(server, nullptr);
  zmq::socket_t peer = testing::RawRequester(zmq_, server->GetAddress().GetPort());
  testing::SendFrames(peer, {"", "qv.sd.SetDeviceConfiguration", ""});
  sd::SetDeviceConfiguration request;
  ASSERT_TRUE(MessageUtils::Receive(server, &request, 30000));
  // An empty text still sets the one required field.
  EXPECT_TRUE(MessageUtils::SendErrorAndLog<sd::SetDeviceConfiguration::Error>(server, ""));
  Frames answer;
  ASSERT_TRUE(testing::RecvFrames(peer, answer, 30000));
  // In protobuf encoding 0x0a is the tag of field 1 with a length-delimited value (1 * 8 + 2 =
  // 10), and 0x00 is the length of the empty text. The size 2 must be given, or the string would
  // end at the zero byte.
  EXPECT_EQ(answer, (Frames{"", "qv.sd.SetDeviceConfiguration.Error", std::string("\x0a\x00", 2)}));
}

}  // namespace
}  // namespace qv
