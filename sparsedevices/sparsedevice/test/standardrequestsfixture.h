// A device whose request server is a RequestBench pipe, for driving the
// standard requests through the device's own dispatch (ProcessMessages,
// then its command handler 0), without a Vek.
//
//   StandardRequestsTest: bench + device "dev" with the standard handler
//   Exchange(request)     sends it, runs ProcessMessages until the answer is
//                         back and returns the answer's frames
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>
#include <gtest/gtest.h>

#include "channeldescriptor.h"
#include "channelproducer.h"
#include "requestbench.h"
#include "sparsedevice.h"

namespace qv {
namespace testing {

// A property `name` of `type` in `state`, with a default when one is given.
inline void AddProperty(ConfigurationState& state, const std::string& name, const std::string& type,
                        const std::optional<cfg::Variant>& defaultValue) {
  auto property = std::make_shared<cfg::ConfigurationProperty>();
  property->mutable_common_property()->set_name(name);
  property->mutable_common_property()->set_type(type);
  if (defaultValue) *property->mutable_common_property()->mutable_default_value() = *defaultValue;
  state.Properties().Register(name, property);
}

inline cfg::ConfigurationSetting Setting(const std::string& name, const cfg::Variant& value) {
  cfg::ConfigurationSetting setting;
  setting.set_name(name);
  *setting.mutable_value() = value;
  return setting;
}

// A producer that publishes nothing: it only names a channel and its type.
class FakeProducer : public ChannelProducer {
 public:
  FakeProducer(const std::string& name, const std::string& type)
      : ChannelProducer(nullptr), descriptor(name, name, type, "", false, true) {
    descriptor_ = &descriptor;
    role_ = ch::CHANNEL_ROLE_PRODUCER;
  }
  bool SetDataFromBytes(const void*, uint32_t) override { return false; }
  bool SetDataFromMessage(const google::protobuf::MessageLite&) override { return false; }

  ChannelDescriptor descriptor;
};

class TestDevice : public SparseDevice {
 public:
  TestDevice() : SparseDevice(0) {}

  // Names the device and serves requests from `server` with its handlers.
  void Attach(AMessagePipeRequestReply* server, const std::string& name) {
    descriptor_->name = name;
    descriptor_->label = name;
    requestServer_ = server;
    SetupCommandHandlers();
  }
  void AddProducer(const std::string& name, const std::string& type) {
    producers_[name] = std::make_unique<FakeProducer>(name, type);
  }
};

class StandardRequestsTest : public ::testing::Test {
 protected:
  StandardRequestsTest() { device->Attach(bench.Server(), "dev"); }

  ConfigurationState& State() { return device->GetConfigurationState(); }

  // Sends `request` (or raw bytes under `type`) and serves requests until an
  // answer is back; nullopt when none came within a minute (generous for a loaded machine).
  std::optional<Frames> Exchange(const google::protobuf::MessageLite& request) {
    bench.Send(request);
    return ServeUntilAnswered();
  }
  std::optional<Frames> ExchangeRaw(const std::string& type, const std::string& payload) {
    bench.SendRaw(type, payload);
    return ServeUntilAnswered();
  }
  std::optional<Frames> ServeUntilAnswered() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      device->ProcessMessages();
      if (auto answer = bench.Answer(5)) return answer;
    }
    return std::nullopt;
  }

  // Exchanges `request` and decodes the answer as `Reply`; a failed test
  // assertion when another answer (or none) came.
  template <typename Reply>
  Reply Ask(const google::protobuf::MessageLite& request) {
    Reply reply;
    const std::optional<Frames> answer = Exchange(request);
    EXPECT_TRUE(answer.has_value()) << "no answer to " << request.GetTypeName();
    if (!answer) return reply;
    EXPECT_EQ(answer->size(), 3u);
    EXPECT_EQ(answer->at(1), reply.GetTypeName()) << Describe(*answer);
    if (answer->size() == 3) {
      EXPECT_TRUE(reply.ParseFromString(answer->at(2))) << Describe(*answer);
    }
    return reply;
  }

  // The text of a qv.vek.Error answer to `request`, "" for another answer.
  std::string AskError(const google::protobuf::MessageLite& request) {
    const std::optional<Frames> answer = Exchange(request);
    return answer ? ErrorText(*answer) : std::string("<no answer>");
  }

  static std::string ErrorText(const Frames& answer) {
    vek::Error error;
    if (answer.size() != 3 || answer[1] != error.GetTypeName() || !error.ParseFromString(answer[2])) return "";
    return error.message();
  }
  static std::string Describe(const Frames& answer) {
    std::string text = answer.size() > 1 ? answer[1] : "<short>";
    const std::string error = ErrorText(answer);
    return error.empty() ? text : text + ": " + error;
  }

  RequestBench bench;
  std::unique_ptr<TestDevice> device = std::make_unique<TestDevice>();
};

}  // namespace testing
}  // namespace qv
