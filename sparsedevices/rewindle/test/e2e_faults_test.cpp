// The program when things go wrong around it: a hostile archive, a peer that
// refuses, a quit during playback, a quit or a signal while a peer never
// answers its start, a prune by the Vek, and the Vek stopping. A peer that
// never answers within the limit and a Vek that vanishes are shown
// in-process on short limits (rewindle_device_test,
// sparsedeviceapplication_test).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include "archivefolder.h"
#include "e2efixture.h"
#include "osutils.h"
#include "playbackcommands.pb.h"
#include "recordingwriter.h"
#include "zipwriter.h"

namespace qv {
namespace testing {
namespace {

using RewindleFaults = RewindleE2E;

template <typename M>
std::optional<M> Decoded(const std::optional<standins::testing::RawReply>& reply) {
  if (!reply) return std::nullopt;
  return reply->As<M>();
}

sd::StartPlaybackArchive StartWith(const std::string& path, const std::vector<const PeerDeviceStandIn*>& peers) {
  sd::StartPlaybackArchive start;
  start.set_recording_path(path);
  for (const PeerDeviceStandIn* peer : peers) {
    auto* entry = start.add_active_devices();
    entry->set_device_name(peer->Name());
    entry->set_address(peer->RequestAddress());
  }
  return start;
}

class RewindleFaultsPlaying : public RewindleE2E {
 protected:
  // The program started, playing the long archive by request with `peers`.
  void PlayWith(const std::vector<const PeerDeviceStandIn*>& peers) {
    const std::string archive = LongArchive();
    Launch({});
    ASSERT_TRUE(Decoded<sd::StartPlaybackArchive::Reply>(Call(StartWith(archive, peers))).has_value());
    ASSERT_TRUE(WaitForSessionEvent("qv.sd.PlaybackSessionStartedEvent", kPlaybackMs));
  }
};

TEST_F(RewindleFaults, HostileArchivesAreRefusedAndTheProgramStaysUp) {
  const std::string outside = MakeTempDir("outside");
  ASSERT_TRUE(WriteTextFile(outside + "/secret", "not for playback"));
  ASSERT_TRUE(WriteTextFile(dir_ + "/notazip.recording", "plain text"));
  // The manifest points out of the unpacked folder.
  ArchiveSpec escaping = StandardSpec();
  escaping.dataEventPath = "../../" + outside.substr(outside.rfind('/') + 1) + "/secret";
  const std::string escapingArchive = WriteArchive(dir_, "escaping", escaping);
  ASSERT_FALSE(escapingArchive.empty());
  // An archive whose folder would be an existing folder of the user's.
  ASSERT_TRUE(CreateDirectoryIfMissing(dir_ + "/mine"));
  ASSERT_TRUE(WriteTextFile(dir_ + "/mine/keep.txt", "keep me"));
  const std::string clashing = WriteArchive(dir_, "mine", StandardSpec());
  ASSERT_FALSE(clashing.empty());
  Launch({});

  for (const std::string& path : {dir_ + "/notazip.recording", escapingArchive, clashing, dir_ + "/*.recording"}) {
    sd::LoadPlaybackArchive load;
    load.set_recording_path(path);
    const auto error = Decoded<sd::LoadPlaybackArchive::Error>(Call(load));
    ASSERT_TRUE(error.has_value()) << path;
    EXPECT_EQ(error->message(), "failed to load archive") << path;
    const auto failedStart = Decoded<sd::StartPlaybackArchive::Error>(Call(StartWith(path, {})));
    ASSERT_TRUE(failedStart.has_value()) << path;
    EXPECT_EQ(failedStart->message(), "failed to initiate playback");
    const auto status = Decoded<sd::GetPlaybackStatus::Reply>(Call(sd::GetPlaybackStatus()));
    ASSERT_TRUE(status.has_value()) << "the program stopped answering after " << path;
    EXPECT_EQ(status->status(), sd::GetPlaybackStatus::PLAYBACK_STATUS_NOT_PLAYING);
  }
  EXPECT_EQ(ReadTextFile(dir_ + "/mine/keep.txt"), "keep me");
  EXPECT_EQ(ReadTextFile(outside + "/secret"), "not for playback");
  EXPECT_FALSE(IsDirectory(dir_ + "/escaping"));
  EXPECT_FALSE(IsDirectory(dir_ + "/notazip"));
  EXPECT_TRUE(SessionEvents().empty());
  for (const auto& e : DataEvents()) EXPECT_EQ(e.channel, "Rewindle_PlaybackTimer") << "published " << e.channel;

  // A good archive still plays afterwards.
  ASSERT_TRUE(Decoded<sd::StartPlaybackArchive::Reply>(Call(StartWith(archive_, {}))).has_value());
  ASSERT_TRUE(WaitForSessionEvent("qv.sd.PlaybackSessionStoppedEvent", kPlaybackMs));
  ASSERT_TRUE(program_->Type("quit"));
  EXPECT_EQ(RewindleProcess::ExitCode(Finish()), 0);
}

TEST_F(RewindleFaults, APeerThatRefusesStillGetsTheStopAndTheOthersPlay) {
  ArchiveSpec spec = StandardSpec();
  spec.recordingMap.push_back({"PeerC", "PeerC/c1.bin"});
  const std::string archive = WriteArchive(dir_, "three", spec);
  PeerDeviceStandIn peerA("PeerA");
  PeerDeviceStandIn peerC("PeerC");
  ASSERT_TRUE(peerA.Start() && peerC.Start());
  peerC.ScriptStart({PeerAnswer::Error, "busy"});
  peerC.ScriptStop({PeerAnswer::Error, "busy"});
  Launch({});
  ASSERT_TRUE(Decoded<sd::StartPlaybackArchive::Reply>(Call(StartWith(archive, {&peerA, &peerC}))).has_value());
  ASSERT_TRUE(peerA.WaitFor("qv.sd.StartPlayback", kPlaybackMs));
  ASSERT_TRUE(peerC.WaitFor("qv.sd.StartPlayback", kPlaybackMs));
  ASSERT_TRUE(WaitUntil([&] { return DataEvents().size() >= 8; }, kPlaybackMs));
  ASSERT_TRUE(Decoded<sd::StopPlaybackArchive::Reply>(Call(sd::StopPlaybackArchive())).has_value());
  ASSERT_TRUE(WaitForSessionEvent("qv.sd.PlaybackSessionStoppedEvent", kPlaybackMs));
  EXPECT_TRUE(peerA.WaitFor("qv.sd.StopPlayback", kPlaybackMs));
  EXPECT_TRUE(peerC.WaitFor("qv.sd.StopPlayback", kPlaybackMs)) << "the refusing peer was not told to stop";
  // No started event: a peer refused.
  EXPECT_EQ(SessionEvents(),
            (std::vector<std::string>{"qv.sd.PlaybackArchiveLoadedEvent", "qv.sd.PlaybackSessionStoppingEvent",
                                      "qv.sd.PlaybackSessionStoppedEvent"}));
  ASSERT_TRUE(program_->Type("quit"));
  const ProcessResult result = Finish();
  EXPECT_EQ(RewindleProcess::ExitCode(result), 0);
  EXPECT_NE(result.stderrText.find("Failed to issue start playback to PeerC, busy"), std::string::npos)
      << result.stderrText;
}

TEST_F(RewindleFaultsPlaying, QuitDuringPlaybackTellsThePeersAndRemovesTheFolder) {
  PeerDeviceStandIn peerA("PeerA");
  ASSERT_TRUE(peerA.Start());
  PlayWith({&peerA});
  ASSERT_TRUE(IsDirectory(dir_ + "/long"));
  ASSERT_TRUE(program_->Type("quit"));
  const ProcessResult result = Finish();
  ASSERT_NE(result.state, ProcessState::Running);
  EXPECT_EQ(RewindleProcess::ExitCode(result), 0) << result.stdoutText;
  EXPECT_EQ(peerA.RequestsOfType("qv.sd.StopPlayback").size(), 1u);
  EXPECT_FALSE(IsDirectory(dir_ + "/long"));
  EXPECT_TRUE(WaitForSessionEvent("qv.sd.PlaybackSessionStoppedEvent", 30000)) << "stop not carried out before the exit";
  EXPECT_GE(RequestIndex("qv.vek.UnregisterSparseDevice"), 0);
}

// A peer that never answers its start nor its stop: the recording plays at
// its pace meanwhile, and a quit or a signal before the device gives up on
// the peer ends the program cleanly, the peer still told to stop.
class RewindleFaultsSilentPeer : public RewindleE2E {
 protected:
  void EndDuringTheStart(const std::function<bool()>& end) {
    PeerDeviceStandIn peerA("PeerA");
    ASSERT_TRUE(peerA.Start());
    peerA.ScriptStart({PeerAnswer::Silence});
    peerA.ScriptStop({PeerAnswer::Silence});
    const std::string archive = LongArchive();
    Launch({});
    ASSERT_TRUE(Decoded<sd::StartPlaybackArchive::Reply>(Call(StartWith(archive, {&peerA}))).has_value());
    ASSERT_TRUE(peerA.WaitFor("qv.sd.StartPlayback", kPlaybackMs));
    const ArchiveSpec spec = StandardSpec();
    ASSERT_TRUE(WaitForRecords(spec.records.size()));
    ExpectPlayedInOrder(DataEvents(), spec);
    ASSERT_TRUE(end());
    const ProcessResult result = Finish();
    ASSERT_NE(result.state, ProcessState::Running);
    EXPECT_EQ(RewindleProcess::ExitCode(result), 0) << LogTail(result.stderrText);
    EXPECT_FALSE(IsDirectory(dir_ + "/long"));
    EXPECT_GE(RequestIndex("qv.vek.UnregisterSparseDevice"), 0);
    EXPECT_TRUE(peerA.WaitFor("qv.sd.StopPlayback", kExitMs)) << "the silent peer was not told to stop";
  }
};

TEST_F(RewindleFaultsSilentPeer, AQuitDuringTheStartEndsTheProgramCleanly) {
  EndDuringTheStart([&] { return program_->Type("quit"); });
}

TEST_F(RewindleFaultsSilentPeer, SigtermDuringTheStartEndsTheProgramCleanly) {
  EndDuringTheStart([&] { return program_->Signal(SIGTERM); });
}

// Opens and at once closes up to `count` tcp connections to 127.0.0.1:port,
// each connect bounded, all of them within `limitMs`; how many were made.
int ShortConnections(int port, int count, int64_t limitMs) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  int made = 0;
  for (int i = 0; i < count && std::chrono::steady_clock::now() < deadline; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    timeval bound{0, 200 * 1000};  // a listener that accepts nothing holds a connect back
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) ++made;
    ::close(fd);
  }
  return made;
}

TEST_F(RewindleFaults, ShortConnectionsToTheDataPortStopNothingWhileAPeerAnswersLate) {
  // The device waits 2 s for a peer's answer to its stop; meanwhile another
  // process opens and closes 10,000 connections to the device's data-event
  // port. The answer is read, the stop ends, the request server answers, the
  // Vek hears of it, and the heartbeat is kept: the program runs on.
  PeerDeviceStandIn peerA("PeerA");
  ASSERT_TRUE(peerA.Start());
  PeerAnswer late;
  late.delayMs = 2000;
  peerA.ScriptStop(late);
  const std::string archive = LongArchive();
  Launch({});
  ASSERT_TRUE(Decoded<sd::StartPlaybackArchive::Reply>(Call(StartWith(archive, {&peerA}))).has_value());
  ASSERT_TRUE(WaitForSessionEvent("qv.sd.PlaybackSessionStartedEvent", kPlaybackMs));
  const auto device = vek_.FindDevice("Rewindle");
  ASSERT_TRUE(device && device->dataPort > 0);
  ASSERT_TRUE(Decoded<sd::StopPlaybackArchive::Reply>(Call(sd::StopPlaybackArchive())).has_value());
  ASSERT_TRUE(peerA.WaitFor("qv.sd.StopPlayback", kPlaybackMs));
  const int made = ShortConnections(device->dataPort, 10000, 60000);
  EXPECT_GE(made, 1000) << "too few connections to show anything";
  // (A program that ended meanwhile ends the wait.)
  EXPECT_TRUE(WaitUntil([&] { return WaitForSessionEvent("qv.sd.PlaybackSessionStoppedEvent", 0) || !program_->IsRunning(); },
                        kPlaybackMs) &&
              WaitForSessionEvent("qv.sd.PlaybackSessionStoppedEvent", 0))
      << "the stop never ended";
  const auto status = Decoded<sd::GetPlaybackStatus::Reply>(Call(sd::GetPlaybackStatus()));
  ASSERT_TRUE(status.has_value()) << "the request server stopped answering";
  EXPECT_EQ(status->status(), sd::GetPlaybackStatus::PLAYBACK_STATUS_NOT_PLAYING);
  ASSERT_TRUE(program_->IsRunning());
  ASSERT_TRUE(program_->Type("quit"));
  const ProcessResult result = Finish();
  EXPECT_EQ(RewindleProcess::ExitCode(result), 0) << LogTail(result.stderrText);
  EXPECT_EQ(result.stderrText.find("Failed to observe heartbeat"), std::string::npos) << result.stderrText;
}

TEST_F(RewindleFaults, AKilledRunLeavesNothingThatBlocksTheNext) {
  const std::string archive = LongArchive();
  Launch({"-s", archive, "-p"});
  ASSERT_TRUE(WaitForSessionEvent("qv.sd.PlaybackSessionStartedEvent", kPlaybackMs));
  ASSERT_TRUE(program_->Signal(SIGKILL));
  ASSERT_NE(Finish().state, ProcessState::Running);
  ASSERT_TRUE(IsDirectory(dir_ + "/long")) << "the killed run left no folder";

  // The next run finds the folder with the marker of a run that is gone.
  program_ = std::make_unique<RewindleProcess>(std::vector<std::string>{"-m", manifest_, "-s", archive, "-p"},
                                               Environment());
  ASSERT_TRUE(WaitForSessionEvent("qv.sd.PlaybackSessionStartedEvent", kPlaybackMs, 2)) << "the next run did not play";
  ASSERT_TRUE(program_->Type("quit"));
  const ProcessResult result = Finish();
  EXPECT_EQ(RewindleProcess::ExitCode(result), 0);
  EXPECT_FALSE(IsDirectory(dir_ + "/long"));
}

TEST_F(RewindleFaults, SigtermDuringALoadEndsUnzipAndLeavesNoFolder) {
  // An unzip found first on the search path that lists like the real one
  // and then never ends, with a child of its own.
  const std::string bin = dir_ + "/bin";
  const std::string pids = dir_ + "/unzip.pids";
  ASSERT_TRUE(CreateDirectoryIfMissing(bin));
  ASSERT_TRUE(WriteTextFile(bin + "/unzip", "#!/bin/sh\n"
                                            "if [ \"$1\" = -Z ]; then exec /usr/bin/unzip \"$@\"; fi\n"
                                            "sleep 600 & echo \"$$ $!\" > " + pids + ".tmp\n"
                                            "mv " + pids + ".tmp " + pids + "\n"
                                            "wait\n"));
  ASSERT_EQ(::chmod((bin + "/unzip").c_str(), 0700), 0);
  std::vector<std::string> environment = Environment();
  const char* path = std::getenv("PATH");
  environment.push_back("PATH=" + bin + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  program_ = std::make_unique<RewindleProcess>(std::vector<std::string>{"-m", manifest_, "-s", archive_}, environment);
  ASSERT_TRUE(vek_.WaitFor("qv.vek.ReportDeviceApplicationInitialized", kStartUpMs));
  ASSERT_TRUE(program_->Type("load-playback"));
  ASSERT_TRUE(WaitUntil([&] { return !ReadTextFile(pids).empty(); }, kStartUpMs)) << "unzip never ran";
  ASSERT_TRUE(program_->Signal(SIGTERM));
  const ProcessResult result = Finish();
  ASSERT_NE(result.state, ProcessState::Running) << "no exit after SIGTERM";
  std::istringstream in(ReadTextFile(pids));
  pid_t shell = 0, sleeper = 0;
  ASSERT_TRUE(in >> shell >> sleeper);
  EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(shell) && ProcessEnded(sleeper); }, 30000)) << "unzip outlived the program";
  EXPECT_FALSE(EntryExists(dir_ + "/take")) << "the folder outlived the abandoned load";
}

// A quit that comes as unzip ends, while the load compares and moves the
// 10,000 entries (the most accepted) of a deep archive (every one renamed, in a chain of 63
// folders), ends the program in time: exit 0, the folder gone.
TEST_F(RewindleFaults, AQuitAsUnzipEndsEndsTheLoadInTimeAndLeavesNoFolder) {
  standins::RecordingSpec spec;
  spec.durationMs = 600;
  spec.channels = {{"Rec_Int", "Integer"}};
  spec.events = {{0, "Rec_Int", IntegerPayload(1)}};
  standins::ZipWriter zip;
  zip.MadeByFat();
  zip.AddFile("manifest.json", standins::ManifestText(spec));
  zip.AddFile("events.bin", standins::DataEventFile(spec));
  std::string chain;
  for (int i = 0; i < 63; ++i) chain += "c\x81" + std::to_string(i) + "/";
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer runs the program's own steps many times slower, and the
  // grace is measured in real time: a fifth of the entries shows the same.
  constexpr int kEntries = 2000;
#else
  constexpr int kEntries = 10000;
#endif
  for (int i = 0; i + 2 + 63 < kEntries; ++i) zip.AddFile(chain + "f\x81" + std::to_string(i), "x");
  // The archive and its folder lie in memory (tmpfs) where there is one:
  // the grace is for the program's steps, and removing 10,000 files from a
  // disk that other work keeps busy can take seconds by itself.
  std::string folder = dir_;
  char shm[] = "/dev/shm/qvtest-deep-XXXXXX";
  if (::mkdtemp(shm) != nullptr) folder = shm;
  struct Removed {
    std::string path;
    ~Removed() {
      if (path.rfind("/dev/shm/", 0) == 0) RemoveTree(path);
    }
  } removed{folder};
  const std::string archive = folder + "/deep.recording";
  ASSERT_TRUE(WriteTextFile(archive, zip.Finish()));
  // unzip as found first on the search path: the real one, then it tells
  // that it ended (a file) or sends the program the signal itself.
  const std::string bin = dir_ + "/bin";
  const std::string ended = dir_ + "/unzip.ended";
  ASSERT_TRUE(CreateDirectoryIfMissing(bin));
  ASSERT_TRUE(WriteTextFile(bin + "/unzip", "#!/bin/sh\n"
                                            "/usr/bin/unzip \"$@\"; status=$?\n"
                                            "if [ -n \"$QUIT_WITH\" ]; then kill -s \"$QUIT_WITH\" $PPID; fi\n"
                                            ": > " + ended + "\n"
                                            "exit $status\n"));
  ASSERT_EQ(::chmod((bin + "/unzip").c_str(), 0700), 0);
  const char* path = std::getenv("PATH");
  for (const char* quit : {"TERM", "INT", "quit"}) {
    SCOPED_TRACE(quit);
    ::unlink(ended.c_str());
    std::vector<std::string> environment = Environment();
    environment.push_back("PATH=" + bin + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    if (std::string(quit) != "quit") environment.push_back(std::string("QUIT_WITH=") + quit);
    program_ = std::make_unique<RewindleProcess>(std::vector<std::string>{"-m", manifest_, "-s", archive}, environment);
    ASSERT_TRUE(vek_.WaitFor("qv.vek.ReportDeviceApplicationInitialized", kStartUpMs));
    ASSERT_TRUE(program_->Type("load-playback"));
    ASSERT_TRUE(WaitUntil([&] { return EntryExists(ended); }, kStartUpMs)) << "unzip never ended";
    if (std::string(quit) == "quit") {
      ASSERT_TRUE(program_->Type("quit"));
    }
    const ProcessResult result = Finish();
    ASSERT_NE(result.state, ProcessState::Running) << "no exit after the quit";
    EXPECT_EQ(RewindleProcess::ExitCode(result), 0) << LogTail(result.stderrText);
    EXPECT_FALSE(EntryExists(folder + "/deep")) << "the folder outlived the quit";
    program_.reset();
    vek_.Log().Clear();
  }
}

TEST_F(RewindleFaults, APruneDuringPlaybackReRegistersAndThePlaybackGoesOn) {
  ArchiveSpec longSpec = StandardSpec();
  longSpec.durationMs = 600000;
  longSpec.recordingMap.clear();
  for (int i = 0; i < 100; ++i) longSpec.records.push_back({400 + 20 * i, "Rec_Int", IntegerPayload(10 + i)});
  const std::string archive = WriteArchive(dir_, "long", longSpec);
  Launch({"-s", archive, "-p"});
  ASSERT_TRUE(vek_.Log().WaitForDataEvent("Rec_Int", "qv.ch.IntegerChannelDataEvent", kPlaybackMs, 4));
  ASSERT_TRUE(vek_.PruneDevice("Rewindle"));
  ASSERT_TRUE(vek_.WaitFor("qv.vek.RegisterSparseDevice", kPlaybackMs, 2)) << "no re-registration";
  ASSERT_TRUE(vek_.WaitFor("qv.vek.ReportSparseDeviceInitialized", kPlaybackMs, 2));
  // The player makes its channels anew and goes on from where it was.
  const size_t before = vek_.Log().DataEventCounts()["Rec_Int"];
  ASSERT_TRUE(vek_.Log().WaitForDataEvent("Rec_Int", "qv.ch.IntegerChannelDataEvent", kPlaybackMs, before + 3));
  int registrations = 0;
  for (const auto& r : vek_.Log().RequestsOfType("qv.vek.RegisterSparseDeviceChannels")) {
    registrations += r.summary.find("Rec_Int") != std::string::npos ? 1 : 0;
  }
  EXPECT_GE(registrations, 2) << "the playback channel was not registered again";
  ASSERT_TRUE(program_->Type("quit"));
  EXPECT_EQ(RewindleProcess::ExitCode(Finish()), 0);
}

TEST_F(RewindleFaultsPlaying, TheVekStoppingEndsTheProgramCleanlyAndThePeersAreToldToStop) {
  PeerDeviceStandIn peerA("PeerA");
  ASSERT_TRUE(peerA.Start());
  PlayWith({&peerA});
  vek_.AnnounceStopping();
  const ProcessResult result = Finish();
  ASSERT_NE(result.state, ProcessState::Running) << "the program outlived the Vek's stop";
  EXPECT_EQ(RewindleProcess::ExitCode(result), 0) << result.stderrText;
  EXPECT_EQ(peerA.RequestsOfType("qv.sd.StopPlayback").size(), 1u);
  EXPECT_FALSE(IsDirectory(dir_ + "/long"));
  EXPECT_GE(RequestIndex("qv.vek.UnregisterSparseDevice"), 0);
}

}  // namespace
}  // namespace testing
}  // namespace qv
