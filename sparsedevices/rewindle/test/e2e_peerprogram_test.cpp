// The program with a recorded device that is a program of its own, the
// `peer-standin` executable: it registers with the Vek, the program is told
// to play with it, hands it its files, waits for its FinishPlayback, then
// tells it to stop. What the peer printed at its end shows each step.
#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2efixture.h"
#include "osutils.h"
#include "playbackcommands.pb.h"
#include "process.h"
#include "stringutils.h"

namespace qv {
namespace testing {
namespace {

#ifdef QV_PEER_STANDIN_PATH
// peer-standin as a child process, its output captured; killed when the
// test ends before stopping it.
class PeerProgram {
 public:
  explicit PeerProgram(const std::vector<std::string>& arguments) {
    std::vector<std::string> commandLine{QV_PEER_STANDIN_PATH};
    commandLine.insert(commandLine.end(), arguments.begin(), arguments.end());
    process_ = std::make_unique<Process>(ProcessFactory(commandLine).CaptureOutput().InputFromNull().Spawn());
  }
  ~PeerProgram() {
    if (process_->IsRunning()) process_->Kill();
  }
  PeerProgram(const PeerProgram&) = delete;
  PeerProgram& operator=(const PeerProgram&) = delete;

  // SIGTERM, then its end (state Running when it did not end in time).
  ProcessResult Stop(int64_t timeoutMs) {
    ::kill(static_cast<pid_t>(process_->GetPid()), SIGTERM);
    return process_->Wait(timeoutMs);
  }

 private:
  std::unique_ptr<Process> process_;
};

using RewindlePeerProgram = RewindleE2E;

TEST_F(RewindlePeerProgram, PlaysWithThePeerStandInProgramFromStartThroughItsFinishToStop) {
  PeerProgram peer({"--name", "PeerA", "--vek", vek_.RequestAddress(), "--finish-after-ms", "1000"});
  ASSERT_TRUE(WaitUntil([&] { return vek_.FindDevice("PeerA").has_value(); }, kStartUpMs))
      << "the peer did not register: " << peer.Stop(kExitMs).stderrText;
  const std::string peerAddress = vek_.FindDevice("PeerA")->requestReplyAddress;
  Launch({});

  sd::StartPlaybackArchive start;
  start.set_recording_path(GetAbsolutePath(archive_));
  sd::SparseDeviceRequestReplyPipe* entry = start.add_active_devices();
  entry->set_device_name("PeerA");
  entry->set_address(peerAddress);
  const auto started = Call(start);
  ASSERT_TRUE(started.has_value());
  ASSERT_EQ(started->type, "qv.sd.StartPlaybackArchive.Reply");
  ASSERT_TRUE(WaitForSessionEvent("qv.sd.PlaybackSessionStoppedEvent", kPlaybackMs));
  // The recording lasts 600 ms; the playback went on until the peer reported
  // its files finished, a second after it was asked to play them.
  EXPECT_TRUE(WaitForTimer(900))
      << "the playback stopped before the peer finished";
  EXPECT_GE(RequestIndex("qv.vek.GetDeviceRequestReplyAddress"), 0) << "the peer did not look the program up";

  // The program's end asks the peer for nothing more.
  ASSERT_TRUE(program_->Type("quit"));
  const ProcessResult program = Finish();
  ASSERT_NE(program.state, ProcessState::Running);
  EXPECT_EQ(RewindleProcess::ExitCode(program), 0);

  const ProcessResult result = peer.Stop(kExitMs);
  ASSERT_EQ(result.state, ProcessState::Exited) << result.stderrText;
  EXPECT_EQ(result.exitCode, 0u);
  const std::vector<std::string> lines = SplitLines(result.stdoutText, false);
  ASSERT_EQ(lines.size(), 5u) << result.stdoutText;
  EXPECT_EQ(lines[0], "peer stand-in PeerA (not a real device) at " + peerAddress);
  EXPECT_EQ(lines[1].rfind("registered with " + vek_.RequestAddress() + " as device ", 0), 0u) << lines[1];
  const std::string files = dir_ + "/take/PeerA/a1.bin " + dir_ + "/take/PeerA/a2.bin";
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()),
            (std::vector<std::string>{
                "request 0 qv.sd.StartPlayback: from Rewindle, 2 files " + files + " -> qv.sd.StartPlayback.Reply",
                "request 1 qv.sd.StopPlayback: from Rewindle -> qv.sd.StopPlayback.Reply",
                "finish 0 qv.sd.FinishPlayback -> qv.sd.FinishPlayback.Reply"}));
}
#endif

}  // namespace
}  // namespace testing
}  // namespace qv
