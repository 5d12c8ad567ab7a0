// The stand-in Vek's failure injection, and what it survives: malformed
// requests, silent clients, clients that go away.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "rawclient.h"
#include "vekrequests.pb.h"
#include "vekstandin.h"

namespace qv {
namespace standins {
namespace {

using testing::RawClient;
using testing::RegisterDevice;

// Drives a VekStandIn over ZeroMQ sockets and checks what clients see when a request type is
// scripted to fail, handled by a replacement, delayed or left unanswered, and when the frames
// themselves are malformed. The fixture gives each test a fresh server; the test sets its fault
// with Script or SetHandler first, sends requests through RawClient or a bare socket, then checks
// the replies and often the server's log or state. The server reads a fake clock, so scripted
// delays pass only when a test advances it. This constant is one millisecond in that clock's
// units.
constexpr int64_t kMs = 1000000;

vek::RegisterDeviceApplication Application() {
  vek::RegisterDeviceApplication request;
  request.set_application_name("app");
  request.set_application_label("App");
  request.set_pid(1);
  return request;
}

// Members are destroyed in reverse order: the server first, then the ZeroMQ context, then this
// reference to the clock. Sockets made inside a test body are gone before that, which matters
// because a context's destructor waits until its sockets are closed.
class VekFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VekStandInOptions options;
    // Clients here connect by RequestPort(), so no test needs a registry entry.
    options.useRegistry = false;
    options.timeSource = time_;
    vek_ = std::make_unique<VekStandIn>(options);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server
    // that did not start.
    ASSERT_TRUE(vek_->Start());
  }

  std::shared_ptr<FakeTimeSource> time_ = std::make_shared<FakeTimeSource>();
  zmq::context_t zmq_{1};
  std::unique_ptr<VekStandIn> vek_;
};

// Scripts one request type anew for each case and compares the type and payload of the reply. The
// four faulted cases use up no application id, the normal case gets 1, and so the call after the
// loop must get 2.
TEST_F(VekFaultTest, EachScriptedAnswerHasTheWireFormItPromises) {
  const std::string type = "qv.vek.RegisterDeviceApplication";
  struct Case {
    const char* label;
    AnswerScript script;
    std::string replyType;
    std::string payload;  // expected bytes; "*" = a decodable normal reply
  };
  // One serialized message serves two cases: the nested error is expected to have the same bytes
  // as the general qv.vek.Error, and only the type names differ.
  vek::Error error;
  error.set_message("no room");
  const std::vector<Case> cases = {
      {"nested error", {AnswerKind::NestedError, "no room"}, type + ".Error", error.SerializeAsString()},
      {"vek error", {AnswerKind::VekError, "no room"}, "qv.vek.Error", error.SerializeAsString()},
      {"wrong type", {AnswerKind::WrongType}, "qv.vek.Ping.Reply", ""},
      {"incomplete", {AnswerKind::Incomplete}, type + ".Reply", ""},
      {"normal", {AnswerKind::Normal}, type + ".Reply", "*"},
  };
  RawClient client(zmq_, vek_->RequestPort());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    vek_->Script(type, c.script);
    const auto reply = client.Call(Application());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->type, c.replyType);
    // A normal reply is checked by decoding it, not by its bytes, so the table need not know the
    // id it carries.
    if (c.payload == "*") {
      EXPECT_TRUE(reply->As<vek::RegisterDeviceApplication::Reply>().has_value());
    } else {
      EXPECT_EQ(reply->payload, c.payload);
    }
  }
  // Faulted requests change nothing: only the normal one made an application.
  EXPECT_EQ(client.Call(Application())->As<vek::RegisterDeviceApplication::Reply>()->device_application_id(), 2u);
}

TEST_F(VekFaultTest, ScriptsApplyToTheChosenOccurrencesOnly) {
  // An Error on the 2nd SendSparseDeviceEvent only.
  const std::string type = "qv.vek.SendSparseDeviceEvent";
  AnswerScript second{AnswerKind::NestedError, "bad event"};
  // Skip one matching request, then fault one: call 1 is normal, call 2 gets the error, call 3 is
  // normal again.
  second.skip = 1;
  second.times = 1;
  vek_->Script(type, second);
  RawClient client(zmq_, vek_->RequestPort());
  vek::SendSparseDeviceEvent event;
  event.set_device_id(1);
  event.set_device_event_type("qv.sd.X");
  event.set_device_event("");
  std::vector<std::string> answers;
  for (int i = 0; i < 3; ++i) answers.push_back(client.Call(event)->type);
  EXPECT_EQ(answers, (std::vector<std::string>{type + ".Reply", type + ".Error", type + ".Reply"}));
  // Three events were sent but two are logged, because the one answered with an error is not
  // recorded as a device event.
  EXPECT_EQ(vek_->Log().DeviceEvents().size(), 2u);
}

// The script names no mappings, so the failed list has to come from the request itself, in its
// order. The refused request must also leave the server's own mapping table empty.
TEST_F(VekFaultTest, AChannelMappingErrorListsEveryRequestedMappingAsFailed) {
  vek_->Script("qv.vek.AddChannelMappings", {AnswerKind::NestedError});
  vek::AddChannelMappings request;
  for (const char* channel : {"a", "b", "c"}) {
    auto* mapping = request.add_mappings();
    mapping->set_device("Dev");
    mapping->set_channel(channel);
  }
  RawClient client(zmq_, vek_->RequestPort());
  const auto reply = client.Call(request);
  ASSERT_TRUE(reply.has_value());
  const auto error = reply->As<vek::AddChannelMappings::Error>();
  ASSERT_TRUE(error.has_value());
  // Fatal on purpose: the next check reads index 2, which exists only if there are three entries.
  ASSERT_EQ(error->failed_mappings_size(), 3);
  EXPECT_EQ(error->failed_mappings(2).channel(), "c");
  EXPECT_TRUE(vek_->Mappings().empty());
}

// The handler builds the whole reply, type name and payload, and so decides the id the client
// sees.
TEST_F(VekFaultTest, AHandlerReplacesTheNormalAnswer) {
  vek_->SetHandler("qv.vek.RegisterSparseDevice", [](const RequestRecord&) {
    vek::RegisterSparseDevice::Reply refused;
    refused.set_device_id(0);
    refused.set_automatic_stats_enabled(false);
    return Reply{refused.GetTypeName(), refused.SerializeAsString()};
  });
  RawClient client(zmq_, vek_->RequestPort());
  EXPECT_EQ(RegisterDevice(client, "Dev", "SOCKET:localhost:40010"), 0);
  // A null handler brings back the normal answer. The id is then 1, not 2, so the request taken by
  // the handler used up no device id.
  vek_->SetHandler("qv.vek.RegisterSparseDevice", nullptr);
  EXPECT_EQ(RegisterDevice(client, "Dev", "SOCKET:localhost:40010"), 1);
}

TEST_F(VekFaultTest, ADelayedAnswerWaitsForItsTimeAndBlocksNoOtherClient) {
  vek_->Script("qv.vek.RegisterDeviceApplication", {AnswerKind::Delay, "", 500});
  RawClient other(zmq_, vek_->RequestPort());
  const vek::RegisterDeviceApplication request = Application();
  // A bare REQ socket splits sending from receiving, so the test can act while the answer is
  // pending.
  zmq::socket_t req = MakeSocket(zmq_, zmq::socket_type::req);
  req.connect(LocalEndpoint(vek_->RequestPort()));
  ASSERT_TRUE(SendFrames(req, {"", request.GetTypeName(), request.SerializeAsString()}, false));
  // The request must have reached the server before the clock moves. If time advanced first, the
  // 500 ms would be counted from a later start and the checks below would miss their moment.
  ASSERT_TRUE(vek_->WaitFor("qv.vek.RegisterDeviceApplication", 30000));

  EXPECT_TRUE(other.Call(vek::Ping()).has_value());
  Frames reply;
  // At 499 of 500 ms nothing may arrive; the 1 ms added next reaches the limit exactly and
  // releases the answer.
  time_->Advance(499 * kMs);
  EXPECT_FALSE(RecvFrames(req, reply, 50));
  time_->Advance(1 * kMs);
  ASSERT_TRUE(RecvFrames(req, reply, 30000));
  // A REQ socket adds and strips one empty delimiter by itself. The empty frame sent by hand comes
  // back as reply[0], which puts the type at index 1.
  EXPECT_EQ(reply[1], "qv.vek.RegisterDeviceApplication.Reply");
}

TEST_F(VekFaultTest, ASilentOrVanishedClientNeverBlocksAnother) {
  vek_->Script("qv.vek.RegisterDeviceApplication", {AnswerKind::NoAnswer});
  {
    RawClient silent(zmq_, vek_->RequestPort());
    EXPECT_FALSE(silent.Call(Application(), 200).has_value());
    // The client goes away with its request unanswered.
  }
  zmq::socket_t vanishing = MakeSocket(zmq_, zmq::socket_type::req);
  vanishing.connect(LocalEndpoint(vek_->RequestPort()));
  // The socket is closed right after sending, so if the ping is answered, nobody is left to read
  // the answer.
  SendFrames(vanishing, {"", "qv.vek.Ping", ""}, false);
  vanishing.close();

  RawClient other(zmq_, vek_->RequestPort());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(other.Call(vek::Ping(), 30000).has_value());
  const auto requests = vek_->Log().RequestsOfType("qv.vek.RegisterDeviceApplication");
  // An unanswered request is still logged, once, with an empty reply type.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].replyType, "");
}

TEST_F(VekFaultTest, SurvivesMalformedFramesFromAnyKindOfSocket) {
  // A DEALER can send what no REQ would: no delimiter, only a delimiter,
  // empty frames, garbage bytes.
  zmq::socket_t dealer = MakeSocket(zmq_, zmq::socket_type::dealer);
  dealer.connect(LocalEndpoint(vek_->RequestPort()));
  // A DEALER adds no envelope, so the server gets these frames as written. Four of the six start
  // with an empty frame, the delimiter. The explicit length 3 keeps the zero bytes, where a plain
  // literal would end at the first one.
  const std::vector<Frames> garbage = {
      {"no delimiter"},
      {"no", "delimiter", "at all"},
      {""},
      {"", ""},
      {"", "", "", "", ""},
      {"", std::string("\x00\xff\x00", 3), std::string(100000, '\xff'), "\x08"},
  };
  for (const Frames& frames : garbage) SendFrames(dealer, frames, false);
  EXPECT_TRUE(vek_->Log().WaitForMalformed(5, 30000));
  // Those with a delimiter got a qv.vek.Error back.
  Frames answer;
  int errors = 0;
  int others = 0;
  // Stops at four answers or after 5 seconds without one. The count is tested first, so a fifth
  // answer is left for the check below to find.
  while (errors + others < 4 && RecvFrames(dealer, answer, 5000)) {
    // A DEALER strips no delimiter, so the type is at index 2 here, one place later than on a REQ
    // socket. The size is tested before the index is used.
    const bool isError = answer.size() == 4 && answer[2] == "qv.vek.Error";
    errors += isError;
    others += !isError;
  }
  EXPECT_EQ(errors, 4);
  EXPECT_EQ(others, 0);
  EXPECT_FALSE(RecvFrames(dealer, answer, 200)) << "more answers than requests with a delimiter";

  RawClient client(zmq_, vek_->RequestPort());
  EXPECT_TRUE(client.Call(vek::Ping()).has_value());
}

}  // namespace
}  // namespace standins
}  // namespace qv
