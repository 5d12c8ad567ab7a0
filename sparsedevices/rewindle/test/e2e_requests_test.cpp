// The program driven by playback requests, with two recorded devices: load,
// start with peers (each peer gets its own files, a peer without files gets
// nothing), no stop while a peer still plays, stop once it reports its files
// finished, unload, quit; and one refusal answered through the program.
#include <gtest/gtest.h>

#include "e2efixture.h"
#include "osutils.h"
#include "playback.pb.h"
#include "playbackcommands.pb.h"

namespace qv {
namespace testing {
namespace {

using RewindleRequests = RewindleE2E;

// Full protobuf type names, used to look up what a peer was sent.
const std::string kStart = "qv.sd.StartPlayback";
const std::string kStop = "qv.sd.StopPlayback";

sd::SparseDeviceRequestReplyPipe Peer(const std::string& name, const std::string& address) {
  sd::SparseDeviceRequestReplyPipe pipe;
  pipe.set_device_name(name);
  pipe.set_address(address);
  return pipe;
}

// Checks the answer's type against M's full protobuf name, so an Error where a Reply is expected
// fails the test. The checks are EXPECTs because an ASSERT cannot return from a function that
// yields a value; without an answer the caller goes on with a default M.
template <typename M>
M Decoded(const std::optional<standins::testing::RawReply>& reply) {
  EXPECT_TRUE(reply.has_value()) << "no answer";
  if (!reply) return M();
  EXPECT_EQ(reply->type, M::default_instance().GetTypeName());
  return reply->As<M>().value_or(M());
}

TEST_F(RewindleRequests, LoadStartFinishStopUnloadWithPeers) {
  PeerDeviceStandIn peerA("PeerA");
  PeerDeviceStandIn peerB("PeerB");
  ASSERT_TRUE(peerA.Start() && peerB.Start());
  // No archive is named on the command line, so the load request below is the first to load one.
  Launch({});
  const std::string abs = GetAbsolutePath(archive_);

  sd::LoadPlaybackArchive load;
  load.set_recording_path(abs);
  const auto loaded = Decoded<sd::LoadPlaybackArchive::Reply>(Call(load));
  EXPECT_EQ(loaded.recording_path(), abs);
  EXPECT_EQ(loaded.duration().milliseconds(), 600u);
  // was_loaded tells the state before the request: false here, true in the start's reply below
  // because this load came first.
  EXPECT_FALSE(loaded.was_loaded());
  EXPECT_TRUE(IsDirectory(dir_ + "/take"));

  sd::StartPlaybackArchive start;
  start.set_recording_path("");
  *start.add_active_devices() = Peer("PeerA", peerA.RequestAddress());
  *start.add_active_devices() = Peer("PeerB", peerB.RequestAddress());
  *start.add_active_devices() = Peer("PeerA", "SOCKET:localhost:1");  // the first entry of a name counts
  *start.add_active_devices() = Peer("Faraway", "SOCKET:10.1.2.3:5555");  // not on this computer: left out
  const auto started = Decoded<sd::StartPlaybackArchive::Reply>(Call(start));
  EXPECT_EQ(started.recording_path(), abs);
  EXPECT_EQ(started.duration().milliseconds(), 600u);
  EXPECT_TRUE(started.was_loaded());
  EXPECT_EQ(Decoded<sd::GetPlaybackStatus::Reply>(Call(sd::GetPlaybackStatus())).status(),
            sd::GetPlaybackStatus::PLAYBACK_STATUS_PLAYING);

  // Arrives only if PeerA's first entry was used, since the later one names port 1. The wait must
  // come before at(0), which needs a logged request.
  ASSERT_TRUE(peerA.WaitFor(kStart, kPlaybackMs));
  const auto startA = peerA.RequestsOfType(kStart).at(0).As<sd::StartPlayback>();
  ASSERT_TRUE(startA.has_value());
  EXPECT_EQ(startA->playback_device_name(), "Rewindle");
  ASSERT_EQ(startA->files_size(), 2);
  EXPECT_EQ(startA->files(0), dir_ + "/take/PeerA/a1.bin");
  EXPECT_EQ(startA->files(1), dir_ + "/take/PeerA/a2.bin");
  ASSERT_TRUE(WaitForSessionEvent("qv.sd.PlaybackSessionStartedEvent", kPlaybackMs));

  // The recording is over after 600 ms, but PeerA still plays its files.
  ASSERT_TRUE(WaitForTimer(900));
  EXPECT_EQ(Decoded<sd::GetPlaybackStatus::Reply>(Call(sd::GetPlaybackStatus())).status(),
            sd::GetPlaybackStatus::PLAYBACK_STATUS_PLAYING);
  // At a clock of 900 ms, 300 ms past the recording's end, the end alone has not made the program
  // send a stop.
  EXPECT_TRUE(peerA.RequestsOfType(kStop).empty());

  peerA.SetPlaybackDeviceAddress(DeviceAddress());
  ASSERT_TRUE(peerA.SendFinishPlayback(std::vector<std::string>{startA->files(0), startA->files(1)}));
  ASSERT_EQ(peerA.WaitForFinishReply(30000), "qv.sd.FinishPlayback.Reply");
  ASSERT_TRUE(WaitForSessionEvent("qv.sd.PlaybackSessionStoppedEvent", kPlaybackMs));
  // The stopped event goes to the Vek and the stop request to the peer, so seeing one does not
  // prove the other has arrived.
  ASSERT_TRUE(peerA.WaitFor(kStop, kPlaybackMs));
  const auto stopA = peerA.RequestsOfType(kStop).at(0).As<sd::StopPlayback>();
  ASSERT_TRUE(stopA.has_value());
  EXPECT_EQ(stopA->playback_device_name(), "Rewindle");
  // Two entries named PeerA still lead to a single start request.
  EXPECT_EQ(peerA.RequestsOfType(kStart).size(), 1u);
  EXPECT_TRUE(peerB.Requests().empty()) << "a device without files was asked to play";
  EXPECT_EQ(Decoded<sd::GetPlaybackStatus::Reply>(Call(sd::GetPlaybackStatus())).status(),
            sd::GetPlaybackStatus::PLAYBACK_STATUS_NOT_PLAYING);
  // The timer had already reached 900 ms, so every record of the 600 ms recording was due well
  // before this check.
  ExpectPlayedInOrder(DataEvents(), StandardSpec());
  // Comparing the whole list also shows that the start did not load the archive a second time.
  EXPECT_EQ(SessionEvents(),
            (std::vector<std::string>{"qv.sd.PlaybackArchiveLoadedEvent", "qv.sd.PlaybackSessionStartedEvent",
                                      "qv.sd.PlaybackSessionStoppingEvent", "qv.sd.PlaybackSessionStoppedEvent"}));

  sd::UnloadPlaybackArchive unload;
  const auto unloaded = Decoded<sd::UnloadPlaybackArchive::Reply>(Call(unload));
  EXPECT_EQ(unloaded.recording_path(), abs);
  EXPECT_TRUE(unloaded.was_loaded());
  // The folder must be gone by the time the reply arrives, as nothing waits for it here.
  EXPECT_FALSE(IsDirectory(dir_ + "/take"));
  ASSERT_TRUE(WaitForSessionEvent("qv.sd.PlaybackArchiveUnloadedEvent", kPlaybackMs));

  ASSERT_TRUE(program_->Type("quit"));
  const ProcessResult result = Finish();
  // A result still Running means the wait timed out, so this comes before the exit code is read.
  ASSERT_NE(result.state, ProcessState::Running);
  EXPECT_EQ(RewindleProcess::ExitCode(result), 0);
  // Repeated after the exit to cover the unload and the shutdown too.
  EXPECT_TRUE(peerB.Requests().empty());
}

// What each request answers in each state is checked in process
// (playbackrequests_test.cpp); here one refusal travels through the program.
TEST_F(RewindleRequests, AStartWhilePlayingIsRefusedWithItsError) {
  // Ten minutes long, so the first playback cannot end by itself before the second start arrives.
  const std::string abs = LongArchive();
  ASSERT_FALSE(abs.empty());
  Launch({});

  sd::StartPlaybackArchive start;
  start.set_recording_path(abs);
  EXPECT_FALSE(Decoded<sd::StartPlaybackArchive::Reply>(Call(start)).was_loaded());
  // The same message sent again now has to come back as an Error; a Reply would fail the type
  // check in Decoded.
  EXPECT_EQ(Decoded<sd::StartPlaybackArchive::Error>(Call(start)).message(),
            "Rewindle is already playing from " + abs);
  // The refusal leaves the first playback running.
  EXPECT_EQ(Decoded<sd::GetPlaybackStatus::Reply>(Call(sd::GetPlaybackStatus())).status(),
            sd::GetPlaybackStatus::PLAYBACK_STATUS_PLAYING);

  // Quitting in the middle of a playback must still give exit code 0.
  ASSERT_TRUE(program_->Type("quit"));
  const ProcessResult result = Finish();
  EXPECT_EQ(RewindleProcess::ExitCode(result), 0);
}

}  // namespace
}  // namespace testing
}  // namespace qv
