/*
 * Runs the client and server ends of request/reply pipes against hand-made ZeroMQ peers, so that
 * both the frames on the wire and the results given to a caller can be compared. In the client
 * tests a RawRepServer script sees the request's frames and returns the reply's frames, or nothing
 * to leave the request unanswered. In the server test the test plays the requester itself over a
 * raw socket. An exchange is a SendNext followed by a ReceiveNext on the same pipe, and several
 * tests go on to a second exchange to show that a failure did not use the pipe up.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "logcount.h"
#include "rawzmqpeer.h"
#include "transportfixture.h"
#include "waituntil.h"
#include "vek.pb.h"

namespace qv {
namespace {

using testing::Frames;
using testing::LogCapture;
using testing::PayloadText;
using testing::RawRepServer;

class RequestPipesTest : public testing::TransportTest {
 protected:
  // The server has to exist first, since its port goes into the address. Tests check the returned
  // pointer for null and never delete it.
  AMessagePipeRequestReply* Client(const RawRepServer& server) {
    return Provider()->GetRequestReplyClient(testing::SocketAddress(server.Port()), "device");
  }

  static std::unique_ptr<AMessage> Request(const std::string& type, const std::string& payload) {
    auto message = std::make_unique<ZMQMessage>();
    message->SetTypeName(type);
    // The size is passed along, so a payload may hold zero bytes.
    message->GetPayload().rebuild(payload.data(), payload.size());
    return message;
  }

  // Sends a request and returns the reply (null when none came).
  static std::unique_ptr<AMessage> Exchange(AMessagePipeRequestReply* pipe, const std::string& type,
                                            int64_t timeoutMs, bool* timedOut = nullptr) {
    std::unique_ptr<AMessage> request = Request(type, "body");
    // A failed send returns before the receive, so *timedOut then keeps the caller's value. Send
    // and receive each get the full limit: with 3000, an exchange can last about 6000 ms.
    if (!pipe->SendNext(request.get(), timeoutMs, nullptr)) return nullptr;
    return pipe->ReceiveNext(timeoutMs, timedOut);
  }
};

TEST_F(RequestPipesTest, RequestAndReplyFraming) {
  RawRepServer server(zmq_, [](const Frames& request, int) {
    // request[0] is the empty frame, [1] the type and [2] the payload.
    return RawRepServer::Reply(request[1] + ".Reply", "r:" + request[2]);
  });
  AMessagePipeRequestReply* client = Client(server);
  ASSERT_NE(client, nullptr);
  // The explicit length of 2 keeps the leading zero byte; built from the bare literal, the string
  // would be empty.
  std::unique_ptr<AMessage> request = Request("qv.vek.RegisterSparseDevice", std::string("\0p", 2));
  ASSERT_TRUE(client->SendNext(request.get(), 2000, nullptr));
  // Sending takes the payload out of the caller's envelope, so it must be filled again before
  // another use.
  EXPECT_EQ(ZMQPayloadOf(request.get())->size(), 0u);
  std::unique_ptr<AMessage> reply = client->ReceiveNext(30000, nullptr);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->GetTypeName(), "qv.vek.RegisterSparseDevice.Reply");
  EXPECT_EQ(PayloadText(*reply), std::string("r:\0p", 4));
  EXPECT_TRUE(reply->sender.empty());
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0], (Frames{"", "qv.vek.RegisterSparseDevice", std::string("\0p", 2)}));
}

TEST_F(RequestPipesTest, RepliesOfTheWrongShapeAreDroppedAndThePipeGoesOn) {
  // A good reply has three frames: empty, type, payload. These have one, two and four.
  const Frames shapes[] = {{"qv.vek.Error"}, {"", "qv.vek.Error"}, {"", "qv.vek.Error", "x", "surplus"}};
  RawRepServer server(zmq_, [&](const Frames&, int index) -> std::optional<Frames> {
    // Bad and good replies alternate: request 0 gets shapes[0], request 1 "ok", request 2
    // shapes[1], and so on up to request 5.
    if (index % 2 == 0) return shapes[index / 2];
    return RawRepServer::Reply("ok", "fine");
  });
  AMessagePipeRequestReply* client = Client(server);
  ASSERT_NE(client, nullptr);
  for (const Frames& shape : shapes) {
    SCOPED_TRACE(shape.size());
    // A new capture for each shape, so the single error counted below belongs to this shape's
    // dropped reply.
    LogCapture logs;
    EXPECT_EQ(Exchange(client, "qv.vek.Ping", 30000), nullptr);
    EXPECT_EQ(testing::CountSevere(logs, LOG_LEVEL_ERROR), 1);
    std::unique_ptr<AMessage> reply = Exchange(client, "qv.vek.Ping", 30000);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->GetTypeName(), "ok");
  }
}

TEST_F(RequestPipesTest, AClientRecoversFromAnUnansweredRequest) {
  // The client gives up on "first" and "second"; "second" is answered once
  // it has. Their limits leave a loaded machine time to deliver them: a pipe
  // that gives up drops a request still on its way.
  constexpr int64_t kGivesUpMs = 3000;
  // Set by the test while the server's script waits on it, hence atomic.
  std::atomic<bool> gaveUp{false};
  RawRepServer server(zmq_, [&gaveUp](const Frames& request, int) -> std::optional<Frames> {
    if (request[1] == "first") return std::nullopt;  // never answered
    if (request[1] == "second") {
      // Answered, but only after the client gave up.
      testing::WaitUntil([&gaveUp] { return gaveUp.load(); });
      // The type differs from "answer", so a late reply handed to a later request would fail the
      // type check below.
      return RawRepServer::Reply("late", "");
    }
    return RawRepServer::Reply("answer", request[2]);
  });
  AMessagePipeRequestReply* client = Client(server);
  ASSERT_NE(client, nullptr);

  bool timedOut = false;
  EXPECT_EQ(Exchange(client, "first", kGivesUpMs, &timedOut), nullptr);
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(Exchange(client, "second", kGivesUpMs, &timedOut), nullptr);
  EXPECT_TRUE(timedOut);
  gaveUp.store(true);
  // The same pipe sends again and the late answer never shows up.
  for (int i = 0; i < 2; ++i) {
    // timedOut is still true from the second request, so the check below also shows that a
    // successful receive clears it.
    std::unique_ptr<AMessage> reply = Exchange(client, "third", 30000, &timedOut);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->GetTypeName(), "answer");
    EXPECT_FALSE(timedOut);
  }
  // Four requests: "first", "second" and "third" twice.
  ASSERT_EQ(server.Requests().size(), 4u);
  EXPECT_EQ(server.Requests()[1][1], "second");
}

// A look at a client without waiting: the time-out flag is set whenever
// nothing was had (also for a read the socket refuses, nothing having been
// asked), and the status tells the two apart: "timed out" only while an
// answer is still awaited, "failed" for the refused read, so a caller never
// takes it for "not yet" and asks again and again.
TEST_F(RequestPipesTest, ANonBlockingReadTellsNotYetFromFailed) {
  // Keeps the server silent until both looks without waiting are done.
  std::atomic<bool> answer{false};
  RawRepServer server(zmq_, [&answer](const Frames& request, int) -> std::optional<Frames> {
    testing::WaitUntil([&answer] { return answer.load(); });
    return RawRepServer::Reply("answer", request[2]);
  });
  AMessagePipeRequestReply* client = Client(server);
  ASSERT_NE(client, nullptr);
  bool timedOut = false;
  // Starts as a value that neither check below expects, so a call that left it unwritten would be
  // noticed.
  AMessageReader::ReceiveStatus status = AMessageReader::ReceiveStatus::kMessage;
  {
    LogCapture logs;
    EXPECT_EQ(client->ReceiveNext(0, &timedOut), nullptr);
    EXPECT_TRUE(timedOut) << "a failed look without waiting did not set the flag";
    EXPECT_EQ(client->ReceiveNextWithStatus(0, &status), nullptr);
    EXPECT_EQ(status, AMessageReader::ReceiveStatus::kFailed)
        << "a read with nothing asked was reported as not yet answered";
  }
  std::unique_ptr<AMessage> request = Request("ask", "body");
  ASSERT_TRUE(client->SendNext(request.get(), 2000, nullptr));
  // The refused read above left the flag true; clear it so the next check proves something.
  timedOut = false;
  EXPECT_EQ(client->ReceiveNext(0, &timedOut), nullptr);
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(client->ReceiveNextWithStatus(0, &status), nullptr);
  EXPECT_EQ(status, AMessageReader::ReceiveStatus::kTimedOut);
  // Must follow the two looks above, or the reply could already be there and be returned by one of
  // them.
  answer.store(true);
  std::unique_ptr<AMessage> reply = client->ReceiveNext(30000, &timedOut);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->GetTypeName(), "answer");
}

TEST_F(RequestPipesTest, ServerAnswersAMisshapenRequestAndServesTheNext) {
  AMessagePipeRequestReply* server =
      Provider()->GetRequestReplyServer(testing::SocketAddress(17975, "sparseDevice.D"), "");
  ASSERT_NE(server, nullptr);
  // Connects to the port the pipe reports.
  zmq::socket_t peer = testing::RawRequester(zmq_, server->GetAddress().GetPort());

  LogCapture logs;
  // The payload frame is missing: the message ends where the server expects a third frame.
  testing::SendFrames(peer, {"", "two frames only"});
  // Returns once it has read and answered the request, which on a loaded
  // machine can take seconds to arrive.
  EXPECT_EQ(server->ReceiveNext(30000, nullptr), nullptr);
  EXPECT_EQ(testing::CountLogs(logs, "expected MORE after frame", LOG_LEVEL_ERROR), 1);
  Frames answer;
  // ReceiveNext sent this error reply itself; the test makes no SendNext for it.
  ASSERT_TRUE(testing::RecvFrames(peer, answer, 30000));
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer[1], "qv.vek.Error");
  vek::Error error;
  ASSERT_TRUE(error.ParseFromString(answer[2]));
  EXPECT_NE(error.message().find("malformed request"), std::string::npos);

  // The first frame need not be empty: its text becomes the request's sender.
  testing::SendFrames(peer, {"id", "qv.vek.Ping", "p"});
  std::unique_ptr<AMessage> request = server->ReceiveNext(30000, nullptr);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->sender, "id");
  EXPECT_EQ(request->GetTypeName(), "qv.vek.Ping");
  std::unique_ptr<AMessage> reply = Request("qv.vek.Ping.Reply", "");
  ASSERT_TRUE(server->SendNext(reply.get(), 2000, nullptr));
  ASSERT_TRUE(testing::RecvFrames(peer, answer, 30000));
  // The request's "id" does not come back; the reply starts with an empty frame.
  EXPECT_EQ(answer, (Frames{"", "qv.vek.Ping.Reply", ""}));
}

TEST_F(RequestPipesTest, RequestPipesTakePlainEnvelopesOnly) {
  RawRepServer server(zmq_, [](const Frames&, int) { return RawRepServer::Reply("ok", ""); });
  AMessagePipeRequestReply* client = Client(server);
  ASSERT_NE(client, nullptr);
  LogCapture logs;
  ZMQChannelMessage event;
  // Starts true, so the check below shows that a refusal clears it and is not taken for a
  // time-out.
  bool timedOut = true;
  EXPECT_FALSE(client->SendNext(&event, 1000, &timedOut));
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(testing::CountLogs(logs, "expected ZMQMessage for message " + event.ToString(), LOG_LEVEL_ERROR), 1);
  EXPECT_FALSE(client->SendNext(nullptr, 1000, nullptr));
  EXPECT_EQ(testing::CountLogs(logs, "expected ZMQMessage for message <null>", LOG_LEVEL_ERROR), 1);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(RequestPipesTest, ShutDownRequestPipesReturnAtOnce) {
  RawRepServer server(zmq_, [](const Frames&, int) { return RawRepServer::Reply("ok", ""); });
  AMessagePipeRequestReply* client = Client(server);
  ASSERT_NE(client, nullptr);
  // The pipe object outlives the shutdown: the calls below still go through the same pointer.
  Provider()->ShutdownPipes();
  std::unique_ptr<AMessage> request = Request("qv.vek.Ping", "");
  // With no time limit, a pipe that still waited would never return, so getting past these two
  // calls is itself part of the check.
  EXPECT_FALSE(client->SendNext(request.get(), InfiniteTimeout, nullptr));
  EXPECT_EQ(client->ReceiveNext(InfiniteTimeout, nullptr), nullptr);
}

}  // namespace
}  // namespace qv
