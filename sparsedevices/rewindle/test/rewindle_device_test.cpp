// The playback device in this process, driven tick by tick on the test
// thread (which plays the device thread) on a fake clock, against the
// stand-in Vek and recorded-device stand-ins: the exact update in which
// every record goes out, the playback states, the peer requests and the
// session events.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archivefixture.h"
#include "logcapture.h"
#include "osutils.h"
#include "peerdevicestandin.h"
#include "playbackcommands.pb.h"
#include "sparsedevicerequests.pb.h"
#include "rewindledevicefixture.h"
#include "vekrequests.pb.h"

namespace qv {
namespace testing {
namespace {

// Timer value (ms) of each publication, and the record payloads between.
struct Timeline {
  std::vector<uint64_t> timers;
  // For every recorded event: its payload and the timer value before it.
  std::vector<std::pair<std::string, uint64_t>> records;
};

Timeline ReadTimeline(const std::vector<standins::DataEventRecord>& events) {
  Timeline timeline;
  for (const auto& e : events) {
    if (e.channel == "Rewindle_PlaybackTimer") {
      ch::TimestampChannelDataEvent t;
      t.ParseFromString(e.payload);
      timeline.timers.push_back(t.timestamp().milliseconds());
    } else {
      timeline.records.push_back({e.payload, timeline.timers.empty() ? 0 : timeline.timers.back()});
    }
  }
  return timeline;
}

TEST_F(RewindleDevice, EveryRecordGoesOutInTheFirstUpdateStrictlyPastItsOffset) {
  ArchiveSpec spec = StandardSpec();
  spec.recordingMap.clear();
  spec.records.push_back({360, "Rec_Int", IntegerPayload(4)});  // exactly at a tick: waits one more
  Build(WriteArchive(dir_, "take", spec));
  ASSERT_TRUE(device_->StartPlayback());
  EXPECT_TRUE(device_->IsPlaying());
  Tick(70);  // 700 ms: past the 600 ms duration, so the playback ends by itself
  EXPECT_FALSE(device_->IsPlaying());

  // Timer: 0 at the start, then one value per update, 10 ms apart.
  const Timeline t = ReadTimeline(Published(1 + 60 + spec.records.size()));
  ASSERT_GE(t.timers.size(), 61u);
  EXPECT_EQ(t.timers[0], 0u);
  for (size_t i = 1; i < t.timers.size(); ++i) EXPECT_EQ(t.timers[i], t.timers[i - 1] + 10) << i;
  // Update 1 (clock 10) made the channels; the record at 0 went out in
  // update 2 (clock 20); 100 waits for 110; 350 goes at 360; 360 at 370.
  const std::vector<std::pair<std::string, uint64_t>> expected{
      {IntegerPayload(1), 20}, {TimestampPayload(100), 110}, {IntegerPayload(2), 110},
      {IntegerPayload(3), 360}, {IntegerPayload(4), 370}};
  EXPECT_EQ(t.records, expected);
  EXPECT_EQ(t.timers.back(), 600u) << "the playback stops in the update that reaches the duration";
  EXPECT_EQ(SessionEvents(), (std::vector<std::string>{"PlaybackArchiveLoadedEvent", "PlaybackSessionStartedEvent",
                                                       "PlaybackSessionStoppingEvent",
                                                       "PlaybackSessionStoppedEvent"}));
}

// A clock that moves on by 1 ms at every reading once set moving, as a busy
// machine can move on between two readings.
class ClockMovingAtEveryReading : public FakeTimeSource {
 public:
  int64_t NowNs() const override {
    return FakeTimeSource::NowNs() + (moving.load() ? 1000000 * ++readings_ : 0);
  }
  std::atomic<bool> moving{false};

 private:
  mutable std::atomic<int64_t> readings_{0};
};

TEST_F(RewindleDevice, ASessionsClockBeginsAtZeroHoweverLateTheNextReadingComes) {
  const auto clock = std::make_shared<ClockMovingAtEveryReading>();
  time_ = clock;
  ArchiveSpec spec = StandardSpec();
  spec.recordingMap.clear();
  Build(WriteArchive(dir_, "take", spec));
  ASSERT_TRUE(device_->LoadArchive());
  clock->moving.store(true);
  ASSERT_TRUE(device_->StartPlayback());
  EXPECT_EQ(device_->GetPlaybackTimer(), 0);
  const Timeline t = ReadTimeline(Published(1));
  ASSERT_EQ(t.timers.size(), 1u);
  EXPECT_EQ(t.timers[0], 0u) << "the start published a clock that had already moved on";
}

// The channels of each mapping request the device sent after the first
// `from` ones.
std::vector<std::vector<std::string>> MappingsSince(const standins::VekStandIn& vek, size_t from) {
  std::vector<std::vector<std::string>> out;
  const auto requests = vek.Log().RequestsOfType("qv.vek.AddChannelMappings");
  for (size_t i = from; i < requests.size(); ++i) {
    std::vector<std::string> channels;
    if (const auto request = requests[i].As<vek::AddChannelMappings>()) {
      for (const auto& mapping : request->mappings()) channels.push_back(mapping.device() + "/" + mapping.channel());
    }
    out.push_back(channels);
  }
  return out;
}

// A start maps nothing; the player's first update asks for its channels in
// name order (one the factory does not know is left out) and has the timer
// channel mapped first, then the recorded ones; when the first mapping
// fails the second is not asked for. Mapped or not, the channels play.
class RewindleDeviceMappings : public RewindleDevice {
 protected:
  void PlayAndCheckMappings(bool timerMappingFails) {
    ArchiveSpec spec = StandardSpec();
    spec.recordingMap.clear();
    spec.channels = {{"Rec_Ts", "Timestamp"}, {"Rec_Odd", "Bogus"}, {"Rec_Int", "Integer"}};
    Build(WriteArchive(dir_, "take", spec));
    const size_t before = vek_.Log().RequestsOfType("qv.vek.AddChannelMappings").size();
    if (timerMappingFails) {
      standins::AnswerScript script;
      script.kind = standins::AnswerKind::NestedError;
      script.skip = before;
      script.times = 1;
      vek_.Script("qv.vek.AddChannelMappings", script);
    }
    ASSERT_TRUE(device_->StartPlayback());
    EXPECT_TRUE(MappingsSince(vek_, before).empty());
    Tick();
    std::vector<std::vector<std::string>> expected{{"Rewindle/Rewindle_PlaybackTimer"}};
    if (!timerMappingFails) expected.push_back({"Rewindle/Rec_Int", "Rewindle/Rec_Ts"});
    EXPECT_EQ(MappingsSince(vek_, before), expected);
    Tick(70);
    EXPECT_FALSE(device_->IsPlaying());
    const Timeline t = ReadTimeline(Published(1 + 60 + spec.records.size()));
    EXPECT_EQ(t.records.size(), spec.records.size());
    EXPECT_EQ(MappingsSince(vek_, before), expected) << "the channels are mapped once";
  }
};

TEST_F(RewindleDeviceMappings, ThePlayersFirstUpdateMakesItsChannelsAndMapsTheTimerFirst) {
  PlayAndCheckMappings(false);
}

TEST_F(RewindleDeviceMappings, AFailedTimerMappingLeavesTheRecordedChannelsUnmappedButPlaying) {
  PlayAndCheckMappings(true);
}

TEST_F(RewindleDevice, PlaybackStatesRefuseWhatTheyMust) {
  ArchiveSpec spec = StandardSpec();
  spec.durationMs = 100000;
  spec.recordingMap.clear();
  Build(WriteArchive(dir_, "take", spec));
  LogCapture log(LOG_LEVEL_WARNING);
  EXPECT_TRUE(device_->StopPlayback());  // idle
  EXPECT_TRUE(log.Has("Attempting to stop playback with no active playback running"));
  ASSERT_TRUE(device_->StartPlayback());
  EXPECT_FALSE(device_->StartPlayback());
  EXPECT_TRUE(log.Has("Failed to start playback, Rewindle is already playing back a recording archive"));
  // A stop accepted before the pending start was carried out: both happen
  // in the next update, and the stopping event comes first.
  EXPECT_TRUE(device_->StopPlayback());
  EXPECT_FALSE(device_->StopPlayback());
  EXPECT_TRUE(log.Has("Attempting to stop an already stopping playback"));
  EXPECT_FALSE(device_->StartPlayback());
  Tick();
  EXPECT_FALSE(device_->IsPlaying());
  ASSERT_TRUE(vek_.Log().WaitForDeviceEvent("qv.sd.PlaybackSessionStoppedEvent", kWaitMs));
  EXPECT_EQ(SessionEvents(), (std::vector<std::string>{"PlaybackArchiveLoadedEvent", "PlaybackSessionStoppingEvent",
                                                       "PlaybackSessionStartedEvent",
                                                       "PlaybackSessionStoppedEvent"}));
  // The clock keeps its last value; a new start publishes 0 again.
  const int64_t last = device_->GetPlaybackTimer();
  EXPECT_GE(last, 0);
  Tick(3);
  EXPECT_EQ(device_->GetPlaybackTimer(), last);
  ASSERT_TRUE(device_->StartPlayback());
  EXPECT_EQ(device_->GetPlaybackTimer(), 0);
}

TEST_F(RewindleDevice, PeersWithFilesArePlayedAndStoppedOthersAreDropped) {
  ArchiveSpec spec = StandardSpec();
  spec.recordingMap.push_back({"Rewindle", "self.bin"});
  Build(WriteArchive(dir_, "take", spec));
  standins::PeerDeviceStandIn peerA("PeerA");
  standins::PeerDeviceStandIn peerB("PeerB");
  ASSERT_TRUE(peerA.Start() && peerB.Start());
  device_->SetActiveDeviceAddresses(
      {{"PeerA", peerA.RequestAddress()}, {"PeerB", peerB.RequestAddress()}, {"Rewindle", "SOCKET:localhost:1"},
       {"Remote", "SOCKET:192.0.2.7:4000"}});
  {
    auto names = device_->GetActiveDeviceNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"PeerA", "PeerB", "Rewindle"})) << "a remote peer was accepted";
  }
  ASSERT_TRUE(device_->StartPlayback());
  Tick();
  ASSERT_TRUE(peerA.WaitFor("qv.sd.StartPlayback", kWaitMs));
  EXPECT_EQ(peerA.RequestsOfType("qv.sd.StartPlayback").size(), 1u);
  EXPECT_TRUE(peerB.Requests().empty());
  {
    auto names = device_->GetActiveDeviceNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"PeerA", "Rewindle"})) << "a device without files was kept";
  }
  // Its own files stay pending: no automatic stop, even once PeerA is done.
  device_->FinishFiles("PeerA", {dir_ + "/take/PeerA/a1.bin", dir_ + "/take/PeerA/a2.bin"});
  Tick(80);
  EXPECT_TRUE(device_->IsPlaying());
  ASSERT_TRUE(device_->StopPlayback());
  // The stop waits in later updates for PeerA's start answer, should it
  // still be out.
  EXPECT_TRUE(WaitUntil([&] { return !device_->IsPlaying(); }, kWaitMs, [&] { Tick(); }));
  EXPECT_EQ(peerA.RequestsOfType("qv.sd.StopPlayback").size(), 1u);
  EXPECT_TRUE(peerB.Requests().empty());
}

// Descriptors this process holds open.
size_t OpenDescriptorCount() { return ListDirectory("/proc/self/fd").size(); }

// A request pipe only to the device with files, released with each session:
// over many sessions whose peer has a new address each time, and whose
// starts name local devices the recording lacks, the descriptors stay flat.
TEST_F(RewindleDevice, PeerPipesLastOneSessionAndOnlyForRecordedDevices) {
  ArchiveSpec spec = StandardSpec();
  spec.durationMs = 100000;
  Build(WriteArchive(dir_, "take", spec));
  int unrecorded = 0;
  const auto session = [&] {
    standins::PeerDeviceStandIn peerA("PeerA");  // a new port each time
    if (!peerA.Start()) return false;
    std::unordered_map<std::string, std::string> addresses{{"PeerA", peerA.RequestAddress()}};
    for (int n = 0; n < 5; ++n, ++unrecorded) {
      addresses["Unrecorded" + std::to_string(unrecorded)] = "SOCKET:localhost:" + std::to_string(20000 + unrecorded);
    }
    device_->SetActiveDeviceAddresses(addresses);
    if (!device_->StartPlayback()) return false;
    Tick();
    if (!device_->StopPlayback()) return false;
    // The stop waits in later updates for the start's answer.
    if (!WaitUntil([&] { return !device_->IsPlaying(); }, kWaitMs, [&] { Tick(); })) return false;
    return peerA.RequestsOfType("qv.sd.StartPlayback").size() == 1u &&
           peerA.RequestsOfType("qv.sd.StopPlayback").size() == 1u;
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(session()) << "warm-up session " << i;
  const size_t before = OpenDescriptorCount();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(session()) << "session " << i;
  // A little room for what the messaging library opens lazily.
  EXPECT_LE(OpenDescriptorCount(), before + 10);
}

TEST_F(RewindleDevice, DestroyingThePlayingDeviceStopsThePeersAndRemovesTheFolder) {
  ArchiveSpec spec = StandardSpec();
  spec.durationMs = 100000;
  Build(WriteArchive(dir_, "take", spec));
  standins::PeerDeviceStandIn peerA("PeerA");
  ASSERT_TRUE(peerA.Start());
  device_->SetActiveDeviceAddresses({{"PeerA", peerA.RequestAddress()}});
  ASSERT_TRUE(device_->StartPlayback());
  Tick(5);
  ASSERT_TRUE(IsDirectory(dir_ + "/take"));
  device_.reset();
  EXPECT_EQ(peerA.RequestsOfType("qv.sd.StopPlayback").size(), 1u);
  EXPECT_FALSE(IsDirectory(dir_ + "/take"));
}

// Three peers that never answer: the start holds no update, the recording
// plays at its pace from the moment they were told, the round gives up on
// all three in the one update that reaches the limit, their files are
// struck off, and the playback ends by itself at its duration with every
// peer still told to stop.
TEST_F(RewindleDevice, SilentPeersHoldNoUpdateAndTheRoundGivesUpOnThemAllAtOneLimit) {
  constexpr int64_t kLimitMs = 300;
  ArchiveSpec spec = StandardSpec();
  spec.recordingMap.push_back({"PeerB", "PeerB/b1.bin"});
  spec.recordingMap.push_back({"PeerC", "PeerC/c1.bin"});
  Build(WriteArchive(dir_, "take", spec));
  device_->SetPeerTimeoutMs(kLimitMs);
  std::vector<std::unique_ptr<standins::PeerDeviceStandIn>> peers;
  std::unordered_map<std::string, std::string> addresses;
  for (const char* name : {"PeerA", "PeerB", "PeerC"}) {
    peers.push_back(std::make_unique<standins::PeerDeviceStandIn>(name));
    ASSERT_TRUE(peers.back()->Start());
    peers.back()->ScriptStart({standins::PeerAnswer::Silence});
    peers.back()->ScriptStop({standins::PeerAnswer::Silence});
    addresses[name] = peers.back()->RequestAddress();
  }
  device_->SetActiveDeviceAddresses(addresses);
  LogCapture log(LOG_LEVEL_WARNING);
  const auto startWarnings = [&] {
    size_t n = 0;
    for (const char* name : {"PeerA", "PeerB", "PeerC"}) {
      n += log.Has(std::string("Failed to issue start playback to ") + name + ", failed to send message") ? 1 : 0;
    }
    return n;
  };

  ASSERT_TRUE(device_->StartPlayback());
  Tick();  // the peers are told
  for (const auto& peer : peers) EXPECT_TRUE(peer->WaitFor("qv.sd.StartPlayback", kWaitMs)) << peer->Name();
  Tick(kLimitMs / 10 - 1);
  EXPECT_EQ(startWarnings(), 0u) << "the round gave up before its limit";
  EXPECT_TRUE(device_->IsPlaying());
  Tick();
  EXPECT_EQ(startWarnings(), 3u) << "the round did not give up on every silent peer at the one limit";
  for (const auto& struck : {std::make_pair("PeerA", 2), std::make_pair("PeerB", 1), std::make_pair("PeerC", 1)}) {
    EXPECT_TRUE(log.Has(std::string("Playing on without ") + struck.first +
                        ": its start failed, its files are struck off (" + std::to_string(struck.second) + ")"))
        << struck.first;
  }

  // 600 ms of recording: it ends by itself once its clock got there.
  ASSERT_TRUE(WaitUntil([&] { return !device_->IsPlaying(); }, kWaitMs, [&] { Tick(); }))
      << "the silent peers kept the playback going";
  const Timeline t = ReadTimeline(Published(1 + 60 + spec.records.size()));
  // Timer: one 0 at the start's acceptance, then one value per update, 10 ms
  // apart (the clock is not restarted once the peers were told); the
  // records at their offsets.
  ASSERT_GE(t.timers.size(), 61u);
  EXPECT_EQ(t.timers[0], 0u);
  for (size_t i = 1; i < t.timers.size(); ++i) EXPECT_EQ(t.timers[i], t.timers[i - 1] + 10) << i;
  EXPECT_EQ(t.timers.back(), 600u);
  const std::vector<std::pair<std::string, uint64_t>> expected{
      {IntegerPayload(1), 20}, {TimestampPayload(100), 110}, {IntegerPayload(2), 110}, {IntegerPayload(3), 360}};
  EXPECT_EQ(t.records, expected);
  for (const char* name : {"PeerA", "PeerB", "PeerC"}) {
    EXPECT_TRUE(log.Has(std::string("Failed to issue stop playback to ") + name + ", failed to send message"))
        << name;
  }
  ASSERT_TRUE(vek_.Log().WaitForDeviceEvent("qv.sd.PlaybackSessionStoppedEvent", kWaitMs));
  // No started event: the peers did not answer.
  EXPECT_EQ(SessionEvents(), (std::vector<std::string>{"PlaybackArchiveLoadedEvent", "PlaybackSessionStoppingEvent",
                                                       "PlaybackSessionStoppedEvent"}));
  // The stand-in records a request on its own thread, after the device sent
  // it; and a stop that was given up on reaches it only when the reopened
  // connection came up within the limit, which a loaded machine need not
  // manage. So what arrived is checked: the requests sent, in order, none
  // answered.
  for (const auto& peer : peers) {
    SCOPED_TRACE(peer->Name());
    WaitUntil([&] { return peer->Requests().size() >= 2; });
    const std::vector<std::string> sent = {"qv.sd.StartPlayback", "qv.sd.StopPlayback"};
    size_t next = 0;
    for (const auto& r : peer->Requests()) {
      while (next < sent.size() && sent[next] != r.type) ++next;
      ASSERT_LT(next, sent.size()) << r.type << " was not sent, or not in this order";
      ++next;
      EXPECT_EQ(r.replyType, "") << r.type << " was answered";
    }
  }
}

// A peer that refuses its start, with its own error or the generic one: its
// files are struck off, so the playback ends by itself at its duration;
// the others play theirs, and it is still told to stop.
TEST_F(RewindleDevice, APeerThatRefusesItsStartNoLongerKeepsThePlaybackGoing) {
  struct Case {
    standins::PeerAnswer::Kind kind;
    const char* warning;
  };
  const Case cases[] = {
      {standins::PeerAnswer::Error, "Failed to issue start playback to PeerA, busy"},
      {standins::PeerAnswer::VekError, "Failed to issue start playback to PeerA, failed to send message"},
  };
  ArchiveSpec spec = StandardSpec();
  spec.recordingMap.push_back({"PeerB", "PeerB/b1.bin"});
  Build(WriteArchive(dir_, "take", spec));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    ASSERT_TRUE(device_->LoadArchive());  // every device has its files again
    standins::PeerDeviceStandIn peerA("PeerA");
    standins::PeerDeviceStandIn peerB("PeerB");
    ASSERT_TRUE(peerA.Start() && peerB.Start());
    peerA.ScriptStart({c.kind, "busy"});
    device_->SetActiveDeviceAddresses({{"PeerA", peerA.RequestAddress()}, {"PeerB", peerB.RequestAddress()}});
    LogCapture log(LOG_LEVEL_WARNING);
    ASSERT_TRUE(device_->StartPlayback());
    // PeerB plays its file until it reports it finished.
    ASSERT_TRUE(WaitUntil([&] { return log.Has(c.warning); }, kWaitMs, [&] { Tick(); }));
    EXPECT_TRUE(log.Has("Playing on without PeerA: its start failed, its files are struck off (2)"));
    Tick(70);
    EXPECT_TRUE(device_->IsPlaying()) << "stopped while PeerB still played";
    device_->FinishFiles("PeerB", {dir_ + "/take/PeerB/b1.bin"});
    // The stop waits in later updates for PeerB's answer, should it still
    // be out.
    EXPECT_TRUE(WaitUntil([&] { return !device_->IsPlaying(); }, kWaitMs, [&] { Tick(); }))
        << "the refusing peer kept the playback going";
    EXPECT_EQ(peerA.RequestsOfType("qv.sd.StopPlayback").size(), 1u);
    EXPECT_EQ(peerB.RequestsOfType("qv.sd.StopPlayback").size(), 1u);
  }
}

// A peer named at one of the device's own addresses or the Vek's, however
// spelt, is refused as a peer: nothing is sent there, its files go as a
// failed start's do, the device keeps answering and its Vek connection
// keeps working, and the stop is carried out at once (a stop to its own
// request server would wait for an answer only its own thread could give).
TEST_F(RewindleDevice, APeerAtOneOfTheDevicesOwnAddressesOrTheVeksIsRefused) {
  ArchiveSpec spec = StandardSpec();
  spec.durationMs = 100000;
  spec.recordingMap.push_back({"Imposter", "Imposter/i1.bin"});
  Build(WriteArchive(dir_, "take", spec));
  standins::PeerDeviceStandIn peerA("PeerA");
  ASSERT_TRUE(peerA.Start());
  const MessageAddress ownAddress = device_->GetRequestServer()->GetAddress();
  const std::string own = ownAddress.ToString();
  const int vekPort = standins::LocalPortOf(vek_.RequestAddress());
  ASSERT_GT(vekPort, 0);
  const struct {
    std::string address;
    const char* which;
  } cases[] = {
      {vek_.RequestAddress(), "the Vek's request address"},
      {"SOCKET:127.0.0.1:" + std::to_string(vekPort), "the Vek's request address"},
      {vek_.ServerEventAddress(), "the Vek's event address"},
      {own, "this device's own request address"},
      {"SOCKET:127.0.0.1:" + std::to_string(ownAddress.GetPort()), "this device's own request address"},
      // The logical name the device's own server was bound under.
      {vek_.RequestAddress() + "?sparseDevice.Rewindle", "this device's own request address"},
  };
  size_t stopped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    device_->SetActiveDeviceAddresses({{"Imposter", c.address}, {"PeerA", peerA.RequestAddress()}});
    const size_t eventsBefore = SessionEvents().size();
    LogCapture log(LOG_LEVEL_WARNING);
    ASSERT_TRUE(device_->StartPlayback());
    Tick();
    EXPECT_TRUE(log.Has("Refusing Imposter as a peer: " + c.address + " is " + c.which));
    EXPECT_TRUE(log.Has("Playing on without Imposter: its start failed, its files are struck off (1)"));
    const auto status = Call(sd::GetPlaybackStatus());
    ASSERT_TRUE(status.has_value()) << "the device stopped answering";
    ASSERT_TRUE(status->As<sd::GetPlaybackStatus::Reply>().has_value()) << status->type;
    ASSERT_TRUE(device_->StopPlayback());
    ASSERT_TRUE(WaitUntil([&] { return !device_->IsPlaying(); }, kWaitMs, [&] { Tick(); }))
        << "the stop did not come back";
    // The Vek connection still carries the device's requests.
    ASSERT_TRUE(vek_.Log().WaitForDeviceEvent("qv.sd.PlaybackSessionStoppedEvent", kWaitMs, ++stopped));
    const std::vector<std::string> events = SessionEvents();
    std::vector<std::string> session(events.begin() + static_cast<std::ptrdiff_t>(eventsBefore), events.end());
    session.erase(std::remove(session.begin(), session.end(), "PlaybackArchiveLoadedEvent"), session.end());
    EXPECT_EQ(session, (std::vector<std::string>{"PlaybackSessionStoppingEvent", "PlaybackSessionStoppedEvent"}))
        << "a started event although a peer was refused";
    EXPECT_TRUE(vek_.Log().RequestsOfType("qv.sd.StartPlayback").empty());
    EXPECT_TRUE(vek_.Log().RequestsOfType("qv.sd.StopPlayback").empty());
    EXPECT_TRUE(device_->GetVekConnection().Usable());
  }
  // PeerA played each time.
  EXPECT_EQ(peerA.RequestsOfType("qv.sd.StartPlayback").size(), std::size(cases));
  EXPECT_EQ(peerA.RequestsOfType("qv.sd.StopPlayback").size(), std::size(cases));
}

// A local address that no request pipe can be made to leaves its device
// out of the session: nothing is sent there, its files are narrowed away
// until the archive is loaded again, the round does not fail for it, so
// PeerA's acceptance brings the started event, and it is not told to stop.
TEST_F(RewindleDevice, APeerWhosePipeCannotBeMadeIsLeftOutAndTheOthersStillStart) {
  ArchiveSpec spec = StandardSpec();
  spec.durationMs = 100000;
  spec.recordingMap.push_back({"Unmade", "Unmade/u1.bin"});
  Build(WriteArchive(dir_, "take", spec));
  standins::PeerDeviceStandIn peerA("PeerA");
  ASSERT_TRUE(peerA.Start());
  const auto count = [&](const std::string& event) {
    const std::vector<std::string> events = SessionEvents();
    return static_cast<size_t>(std::count(events.begin(), events.end(), event));
  };
  // No transport for IPC; no port 0.
  const char* const cases[] = {"IPC:/tmp/rewindle-no-such-peer", "SOCKET:localhost:0"};
  size_t sessions = 0;
  for (const char* address : cases) {
    SCOPED_TRACE(address);
    ASSERT_TRUE(device_->LoadArchive());
    ASSERT_EQ(device_->GetRecordingArchive().GetRecordings("Unmade").size(), 1u) << "a load did not bring it back";
    device_->SetActiveDeviceAddresses({{"Unmade", address}, {"PeerA", peerA.RequestAddress()}});
    LogCapture log(LOG_LEVEL_WARNING);
    ASSERT_TRUE(device_->StartPlayback());
    ++sessions;
    EXPECT_TRUE(WaitUntil([&] { return count("PlaybackSessionStartedEvent") == sessions; }, kWaitMs, [&] { Tick(); }))
        << "no started event although every device that was told accepted";
    EXPECT_TRUE(log.Has("Failed to get req rep pipe for Unmade"));
    EXPECT_FALSE(log.Has("Playing on without Unmade: its start failed, its files are struck off (1)"));
    EXPECT_TRUE(device_->GetRecordingArchive().GetRecordings("Unmade").empty()) << "its files were kept";
    EXPECT_EQ(device_->GetActiveDeviceNames(), std::vector<std::string>{"PeerA"});
    ASSERT_TRUE(device_->StopPlayback());
    ASSERT_TRUE(WaitUntil([&] { return !device_->IsPlaying(); }, kWaitMs, [&] { Tick(); }));
    EXPECT_TRUE(device_->GetRecordingArchive().GetRecordings("Unmade").empty()) << "its files came back unloaded";
    EXPECT_TRUE(WaitUntil([&] { return count("PlaybackSessionStoppedEvent") == sessions; }, kWaitMs, [&] { Tick(); }));
  }
  EXPECT_EQ(peerA.RequestsOfType("qv.sd.StartPlayback").size(), std::size(cases));
  EXPECT_EQ(peerA.RequestsOfType("qv.sd.StopPlayback").size(), std::size(cases));
}

// Two peer names at one address each get a request pipe of their own: both
// starts arrive, each with its own peer's files and on a connection of its
// own, each answer is read as its own peer's (both accepted: the started
// event), and each peer's stop goes where its start went.
TEST_F(RewindleDevice, TwoPeerNamesAtOneAddressKeepTheirStartsAndAnswersApart) {
  ArchiveSpec spec = StandardSpec();
  spec.durationMs = 100000;
  spec.recordingMap.push_back({"PeerB", "PeerB/b1.bin"});
  Build(WriteArchive(dir_, "take", spec));
  standins::PeerDeviceStandIn shared("Shared");
  ASSERT_TRUE(shared.Start());
  device_->SetActiveDeviceAddresses({{"PeerA", shared.RequestAddress()}, {"PeerB", shared.RequestAddress()}});
  LogCapture log(LOG_LEVEL_WARNING);
  ASSERT_TRUE(device_->StartPlayback());
  const auto started = [&] {
    const std::vector<std::string> events = SessionEvents();
    return std::find(events.begin(), events.end(), "PlaybackSessionStartedEvent") != events.end();
  };
  EXPECT_TRUE(WaitUntil(started, kWaitMs, [&] { Tick(); })) << "not both answers were read as their peers'";
  for (const char* name : {"PeerA", "PeerB"}) {
    EXPECT_FALSE(log.Has(std::string("Failed to issue start playback to ") + name + ", failed to send message"))
        << name;
  }
  ASSERT_TRUE(shared.WaitFor("qv.sd.StartPlayback", kWaitMs, 2));
  ASSERT_TRUE(device_->StopPlayback());
  ASSERT_TRUE(WaitUntil([&] { return !device_->IsPlaying(); }, kWaitMs, [&] { Tick(); }));
  ASSERT_TRUE(shared.WaitFor("qv.sd.StopPlayback", kWaitMs, 2));

  const std::vector<standins::RequestRecord> starts = shared.RequestsOfType("qv.sd.StartPlayback");
  const std::vector<standins::RequestRecord> stops = shared.RequestsOfType("qv.sd.StopPlayback");
  ASSERT_EQ(starts.size(), 2u);
  ASSERT_EQ(stops.size(), 2u);
  // The connection each peer's start came on, by its files.
  std::map<std::string, std::string> clientOf;
  for (const auto& start : starts) {
    const auto request = start.As<sd::StartPlayback>();
    ASSERT_TRUE(request.has_value());
    ASSERT_GE(request->files_size(), 1);
    const std::string peer = request->files(0).find("/PeerB/") != std::string::npos ? "PeerB" : "PeerA";
    EXPECT_EQ(request->files_size(), peer == "PeerA" ? 2 : 1) << peer;
    clientOf[peer] = start.client;
    EXPECT_EQ(start.replyType, "qv.sd.StartPlayback.Reply");
  }
  ASSERT_EQ(clientOf.size(), 2u) << "one peer's start was lost or sent twice";
  EXPECT_NE(clientOf["PeerA"], clientOf["PeerB"]) << "the two peers shared a connection";
  std::vector<std::string> stopClients{stops[0].client, stops[1].client};
  std::sort(stopClients.begin(), stopClients.end());
  std::vector<std::string> startClients{clientOf["PeerA"], clientOf["PeerB"]};
  std::sort(startClients.begin(), startClients.end());
  EXPECT_EQ(stopClients, startClients) << "a stop did not go where its peer's start went";
}

// A stop accepted while start answers are still out: the device answers
// requests meanwhile, the playback stands still, and the stop is carried out
// in the update that ends the round: when the answer comes, or at the
// round's deadline for a silent peer, never later. Each peer gets its start
// before its stop; the events come as stopping, (started when the peer
// accepted), stopped.
TEST_F(RewindleDevice, AStopDuringTheStartRoundWaitsInLaterUpdatesNoLongerThanTheRound) {
  constexpr int64_t kLimitMs = 2000;
  constexpr int64_t kPeriodNs = 10 * 1000000;
  ArchiveSpec spec = StandardSpec();
  spec.durationMs = 100000;
  Build(WriteArchive(dir_, "take", spec));
  device_->SetPeerTimeoutMs(kLimitMs);
  const struct {
    standins::PeerAnswer::Kind start;
    bool started;
  } cases[] = {{standins::PeerAnswer::Silence, false}, {standins::PeerAnswer::Reply, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.started ? "answering peer" : "silent peer");
    standins::PeerDeviceStandIn peerA("PeerA");
    ASSERT_TRUE(peerA.Start());
    peerA.ScriptStart({c.start});
    device_->SetActiveDeviceAddresses({{"PeerA", peerA.RequestAddress()}});
    const size_t eventsBefore = SessionEvents().size();
    const size_t timersBefore = ReadTimeline(Published(0)).timers.size();
    ASSERT_TRUE(device_->StartPlayback());
    // The next update, a period on, sends the start.
    const int64_t deadline = time_->NowNs() + kPeriodNs + kLimitMs * 1000000;
    Tick();
    ASSERT_TRUE(peerA.WaitFor("qv.sd.StartPlayback", kWaitMs));
    // The requests are served by the request step alone: the clock stands.
    const auto stop = Call(sd::StopPlaybackArchive(), Serving::kRequestsOnly);
    ASSERT_TRUE(stop.has_value());
    ASSERT_TRUE(stop->As<sd::StopPlaybackArchive::Reply>().has_value()) << stop->type;
    Tick();  // the timer once more; the stop finds the silent peer's answer still out
    if (!c.started) {
      EXPECT_TRUE(device_->IsStopping());
      const auto status = Call(sd::GetPlaybackStatus(), Serving::kRequestsOnly);
      ASSERT_TRUE(status.has_value()) << "the held stop kept the device from answering";
      ASSERT_TRUE(status->As<sd::GetPlaybackStatus::Reply>().has_value()) << status->type;
      EXPECT_TRUE(peerA.RequestsOfType("qv.sd.StopPlayback").empty()) << "the stop came before the round ended";
    }
    ASSERT_TRUE(WaitUntil([&] { return !device_->IsPlaying(); }, kWaitMs, [&] { Tick(); }));
    // An update sleeps to its tick first: the one that carried the stop out
    // ran at NowNs.
    const int64_t stoppedAt = time_->NowNs();
    EXPECT_LT(stoppedAt, deadline + kPeriodNs) << "the stop was carried out past the round's deadline";
    if (!c.started) {
      EXPECT_GE(stoppedAt, deadline) << "the silent peer was given up on before the deadline";
      // 0 at the start, the sending update's, the stop-finding update's;
      // nothing while the stop waited.
      ASSERT_TRUE(WaitUntil([&] { return ReadTimeline(Published(0)).timers.size() >= timersBefore + 3; }, kWaitMs));
      EXPECT_EQ(ReadTimeline(Published(0)).timers.size(), timersBefore + 3) << "the playback went on after the stop";
    }
    ASSERT_TRUE(peerA.WaitFor("qv.sd.StopPlayback", kWaitMs));
    const auto requests = peerA.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].type, "qv.sd.StartPlayback");
    EXPECT_EQ(requests[1].type, "qv.sd.StopPlayback");
    // A quick answer can be read in the very update that sent the start,
    // before the stop was accepted: then the started event comes first.
    std::vector<std::vector<std::string>> expected{
        {"PlaybackSessionStoppingEvent", "PlaybackSessionStoppedEvent"}};
    if (c.started) {
      expected = {{"PlaybackSessionStoppingEvent", "PlaybackSessionStartedEvent", "PlaybackSessionStoppedEvent"},
                  {"PlaybackSessionStartedEvent", "PlaybackSessionStoppingEvent", "PlaybackSessionStoppedEvent"}};
    }
    const auto session = [&] {
      const std::vector<std::string> events = SessionEvents();
      std::vector<std::string> out(events.begin() + static_cast<std::ptrdiff_t>(eventsBefore), events.end());
      out.erase(std::remove(out.begin(), out.end(), "PlaybackArchiveLoadedEvent"), out.end());
      return out;
    };
    ASSERT_TRUE(WaitUntil([&] { return session().size() >= expected[0].size(); }, kWaitMs));
    EXPECT_NE(std::find(expected.begin(), expected.end(), session()), expected.end())
        << ::testing::PrintToString(session());
  }
}

// A peer whose start failed has its files set aside for that playback only:
// that playback ends by itself at its duration, and the next playback of the
// same loaded archive sends the peer its start again and waits for its
// files.
TEST_F(RewindleDevice, APeerWhoseStartFailedIsSentItsStartAgainByTheNextPlayback) {
  ArchiveSpec spec = StandardSpec();
  Build(WriteArchive(dir_, "take", spec));
  standins::PeerDeviceStandIn peerA("PeerA");
  ASSERT_TRUE(peerA.Start());
  peerA.ScriptStart({standins::PeerAnswer::Error, "busy"});
  device_->SetActiveDeviceAddresses({{"PeerA", peerA.RequestAddress()}});
  ASSERT_TRUE(device_->StartPlayback());
  ASSERT_TRUE(WaitUntil([&] { return !device_->IsPlaying(); }, kWaitMs, [&] { Tick(); }))
      << "the refusing peer's files kept the first playback going";
  EXPECT_EQ(peerA.RequestsOfType("qv.sd.StartPlayback").size(), 1u);

  peerA.ScriptStart({standins::PeerAnswer::Reply});
  ASSERT_TRUE(device_->IsArchiveLoaded());
  ASSERT_TRUE(device_->StartPlayback());
  Tick();
  ASSERT_TRUE(peerA.WaitFor("qv.sd.StartPlayback", kWaitMs, 2)) << "the second playback left the peer out";
  EXPECT_EQ(peerA.RequestsOfType("qv.sd.StartPlayback")[1].As<sd::StartPlayback>()->files_size(), 2);
  const auto started = [&] {
    const std::vector<std::string> events = SessionEvents();
    return std::count(events.begin(), events.end(), "PlaybackSessionStartedEvent") == 1;
  };
  ASSERT_TRUE(WaitUntil(started, kWaitMs, [&] { Tick(); })) << "the second playback's start failed";
  Tick(80);  // past the duration: the peer's files still play
  EXPECT_TRUE(device_->IsPlaying());
  device_->FinishFiles("PeerA", {dir_ + "/take/PeerA/a1.bin", dir_ + "/take/PeerA/a2.bin"});
  Tick();
  EXPECT_FALSE(device_->IsPlaying());
}

TEST_F(RewindleDevice, RefusedStopAndUnloadAnswersLeaveTheDeviceIdleAndUnloaded) {
  ArchiveSpec spec = StandardSpec();
  spec.durationMs = 100000;
  spec.recordingMap.clear();
  Build(WriteArchive(dir_, "take", spec));
  device_->SetArchiveFolderOpsForTesting(&folderOps_);
  ASSERT_TRUE(device_->StartPlayback());
  Tick();

  // A stop request while a stop is under way is refused. It is served by the
  // request step alone, so the stop under way is still pending after it;
  // the next update carries that stop out.
  ASSERT_TRUE(device_->StopPlayback());
  const auto reply = Call(sd::StopPlaybackArchive(), Serving::kRequestsOnly);
  ASSERT_TRUE(reply.has_value());
  const auto refused = reply->As<sd::StopPlaybackArchive::Error>();
  ASSERT_TRUE(refused.has_value()) << reply->type;
  EXPECT_EQ(refused->message(), "failed to stop playback");
  EXPECT_TRUE(device_->IsStopping());
  Tick();
  EXPECT_FALSE(device_->IsPlaying());
  EXPECT_FALSE(device_->IsStopping());
  ASSERT_TRUE(vek_.Log().WaitForDeviceEvent("qv.sd.PlaybackSessionStoppedEvent", kWaitMs));
  {
    const std::vector<std::string> events = SessionEvents();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
              (std::vector<std::string>{"PlaybackSessionStoppingEvent", "PlaybackSessionStoppedEvent"}));
  }

  // An unload whose folder cannot be removed answers with the error, but the
  // archive is unloaded all the same and its folder is cleared by the next load.
  folderOps_.fail = true;
  const auto unload = Call(sd::UnloadPlaybackArchive());
  ASSERT_TRUE(unload.has_value());
  const auto unloadError = unload->As<sd::UnloadPlaybackArchive::Error>();
  ASSERT_TRUE(unloadError.has_value());
  EXPECT_EQ(unloadError->message(), "failed to unload playback archive");
  ASSERT_TRUE(vek_.Log().WaitForDeviceEvent("qv.sd.PlaybackArchiveUnloadedEvent", kWaitMs));
  EXPECT_FALSE(device_->IsArchiveLoaded());
  EXPECT_FALSE(device_->GetRecordingArchive().HasLoadedArchive());
  EXPECT_TRUE(IsDirectory(dir_ + "/take"));
  folderOps_.fail = false;
  const auto load = Call(sd::LoadPlaybackArchive());
  ASSERT_TRUE(load.has_value());
  const auto loaded = load->As<sd::LoadPlaybackArchive::Reply>();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->was_loaded());
  EXPECT_TRUE(device_->IsArchiveLoaded());
}

TEST_F(RewindleDevice, AStartNeverPlaysADataEventFileSwappedAfterTheLoad) {
  ArchiveSpec spec = StandardSpec();
  spec.recordingMap.clear();
  Build(WriteArchive(dir_, "take", spec));
  ASSERT_TRUE(device_->LoadArchive());
  // A file outside the folder, linked in place of the unpacked one.
  const std::string outside = MakeTempDir("outside");
  ASSERT_TRUE(WriteTextFile(outside + "/events.bin", "outside"));
  ASSERT_EQ(::unlink((dir_ + "/take/events.bin").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/events.bin").c_str(), (dir_ + "/take/events.bin").c_str()), 0);
  EXPECT_FALSE(device_->IsArchiveLoaded());
  // The start finds no file it may open and unpacks the archive afresh.
  ASSERT_TRUE(device_->StartPlayback());
  Tick(70);
  const Timeline t = ReadTimeline(Published(1 + 60 + spec.records.size()));
  ASSERT_EQ(t.records.size(), spec.records.size());
  EXPECT_EQ(t.records.front().first, IntegerPayload(1));
  EXPECT_EQ(ReadTextFile(outside + "/events.bin"), "outside");
}

TEST_F(RewindleDevice, ArchivePathGetsTheExtensionOnlyWhenTheFileNameHasNone) {
  Build("x");
  const std::string cwd = GetCurrentWorkingDirectory();
  const struct {
    std::string in;
    std::string out;
  } cases[] = {{"take", cwd + "take.recording"},
               {"/a.b/take", "/a.b/take.recording"},
               {"/a/take.zip", "/a/take.zip"},
               {"/a/take.recording", "/a/take.recording"},
               {"rel/../take", cwd + "take.recording"}};
  for (const auto& c : cases) {
    device_->SetArchivePath(c.in);
    EXPECT_EQ(device_->GetArchivePath(), c.out) << c.in;
  }
}

}  // namespace
}  // namespace testing
}  // namespace qv
