// The recorded-device stand-in: each scripted answer to StartPlayback and
// StopPlayback, and FinishPlayback sent to the playback device found at the
// stand-in Vek, on command and after a set time.
#include <gtest/gtest.h>

#include "peerdevicestandin.h"
#include "playback.pb.h"
#include "rawclient.h"
#include "sparsedevicerequests.pb.h"
#include "vekrequests.pb.h"
#include "vekstandin.h"

namespace qv {
namespace standins {
namespace {

// FinishAfter takes milliseconds and Advance a unit a million times finer, so 599 * kMs advances
// the fake clock by 599000000.
constexpr int64_t kMs = 1000000;

sd::StartPlayback StartRequest() {
  sd::StartPlayback start;
  start.add_files("/tmp/take/PeerA/a1.bin");
  start.add_files("/tmp/take/PeerA/a2.bin");
  start.set_playback_device_name("Rewindle");
  return start;
}

sd::StopPlayback StopRequest() {
  sd::StopPlayback stop;
  stop.set_playback_device_name("Rewindle");
  return stop;
}

TEST(PeerDeviceTest, AnswersStartAndStopPlaybackAsScripted) {
  PeerDeviceStandIn peer("PeerA");
  ASSERT_TRUE(peer.Start());
  zmq::context_t zmq(1);
  vek::Error busy;
  busy.set_message("busy");
  struct Case {
    const char* label;
    PeerAnswer answer;
    std::string startType, startPayload, stopType;
  };
  // An accepted start has an empty payload, while both error kinds carry the serialized message
  // "busy". They differ in type: Error is named after the request, VekError is the general
  // qv.vek.Error for both requests. For the stop only the type is compared.
  const std::vector<Case> cases = {
      {"reply", {PeerAnswer::Reply}, "qv.sd.StartPlayback.Reply", "", "qv.sd.StopPlayback.Reply"},
      {"error", {PeerAnswer::Error, "busy"}, "qv.sd.StartPlayback.Error", busy.SerializeAsString(),
       "qv.sd.StopPlayback.Error"},
      {"vek error", {PeerAnswer::VekError, "busy"}, "qv.vek.Error", busy.SerializeAsString(), "qv.vek.Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    peer.ScriptStart(c.answer);
    peer.ScriptStop(c.answer);
    // A new client per case, each sending one start and one stop, so the three cases fill requests
    // 0 to 5 of the peer's log.
    testing::RawClient client(zmq, LocalPortOf(peer.RequestAddress()), "Rewindle");
    const auto started = client.Call(StartRequest());
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->type, c.startType);
    EXPECT_EQ(started->payload, c.startPayload);
    const auto stopped = client.Call(StopRequest());
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->type, c.stopType);
    // The error cases have no StopPlayback.Reply to decode. Here a start was accepted just before,
    // so the stop must report that something was playing.
    if (c.answer.kind == PeerAnswer::Reply) {
      ASSERT_TRUE(stopped->As<sd::StopPlayback::Reply>().has_value());
      EXPECT_TRUE(stopped->As<sd::StopPlayback::Reply>()->was_playing());
    }
  }
  // Only the start is made silent. The stop keeps the last script from the loop, the Vek error,
  // which is why the stop below is only checked for having an answer.
  peer.ScriptStart({PeerAnswer::Silence});
  testing::RawClient silent(zmq, LocalPortOf(peer.RequestAddress()));
  EXPECT_FALSE(silent.Call(StartRequest(), 200).has_value());
  // A REQ socket still owed a reply cannot normally send again, so the stop has to come from
  // another client.
  testing::RawClient other(zmq, LocalPortOf(peer.RequestAddress()));
  const auto stopped = other.Call(StopRequest());
  ASSERT_TRUE(stopped.has_value()) << "silence towards one client blocks no other";

  // What it received, in order, decoded.
  const auto requests = peer.Requests();
  // Three cases of two requests make 6, then the silent start is number 6 and the other client's
  // stop number 7.
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_EQ(requests[0].identity, "Rewindle");
  const auto start = requests[0].As<sd::StartPlayback>();
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->playback_device_name(), "Rewindle");
  EXPECT_EQ(start->files_size(), 2);
  // The unanswered start is logged too, with an empty reply type.
  EXPECT_EQ(requests[6].replyType, "");

  // Sent after the log was copied, so it does not disturb the count of 8. A request type the peer
  // does not handle is still answered, with an error.
  const auto unsupported = other.Call(vek::Ping());
  ASSERT_TRUE(unsupported.has_value());
  EXPECT_EQ(unsupported->type, "qv.vek.Error");
}

class PeerFinishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the Vek must run before either device registers, and the playback socket
    // needs its port from BindLocal before its address can be given to the Vek.
    vek_ = testing::StartedVek();
    ASSERT_NE(vek_, nullptr);
    // The playback device: a request server registered at the Vek.
    playback_ = std::make_unique<zmq::socket_t>(MakeSocket(zmq_, zmq::socket_type::router));
    const int port = BindLocal(*playback_, 0);
    testing::RawClient device(zmq_, vek_->RequestPort(), "Rewindle");
    ASSERT_GT(testing::RegisterDevice(device, "Rewindle", AdvertisedAddress(port)), 0);
    // The peer runs on the fake clock, so a delay set with FinishAfter passes only when a test
    // calls Advance.
    peer_ = std::make_unique<PeerDeviceStandIn>("PeerA", time_);
    ASSERT_TRUE(peer_->Start());
    ASSERT_GT(peer_->RegisterWith(vek_->RequestAddress()), 0);
  }

  // Receives a FinishPlayback at the playback device and answers it.
  std::optional<sd::FinishPlayback> ReceiveFinish(int timeoutMs) {
    Frames frames;
    // At a ROUTER a request arrives as routing id, empty delimiter, sender identity, type and
    // payload, so five frames. A timeout and a wrong frame count both give nullopt.
    if (!RecvFrames(*playback_, frames, timeoutMs) || frames.size() != 5) return std::nullopt;
    EXPECT_EQ(frames[1], "");
    EXPECT_EQ(frames[2], "PeerA");
    EXPECT_EQ(frames[3], "qv.sd.FinishPlayback");
    // The routing id must come first for the ROUTER to find the peer, then the delimiter a REQ
    // socket expects. The reply goes out before the payload is parsed.
    SendFrames(*playback_, {frames[0], "", "", "qv.sd.FinishPlayback.Reply", ""});
    sd::FinishPlayback finish;
    if (!finish.ParseFromString(frames[4])) return std::nullopt;
    return finish;
  }

  std::shared_ptr<FakeTimeSource> time_ = std::make_shared<FakeTimeSource>();
  // Members are destroyed in reverse order, so the context must stay declared before the socket
  // that uses it: closing a context waits until its sockets are closed.
  zmq::context_t zmq_{1};
  std::unique_ptr<VekStandIn> vek_;
  std::unique_ptr<zmq::socket_t> playback_;
  std::unique_ptr<PeerDeviceStandIn> peer_;
};

TEST_F(PeerFinishTest, TheVekFindsThePeerAndThePeerSendsFinishPlaybackOnCommand) {
  testing::RawClient app(zmq_, vek_->RequestPort());
  vek::GetDeviceRequestReplyAddress lookup;
  lookup.set_device_name("PeerA");
  lookup.set_flag(false);
  const auto found = app.Call(lookup);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->As<vek::GetDeviceRequestReplyAddress::Reply>()->address(), peer_->RequestAddress());

  // The peer learns which playback device to address from the StartPlayback it receives, so before
  // one it has nobody to send to.
  EXPECT_FALSE(peer_->SendFinishPlayback()) << "no playback device known before a StartPlayback";
  testing::RawClient rewindle(zmq_, LocalPortOf(peer_->RequestAddress()), "Rewindle");
  ASSERT_TRUE(rewindle.Call(StartRequest()).has_value());
  // Called without files, it reports those of the StartPlayback, hence the two files expected
  // below.
  ASSERT_TRUE(peer_->SendFinishPlayback());
  const auto finish = ReceiveFinish(5000);
  ASSERT_TRUE(finish.has_value());
  EXPECT_EQ(finish->device_name(), "PeerA");
  ASSERT_EQ(finish->files_size(), 2);
  EXPECT_EQ(finish->files(1), "/tmp/take/PeerA/a2.bin");
  EXPECT_EQ(peer_->WaitForFinishReply(30000), "qv.sd.FinishPlayback.Reply");

  // Given files; a FinishPlayback the playback device leaves unanswered is
  // not reported answered by the earlier reply.
  ASSERT_TRUE(peer_->SendFinishPlayback(std::vector<std::string>{"/tmp/take/PeerA/a2.bin"}));
  Frames unanswered;
  // Read directly and not through ReceiveFinish, which would send a reply and spoil the unanswered
  // case.
  ASSERT_TRUE(RecvFrames(*playback_, unanswered, 30000));
  ASSERT_EQ(unanswered.size(), 5u);
  sd::FinishPlayback second;
  ASSERT_TRUE(second.ParseFromString(unanswered[4]));
  ASSERT_EQ(second.files_size(), 1);
  EXPECT_EQ(second.files(0), "/tmp/take/PeerA/a2.bin");
  // An empty text means no new reply within 200 ms; the count stays at the one reply to the first
  // FinishPlayback.
  EXPECT_EQ(peer_->WaitForFinishReply(200), "");
  EXPECT_EQ(peer_->FinishRepliesReceived(), 1);
}

TEST_F(PeerFinishTest, SendsFinishPlaybackASetTimeAfterStartPlayback) {
  peer_->FinishAfter(600);
  testing::RawClient rewindle(zmq_, LocalPortOf(peer_->RequestAddress()), "Rewindle");
  ASSERT_TRUE(rewindle.Call(StartRequest()).has_value());
  time_->Advance(599 * kMs);
  // The 50 ms is real waiting time, apart from the fake clock, which stands 1 ms short of the 600
  // set.
  EXPECT_FALSE(ReceiveFinish(50).has_value());
  time_->Advance(1 * kMs);
  const auto finish = ReceiveFinish(5000);
  ASSERT_TRUE(finish.has_value());
  EXPECT_EQ(finish->files_size(), 2);
  time_->Advance(10000 * kMs);
  EXPECT_FALSE(ReceiveFinish(50).has_value()) << "once per StartPlayback";
}

}  // namespace
}  // namespace standins
}  // namespace qv
