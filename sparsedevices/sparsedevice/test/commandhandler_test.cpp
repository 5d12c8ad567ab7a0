// Request dispatch through a command handler, over a real request server.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "asparsedevicecommandhandler.h"
#include "logcapture.h"
#include "messageutils.h"
#include "rawzmqpeer.h"
#include "sparsedevicerequests.pb.h"
#include "transportfixture.h"
#include "vek.pb.h"
#include "vekrequests.pb.h"

namespace qv {
namespace {

using testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// These tests send raw frames from a ZeroMQ peer to a real request server, hand the received
// message to a command handler and compare the frames that come back. The fixture's Dispatch makes
// that round trip, while the test handlers note in answeredBy which callable ran, because they all
// send the same reply. Answers leave through the handler's reply pipe, so a test that expects one
// calls SetReplyPipe first.
std::string ErrorPayload(const std::string& text) {
  vek::Error error;
  error.set_message(text);
  return error.SerializeAsString();
}

// Answers qv.sd.StartRecording through a virtual member; qv.sd.RefreshDevice
// twice (the second registration wins).
class BaseHandler : public ASparseDeviceCommandHandler {
 public:
  using ASparseDeviceCommandHandler::ASparseDeviceCommandHandler;
  bool RegisterHandlers(CommandTypes& types) override {
    // A pointer to a virtual member is resolved at the call, so an override in a subclass runs
    // although the base class name is written here.
    RegisterHandler<sd::StartRecording>(types, this, &BaseHandler::OnStartRecording);
    RegisterHandler<sd::RefreshDevice>(types, this, &BaseHandler::First);
    RegisterHandler<sd::RefreshDevice>(types, this, &BaseHandler::Second);
    return true;
  }
  virtual bool OnStartRecording(AMessage*) { return Answer("base"); }
  bool First(AMessage*) { return Answer("first"); }
  bool Second(AMessage*) { return Answer("second"); }
  bool Answer(const std::string& who) {
    answeredBy = who;
    return MessageUtils::Send(replyPipe_, vek::Ping::Reply(), InfiniteTimeout);
  }
  std::string answeredBy;
};

class DerivedHandler : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;
  bool OnStartRecording(AMessage*) override { return Answer("derived"); }
};

class CommandHandlerTest : public testing::TransportTest {
 protected:
  void SetUp() override {
    // The server comes first because the peer connects to the port the server reports. A fatal
    // assertion in SetUp makes gtest skip the test body, so no test runs with a null server_.
    server_ = Provider()->GetRequestReplyServer(testing::SocketAddress(17975, "dispatch"), "");
    ASSERT_NE(server_, nullptr);
    peer_ = testing::RawRequester(zmq_, server_->GetAddress().GetPort());
  }

  // One request through HandleCommand; the frames the peer got back, and
  // whether a second answer would have been waiting.
  testing::Frames Dispatch(ASparseDeviceCommandHandler& handler, const std::string& type, bool* result = nullptr) {
    // The frames are an empty delimiter, the message type and the body; an empty body is a valid
    // protobuf message with no fields set.
    testing::SendFrames(peer_, {"", type, ""});
    std::unique_ptr<AMessage> request = server_->ReceiveNext(30000, nullptr);
    EXPECT_TRUE(request);
    if (!request) return {};
    const bool handled = handler.HandleCommand(request.get());
    if (result) *result = handled;
    testing::Frames answer;
    EXPECT_TRUE(testing::RecvFrames(peer_, answer, 30000));
    testing::Frames extra;
    // Silence can only be shown by waiting, so a dispatch that is answered once costs about 20 ms
    // here.
    EXPECT_FALSE(testing::RecvFrames(peer_, extra, 20));
    return answer;
  }

  AMessagePipeRequestReply* server_ = nullptr;
  zmq::socket_t peer_;
};

TEST_F(CommandHandlerTest, UnknownTypeGetsOneErrorWithTheExactText) {
  BaseHandler handler(context_.get());
  handler.SetReplyPipe(server_);
  LogCapture capture;
  bool result = false;
  const testing::Frames answer = Dispatch(handler, "qv.sd.GetLogParameters", &result);
  const std::string text = "Received command [ qv.sd.GetLogParameters ] with no associated handler.";
  // A type without a handler still counts as handled, because the error answer went out.
  EXPECT_TRUE(result);
  EXPECT_EQ(answer, (testing::Frames{"", "qv.vek.Error", ErrorPayload(text)}));
  EXPECT_THAT(capture.Errors(), ElementsAre(text));
}

TEST_F(CommandHandlerTest, RegistrationBindsVirtualsAndTheLastCallableWins) {
  DerivedHandler handler(context_.get());
  // The map starts with 5 for one type, so the checks for 0 below show that registration
  // overwrites an existing entry as well as adding a missing one.
  ASparseDeviceCommandHandler::CommandTypes types{{"qv.sd.RefreshDevice", 5}};
  ASSERT_TRUE(handler.RegisterHandlers(types));
  handler.SetReplyPipe(server_);
  EXPECT_EQ(types.at("qv.sd.RefreshDevice"), 0);
  EXPECT_EQ(types.at("qv.sd.StartRecording"), 0);
  EXPECT_EQ(Dispatch(handler, "qv.sd.StartRecording")[1], "qv.vek.Ping.Reply");
  EXPECT_EQ(handler.answeredBy, "derived");  // overridden without registering again
  Dispatch(handler, "qv.sd.RefreshDevice");
  EXPECT_EQ(handler.answeredBy, "second");
}

TEST_F(CommandHandlerTest, NotImplementedAnswersWithoutLogging) {
  BaseHandler handler(context_.get());
  handler.SetReplyPipe(server_);
  testing::SendFrames(peer_, {"", "qv.sd.StopPlayback", ""});
  // The received message is destroyed at the end of this statement; the answer below needs only
  // the pipe, not the request object.
  ASSERT_TRUE(server_->ReceiveNext(30000, nullptr));
  LogCapture capture;
  EXPECT_TRUE(handler.NotImplemented("qv.sd.StopPlayback"));
  testing::Frames answer;
  ASSERT_TRUE(testing::RecvFrames(peer_, answer, 30000));
  EXPECT_EQ(answer[2], ErrorPayload("Command [ qv.sd.StopPlayback ] is not implemented."));
  EXPECT_THAT(capture.Errors(), IsEmpty());
}

TEST_F(CommandHandlerTest, WithoutAReplyPipeNothingIsSent) {
  BaseHandler handler(context_.get());
  auto envelope = testing::MakeChannelEvent("qv.sd.Unknown", "", 0, "");
  LogCapture capture;
  // The type is unknown, so the handler tries to send its error answer; that send fails without a
  // pipe, and the result is false.
  EXPECT_FALSE(handler.HandleCommand(envelope.get()));
  EXPECT_THAT(capture.Errors(), ::testing::Contains("Message writer for send is nullptr"));
}

}  // namespace
}  // namespace qv
