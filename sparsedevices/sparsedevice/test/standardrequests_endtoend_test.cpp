// A device registered with the stand-in Vek, asked over its advertised
// request address while it ticks: the answers, the device events its
// requests cause reaching the Vek, and a quit ending the device.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zmq.hpp>

#include "logcapture.h"
#include "manifestprocessor.h"
#include "rawzmqpeer.h"
#include "sparsedevice.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedevicerequests.pb.h"
#include "timesource.h"
#include "vekstandin.h"

namespace qv {
namespace {

using testing::Frames;

const char* const kManifest = R"({"ManifestType": "SparseDevice", "DeviceName": "e2e", "DeviceLabel": "End To End",
  "DeviceType": "Generic", "UpdateHertz": 30,
  "ConfigurationProperties": {"Gain": {"Type": "float", "Default": 1}}})";

class StandardRequestsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vek.Start());
    setenv("QV_VEK_ADDRESS", vek.RequestAddress().c_str(), 1);
    ASSERT_TRUE(processor.ProcessManifestString(kManifest));
    device = std::make_unique<SparseDevice>(0, time);
    ASSERT_TRUE(device->Init(processor.GetData(), nullptr));
    ASSERT_TRUE(device->FinishInitialization());
    const std::optional<standins::StandInDevice> registered = vek.FindDevice("e2e");
    ASSERT_TRUE(registered.has_value());
    const MessageAddress address = MessageAddress::FromString(registered->requestReplyAddress);
    client.set(zmq::sockopt::linger, 0);
    client.connect("tcp://127.0.0.1:" + std::to_string(address.GetPort()));
  }
  void TearDown() override {
    device.reset();
    unsetenv("QV_VEK_ADDRESS");
  }

  // Sends the request and ticks the device until its answer is back.
  std::optional<Frames> Exchange(const google::protobuf::MessageLite& request) {
    testing::SendFrames(client, {"", "", request.GetTypeName(), request.SerializeAsString()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      device->Update();
      Frames frames;
      if (testing::RecvFrames(client, frames, 5)) {
        frames.erase(frames.begin());
        return frames;
      }
    }
    return std::nullopt;
  }

  // The device events the Vek received of `type`.
  std::vector<std::string> DeviceEventsOf(const std::string& type) {
    std::vector<std::string> out;
    for (const auto& event : vek.Log().DeviceEvents()) {
      if (event.type == type) out.push_back(event.bytes);
    }
    return out;
  }

  standins::VekStandIn vek;
  std::shared_ptr<FakeTimeSource> time = std::make_shared<FakeTimeSource>();
  ManifestProcessor processor;
  std::unique_ptr<SparseDevice> device;
  zmq::context_t zmq;
  zmq::socket_t client{zmq, zmq::socket_type::dealer};
};

TEST_F(StandardRequestsEndToEnd, RequestsAreAnsweredAndTheirEventsReachTheVek) {
  testing::LogCapture logs;
  // The manifest's rate, read back.
  std::optional<Frames> answer = Exchange(sd::GetDeviceMaximumUpdateRate());
  ASSERT_TRUE(answer.has_value());
  sd::GetDeviceMaximumUpdateRate::Reply rate;
  ASSERT_EQ(answer->at(1), rate.GetTypeName());
  ASSERT_TRUE(rate.ParseFromString(answer->at(2)));
  EXPECT_EQ(rate.update_hertz(), 30.0f);

  // A setting changed from outside is announced to the Vek.
  sd::SetDeviceConfiguration set;
  cfg::ConfigurationSetting* setting = set.add_settings();
  setting->set_name("Gain");
  setting->mutable_value()->set_string("2.5");
  answer = Exchange(set);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->at(1), "qv.sd.SetDeviceConfiguration.Reply");
  ASSERT_TRUE(vek.WaitFor("qv.vek.SendSparseDeviceEvent", 30000));
  const auto changes = DeviceEventsOf("qv.sd.ConfigurationChangedEvent");
  ASSERT_FALSE(changes.empty());
  sd::ConfigurationChangedEvent change;
  ASSERT_TRUE(change.ParseFromString(changes.back()));
  ASSERT_EQ(change.changed_settings_size(), 1);
  EXPECT_EQ(change.changed_settings(0).name(), "Gain");
  EXPECT_EQ(change.changed_settings(0).value().float_(), 2.5f);

  // A recording start: the reply, then the channel list as a device event.
  sd::StartRecording record;
  record.set_recording_path("/tmp/take");
  record.set_recorder_device_name("recorder");
  answer = Exchange(record);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->at(1), "qv.sd.StartRecording.Reply");
  for (int i = 0; i < 200 && DeviceEventsOf("qv.sd.AddChannelsEvent").empty(); ++i) device->Update();
  EXPECT_EQ(DeviceEventsOf("qv.sd.AddChannelsEvent").size(), 1u);
}

TEST_F(StandardRequestsEndToEnd, QuitApplicationEndsTheDeviceWhichUnregisters) {
  testing::LogCapture logs;
  const std::optional<Frames> answer = Exchange(sd::QuitApplication());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->at(1), "qv.sd.QuitApplication.Reply");
  EXPECT_TRUE(device->IsStopRequested());
  // The next tick of the device's own loop stops it.
  device->Update();
  EXPECT_EQ(device->GetState(), SPARSE_DEVICE_STATE_UNINITIALIZED);
  EXPECT_TRUE(vek.WaitFor("qv.vek.UnregisterSparseDevice", 30000));
  EXPECT_FALSE(vek.FindDevice("e2e").has_value());
}

}  // namespace
}  // namespace qv
