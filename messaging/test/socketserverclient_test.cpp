/*
 * Drives a host-side client and the handler that owns such clients against a scripted ZeroMQ
 * server, with a fake bridge tool in place of the real one. Connecting makes the client ask the
 * tool for a port forward; the test reads the chosen host port back from the tool and binds the
 * server there, so commands travel over a local TCP socket. Replies are picked by request index in
 * the client tests, so commands must be issued in the order of the reply list. The handler
 * connects and checks the version in one call, so its tests bind the server from a second thread.
 */
#include "socketserverclient.h"

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "fakeqvlink.h"
#include "logcapture.h"
#include "rawzmqpeer.h"
#include "remotedevicehandler.h"
#include "waituntil.h"
#include "zmqmessagecontext.h"

namespace qv {
namespace {

using testing::FakeQvlink;
using testing::Frames;
using testing::LogCapture;
using testing::RawRepServer;

// Takes a list of numbers so that zero bytes survive: Bytes({0, 0, 0, 7}) is four bytes long,
// where a C string would end at the first zero.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// How long a client waits for a reply that comes (a loaded machine can take
// seconds), and for one that never does.
constexpr int64_t kAnsweredMs = 30000;
constexpr int64_t kSilenceMs = 3000;

// A client connected through the fake bridge tool to a scripted device-side
// server: `replies` answers the requests in order (nullopt: no answer), and
// the client waits `timeoutMs` for each reply.
class SocketClientTest : public ::testing::Test {
 public:
  // The client connects before the server is bound, because the host port is known only after the
  // forward. ZeroMQ keeps retrying a TCP connection in the background, so a request sent early is
  // delivered once the server is up.
  void Start(std::vector<std::optional<std::string>> replies, int64_t timeoutMs = kAnsweredMs) {
    replies_ = std::move(replies);
    client_ = std::make_unique<SocketServerClient>(&context_, "S1", 7000);
    client_->SetTimeoutsForTesting(timeoutMs, timeoutMs);
    ASSERT_TRUE(client_->Connect());
    const uint32_t hostPort = tool_.LastForwardedHostPort();
    ASSERT_NE(hostPort, 0u);
    server_ = std::make_unique<RawRepServer>(
        context_,
        [this](const Frames&, int index) -> std::optional<Frames> {
          // Requests past the end of the list get no answer either, so Start({}) gives a server
          // that stays silent.
          if (index >= static_cast<int>(replies_.size()) || !replies_[index]) return std::nullopt;
          return Frames{*replies_[index]};
        },
        "tcp://127.0.0.1:" + std::to_string(hostPort));
  }
  // The frames the server received, one per request.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    // Joining frames would hide a command that was wrongly split, so a request of more or fewer
    // than one frame shows up as a mismatch.
    for (const Frames& frames : server_->Requests()) out.push_back(frames.size() == 1 ? frames[0] : "<bad>");
    return out;
  }
  // The client goes first because its destructor still runs the tool. Resetting a client that a
  // test has already destroyed does nothing.
  void TearDown() override {
    client_.reset();
    server_.reset();
  }

  FakeQvlink tool_;
  zmq::context_t context_;
  std::vector<std::optional<std::string>> replies_;
  std::unique_ptr<SocketServerClient> client_;
  std::unique_ptr<RawRepServer> server_;
};

TEST(SocketServerBaseTest, SocketTypesAndBigEndianNumbers) {
  const char* names[] = {"ZMQ_PAIR", "ZMQ_PUB",  "ZMQ_SUB",  "ZMQ_REQ",  "ZMQ_REP",  "ZMQ_DEALER",
                         "ZMQ_ROUTER", "ZMQ_PULL", "ZMQ_PUSH", "ZMQ_XPUB", "ZMQ_XSUB", "ZMQ_STREAM"};
  // Indexed by socket type, and symmetric: PUB (1) maps to SUB (2) and back, while PAIR (0) and
  // STREAM (11) are their own peers.
  const int peers[] = {0, 2, 1, 4, 3, 6, 5, 8, 7, 10, 9, 11};
  for (int type = 0; type < 12; ++type) {
    EXPECT_EQ(SocketServerBase::GetSocketTypeName(type), names[type]);
    EXPECT_EQ(SocketServerBase::GetPeerSocketType(type), peers[type]);
  }
  EXPECT_EQ(SocketServerBase::GetSocketTypeName(12), "12");
  EXPECT_DEATH(SocketServerBase::GetPeerSocketType(12), "CHECK FAILED");

  uint8_t buffer[6] = {};
  SocketServerBase::WriteUInt16BE(buffer, 0, 0x1F90);
  SocketServerBase::WriteUInt32BE(buffer, 2, 0x01020304);
  // The two values fill the buffer exactly: 0x1F90, which is 8080, takes bytes 0 and 1, and the
  // 32-bit value starts at offset 2, so it need not be aligned.
  EXPECT_EQ(Bytes({0x1F, 0x90, 1, 2, 3, 4}), std::string(reinterpret_cast<char*>(buffer), 6));
  EXPECT_EQ(SocketServerBase::ReadUInt16BE(buffer, 0), 8080);
  EXPECT_EQ(SocketServerBase::ReadUInt32BE(buffer, 2), 0x01020304u);
}

struct VersionCase {
  const char* name;
  // No value means that the server stays silent, whereas an empty string is sent as a real reply
  // with one empty frame.
  std::optional<std::string> reply;
  uint32_t minimum;
  bool ok;
  std::string error;
};

TEST(SocketServerVersionTest, EveryReplyToTheVersionCheck) {
  const std::string tooOld =
      "The device is running an older platform API level (6) than the minimum level (7). Verify that you are "
      "using a Orvel SDK and Kavrin compatible with the device image.";
  // After ACK come four big-endian bytes with the device's level: {0, 0, 0, 7} is 7 and meets the
  // minimum of 7, {0, 0, 0, 6} falls short, and {0, 1} is too short to read. Text after ERR
  // becomes the error without its tag, and a reply with no known tag is passed on whole.
  const VersionCase cases[] = {
      {"level at minimum", "ACK" + Bytes({0, 0, 0, 7}), 7, true, ""},
      {"extra bytes ignored", "ACK" + Bytes({0, 0, 0, 9, 1, 2}), 7, true, ""},
      {"level too old", "ACK" + Bytes({0, 0, 0, 6}), 7, false, tooOld},
      {"short ack", "ACK" + Bytes({0, 1}), 7, false,
       "Unexpectedly short reply to VER command.  Verify that Kavrin and the com.corvane.kx_server package "
       "match."},
      {"out-of-date package", std::string("NAKBad VER message"), 7, false,
       "The com.corvane.kx_server package on device is out-of-date.  Please install a newer version."},
      {"error text kept", std::string("ERRsomething else"), 7, false, "something else"},
      {"garbage", std::string("X"), 7, false, "X"},
      {"empty frame", std::string(), 7, false, ""},
      {"silence", std::nullopt, 7, false,
       "Did not receive a reply to the version check request.\nNOTE: this usually indicates a mismatch between "
       "a consumer vs. R&D device.\nIf you have a consumer device, you need an official release of Orvel SDK to "
       "talk to it.\nOtherwise, be sure the device is connected properly and that the com.corvane.kx_server "
       "package is running."},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own tool, context and server, so a late request from one cannot reach the
    // next. GoogleTest does not run this object, hence the empty TestBody and the call to TearDown
    // by hand.
    struct Fixture : SocketClientTest {
      void TestBody() override {}
    } f;
    f.Start({c.reply}, c.reply ? kAnsweredMs : kSilenceMs);
    LogCapture capture;
    // Starts with old text so that the rows which succeed also prove that the error is cleared.
    std::string error = "stale";
    EXPECT_EQ(f.client_->VerifyVersion(c.minimum, error), c.ok);
    EXPECT_EQ(error, c.error);
    // A reply means the request arrived; a client that gave up waiting may
    // not have been connected yet, and its request arrives later.
    EXPECT_TRUE(f.server_->WaitForRequests(1, kAnsweredMs));
    EXPECT_EQ(f.Requests(), std::vector<std::string>{"VER" + Bytes({3})});
    f.TearDown();
  }
}

// The five replies match the five commands below in order, and only the first has exactly two
// bytes after ACK.
TEST_F(SocketClientTest, GetPortReadsTheTwoBytesOfAnExactAck) {
  Start({"ACK" + Bytes({0x1F, 0x90}), std::string("ACK"), "ACK" + Bytes({1, 2, 3}), std::string("NAKbusy"),
         std::string("ZZ")});
  LogCapture capture(LOG_LEVEL_VERBOSE);
  uint16_t port = 0;
  ASSERT_TRUE(client_->CommandGetPort(&port));
  EXPECT_EQ(port, 8080);
  EXPECT_TRUE(capture.Has("Got ACK 8080 from remote"));

  uint32_t wide = 0;
  // This call sets its output to kNoPort on failure, whereas CommandGetPort leaves the caller's
  // value alone, so port is still 8080 at the end.
  EXPECT_FALSE(client_->AllocateRemotePort(&wide));  // 3-byte ACK
  EXPECT_EQ(wide, SocketServerClient::kNoPort);
  EXPECT_TRUE(capture.Has("Got unexpected ACK from server: "));
  EXPECT_TRUE(capture.Has("Unexpected content in ACK message: client and server may be different versions"));
  EXPECT_FALSE(client_->CommandGetPort(&port));  // over-long ACK
  EXPECT_FALSE(client_->CommandGetPort(&port));  // NAK
  EXPECT_TRUE(capture.Has("Got NAK from server: busy"));
  EXPECT_TRUE(capture.Has("busy"));
  EXPECT_FALSE(client_->CommandGetPort(&port));  // unknown tag
  EXPECT_TRUE(capture.Has("Got unknown reply from server: ZZ"));
  EXPECT_EQ(port, 8080);  // never overwritten by a failed command
}

TEST_F(SocketClientTest, CommandFramesAreLaidOutByteForByte) {
  Start({std::string("ACK"), std::string("ACK"), std::string("ACK"), std::string("ACK")});
  EXPECT_TRUE(client_->CommandAdvertiseVEK(0x1234, "abc"));
  EXPECT_TRUE(client_->CommandDisconnectSharedMemory("m", 2));
  EXPECT_TRUE(client_->RunRemoteTest(1, 0x0102, 0x0304));
  // Numbers go out big-endian and text has no terminator: 0x1234 becomes 12 34, and the three test
  // arguments take one, two and two bytes. The shared memory command puts its number before the
  // name, the reverse of its argument order.
  EXPECT_EQ(Requests(), (std::vector<std::string>{"VEK" + Bytes({0x12, 0x34}) + "abc", "MUM" + Bytes({2}) + "m",
                                                  "TEST" + Bytes({1, 1, 2, 3, 4})}));
}

TEST_F(SocketClientTest, AdvertisingReversesAPortAndRecordsThePair) {
  Start({"ACK" + Bytes({0x1F, 0x90}), std::string("ACK")});
  // One call asks the device for a port, has the tool reverse it to host port 5555 and announces
  // it. The announcement carries 8080, the device's end of the pair, and not 5555.
  EXPECT_TRUE(client_->AdvertiseVEK(5555, "vek"));
  uint32_t devicePort = 0, hostPort = 0;
  EXPECT_TRUE(client_->FindPairedRemotePort(0, 5555, &devicePort));
  EXPECT_EQ(devicePort, 8080u);
  EXPECT_TRUE(client_->FindPairedLocalPort(0, 8080, &hostPort));
  EXPECT_EQ(hostPort, 5555u);
  EXPECT_EQ(tool_.Commands().back(), "-s S1 reverse --no-rebind tcp:8080 tcp:5555");
  EXPECT_EQ(Requests().back(), "VEK" + Bytes({0x1F, 0x90}) + "vek");
}

TEST_F(SocketClientTest, AFailedPortRequestFailsTheAdvertisement) {
  Start({std::string("ERRno ports")});
  LogCapture capture;
  EXPECT_FALSE(client_->AdvertiseVEK(5555, "vek"));
  EXPECT_TRUE(capture.Has("Failed to allocate port to device vek"));
  uint32_t devicePort = 0;
  EXPECT_FALSE(client_->FindPairedRemotePort(0, 5555, &devicePort));
}

TEST_F(SocketClientTest, PortPairsByRole) {
  Start({});
  uint32_t port = 0;
  // With role 1 the first number is the host port and the second the device port. Pairs are looked
  // up by role, so a port recorded under one role is not found under the other.
  ASSERT_TRUE(client_->PerformPortForwardReverse(1, 5000, 6000));
  EXPECT_TRUE(client_->FindPairedLocalPort(1, 6000, &port));
  EXPECT_EQ(port, 5000u);
  EXPECT_FALSE(client_->FindPairedLocalPort(1, 6001, &port));
  EXPECT_EQ(port, SocketServerClient::kNoPort);
  EXPECT_FALSE(client_->FindPairedLocalPort(0, 6000, &port));  // forwarded, not reversed

  LogCapture capture;
  EXPECT_FALSE(client_->PerformPortForwardReverse(2, 1, 2));
  EXPECT_FALSE(client_->FindPairedRemotePort(2, 5000, &port));
  EXPECT_EQ(capture.Errors(), (std::vector<std::string>{"unexpected hostRole 2", "unexpected hostRole 2"}));

  // A removal the tool refuses leaves the pair recorded.
  tool_.SetFailing({"-s S1 forward --remove tcp:5000", "forward --remove tcp:5000"});
  // The pair must outlive a failed removal, or the forward could not be removed later: the same
  // call succeeds below once the tool stops refusing.
  EXPECT_FALSE(client_->PerformPortUnforwardReverse(1, 5000, 6000));
  EXPECT_TRUE(client_->FindPairedRemotePort(1, 5000, &port));
  tool_.SetFailing({});
  EXPECT_TRUE(client_->PerformPortUnforwardReverse(1, 5000, 6000));
  EXPECT_FALSE(client_->FindPairedRemotePort(1, 5000, &port));
}

TEST_F(SocketClientTest, DestroyingTheClientRemovesItsForwards) {
  Start({});
  const uint32_t hostPort = tool_.LastForwardedHostPort();
  // Clearing the record here means that the comparison below sees only what the destructor runs.
  tool_.ClearCalls();
  client_.reset();
  EXPECT_EQ(tool_.Commands(), std::vector<std::string>{"-s S1 forward --remove tcp:" + std::to_string(hostPort)});
}

// The handler, through the same fake tool and a scripted server that the
// test binds once the forward is known.
class RemoteHandlerTest : public ::testing::Test {
 protected:
  RemoteHandlerTest() : context_(MessageAddress(MessageAddressType::SOCKET, "localhost:1"), &zmq_) {
    handler_.SetClientTimeoutsForTesting(kAnsweredMs, kAnsweredMs);
  }
  // Connects `serial`; `reply` answers the version check.
  SocketServerClient* Connect(const std::string& serial, uint32_t port, std::optional<std::string> reply,
                              std::string& error) {
    // Set before the thread starts, since the server's callback reads this member whenever a
    // request arrives.
    reply_ = std::move(reply);
    // The forward happens inside ConnectRemoteClient, before its version
    // check, so the server is bound from another thread once the forward
    // shows up.
    std::thread binder([this] {
      testing::WaitUntil([this] { return tool_.LastForwardedHostPort() != 0; });
      const uint32_t hostPort = tool_.LastForwardedHostPort();
      if (hostPort == 0) return;
      servers_.push_back(std::make_unique<RawRepServer>(
          zmq_,
          [this](const Frames&, int) -> std::optional<Frames> {
            if (!reply_) return std::nullopt;
            return Frames{*reply_};
          },
          "tcp://127.0.0.1:" + std::to_string(hostPort)));
    });
    SocketServerClient* client = handler_.ConnectRemoteClient(&context_, serial, port, 7, error);
    // The thread must end before this function returns: it adds to servers_, and destroying a
    // std::thread that is still joinable terminates the program.
    binder.join();
    tool_.Write("forwarded", "");
    return client;
  }

  FakeQvlink tool_;
  // Declared before context_, which takes its address, and before the servers that open sockets on
  // it, so it is destroyed after them.
  zmq::context_t zmq_;
  ZMQMessageContext context_;
  std::optional<std::string> reply_;
  std::vector<std::unique_ptr<RawRepServer>> servers_;
  RemoteDeviceHandler handler_;  // destroyed first: its clients close before the context
};

TEST_F(RemoteHandlerTest, ConnectReuseConflictAndCleanup) {
  const std::string ack = "ACK" + Bytes({0, 0, 0, 7});
  std::string error = "stale";
  SocketServerClient* one = Connect("S1", 7000, ack, error);
  ASSERT_NE(one, nullptr) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(handler_.GetRemoteClient("S1"), one);
  EXPECT_EQ(handler_.FindRemoteClient("S1"), one);

  LogCapture capture;
  // A serial has one client at a time. The same port gives back the same pointer, while port 7001
  // gives null, an error naming the port in use, and leaves the first client connected.
  EXPECT_EQ(handler_.ConnectRemoteClient(&context_, "S1", 7000, 7, error), one);
  EXPECT_TRUE(capture.Has("Remote client already connected"));
  EXPECT_EQ(handler_.ConnectRemoteClient(&context_, "S1", 7001, 7, error), nullptr);
  EXPECT_EQ(error, "Remote client already connected at port 7000");
  EXPECT_EQ(handler_.GetRemoteClient("S1"), one);

  EXPECT_FALSE(handler_.DisconnectRemoteClient("S2"));
  tool_.ClearCalls();
  // The handler owns the client, so the pointer in one must not be used after this call.
  EXPECT_TRUE(handler_.DisconnectRemoteClient("S1"));
  EXPECT_EQ(handler_.GetRemoteClient("S1"), nullptr);
  ASSERT_EQ(tool_.Commands().size(), 1u);  // its forward went with it
  // Only the start is compared, because the host port at the end is chosen at run time.
  EXPECT_EQ(tool_.Commands()[0].rfind("-s S1 forward --remove tcp:", 0), 0u);
  handler_.Cleanup();
  handler_.Cleanup();
}

TEST_F(RemoteHandlerTest, AFailedConnectionKeepsNothing) {
  std::string error;
  // The version check is refused: the client goes, and so does its forward.
  EXPECT_EQ(Connect("S1", 7000, std::string("ACK") + Bytes({0, 0, 0, 1}), error), nullptr);
  EXPECT_NE(error.find("older platform API level (1)"), std::string::npos);
  EXPECT_EQ(handler_.GetRemoteClient("S1"), nullptr);
  EXPECT_EQ(tool_.Commands().back().rfind("-s S1 forward --remove tcp:", 0), 0u);

  // The forward itself fails.
  tool_.SetFailing({});
  // Replacing the tool's script makes its commands exit with status 3. The connection then stops
  // at the forward, so no server is needed and the handler is called directly.
  tool_.Write("qvlink", std::string("#!/bin/sh\nexit 3\n"));
  LogCapture capture;
  EXPECT_EQ(handler_.ConnectRemoteClient(&context_, "S2", 7000, 7, error), nullptr);
  EXPECT_EQ(error, "Remote client is not available");
  EXPECT_EQ(handler_.GetRemoteClient("S2"), nullptr);
}

}  // namespace
}  // namespace qv
