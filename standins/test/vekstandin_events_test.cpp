// The stand-in Vek's publishers: heartbeat cadence, data events forwarded
// byte for byte, and server events on demand (stopping, pruning).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "rawclient.h"
#include "sparsedevicerequests.pb.h"
#include "steadyclock.h"
#include "vekevents.pb.h"
#include "vekrequests.pb.h"
#include "vekstandin.h"
#include "waituntil.h"

namespace qv {
namespace standins {
namespace {

using testing::DataEventPort;
using testing::RawClient;
using testing::RegisterDevice;
using testing::Subscriber;
using testing::SyncSubscriber;
using qv::testing::WaitUntil;

constexpr int64_t kMs = 1000000;

TEST(VekHeartbeatTest, BeatsOncePerIntervalOnTheTimeSourceAndNotWhilePaused) {
  auto time = std::make_shared<FakeTimeSource>();
  VekStandInOptions options;
  options.timeSource = time;
  options.useRegistry = false;
  VekStandIn vek(options);
  ASSERT_TRUE(vek.Start());
  ASSERT_TRUE(WaitUntil([&] { return vek.HeartbeatsSent() == 1; }));  // the first beat at start

  time->Advance(999 * kMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(vek.HeartbeatsSent(), 1u);
  time->Advance(1 * kMs);
  ASSERT_TRUE(WaitUntil([&] { return vek.HeartbeatsSent() == 2; }));

  vek.PauseHeartbeat(true);
  time->Advance(5000 * kMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(vek.HeartbeatsSent(), 2u);
  vek.PauseHeartbeat(false);
  ASSERT_TRUE(WaitUntil([&] { return vek.HeartbeatsSent() == 3; }));

  vek.SetHeartbeatInterval(250);
  time->Advance(250 * kMs);
  ASSERT_TRUE(WaitUntil([&] { return vek.HeartbeatsSent() == 4; }));
}

TEST(VekHeartbeatTest, PublishesServerHeartbeatAboutEverySecondOnTheRealClock) {
  VekStandInOptions options;
  options.useRegistry = false;
  VekStandIn vek(options);
  ASSERT_TRUE(vek.Start());
  zmq::context_t zmq(1);
  zmq::socket_t sub = Subscriber(zmq, vek.HeartbeatAddress(), "qv.vek.ServerHeartbeat");
  std::vector<int64_t> arrivals;
  Frames frames;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (arrivals.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    if (!RecvFrames(sub, frames, 100)) continue;
    arrivals.push_back(SteadyClockNs());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], std::string("qv.vek.ServerHeartbeat\0\0\0\0\0\0", 28));
    vek::ServerHeartbeat beat;
    ASSERT_TRUE(beat.ParseFromString(frames[1]));
    EXPECT_EQ(beat.address(), vek.RequestAddress());
  }
  ASSERT_EQ(arrivals.size(), 4u);
  // The first beat may have been caught at any point after joining. The
  // bounds are loose: this only shows the real clock paces the beats (the
  // exact cadence is checked on fake time above), and a loaded machine may
  // deliver any one beat late.
  const int64_t spanMs = (arrivals[3] - arrivals[1]) / kMs;
  EXPECT_GE(spanMs, 1500);
  EXPECT_LE(spanMs, 3000);
}

class VekDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vek_ = testing::StartedVek();
    ASSERT_NE(vek_, nullptr);
    client_ = std::make_unique<RawClient>(zmq_, vek_->RequestPort(), "Dev");
  }

  // A subscriber to the server events, and its sync by a published probe.
  zmq::socket_t ServerEvents() { return Subscriber(zmq_, vek_->ServerEventAddress(), "qv.vek"); }
  bool SyncServerEvents(zmq::socket_t& events) {
    return SyncSubscriber(events, [&](const std::string& mark) {
      vek::HelloEvent hello;
      hello.set_banner(mark);
      vek_->PublishServerEvent(hello);
    }, 30000);
  }

  // Syncs `observer` to the stand-in's broadcast of what `devicePub` sends,
  // with hello events that carry the sync's mark as their channel name and
  // payload; then, once the stand-in has logged the fence (it logs after it
  // forwards), empties the log, so only what the test sends is in it.
  bool SyncDataPath(zmq::socket_t& devicePub, zmq::socket_t& observer) {
    const bool synced = SyncSubscriber(observer, [&](const std::string& mark) {
      SendFrames(devicePub, {MakeEventHeader("qv.ch.HelloDataEvent", mark, 0), mark});
    }, 30000);
    if (!synced || !vek_->Log().WaitForDataEvent(testing::kSyncFence, "", 30000)) return false;
    vek_->Log().Clear();
    return true;
  }

  zmq::context_t zmq_{1};
  std::unique_ptr<VekStandIn> vek_;
  std::unique_ptr<RawClient> client_;
};

TEST_F(VekDeviceTest, ForwardsEveryDataEventByteForByteAndLogsIt) {
  const int32_t id = RegisterDevice(*client_, "Dev", "SOCKET:localhost:40003");
  ASSERT_GT(id, 0);
  const int port = DataEventPort(*client_, id);
  ASSERT_GT(port, 0);
  zmq::socket_t devicePub = MakeSocket(zmq_, zmq::socket_type::pub);
  devicePub.bind(LocalEndpoint(port));
  zmq::socket_t observer = Subscriber(zmq_, vek_->BroadcastAddress());
  ASSERT_TRUE(SyncDataPath(devicePub, observer));

  // Headers with ids that use every byte, payloads with NULs and high bytes.
  const std::vector<Frames> events = {
      {MakeEventHeader("qv.ch.Vec3ChannelDataEvent", "Rec_Vec", 0x01020304), std::string("\x0d\x00\x00\x80\x3f", 5)},
      {MakeEventHeader("qv.ch.TransformChannelDataEvent", "Head", 0xFFFFFFFE), std::string(200, '\xa5')},
      {MakeEventHeader("qv.ch.TimestampChannelDataEvent", "Dev_PlaybackTimer", 1), "\x0a\x02\x08\x64"},
      {MakeEventHeader("qv.ch.Vec3ChannelDataEvent", "Rec_Vec", 0x01020304), ""},
  };
  for (const Frames& event : events) ASSERT_TRUE(SendFrames(devicePub, event, false));
  for (const Frames& event : events) {
    Frames forwarded;
    ASSERT_TRUE(RecvFrames(observer, forwarded, 30000));
    EXPECT_EQ(forwarded, event);
  }
  ASSERT_TRUE(vek_->Log().WaitForDataEvents(events.size(), 30000));
  const auto logged = vek_->Log().DataEvents();
  ASSERT_EQ(logged.size(), events.size());
  EXPECT_EQ(logged[0].type, "qv.ch.Vec3ChannelDataEvent");
  EXPECT_EQ(logged[0].channel, "Rec_Vec");
  EXPECT_EQ(logged[0].channelId, 0x01020304u);
  EXPECT_EQ(logged[1].channelId, 0xFFFFFFFEu);
  EXPECT_EQ(logged[1].payload, events[1][1]);
  EXPECT_EQ(logged[2].deviceId, id);
  EXPECT_EQ(vek_->Log().DataEventCounts().at("Rec_Vec"), 2u);
}

TEST_F(VekDeviceTest, ABurstWaitingForASlowObserverArrivesWholeAndInOrder) {
#if defined(__SANITIZE_THREAD__)
  // libzmq hands a burst of large messages to the reader in the buffer its
  // I/O thread received them into; ThreadSanitizer sees that receive (an
  // interceptor called from the uninstrumented library) but not libzmq's
  // ordering, and reports every read of every event, which takes minutes.
  // The normal and the address-sanitizer builds run this test.
  GTEST_SKIP() << "not under ThreadSanitizer: libzmq's received buffers read as races";
#endif
  // The observer reads nothing until the stand-in has taken in the whole
  // burst: more than ZeroMQ's default queue of 1000 events and more than the
  // kernel's socket buffers hold, so a bounded broadcast queue would drop.
  const int32_t id = RegisterDevice(*client_, "Dev", "SOCKET:localhost:40005");
  const int port = DataEventPort(*client_, id);
  ASSERT_GT(port, 0);
  zmq::socket_t devicePub = MakeSocket(zmq_, zmq::socket_type::pub);
  devicePub.set(zmq::sockopt::sndhwm, 0);
  devicePub.bind(LocalEndpoint(port));
  // The observer keeps ZeroMQ's default receive queue: once it is full the
  // observer stops reading, and the queue that grows is the stand-in's.
  zmq::socket_t observer = Subscriber(zmq_, vek_->BroadcastAddress());
  ASSERT_TRUE(SyncDataPath(devicePub, observer));

  constexpr int kEvents = 5000;
  const std::string header = MakeEventHeader("qv.ch.Vec3ChannelDataEvent", "Burst", 9);
  const auto payload = [](int i) { return std::to_string(i) + std::string(1000, static_cast<char>('a' + i % 26)); };
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(SendFrames(devicePub, {header, payload(i)}, false));
  ASSERT_TRUE(vek_->Log().WaitForDataEvents(kEvents, 60000));

  int next = 0;
  Frames forwarded;
  while (next < kEvents && RecvFrames(observer, forwarded, 30000)) {
    ASSERT_EQ(forwarded, (Frames{header, payload(next)})) << "event " << next;
    ++next;
  }
  EXPECT_EQ(next, kEvents) << "events lost";
}

TEST_F(VekDeviceTest, ABroadcastSubscriberThatReadsGetsEveryEventOfBurstsAfterALargeOne) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "not under ThreadSanitizer: libzmq's received buffers read as races";
#endif
  // One 4 MiB event, then bursts of 200 small ones 100 ms apart: however
  // late ZeroMQ tells the stand-in of the subscriber's reads, a subscriber
  // that reads gets every event it forwards.
  const int32_t id = RegisterDevice(*client_, "Dev", "SOCKET:localhost:40007");
  const int port = DataEventPort(*client_, id);
  ASSERT_GT(port, 0);
  zmq::socket_t devicePub = MakeSocket(zmq_, zmq::socket_type::pub);
  devicePub.set(zmq::sockopt::sndhwm, 0);
  devicePub.bind(LocalEndpoint(port));
  zmq::socket_t reading = Subscriber(zmq_, vek_->BroadcastAddress());
  ASSERT_TRUE(SyncDataPath(devicePub, reading));
  constexpr int kBursts = 50, kPerBurst = 200;
  std::atomic<int> received{0};
  std::atomic<bool> whole{true};
  const std::string header = MakeEventHeader("qv.ch.Vec3ChannelDataEvent", "Burst", 9);
  const std::string large(4 << 20, 'L');
  const std::string small(64, 's');
  std::thread reader([&] {
    Frames forwarded;
    while (received < 1 + kBursts * kPerBurst && RecvFrames(reading, forwarded, 30000)) {
      if (forwarded.size() != 2 || forwarded[0] != header) continue;  // a fence of the sync
      if (forwarded[1].size() != (received == 0 ? large.size() : small.size())) whole = false;
      ++received;
    }
  });
  ASSERT_TRUE(SendFrames(devicePub, {header, large}, false));
  for (int burst = 0; burst < kBursts; ++burst) {
    for (int i = 0; i < kPerBurst; ++i) ASSERT_TRUE(SendFrames(devicePub, {header, small}, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the shape of the load, not a wait
  }
  reader.join();
  EXPECT_EQ(received, 1 + kBursts * kPerBurst);
  EXPECT_TRUE(whole);
  EXPECT_EQ(vek_->BroadcastOverflows(), 0u);
  EXPECT_EQ(vek_->BroadcastPeersDropped(), 0u);
}

TEST_F(VekDeviceTest, ABroadcastSubscriberThatStopsReadingPinsAtMostItsByteBudget) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "not under ThreadSanitizer: libzmq's received buffers read as races";
#endif
  // With 64 KiB events the broadcast holds at most 128 MiB / 64 KiB = 2,048
  // of them for a subscriber that reads nothing, and drops it: when it
  // finally reads it gets no more than that (and what the kernel's buffers
  // held), while a subscriber that reads gets every event.
  // The stand-in runs as the program does, counting events only.
  VekStandInOptions options;
  options.keepDataEvents = false;
  vek_ = testing::StartedVek(options);
  ASSERT_NE(vek_, nullptr);
  client_ = std::make_unique<RawClient>(zmq_, vek_->RequestPort(), "Dev");
  const int32_t id = RegisterDevice(*client_, "Dev", "SOCKET:localhost:40006");
  const int port = DataEventPort(*client_, id);
  ASSERT_GT(port, 0);
  zmq::socket_t devicePub = MakeSocket(zmq_, zmq::socket_type::pub);
  devicePub.set(zmq::sockopt::sndhwm, 0);
  devicePub.bind(LocalEndpoint(port));
  // The lagging subscriber's own queues are as small as they go.
  zmq::socket_t lagging = MakeSocket(zmq_, zmq::socket_type::sub);
  lagging.set(zmq::sockopt::rcvhwm, 1);
  lagging.set(zmq::sockopt::rcvbuf, 64 * 1024);
  lagging.set(zmq::sockopt::subscribe, "");
  lagging.connect(LocalEndpoint(LocalPortOf(vek_->BroadcastAddress())));
  const auto probe = [&](const std::string& mark) {
    SendFrames(devicePub, {MakeEventHeader("qv.ch.HelloDataEvent", mark, 0), mark});
  };
  ASSERT_TRUE(SyncSubscriber(lagging, probe, 30000));
  // Subscribed only now, so no probe of the first sync is left for it.
  zmq::socket_t reading = Subscriber(zmq_, vek_->BroadcastAddress());
  ASSERT_TRUE(SyncSubscriber(reading, probe, 30000));
  // The probes are counted too; the stand-in counts once it has forwarded.
  ASSERT_TRUE(WaitUntil([&] {
    const auto counts = vek_->Log().DataEventCounts();
    const auto fences = counts.find(testing::kSyncFence);
    return fences != counts.end() && fences->second == 2;
  }));
  const uint64_t counted = vek_->Log().DataEventTotal();

  constexpr int kEvents = 3000;
  const std::string header = MakeEventHeader("qv.ch.Vec3ChannelDataEvent", "Big", 9);
  const std::string payload(64 * 1024 - 64, 'b');
  std::atomic<int> received{0};
  std::atomic<bool> whole{true};
  std::thread reader([&] {
    Frames forwarded;
    while (received < kEvents && RecvFrames(reading, forwarded, 30000)) {
      if (forwarded != Frames{header, payload}) whole = false;
      ++received;
    }
  });
  for (int i = 0; i < kEvents; ++i) {
    // The reading subscriber is kept well inside its own bound.
    ASSERT_TRUE(WaitUntil([&] { return i < received + 256; }));
    ASSERT_TRUE(SendFrames(devicePub, {header, payload}, false));
  }
  reader.join();
  EXPECT_EQ(received, kEvents);
  EXPECT_TRUE(whole);
  EXPECT_TRUE(WaitUntil([&] { return vek_->Log().DataEventTotal() == counted + kEvents; }));
  EXPECT_TRUE(vek_->Log().DataEvents().empty());

  int pinned = 0;
  Frames forwarded;
  while (RecvFrames(lagging, forwarded, 1000)) ++pinned;
  EXPECT_GT(pinned, 0);
  EXPECT_LE(pinned, 2048 + 128) << "the budget, and a few dozen in the kernel's buffers";
  EXPECT_GE(vek_->BroadcastPeersDropped(), 1u);
  EXPECT_EQ(vek_->BroadcastOverflows(), 0u);
}

TEST_F(VekDeviceTest, DropsMalformedDataEventsAndForwardsTheNextGoodOne) {
  const int32_t id = RegisterDevice(*client_, "Dev", "SOCKET:localhost:40004");
  const int port = DataEventPort(*client_, id);
  zmq::socket_t devicePub = MakeSocket(zmq_, zmq::socket_type::pub);
  devicePub.bind(LocalEndpoint(port));
  zmq::socket_t observer = Subscriber(zmq_, vek_->BroadcastAddress());
  const Frames good = {MakeEventHeader("qv.ch.IntegerChannelDataEvent", "Rec_Int", 7), "\x08\x01"};
  ASSERT_TRUE(SyncDataPath(devicePub, observer));

  const std::vector<Frames> bad = {
      {"just one frame"},
      {MakeEventHeader("qv.ch.IntegerChannelDataEvent", "Rec_Int", 7), "\x08\x01", "third"},
      {"no separators", "\x08\x01"},
      {std::string("qv.ch.X\0chan\0\x01\x02", 15), "short id"},
      {std::string("qv.ch.X\0chan", 12), "one separator"},
  };
  for (const Frames& frames : bad) SendFrames(devicePub, frames, false);
  SendFrames(devicePub, good, false);
  Frames forwarded;
  ASSERT_TRUE(RecvFrames(observer, forwarded, 30000));
  EXPECT_EQ(forwarded, good);
  EXPECT_FALSE(RecvFrames(observer, forwarded, 100));
  EXPECT_TRUE(vek_->Log().WaitForMalformed(bad.size(), 30000));
  // Logged once forwarded: wait for it, then it must be the only one.
  EXPECT_TRUE(vek_->Log().WaitForDataEvent("Rec_Int", "", 30000));
  EXPECT_EQ(vek_->Log().DataEventTotal(), 1u);
}

TEST_F(VekDeviceTest, AnnouncesStoppingToEachDeviceUntilItUnregisters) {
  zmq::socket_t deviceRep = MakeSocket(zmq_, zmq::socket_type::router);
  const int repPort = BindLocal(deviceRep, 0);
  const int32_t id = RegisterDevice(*client_, "Dev", AdvertisedAddress(repPort));
  zmq::socket_t events = ServerEvents();
  ASSERT_TRUE(SyncServerEvents(events));

  vek_->AnnounceStopping();
  Frames notify;
  ASSERT_TRUE(RecvFrames(deviceRep, notify, 30000));
  // [routing id][""][identity][type][payload], as a REQ would send it.
  ASSERT_EQ(notify.size(), 5u);
  EXPECT_EQ(notify[1], "");
  EXPECT_EQ(notify[3], "qv.sd.NotifyServerStopping");
  Frames event;
  for (int i = 0; i < 2; ++i) {  // repeated, for late joiners
    ASSERT_TRUE(RecvFrames(events, event, 30000));
    EXPECT_EQ(event[0], MakeEventHeader("qv.vek.ServerStoppingEvent", "", 0));
    vek::ServerStoppingEvent stopping;
    ASSERT_TRUE(stopping.ParseFromString(event[1]));
    EXPECT_EQ(stopping.address(), vek_->RequestAddress());
  }
  vek::UnregisterSparseDevice unregister;
  unregister.set_device_id(id);
  unregister.set_device_name("Dev");
  ASSERT_TRUE(client_->Call(unregister).has_value());
  while (RecvFrames(events, event, 300)) {
  }
  EXPECT_FALSE(RecvFrames(events, event, 500)) << "no more stopping events once no device is left";
}

TEST_F(VekDeviceTest, PrunesADeviceWithDeviceUnregisteredEventAndLetsItRegisterAgain) {
  const int32_t id = RegisterDevice(*client_, "Dev", "SOCKET:localhost:40005");
  const int32_t other = RegisterDevice(*client_, "Other", "SOCKET:localhost:40006");
  zmq::socket_t events = ServerEvents();
  ASSERT_TRUE(SyncServerEvents(events));

  EXPECT_FALSE(vek_->PruneDevice("Nobody"));
  ASSERT_TRUE(vek_->PruneDevice("Dev"));
  Frames event;
  ASSERT_TRUE(RecvFrames(events, event, 30000));
  EXPECT_EQ(event[0], MakeEventHeader("qv.vek.DeviceUnregisteredEvent", "", 0));
  vek::DeviceUnregisteredEvent pruned;
  ASSERT_TRUE(pruned.ParseFromString(event[1]));
  EXPECT_EQ(pruned.device(), "Dev");
  EXPECT_EQ(pruned.device_id(), static_cast<uint32_t>(id));
  EXPECT_FALSE(RecvFrames(events, event, 100)) << "only the pruned device is named";
  ASSERT_EQ(vek_->Devices().size(), 1u);
  EXPECT_EQ(vek_->Devices()[0].id, other);
  EXPECT_GT(RegisterDevice(*client_, "Dev", "SOCKET:localhost:40005"), other);
}

}  // namespace
}  // namespace standins
}  // namespace qv
