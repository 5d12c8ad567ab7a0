// A device's set-up conversation with the Vek, its failures, pruning,
// the Vek's stop notice and unregistration.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deviceharness.h"
#include "logcapture.h"
#include "socketutils.h"
#include "sparsedeviceowner.h"
#include "transportfixture.h"
#include "vekrequests.pb.h"

namespace qv {
namespace testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The exact order matters: tests compare the logged request types with this list element by
// element, for a first start and again for the registration after a prune. A step that is added,
// dropped or swapped in the device's set-up has to be changed here too.
const std::vector<std::string> kSetupRequests = {
    "qv.vek.GetServerEventAddress",
    "qv.vek.GetServerDataEventBroadcastAddress",
    "qv.vek.RegisterSparseDevice",
    "qv.vek.CreateServerDataEventListenerAddress",
    "qv.vek.GetChannelInfos",
    "qv.vek.RegisterSparseDeviceChannels",
    "qv.vek.ReportSparseDeviceInitialized",
};

using SetupTest = DeviceTest;

TEST_F(SetupTest, ConversationInOrderUsesEveryReplyField) {
  // Switched on before the device starts, because the device learns the setting from the reply to
  // its registration. The check on IsAutomaticStatsEnabled below shows that this field of the
  // reply was taken over.
  vek_->SetAutomaticStatsEnabled(true);
  ProbeDevice* device = StartDevice(MakeManifest("Player", {"Zeta", "Alpha"}, {"Mid", "Beta"}));

  EXPECT_THAT(vek_->Log().RequestTypes(), ElementsAreArray(kSetupRequests));
  EXPECT_EQ(device->GetState(), SPARSE_DEVICE_STATE_INITIALIZED);
  EXPECT_TRUE(device->IsInitializationReported());
  EXPECT_TRUE(device->IsAutomaticStatsEnabled());

  auto registration = vek_->Log().RequestsOfType("qv.vek.RegisterSparseDevice").at(0).As<vek::RegisterSparseDevice>();
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->device_description().device_name(), "Player");
  EXPECT_EQ(registration->device_description().device_label(), "Player");  // no label: the name
  EXPECT_EQ(registration->device_description().device_type(), "Playback");
  EXPECT_EQ(registration->request_reply_address(), device->GetRequestServer()->GetAddress().ToString());
  EXPECT_TRUE(device->GetRequestServer()->GetAddress().IsLocalEndpoint());
  EXPECT_EQ(vek_->Log().RequestsOfType("qv.vek.RegisterSparseDevice").at(0).identity, "");

  auto standIn = vek_->FindDevice("Player");
  ASSERT_TRUE(standIn);
  EXPECT_EQ(device->GetDeviceId(), static_cast<uint32_t>(standIn->id));

  // Producers by name, then observers by name; ids by position.
  auto channels = vek_->Log().RequestsOfType("qv.vek.RegisterSparseDeviceChannels").at(0).As<vek::RegisterSparseDeviceChannels>();
  ASSERT_TRUE(channels);
  std::vector<std::string> sent;
  for (const auto& channel : channels->channels()) sent.push_back(channel.channel_name());
  // The manifest names Zeta before Alpha and Mid before Beta, so this order shows sorting within
  // each group. One sort over all four names would give Alpha, Beta, Mid, Zeta instead, and
  // keeping the manifest's order would start with Zeta.
  EXPECT_THAT(sent, ElementsAre("Alpha", "Zeta", "Beta", "Mid"));
  EXPECT_TRUE(channels->automap_producer_channels());
  std::vector<uint32_t> ids;
  for (const auto& channel : vek_->Channels()) ids.push_back(static_cast<uint32_t>(channel.id));
  // This has to be an ASSERT: the lines below index ids[0] to ids[3] and would read past the end
  // of a shorter vector.
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(device->FindProducerChannel("Alpha")->GetChannelId(), ids[0]);
  EXPECT_EQ(device->FindProducerChannel("Zeta")->GetChannelId(), ids[1]);
  EXPECT_EQ(device->FindObserverChannel("Beta")->GetChannelId(), ids[2]);
  EXPECT_EQ(device->FindObserverChannel("Mid")->GetChannelId(), ids[3]);
  // Only the two observers need a reader; the two producers add none.
  EXPECT_EQ(device->GetReaders().size(), 2u);
}

TEST_F(SetupTest, KnownChannelsComeFromTheVek) {
  vek::ChannelInfo info;
  info.set_id(40);
  info.set_name("Shared");
  info.set_label("Shared clock");
  info.set_type("Timestamp");
  info.set_default_producer("Clock");
  info.set_resizable(false);
  info.set_user_visible(true);
  info.set_valid(true);
  // Has to come before StartDevice, since the device asks for the channel list once during set-up.
  // The manifest below names no channels, so a descriptor for "Shared" can only stem from this
  // reply.
  vek_->SetChannelInfos({info});
  ProbeDevice* device = StartDevice(MakeManifest("Player", {}, {}));
  ASSERT_NE(device->GetChannelFactory()->FindChannelDescriptor("Shared"), nullptr);
  EXPECT_EQ(device->GetChannelFactory()->FindChannelDescriptor("Shared")->defaultProducer, "Clock");
  ASSERT_NE(device->MakeObserverChannel("Shared"), nullptr);
  // A name the Vek knows with another type is refused.
  LogCapture capture;
  // "Shared" is known as a Timestamp channel, so asking for it as Integer yields null and an
  // error; the known descriptor is not replaced by the new type.
  EXPECT_EQ(device->MakeProducerChannel("Shared", "Integer"), nullptr);
  EXPECT_EQ(capture.FirstError(), "Failed to get producer channel Shared, invalid channel descriptor");
}

TEST_F(SetupTest, EachFailedStepFailsInitAndSendsNothingFurther) {
  struct Case {
    const char* type;
    standins::AnswerKind kind;
    const char* error;
  };
  const Case cases[] = {
      {"qv.vek.GetServerEventAddress", standins::AnswerKind::VekError, "Failed to get server event address"},
      {"qv.vek.GetServerDataEventBroadcastAddress", standins::AnswerKind::Incomplete,
       "Failed to get server data event broadcast address"},
      {"qv.vek.RegisterSparseDevice", standins::AnswerKind::VekError, "got protocol error from qv.vek.RegisterSparseDevice: scripted failure"},
      {"qv.vek.CreateServerDataEventListenerAddress", standins::AnswerKind::WrongType,
       "Failed to get server data event listener address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    vek_->Log().Clear();
    standins::AnswerScript script;
    script.kind = c.kind;
    vek_->Script(c.type, script);
    LogCapture capture;
    ProbeDevice* device = NewDevice();
    EXPECT_FALSE(device->Init(MakeManifest(std::string("Dev") + c.type, {}, {}), nullptr));
    // In the last case the registration has already succeeded when the listener address fails, and
    // the device still ends up uninitialised. No unregistration is sent for it either, because the
    // failed request must remain the last one in the log.
    EXPECT_EQ(device->GetState(), SPARSE_DEVICE_STATE_UNINITIALIZED);
    EXPECT_FALSE(device->IsValid());
    const auto types = vek_->Log().RequestTypes();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), c.type);
    EXPECT_THAT(capture.Errors(), ::testing::Contains(c.error));
    EXPECT_THAT(capture.Errors(), ::testing::Contains("Failed to setup communication channels"));
    // Without this the next case would stop too early: a GetServerEventAddress that still fails
    // would end the second case before it reached the broadcast address.
    vek_->ClearScript(c.type);
  }
}

TEST_F(SetupTest, RefusedRegistrationKeepsStateZeroWithoutItsOwnLine) {
  vek_->SetHandler("qv.vek.RegisterSparseDevice", [](const standins::RequestRecord&) {
    vek::RegisterSparseDevice::Reply reply;
    // The reply itself is well formed; a device id of 0 is what marks the refusal. The stats flag
    // is set to true on purpose, to show that nothing from a refused reply is kept.
    reply.set_device_id(0);
    reply.set_automatic_stats_enabled(true);
    return std::optional<standins::Reply>(standins::Reply{reply.GetTypeName(), reply.SerializeAsString()});
  });
  LogCapture capture;
  ProbeDevice* device = NewDevice();
  EXPECT_FALSE(device->Init(MakeManifest("Player", {}, {}), nullptr));
  EXPECT_EQ(device->GetState(), SPARSE_DEVICE_STATE_UNINITIALIZED);
  EXPECT_EQ(vek_->Log().RequestTypes().back(), "qv.vek.RegisterSparseDevice");
  EXPECT_FALSE(device->IsAutomaticStatsEnabled());
  // ElementsAre demands that this is the only error. The failed steps in the test above log a line
  // of their own as well, whereas a refusal by id 0 adds none.
  EXPECT_THAT(capture.Errors(), ElementsAre("Failed to setup communication channels"));
}

// An application as the device sees it: only its quit flag matters here.
class QuitOnlyOwner : public SparseDeviceOwner {
 public:
  uint32_t GetApplicationId() const override { return 0; }
  bool IsQuitRequested() const override { return quit.load(); }
  // Returns the flag's former value: false for the first request, true for each later one.
  bool RequestQuitApplication() override { return quit.exchange(true); }
  void TriggerRefresh() override {}
  const ManifestProcessor::ApplicationData& GetApplicationData() const override { return record_; }
  // Atomic because the test's helper thread sets it while the device reads it inside Init on the
  // main thread.
  std::atomic<bool> quit{false};

 private:
  ManifestProcessor::ApplicationData record_;
};

// The Vek hands out a data-event address where its listener never
// connects. The device's wait for the subscription runs on the device's
// clock (15 s on it end the wait, with the warning), and the owner's quit
// ends it at once; either way the device goes on registered.
TEST_F(SetupTest, TheWaitForTheVeksListenerEndsOnTheDeviceClockOrAtOnceOnQuit) {
  uint32_t port = 0;
  ASSERT_TRUE(GetEphemeralPort(&port));
  vek_->SetHandler("qv.vek.CreateServerDataEventListenerAddress", [port](const standins::RequestRecord&) {
    vek::CreateServerDataEventListenerAddress::Reply reply;
    reply.set_address("SOCKET:localhost:" + std::to_string(port));
    return std::optional<standins::Reply>(standins::Encode(reply));
  });
  const struct {
    const char* name;
    bool quit;
  } cases[] = {{"the clock runs out", false}, {"a quit", true}};
  // Counts the listener requests expected so far over both cases, as the log is not cleared
  // between them. In the second case it is 2, so the request left over from the first case cannot
  // release the helper thread early. It also gives the devices different names, Player1 and
  // Player2.
  size_t asked = 0;
  for (const auto& c : cases) {
    QuitOnlyOwner owner;
    ProbeDevice* device = NewDevice();
    ++asked;
    std::atomic<bool> done{false};
    // The clock moves in steps until the wait is over (the wait may take its
    // start time after a first step). After a quit it stays put, unless the
    // quit did not end the wait: then it runs the wait out and the test
    // fails instead of hanging.
    std::thread other([&] {
      // Holds the helper back until the device has asked for the listener address, so that neither
      // the clock nor the quit acts on an earlier part of the set-up. The 30000 ms here are real
      // time, not the device's clock.
      WaitUntil([&] { return vek_->WaitFor("qv.vek.CreateServerDataEventListenerAddress", 0, asked); }, 30000);
      if (c.quit) {
        owner.RequestQuitApplication();
        if (WaitUntil([&] { return done.load(); }, 30000)) return;
      }
      // The comma expression moves the fake clock on by 1 s (1000 * 1000 * 1000 ns) and then
      // yields false, so the polling goes on until done is set. A wait of 15 s thus takes about 15
      // rounds, however short they are in real time. done is tested first, so the clock stops
      // moving once Init has returned.
      WaitUntil([&] { return done.load() || (time_->Advance(1000LL * 1000 * 1000), false); }, 60000);
    });
    LogCapture capture;
    // EXPECT and not ASSERT: a return from here would destroy the helper thread before its join,
    // which terminates the whole test program. The thread also holds references to owner and done,
    // so it must be joined while both still exist.
    EXPECT_TRUE(device->Init(MakeManifest("Player" + std::to_string(asked), {}, {}), &owner)) << c.name;
    done.store(true);
    other.join();
    EXPECT_EQ(device->GetState(), SPARSE_DEVICE_STATE_REGISTERED) << c.name;
    const std::vector<std::string> warnings = capture.Warnings();
    // The find(...) == 0 test matches the start of the line only, since more text may follow. The
    // warning must appear when the clock ran out and must be absent after a quit, hence the
    // comparison with !c.quit.
    EXPECT_EQ(std::any_of(warnings.begin(), warnings.end(),
                          [](const std::string& w) { return w.find("No subscriber at the data event address") == 0; }),
              !c.quit)
        << c.name << ": " << ::testing::PrintToString(warnings);
    devices_.clear();  // before its owner goes
  }
}

TEST_F(SetupTest, FailedChannelListStillSetsUp) {
  standins::AnswerScript script;
  script.kind = standins::AnswerKind::VekError;
  // The channel list is the one request here whose failure does not end the set-up: the error is
  // logged, and the device carries on with the channels of its manifest.
  vek_->Script("qv.vek.GetChannelInfos", script);
  LogCapture capture;
  ProbeDevice* device = StartDevice(MakeManifest("Player", {"Clock"}, {}));
  EXPECT_EQ(device->GetState(), SPARSE_DEVICE_STATE_INITIALIZED);
  EXPECT_THAT(capture.Errors(), ::testing::Contains("Failed to get channel infos from the VEK"));
}

TEST_F(SetupTest, ShortChannelIdListAssignsWhatIsThere) {
  vek_->SetHandler("qv.vek.RegisterSparseDeviceChannels", [](const standins::RequestRecord&) {
    vek::RegisterSparseDeviceChannels::Reply reply;
    // One id for two channels. Ids are handed out by position, so A takes 91 and B keeps 0, and
    // the mismatch is logged without failing the set-up.
    reply.add_channel_ids(91);
    return std::optional<standins::Reply>(standins::Reply{reply.GetTypeName(), reply.SerializeAsString()});
  });
  LogCapture capture;
  ProbeDevice* device = StartDevice(MakeManifest("Player", {"A", "B"}, {}));
  EXPECT_EQ(device->GetState(), SPARSE_DEVICE_STATE_INITIALIZED);
  EXPECT_EQ(device->FindProducerChannel("A")->GetChannelId(), 91u);
  EXPECT_EQ(device->FindProducerChannel("B")->GetChannelId(), 0u);
  EXPECT_THAT(capture.Errors(), ::testing::Contains("channel registration returned 1 ids for 2 channels"));
}

TEST_F(SetupTest, ManifestRateAndApplicationRecord) {
  struct Case {
    float manifestHertz;
    float expected;
  };
  // A manifest rate above 0 but below 1 is raised to 1, so 0.5 becomes 1. Zero, negative and NaN
  // rates count as not given and become the default of 10. A rate such as 30 is kept as it is.
  const Case cases[] = {{0.5f, 1.0f}, {0.0f, 10.0f}, {-3.0f, 10.0f}, {std::nanf(""), 10.0f}, {30.0f, 30.0f}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifestHertz);
    ProbeDevice* device = StartDevice(MakeManifest("Rate" + std::to_string(n++), {}, {}, c.manifestHertz));
    EXPECT_EQ(device->GetUpdateHertz(), c.expected);
  }
  // Requests and other threads never store a rate below 1 (NaN included).
  ProbeDevice* device = NewDevice();
  // Here 0, -1 and NaN end up as 1, not as the 10 they give in a manifest: the default belongs to
  // the manifest alone. NaN needs its own case because every ordered comparison with it is false,
  // so a plain "less than 1" test would let it through.
  for (float bad : {0.0f, -1.0f, 0.25f, std::numeric_limits<float>::quiet_NaN()}) {
    device->SetUpdateHertz(bad);
    EXPECT_EQ(device->GetUpdateHertz(), 1.0f) << bad;
  }
  device->SetUpdateHertz(1001.0f);
  EXPECT_EQ(device->GetUpdateHertz(), 1001.0f);
}

TEST_F(SetupTest, PrunedDeviceRegistersAgainAndRunsPostInitAfter) {
  ProbeDevice* device = StartDevice(MakeManifest("Player", {"Clock"}, {}));
  ASSERT_TRUE(SyncServerEvents(device));
  // Marks the end of the log as it stands; requests with an index from here on were made after the
  // prune.
  const size_t before = vek_->Log().Requests().size();
  ASSERT_TRUE(vek_->PruneDevice("Player"));
  // Only ProcessEvents runs between the polls. A full Update would register the device again in
  // the same go, and the uninitialised state checked below could be missed.
  ASSERT_TRUE(WaitUntil([&] { return device->GetState() != SPARSE_DEVICE_STATE_INITIALIZED; }, kDefaultWaitMs,
                        [&] { device->ProcessEvents(); }));
  // Uninitialised at once, without unregistering.
  EXPECT_EQ(device->GetState(), SPARSE_DEVICE_STATE_UNINITIALIZED);
  EXPECT_TRUE(device->GetProducers().empty());
  std::vector<std::string> after;
  for (const auto& r : vek_->Log().Requests()) {
    if (r.index >= before) after.push_back(r.type);
  }
  EXPECT_THAT(after, IsEmpty());

  // The next tick registers again: the whole set-up conversation.
  EXPECT_TRUE(device->Update());
  after.clear();
  for (const auto& r : vek_->Log().Requests()) {
    if (r.index >= before) after.push_back(r.type);
  }
  EXPECT_THAT(after, ElementsAreArray(kSetupRequests));
  EXPECT_EQ(device->GetState(), SPARSE_DEVICE_STATE_INITIALIZED);
  EXPECT_NE(device->FindProducerChannel("Clock"), nullptr);
  EXPECT_EQ(device->postInits, 0);
  // The tick after runs OnPostInit again, once.
  device->Update();
  device->Update();
  EXPECT_EQ(device->postInits, 1);
}

TEST_F(SetupTest, SetUpWaitsForTheVeksDataListenerSoTheFirstDataArrives) {
  // The Vek's listener reaches the device's data-event address only well
  // after handing it out: what the device publishes straight after set-up,
  // before any tick, still arrives.
  standins::VekStandInOptions options = VekStandInOptionsForTest();
  options.dataReconnectIntervalMs = 300;
  // The fixture's Vek is already running with its usual options, so it is stopped and started anew
  // with the slow reconnect. This must happen before the device starts and is handed its
  // addresses.
  vek_->Stop();
  StartVek(options);
  ProbeDevice* device = StartDevice(MakeManifest("Player", {"Clock"}, {}));
  ASSERT_EQ(device->GetState(), SPARSE_DEVICE_STATE_INITIALIZED);
  // Hellos go out just once here and no tick follows, so a lost hello would not be made up for by
  // a later one.
  ASSERT_TRUE(device->SendHelloEvents());
  EXPECT_TRUE(vek_->Log().WaitForDataEvent("Clock", "qv.ch.HelloDataEvent", kDefaultWaitMs))
      << "the device's first data was lost";
}

TEST_F(SetupTest, FailedChannelRegistrationOnReinitIsRetriedEachTick) {
  ProbeDevice* device = StartDevice(MakeManifest("Player", {"Clock"}, {}));
  ASSERT_TRUE(SyncServerEvents(device));
  ASSERT_TRUE(vek_->PruneDevice("Player"));
  ASSERT_TRUE(WaitUntil([&] { return device->GetState() == SPARSE_DEVICE_STATE_UNINITIALIZED; }, kDefaultWaitMs,
                        [&] { device->ProcessEvents(); }));
  standins::AnswerScript script;
  script.kind = standins::AnswerKind::VekError;
  // Two refusals cover the first two ticks, and the third gets the normal answer. The script is
  // set only after the prune, as the first start needs its channel registration to succeed.
  script.times = 2;
  vek_->Script("qv.vek.RegisterSparseDeviceChannels", script);
  EXPECT_FALSE(device->Update());
  EXPECT_EQ(device->GetState(), SPARSE_DEVICE_STATE_REGISTERED);
  // Cleared so that the next check sees the second tick alone. The device stayed in the registered
  // state, so that tick must take up the set-up at the channel registration and not repeat the
  // earlier requests.
  vek_->Log().Clear();
  EXPECT_FALSE(device->Update());  // retried, refused again; nothing registers twice
  EXPECT_THAT(vek_->Log().RequestTypes(), ElementsAre("qv.vek.RegisterSparseDeviceChannels"));
  EXPECT_TRUE(device->Update());
  EXPECT_EQ(device->GetState(), SPARSE_DEVICE_STATE_INITIALIZED);
  EXPECT_NE(device->FindProducerChannel("Clock")->GetChannelId(), 0u);
}

TEST_F(SetupTest, UnregisteredEventsOfOthersAndOtherIds) {
  ProbeDevice* device = StartDevice(MakeManifest("Player", {}, {}));
  ASSERT_TRUE(SyncServerEvents(device));
  vek::DeviceUnregisteredEvent other;
  other.set_device("Camera");
  other.set_device_id(77);
  vek::DeviceUnregisteredEvent sameNameOtherId;
  sameNameOtherId.set_device("Player");
  // The name fits but the id is one too high. An unregistration concerns this device only if both
  // agree, so it must neither uninitialise nor be passed on as a peer's.
  sameNameOtherId.set_device_id(device->GetDeviceId() + 1);
  // Sent ahead of Camera's event because the wait below ends with Camera. In the reverse order the
  // test could finish before this event had been handled at all.
  vek_->PublishServerEvent(sameNameOtherId);
  vek_->PublishServerEvent(other);
  ASSERT_TRUE(WaitUntil([&] { return !device->unregisteredPeers.empty(); }, kDefaultWaitMs,
                        [&] { device->ProcessEvents(); }));
  EXPECT_THAT(device->unregisteredPeers, ElementsAre("Camera"));
  EXPECT_EQ(device->GetState(), SPARSE_DEVICE_STATE_INITIALIZED);
}

TEST_F(SetupTest, UndecodableUnregisteredEventIsRefused) {
  ProbeDevice* device = StartDevice(MakeManifest("Player", {}, {}));
  ASSERT_TRUE(SyncServerEvents(device));
  LogCapture capture;
  // A DeviceUnregisteredEvent without its fields.
  auto envelope = MakeChannelEvent("qv.vek.DeviceUnregisteredEvent", "", 0, "");
  // Called directly so that its return value can be checked. An event that cannot be decoded must
  // not be taken for the device's own removal, so the state stays initialised.
  EXPECT_FALSE(device->OnDeviceUnregisteredEvent(envelope.get()));
  EXPECT_THAT(capture.Errors(), ElementsAre("Failed to decode device unregistered message."));
  EXPECT_EQ(device->GetState(), SPARSE_DEVICE_STATE_INITIALIZED);
}

TEST_F(SetupTest, UninitSendsLastStatsAndUnregisters) {
  vek_->SetAutomaticStatsEnabled(true);
  ProbeDevice* device = StartDevice(MakeManifest("Player", {}, {}));
  // Drops the set-up requests, so that the list below holds only what Uninit sends.
  vek_->Log().Clear();
  device->Uninit();
  EXPECT_THAT(vek_->Log().RequestTypes(),
              ElementsAre("qv.vek.SparseDeviceStatsUpdate", "qv.vek.UnregisterSparseDevice"));
  auto request = vek_->Log().Requests().back().As<vek::UnregisterSparseDevice>();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->device_name(), "Player");
  EXPECT_EQ(static_cast<uint32_t>(request->device_id()), device->GetDeviceId());
  EXPECT_EQ(device->GetState(), SPARSE_DEVICE_STATE_UNINITIALIZED);

  // In state 0 only the first line is written.
  LogCapture capture(LOG_LEVEL_VERBOSE);
  vek_->Log().Clear();
  device->Uninit();
  EXPECT_THAT(capture.AtLevel(LOG_LEVEL_VERBOSE), ElementsAre("SparseDevice::Uninitialize: Player"));
  EXPECT_THAT(vek_->Log().RequestTypes(), IsEmpty());
}

TEST_F(SetupTest, FailedUnregistrationIsLogged) {
  ProbeDevice* device = StartDevice(MakeManifest("Player", {}, {}));
  standins::AnswerScript script;
  script.kind = standins::AnswerKind::VekError;
  vek_->Script("qv.vek.UnregisterSparseDevice", script);
  LogCapture capture;
  // Uninit does not depend on the Vek's consent: the refusal is logged, yet the device still goes
  // to the uninitialised state.
  device->Uninit();
  EXPECT_THAT(capture.Errors(), ::testing::Contains("Failed to unregister sparse device from Vek"));
  EXPECT_EQ(device->GetState(), SPARSE_DEVICE_STATE_UNINITIALIZED);
}

TEST_F(SetupTest, StoppingVekGetsNoStatsAndAShortUnregistration) {
  vek_->SetAutomaticStatsEnabled(true);
  ProbeDevice* device = StartDevice(MakeManifest("Player", {}, {}));
  ASSERT_TRUE(SyncServerEvents(device));
  standins::AnswerScript silent;
  silent.kind = standins::AnswerKind::NoAnswer;
  vek_->Script("qv.vek.UnregisterSparseDevice", silent);

  LogCapture capture(LOG_LEVEL_ERROR);  // the level-4 notice is written at any verbosity
  vek_->AnnounceStopping(false);
  ASSERT_TRUE(WaitUntil([&] { return device->IsServerStopping(); }, kDefaultWaitMs,
                        [&] { device->ProcessEvents(); }));
  EXPECT_TRUE(device->IsStopRequested());
  // The handler is called with a null event, so it must not read the event. Together with the
  // count of one notice below, this shows that repeated stop notices are ignored.
  device->OnServerStopping(nullptr);  // a second notice logs nothing
  std::vector<std::string> notices;
  for (const LogRecord& record : capture.Records()) {
    if (record.message == "(Player) Vek stopping") {
      EXPECT_TRUE(record.raw);
      EXPECT_EQ(record.level, LOG_LEVEL_VERBOSE);
      notices.push_back(record.message);
    }
  }
  EXPECT_EQ(notices.size(), 1u);

  vek_->Log().Clear();
  // With a stop requested, a tick only uninitialises.
  EXPECT_TRUE(device->Update());
  EXPECT_TRUE(vek_->WaitFor("qv.vek.UnregisterSparseDevice", 30000));
  // Automatic statistics are on, and an ordinary Uninit would send a last update first; with the
  // Vek stopping, that update is left out.
  EXPECT_THAT(vek_->Log().RequestTypes(), ElementsAre("qv.vek.UnregisterSparseDevice"));
  EXPECT_THAT(capture.Errors(), IsEmpty());  // the outcome is not looked at
  EXPECT_EQ(device->GetState(), SPARSE_DEVICE_STATE_UNINITIALIZED);
}

}  // namespace
}  // namespace testing
}  // namespace qv
