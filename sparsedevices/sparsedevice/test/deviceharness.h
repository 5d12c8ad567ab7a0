// Test harness for devices: an in-process stand-in Vek this process talks
// to (QV_VEK_ADDRESS), a probe device on fake time that counts its hooks,
// manifests with channels, and a request client that reaches the device's
// request server.
//
// Everything runs on the test thread: a test calls Update itself. Waits for
// what travels over sockets are bounded loops on the real clock (WaitUntil,
// waituntil.h); no test asserts real time.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asparsedevicecommandhandler.h"
#include "messageutils.h"
#include "sparsedevice.h"
#include "sparsedevicehelper.h"
#include "timesource.h"
#include "vek.pb.h"
#include "vekevents.pb.h"
#include "vekstandin.h"
#include "waituntil.h"
#include "zmqmessagemanager.h"

namespace qv {
namespace testing {

// A device that counts its hooks and can run code in OnUpdate.
class ProbeDevice : public SparseDevice {
 public:
  explicit ProbeDevice(std::shared_ptr<TimeSource> time, uint32_t type = kDeviceTypePlayback)
      : SparseDevice(type, std::move(time)) {}

  bool OnPostInit() override {
    ++postInits;
    return postInitResult;
  }
  bool OnUpdate() override {
    ++updates;
    if (onUpdate) onUpdate();
    return true;
  }
  void OnDeviceUnregistered(const std::string& name) override { unregisteredPeers.push_back(name); }

  int postInits = 0;
  bool postInitResult = true;
  int updates = 0;
  std::function<void()> onUpdate;
  std::vector<std::string> unregisteredPeers;

  using SparseDevice::lastHelloTime_;
  using SparseDevice::lastStatsTime_;
  using SparseDevice::lastTickTime_;
  using SparseDevice::messageContext_;
  using SparseDevice::commandTypes_;
};

// A handler with a few requests of its own, for dispatch tests: answers
// qv.vek.Ping with its Reply, returns false without answering for
// qv.vek.GetVersion, maps qv.vek.GetDataPath to a key without a handler,
// and runs `onPing` before answering.
class ProbeHandler : public ASparseDeviceCommandHandler {
 public:
  explicit ProbeHandler(AMessageContext* context = nullptr) : ASparseDeviceCommandHandler(context) {}
  bool RegisterHandlers(CommandTypes& types) override {
    RegisterHandler<vek::Ping>(types, this, &ProbeHandler::OnPing);
    RegisterHandler<vek::GetVersion>(types, this, &ProbeHandler::OnFail);
    types[vek::GetDataPath().GetTypeName()] = 7;
    return true;
  }
  bool OnPing(AMessage*) {
    ++pings;
    if (onPing) onPing();
    return MessageUtils::Send(replyPipe_, vek::Ping::Reply(), InfiniteTimeout);
  }
  bool OnFail(AMessage*) { return false; }

  int pings = 0;
  std::function<void()> onPing;
};

// The manifest entry of a device "Player" with the given channels; every
// channel is a custom "Timestamp" channel.
inline ManifestProcessor::ManifestData MakeManifest(const std::string& name,
                                                    const std::vector<std::string>& producers,
                                                    const std::vector<std::string>& observers,
                                                    float updateHertz = 0.0f) {
  ManifestProcessor::ManifestData data;
  data.deviceName = name;
  data.deviceType = "Playback";
  data.updateHertz = updateHertz;
  data.producerChannels = producers;
  data.observerChannels = observers;
  for (const auto* list : {&producers, &observers}) {
    for (const std::string& channel : *list) {
      data.customChannels.push_back(
          std::make_shared<ChannelDescriptor>(channel, channel, "Timestamp", "", false, true));
    }
  }
  return data;
}

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { StartVek(VekStandInOptionsForTest()); }

  void TearDown() override {
    devices_.clear();
    if (vek_) vek_->Stop();
    unsetenv("QV_VEK_ADDRESS");
  }

  virtual standins::VekStandInOptions VekStandInOptionsForTest() {
    standins::VekStandInOptions options;
    options.useRegistry = false;
    options.heartbeatIntervalMs = 60000;
    return options;
  }

  void StartVek(standins::VekStandInOptions options) {
    vek_ = std::make_unique<standins::VekStandIn>(std::move(options));
    ASSERT_TRUE(vek_->Start());
    setenv("QV_VEK_ADDRESS", vek_->RequestAddress().c_str(), 1);
  }

  // A new probe device on the test's fake clock, destroyed before the Vek.
  ProbeDevice* NewDevice(uint32_t type = kDeviceTypePlayback) {
    devices_.push_back(std::make_unique<ProbeDevice>(time_, type));
    return devices_.back().get();
  }

  // Init and FinishInitialization, as the thread host runs them.
  ProbeDevice* StartDevice(const ManifestProcessor::ManifestData& manifest, bool withProbeHandler = false) {
    ProbeDevice* device = NewDevice();
    if (withProbeHandler) device->SetCommandHandler(0, std::make_unique<ProbeHandler>(nullptr));
    EXPECT_TRUE(device->Init(manifest, nullptr));
    EXPECT_TRUE(device->FinishInitialization());
    return device;
  }

  ProbeHandler* HandlerOf(ProbeDevice* device) { return dynamic_cast<ProbeHandler*>(device->GetCommandHandler(0)); }

  // One request client to the device's request server (a new identity each).
  AMessagePipeRequestReply* ClientOf(ProbeDevice* device, const std::string& identity = "tester") {
    AMessagePipeProvider* provider = device->GetMessageContext()->GetPipeProvider();
    return provider->GetRequestReplyClient(device->GetRequestServer()->GetAddress(), identity);
  }

  // Ticks `device` until the Vek's server events reach it (a subscription
  // takes a moment to travel), so later events are not lost.
  bool SyncServerEvents(ProbeDevice* device) {
    const uint64_t before = device->GetProcessedEventCount();
    vek::ServerHeartbeat beat;
    beat.set_address("probe");
    return WaitUntil([&] { return device->GetProcessedEventCount() > before; }, kDefaultWaitMs, [&] {
      vek_->PublishServerEvent(beat);
      device->ProcessEvents();
    });
  }

  std::shared_ptr<FakeTimeSource> time_ = std::make_shared<FakeTimeSource>();
  std::unique_ptr<standins::VekStandIn> vek_;
  std::vector<std::unique_ptr<ProbeDevice>> devices_;
};

}  // namespace testing
}  // namespace qv
