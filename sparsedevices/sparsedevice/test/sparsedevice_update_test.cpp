// One tick of a device on fake time: pacing, hellos, request dispatch,
// device events, statistics, data distribution to observers and the
// configuration-changed event.
#include <algorithm>
#include <chrono>
#include <limits>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "channeldata.h"
#include "deviceharness.h"
#include "logcapture.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedeviceglobals.h"

namespace qv {
namespace testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t kMs = 1000000;

using UpdateTest = DeviceTest;

TEST(TickPeriod, TruncatesToWholeMicroseconds) {
  EXPECT_EQ(SparseDevice::TickPeriodNs(1.0f), 1000000000);
  EXPECT_EQ(SparseDevice::TickPeriodNs(3.0f), 333333000);
  EXPECT_EQ(SparseDevice::TickPeriodNs(10.0f), 100000000);
  EXPECT_EQ(SparseDevice::TickPeriodNs(30.0f), 33333000);
  EXPECT_EQ(SparseDevice::TickPeriodNs(1001.0f), 999000);
  EXPECT_EQ(SparseDevice::TickPeriodNs(std::numeric_limits<float>::infinity()), 0);
}

TEST_F(UpdateTest, TicksSleepToAbsoluteDeadlinesAndALateTickStartsTheScheduleAnew) {
  ProbeDevice* device = StartDevice(MakeManifest("Player", {}, {}));
  const int64_t start = device->lastTickTime_;
  time_->Set(start);
  device->Update();
  EXPECT_EQ(time_->NowNs(), start + 100 * kMs);
  // Work inside the period does not stretch it: the sleep is to the deadline.
  time_->Advance(30 * kMs);
  device->Update();
  EXPECT_EQ(time_->NowNs(), start + 200 * kMs);
  // The tick due at +300 ms starts 50 ms late: it does not sleep, and the
  // next one is due a period after the late start, not at +400 ms.
  time_->Advance(150 * kMs);
  const int64_t sleeps = time_->SleepCount();
  device->Update();
  EXPECT_EQ(time_->SleepCount(), sleeps);
  EXPECT_EQ(device->lastTickTime_, start + 350 * kMs);
  device->Update();
  EXPECT_EQ(time_->NowNs(), start + 450 * kMs);
  EXPECT_EQ(device->lastTickTime_, start + 450 * kMs);
  // 2.5 periods late: the missed ticks are not run at all.
  time_->Advance(250 * kMs);
  device->Update();
  EXPECT_EQ(device->lastTickTime_, start + 700 * kMs);
  device->Update();
  EXPECT_EQ(time_->NowNs(), start + 800 * kMs);
  EXPECT_EQ(device->updates, 6);
}

TEST_F(UpdateTest, ALateTickAt1000HzIsFollowedByOneTickAPeriodLater) {
  ProbeDevice* device = StartDevice(MakeManifest("Player", {}, {}));
  device->SetUpdateHertz(1000.0f);
  // The time each tick's work sees, as a timer channel would publish it.
  std::vector<int64_t> seen;
  device->onUpdate = [&] { seen.push_back(time_->NowNs()); };
  device->Update();
  const int64_t start = device->lastTickTime_;
  ASSERT_EQ(time_->NowNs(), start);
  // The tick due at +1 ms comes 4 ms late, at +5 ms: it runs at once, and
  // the next one sleeps to +6 ms instead of running at +5 ms to catch up.
  time_->Advance(5 * kMs);
  const int64_t sleeps = time_->SleepCount();
  device->Update();
  EXPECT_EQ(time_->SleepCount(), sleeps);
  EXPECT_EQ(device->lastTickTime_, start + 5 * kMs);
  for (int64_t due = 6; due <= 9; ++due) {
    device->Update();
    EXPECT_EQ(time_->NowNs(), start + due * kMs);
    EXPECT_EQ(time_->SleepCount(), sleeps + (due - 5));
  }
  ASSERT_EQ(seen.size(), 6u);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i] - seen[i - 1], kMs) << i;
}

// A message context that forwards to the device's own but lets each wait
// for data take its whole time on the fake clock, as if nothing came.
class WaitingContext : public AMessageContext {
 public:
  WaitingContext(AMessageContext* real, FakeTimeSource* time)
      : AMessageContext(real->GetAddress()), real_(real), time_(time) {}
  bool DecodeMessage(const AMessage* wire, google::protobuf::MessageLite* out) override {
    return real_->DecodeMessage(wire, out);
  }
  bool EncodeMessage(const google::protobuf::MessageLite& message, AMessage* wire) override {
    return real_->EncodeMessage(message, wire);
  }
  bool PollReaders(const std::vector<AMessageReader*>& readers, ReaderMessages& out, int64_t timeoutMs,
                   bool* timedOut) override {
    waits.push_back(timeoutMs);
    time_->Advance(timeoutMs * kMs);
    return real_->PollReaders(readers, out, 0, timedOut);
  }
  void FindReadyReaders(AMessageReader* const* readers, size_t count, bool* ready) override {
    real_->FindReadyReaders(readers, count, ready);
  }
  std::vector<int64_t> waits;

 private:
  AMessageContext* real_;
  FakeTimeSource* time_;
};

TEST_F(UpdateTest, TheWaitForDataComesOutOfThePeriod) {
  struct Case {
    float hertz;
    int64_t periodMs;
    int64_t waitMs;  // the most a tick waits for data
  };
  for (const Case& c : {Case{1000.0f, 1, 0}, Case{500.0f, 2, 1}, Case{100.0f, 10, 1}}) {
    SCOPED_TRACE(c.hertz);
    ProbeDevice* device =
        StartDevice(MakeManifest("Player" + std::to_string(c.periodMs), {}, {"Peer_Clock"}, c.hertz));
    ASSERT_EQ(device->GetReaders().size(), 1u);
    AMessageContext* real = device->messageContext_;
    WaitingContext waiting(real, time_.get());
    device->messageContext_ = &waiting;
    device->Update();  // starts the schedule
    const int64_t start = device->lastTickTime_;
    for (int i = 1; i <= 20; ++i) {
      device->Update();
      EXPECT_EQ(device->lastTickTime_, start + i * c.periodMs * kMs);
    }
    device->messageContext_ = real;
    for (int64_t wait : waiting.waits) EXPECT_LE(wait, c.waitMs);
    if (c.waitMs > 0) {
      EXPECT_EQ(waiting.waits.size(), 21u);  // every tick waits
    }
  }
}

TEST_F(UpdateTest, HellosEvery250MsProducersFirst) {
  ProbeDevice* device = StartDevice(MakeManifest("Player", {"Clock"}, {}));
  // What the device sent before a value on its channel has arrived once that
  // value has: one connection, in order.
  int64_t marks = 0;
  const auto flush = [&] {
    ch::TimestampChannelDataEvent mark;
    mark.mutable_timestamp()->set_milliseconds(++marks);
    return device->FindProducerChannel("Clock")->SetDataFromMessage(mark) &&
           vek_->Log().WaitForDataEvent("Clock", "qv.ch.TimestampChannelDataEvent", kDefaultWaitMs);
  };
  // Tick until the first hellos have arrived.
  ASSERT_TRUE(WaitUntil([&] { return vek_->Log().DataEventTotal() > 0; }, kDefaultWaitMs, [&] {
    time_->Advance(250 * kMs);
    device->Update();
  }));
  ASSERT_TRUE(flush());  // the hellos still in flight arrive first
  vek_->Log().Clear();
  time_->Set(device->lastHelloTime_);
  device->lastTickTime_ = device->lastHelloTime_;
  for (int i = 0; i < 10; ++i) device->Update();  // 1 s of ticks at 10 Hz: hellos at +300, +600, +900 ms
  ASSERT_TRUE(flush());
  std::vector<std::string> channels;
  std::vector<std::string> hellos;
  for (const auto& event : vek_->Log().DataEvents()) {
    channels.push_back(event.channel);
    if (event.type == "qv.ch.HelloDataEvent") hellos.push_back(event.payload);
  }
  // Six hellos, then the mark, and nothing else.
  EXPECT_THAT(channels, ElementsAre("Clock", "", "Clock", "", "Clock", "", "Clock"));
  ASSERT_EQ(hellos.size(), 6u);
  ch::HelloDataEvent hello;
  ASSERT_TRUE(hello.ParseFromString(hellos[1]));
  EXPECT_EQ(hello.call_sign().size(), 67u);
  EXPECT_EQ(static_cast<uint32_t>(hello.device_id()), device->GetDeviceId());
  const int64_t firstHello = time_->NowNs() - 1000 * kMs;
  EXPECT_EQ(device->lastHelloTime_, firstHello + 900 * kMs);
}

// Sends `request` from `client`; the answer after ticking `device` until it
// arrives: the type name of what came back, and the error text if any.
struct Answer {
  std::string type;
  std::string text;
};

template <typename Request>
Answer Ask(ProbeDevice* device, AMessagePipeRequestReply* client, const Request& request) {
  EXPECT_TRUE(MessageUtils::Send(client, request, 1000));
  std::unique_ptr<AMessage> answer;
  WaitUntil([&] { return answer != nullptr; }, kDefaultWaitMs, [&] {
    device->ProcessMessages();
    answer = client->ReceiveNext(0, nullptr);
  });
  Answer result;
  if (!answer) return result;
  result.type = answer->GetTypeName();
  vek::Error error;
  if (client->GetContext()->DecodeMessage(answer.get(), &error)) result.text = error.message();
  return result;
}

TEST_F(UpdateTest, EveryRequestGetsOneAnswerWithTheExactText) {
  ManifestProcessor::ManifestData manifest = MakeManifest("Player", {}, {});
  manifest.deviceLabel = "Player Label";
  ProbeDevice* device = StartDevice(manifest, true);
  AMessagePipeRequestReply* client = ClientOf(device);
  LogCapture capture;

  Answer ping = Ask(device, client, vek::Ping());
  EXPECT_EQ(ping.type, "qv.vek.Ping.Reply");
  EXPECT_EQ(HandlerOf(device)->pings, 1);

  const struct {
    std::string type;
    std::string text;
  } refused[] = {
      {"qv.vek.KillServer", "unhandled request: unknown command type: qv.vek.KillServer"},
      {"qv.vek.GetDataPath", "unhandled request: command type: qv.vek.GetDataPath"},
      {"qv.vek.GetVersion", "failed to process message: command type: qv.vek.GetVersion"},
  };
  Answer killServer = Ask(device, client, vek::KillServer());
  Answer dataPath = Ask(device, client, vek::GetDataPath());
  Answer version = Ask(device, client, vek::GetVersion());
  const Answer answers[] = {killServer, dataPath, version};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(answers[i].type, "qv.vek.Error") << refused[i].type;
    EXPECT_EQ(answers[i].text, refused[i].text);
    EXPECT_THAT(capture.Errors(), Contains(refused[i].text));
  }

  // Once a stop is requested, requests are refused with the device's label.
  device->RequestStop(false);
  Answer stopping = Ask(device, client, vek::Ping());
  EXPECT_EQ(stopping.text, "unhandled request: sparse device 'Player Label'is shutting down, command type: qv.vek.Ping");
  EXPECT_EQ(HandlerOf(device)->pings, 1);
}

TEST_F(UpdateTest, UnknownRequestLeavesTheRestForTheNextTick) {
  ProbeDevice* device = StartDevice(MakeManifest("Player", {}, {}), true);
  AMessagePipeRequestReply* first = ClientOf(device, "first");
  AMessagePipeRequestReply* second = ClientOf(device, "second");
  LogCapture capture;
  ASSERT_TRUE(MessageUtils::Send(first, vek::KillServer(), 1000));
  ASSERT_TRUE(MessageUtils::Send(second, vek::KillServer(), 1000));
  // Each tick refuses (logs and answers) at most one of the two unknown
  // requests, whenever they reach the server; both are answered in the end.
  std::unique_ptr<AMessage> a;
  std::unique_ptr<AMessage> b;
  size_t mostInOneTick = 0;
  EXPECT_TRUE(WaitUntil([&] { return a && b; }, 30000, [&] {
    const size_t before = capture.Errors().size();
    ASSERT_TRUE(device->ProcessMessages());
    mostInOneTick = std::max(mostInOneTick, capture.Errors().size() - before);
    if (!a) a = first->ReceiveNext(0, nullptr);
    if (!b) b = second->ReceiveNext(0, nullptr);
  }));
  EXPECT_EQ(mostInOneTick, 1u);
}

TEST_F(UpdateTest, EventsLeaveTwicePerTickInTheOrderQueued) {
  ProbeDevice* device = StartDevice(MakeManifest("Player", {}, {}), true);
  AMessagePipeRequestReply* client = ClientOf(device);
  sd::CancelUserMessageEvent fromHandler;
  fromHandler.set_message_id(1);
  sd::CancelUserMessageEvent fromUpdate;
  fromUpdate.set_message_id(2);
  HandlerOf(device)->onPing = [&] { EXPECT_TRUE(device->GetEventSender()->Send(fromHandler)); };
  // OnUpdate queues its event in the tick that handled the request.
  device->onUpdate = [&] {
    if (HandlerOf(device)->pings == 1 && device->updates == 1) {
      EXPECT_TRUE(device->GetEventSender()->Send(fromUpdate));
    }
  };
  vek_->Log().Clear();
  ASSERT_TRUE(MessageUtils::Send(client, vek::Ping(), 1000));
  ASSERT_TRUE(WaitUntil([&] { return HandlerOf(device)->pings == 1; }, kDefaultWaitMs, [&] {
    device->updates = 0;
    device->Update();
  }));
  std::vector<uint64_t> ids;
  for (const auto& event : vek_->Log().DeviceEvents()) {
    sd::CancelUserMessageEvent sent;
    ASSERT_TRUE(sent.ParseFromString(event.bytes));
    ids.push_back(sent.message_id());
  }
  EXPECT_THAT(ids, ElementsAre(1u, 2u));
  EXPECT_TRUE(device->GetQueuedEvents().empty());
  std::unique_ptr<AMessage> reply = client->ReceiveNext(30000, nullptr);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->GetTypeName(), "qv.vek.Ping.Reply");
}

TEST_F(UpdateTest, FailedEventsAreLoggedAndDropped) {
  ProbeDevice* device = StartDevice(MakeManifest("Player", {}, {}));
  sd::CancelUserMessageEvent event;
  event.set_message_id(5);
  for (auto kind : {standins::AnswerKind::VekError, standins::AnswerKind::NestedError}) {
    standins::AnswerScript script;
    script.kind = kind;
    script.skip = 1;
    script.times = 1;
    vek_->Script("qv.vek.SendSparseDeviceEvent", script);
    vek_->Log().Clear();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(device->QueueSparseDeviceEvent(event));
    LogCapture capture;
    const bool delivered = device->SendSparseDeviceEvents();
    EXPECT_EQ(vek_->Log().RequestsOfType("qv.vek.SendSparseDeviceEvent").size(), 3u);
    EXPECT_TRUE(device->GetQueuedEvents().empty());
    if (kind == standins::AnswerKind::VekError) {
      EXPECT_FALSE(delivered);
      EXPECT_THAT(capture.Errors(), Contains("Failed to issue sparse device event qv.sd.CancelUserMessageEvent : "));
    } else {
      EXPECT_TRUE(delivered);  // the event's own error answer counts as delivered
      EXPECT_THAT(capture.Errors(), IsEmpty());
    }
  }
  EXPECT_TRUE(device->SendSparseDeviceEvents());  // nothing queued: no request
}

TEST_F(UpdateTest, EachEventTheSenderDidNotSendIsCountedOnce) {
  ProbeDevice* device = StartDevice(MakeManifest("Player", {}, {}));
  StatsCollector& stats = device->GetStats();
  stats.ResetIntegerStat(markers::kEventsNotSent);
  // The sender's count as it stays, grows, and starts again from 0 (a new
  // sender); then a jump past what one sample holds.
  for (uint64_t missed : {0, 5, 5, 12, 3}) device->CountMissedEvents(missed);
  EXPECT_EQ(stats.GetIntegerStat(markers::kEventsNotSent).value, 15);
  device->CountMissedEvents(3 + (uint64_t{1} << 32));
  EXPECT_EQ(stats.GetIntegerStat(markers::kEventsNotSent).value, 15 + (int64_t{1} << 32));
}

TEST_F(UpdateTest, StatsEveryFiveSecondsUntilTheVekRefusesThem) {
  vek_->SetAutomaticStatsEnabled(true);
  ProbeDevice* device = StartDevice(MakeManifest("Player", {}, {}));
  time_->Set(device->lastTickTime_);
  vek_->Log().Clear();
  // A tick reads now before its rate sleep: the ticks that start at +5 s
  // and +10 s (the 51st and the 101st) send.
  for (int i = 0; i < 101; ++i) device->Update();
  EXPECT_EQ(device->lastStatsTime_, device->lastTickTime_ - 100 * kMs);
  EXPECT_EQ(vek_->Log().RequestsOfType("qv.vek.SparseDeviceStatsUpdate").size(), 2u);
  auto stats = vek_->Log().RequestsOfType("qv.vek.SparseDeviceStatsUpdate").back().As<vek::SparseDeviceStatsUpdate>();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->device_name(), "Player");
  EXPECT_GT(stats->stats().ByteSizeLong(), 0u);

  // A transport failure keeps them on; the Vek's own refusal ends them.
  standins::AnswerScript failure;
  failure.kind = standins::AnswerKind::VekError;
  failure.times = 1;
  vek_->Script("qv.vek.SparseDeviceStatsUpdate", failure);
  LogCapture capture;
  for (int i = 0; i < 50; ++i) device->Update();
  EXPECT_THAT(capture.Errors(), Contains("Failed to send stats update"));
  EXPECT_TRUE(device->IsAutomaticStatsEnabled());
  standins::AnswerScript refusal;
  refusal.kind = standins::AnswerKind::NestedError;
  refusal.text = "no stats here";
  vek_->Script("qv.vek.SparseDeviceStatsUpdate", refusal);
  for (int i = 0; i < 50; ++i) device->Update();
  EXPECT_THAT(capture.Errors(),
              Contains("Received stats error from server: no stats here. Disabling automatic stats updates..."));
  EXPECT_FALSE(device->IsAutomaticStatsEnabled());
  vek_->Log().Clear();
  for (int i = 0; i < 100; ++i) device->Update();
  EXPECT_THAT(vek_->Log().RequestsOfType("qv.vek.SparseDeviceStatsUpdate"), IsEmpty());
}

TEST_F(UpdateTest, ObserversGetTheirChannelOnlyAndStrangersAreReportedOnce) {
  ProbeDevice* peer = StartDevice(MakeManifest("Peer", {"Peer_Clock", "Peer_Other"}, {}));
  ProbeDevice* device = StartDevice(MakeManifest("Player", {}, {"Peer_Clock"}));
  ChannelObserver* observer = device->FindObserverChannel("Peer_Clock");
  ASSERT_NE(observer, nullptr);
  ch::TimestampChannelDataEvent value;
  value.mutable_timestamp()->set_milliseconds(42);
  // Publish on both channels until the observer has a value.
  LogCapture capture(LOG_LEVEL_VERBOSE);
  ASSERT_TRUE(WaitUntil([&] { return observer->GetDataQueueCount() > 0; }, kDefaultWaitMs, [&] {
    peer->FindProducerChannel("Peer_Clock")->SetDataFromMessage(value);
    peer->FindProducerChannel("Peer_Other")->SetDataFromMessage(value);
    peer->SendHelloEvents();
    device->DistributeEvents();
  }));
  ASSERT_TRUE(WaitUntil([&] { return observer->IsConnected(); }, kDefaultWaitMs, [&] {
    peer->SendHelloEvents();
    device->DistributeEvents();
  }));
  for (int i = 0; i < 5; ++i) {
    peer->FindProducerChannel("Peer_Other")->SetDataFromMessage(value);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    device->DistributeEvents();
  }
  // Every queued value is one of Peer_Clock's.
  std::list<std::shared_ptr<IData>> values;
  ASSERT_TRUE(observer->TakeAllData(values));
  for (const auto& v : values) EXPECT_EQ(v->GetChannelTypeName(), "Timestamp");
  const auto verbose = capture.AtLevel(LOG_LEVEL_VERBOSE);
  EXPECT_EQ(std::count(verbose.begin(), verbose.end(), "Some messages were not consumed by observers!"), 1);
  int strangers = 0;
  for (const std::string& line : verbose) {
    if (line.rfind("--> ", 0) == 0) {
      ++strangers;
      EXPECT_NE(line.find("qv.ch.TimestampChannelDataEvent"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(strangers, 1);  // hellos of other channels are never reported
}

TEST_F(UpdateTest, ConfigurationChangesAreAnnouncedOnce) {
  ProbeDevice* device = StartDevice(MakeManifest("Player", {}, {}));
  // A re-initialisation keeps the one listener.
  ASSERT_TRUE(device->Init(device->GetManifestData(), nullptr));
  ConfigurationState& state = device->GetConfigurationState();
  state.SetValue("Speed", int64_t{3});
  state.SetValue("Name", "fast");
  state.ResetValue("Speed");
  const auto queued = device->GetQueuedEvents();
  ASSERT_EQ(queued.size(), 3u);
  sd::ConfigurationChangedEvent set;
  ASSERT_TRUE(set.ParseFromString(queued[1].bytes));
  ASSERT_EQ(set.changed_settings_size(), 1);
  EXPECT_EQ(set.changed_settings(0).name(), "Name");
  EXPECT_EQ(set.changed_settings(0).value().string(), "fast");
  EXPECT_EQ(set.settings_size(), 2);
  sd::ConfigurationChangedEvent reset;
  ASSERT_TRUE(reset.ParseFromString(queued[2].bytes));
  EXPECT_EQ(reset.changed_settings_size(), 0);
  ASSERT_EQ(reset.removed_settings_size(), 1);
  EXPECT_EQ(reset.removed_settings(0).name(), "Speed");
  EXPECT_EQ(reset.removed_settings(0).value().integer(), 0);
  EXPECT_EQ(reset.settings_size(), 1);
}

}  // namespace
}  // namespace testing
}  // namespace qv
