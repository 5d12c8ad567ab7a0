// Requests a raw client makes up: bytes that do not parse, payloads that
// parse but lack fields, huge texts, deep JSON. The device answers each
// exactly once, changes nothing for what it cannot read (a request whose
// handler reads no field is served whatever its bytes), and keeps serving.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logcapture.h"
#include "sparsedevicerequests.pb.h"
#include "standardrequestsfixture.h"

namespace qv {
namespace {

using ::testing::HasSubstr;
using testing::Frames;
using testing::LogCapture;

class HostileRequests : public testing::StandardRequestsTest {
 protected:
  HostileRequests() { State().SetValue("Gain", 2.0f); }

  // The device as a request leaves it when it has changed nothing.
  void ExpectUntouched() {
    EXPECT_EQ(device->GetUpdateHertz(), 10.0f);
    EXPECT_FALSE(device->IsStopRequested());
    EXPECT_FALSE(device->IsServerStopping());
    EXPECT_FALSE(device->IsAutomaticStatsEnabled());
    EXPECT_TRUE(device->GetQueuedEvents().empty());
    EXPECT_EQ(State().Settings().Size(), 1u);
    EXPECT_EQ(State().GetValue("Gain").float_(), 2.0f);
  }

  // Exactly one answer, and the device still serves the next request.
  std::optional<Frames> AnswerOnce(const std::string& type, const std::string& payload) {
    std::optional<Frames> answer = ExchangeRaw(type, payload);
    EXPECT_TRUE(answer.has_value()) << type;
    EXPECT_FALSE(bench.Answer(5).has_value()) << "second answer to " << type;
    return answer;
  }
  void ExpectStillServing() {
    EXPECT_EQ(Ask<sd::GetDeviceMaximumUpdateRate::Reply>(sd::GetDeviceMaximumUpdateRate()).update_hertz(),
              device->GetUpdateHertz());
  }
};

// The requests whose handler reads no field, and their answers.
const std::map<std::string, std::string>& UndecodedRequests() {
  static const std::map<std::string, std::string> requests = {
      {"qv.sd.RefreshDevice", "qv.sd.RefreshDevice.Reply"},
      {"qv.sd.QuitDevice", "qv.sd.QuitDevice.Reply"},
      {"qv.sd.QuitApplication", "qv.sd.QuitApplication.Reply"},
      {"qv.sd.StopRecording", "qv.sd.StopRecording.Reply"},
      {"qv.sd.StartPlayback", "qv.sd.StartPlayback.Reply"},
      {"qv.sd.StopPlayback", "qv.sd.StopPlayback.Reply"},
      {"qv.sd.RequestStats", "qv.sd.RequestStats.Reply"},
      {"qv.sd.GetLogParameters", "qv.sd.GetLogParameters.Reply"},
      {"qv.sd.GetConfigurationPropertyInfo", "qv.sd.GetConfigurationPropertyInfo.Reply"},
      {"qv.sd.GetDeviceConfiguration", "qv.sd.GetDeviceConfiguration.Reply"},
      {"qv.sd.GetDeviceMaximumUpdateRate", "qv.sd.GetDeviceMaximumUpdateRate.Reply"},
      {"qv.sd.NotifyServerStopping", "qv.sd.NotifyServerStopping.Reply"},
      {"qv.sd.StartRecording", "qv.sd.StartRecording.Reply"},
  };
  return requests;
}

// Of those, the ones that only read the device: their answer to any bytes
// is the answer to a well-formed request.
const std::set<std::string>& ReadingRequests() {
  static const std::set<std::string> requests = {"qv.sd.GetLogParameters", "qv.sd.GetConfigurationPropertyInfo",
                                                 "qv.sd.GetDeviceConfiguration",
                                                 "qv.sd.GetDeviceMaximumUpdateRate"};
  return requests;
}

// Of those, the ones that act on the device, with what shows they did.
const std::map<std::string, std::function<bool(const testing::TestDevice&)>>& ActingRequests() {
  static const std::map<std::string, std::function<bool(const testing::TestDevice&)>> requests = {
      {"qv.sd.QuitDevice", [](const testing::TestDevice& d) { return d.IsStopRequested(); }},
      {"qv.sd.QuitApplication", [](const testing::TestDevice& d) { return d.IsStopRequested(); }},
      {"qv.sd.NotifyServerStopping",
       [](const testing::TestDevice& d) { return d.IsServerStopping() && d.IsStopRequested(); }},
      {"qv.sd.StartRecording", [](const testing::TestDevice& d) { return d.GetQueuedEvents().size() == 1; }},
  };
  return requests;
}

TEST_F(HostileRequests, BytesThatDoNotParseAreRefusedWhereFieldsAreReadAndServedWhereNot) {
  const std::string payloads[] = {
      std::string("\x0a\x05" "ab", 4),          // a text longer than the payload
      std::string("\xff\xff\xff\xff", 4),       // a tag that never ends
      std::string("\x08", 1),                   // a varint missing
      std::string("\x00\x01", 2),               // field number 0
      std::string("\x0c", 1),                   // a group end without its start
      std::string("\x12\x80\x80\x80\x80\x10", 6),  // a length beyond 2^31
  };
  std::vector<std::string> types;
  for (const auto& entry : device->GetCommandTypes()) types.push_back(entry.first);
  ASSERT_EQ(types.size(), 22u);
  for (const auto& entry : UndecodedRequests()) ASSERT_EQ(device->GetCommandTypes().count(entry.first), 1u);
  for (const std::string& type : types) {
    if (ActingRequests().count(type) != 0) continue;  // below, each on a device of its own
    const auto undecoded = UndecodedRequests().find(type);
    std::optional<Frames> wellFormed;
    if (ReadingRequests().count(type) != 0) wellFormed = AnswerOnce(type, "");
    for (const std::string& payload : payloads) {
      SCOPED_TRACE(type + " / " + std::to_string(static_cast<unsigned char>(payload[0])));
      LogCapture logs;
      const std::optional<Frames> answer = AnswerOnce(type, payload);
      ASSERT_TRUE(answer.has_value());
      if (undecoded != UndecodedRequests().end()) {
        EXPECT_EQ(answer->at(1), undecoded->second) << Describe(*answer);
      } else {
        EXPECT_EQ(ErrorText(*answer), "failed to decode request: command type: " + type);
      }
      if (wellFormed) {
        EXPECT_EQ(answer->at(2), wellFormed->at(2)) << "answered otherwise than a well-formed one";
      }
    }
  }
  ExpectUntouched();
  ExpectStillServing();
  // A quit, the Vek's stop notice or a recording start with bytes that do
  // not parse still does what it does.
  for (const auto& acting : ActingRequests()) {
    const std::string& type = acting.first;
    for (const std::string& payload : payloads) {
      SCOPED_TRACE(type + " / " + std::to_string(static_cast<unsigned char>(payload[0])));
      device = std::make_unique<testing::TestDevice>();
      device->Attach(bench.Server(), "dev");
      LogCapture logs;
      const std::optional<Frames> answer = AnswerOnce(type, payload);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->at(1), type + ".Reply") << Describe(*answer);
      EXPECT_TRUE(acting.second(*device)) << "not acted on";
    }
  }
}

TEST_F(HostileRequests, WellFormedRequestsLackingFieldsAreServedWithDefaults) {
  struct Case {
    const char* type;
    std::string payload;
    const char* replyType;
  };
  const Case cases[] = {
      {"qv.sd.SetDeviceMaximumUpdateRate", "", "qv.sd.SetDeviceMaximumUpdateRate.Reply"},
      {"qv.sd.StartRecording", "", "qv.sd.StartRecording.Reply"},
      {"qv.sd.StopPlayback", "", "qv.sd.StopPlayback.Reply"},
      {"qv.sd.DeserializeDeviceConfiguration", "", "qv.vek.Error"},  // no text: not a manifest
      {"qv.sd.SerializeDeviceConfiguration", "", "qv.sd.SerializeDeviceConfiguration.Reply"},
      // A setting without a value, and one without a name.
      {"qv.sd.SetDeviceConfiguration", std::string("\x12\x03\x0a\x01q", 5), "qv.sd.SetDeviceConfiguration.Reply"},
      {"qv.sd.SetDeviceConfiguration", std::string("\x12\x02\x4a\x00", 4), "qv.sd.SetDeviceConfiguration.Reply"},
      // Any non-zero varint is true, also a ten-byte one.
      {"qv.sd.ResetDeviceConfiguration",
       std::string("\x0a\x01q\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 14),
       "qv.sd.ResetDeviceConfiguration.Reply"},
      // Unknown fields are kept and ignored.
      {"qv.sd.GetDeviceMaximumUpdateRate", std::string("\xa0\x06\x01", 3), "qv.sd.GetDeviceMaximumUpdateRate.Reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    LogCapture logs;
    const std::optional<Frames> answer = AnswerOnce(c.type, c.payload);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->at(1), c.replyType) << Describe(*answer);
  }
  EXPECT_EQ(device->GetUpdateHertz(), 1.0f);  // the absent rate read 0
  EXPECT_FALSE(State().Settings().Contains("q"));  // stored, then hard-reset
  ExpectStillServing();
}

TEST_F(HostileRequests, HugeTextsAndDeepJsonAreAnsweredAndLoseNothing) {
  const std::string huge(4 << 20, 'x');
  LogCapture logs;
  {
    sd::SetLogParameters request;
    request.add_arguments(huge);  // a word that is no option
    EXPECT_EQ(Exchange(request)->at(1), "qv.sd.SetLogParameters.Reply");
  }
  {
    sd::DeserializeMultiDeviceConfiguration request;
    request.set_manifest("{\"Manifests\": [" + std::string(200000, '[') + "]}");
    EXPECT_EQ(AskError(request), "manifest parse error (see log)");
  }
  {
    sd::DeserializeDeviceConfiguration request;
    request.set_manifest(huge);
    EXPECT_EQ(AskError(request), "manifest parse error (see log)");
  }
  {
    sd::SerializeDeviceConfiguration request;
    request.set_device_name(huge);
    request.set_device_label("label");
    const auto reply = Ask<sd::SerializeDeviceConfiguration::Reply>(request);
    EXPECT_THAT(reply.manifest(), HasSubstr(huge));
  }
  {
    sd::SetDeviceConfiguration request;
    for (int i = 0; i < 2000; ++i) {
      cfg::ConfigurationSetting* setting = request.add_settings();
      setting->set_name("Gain");
      setting->mutable_value()->set_string("not a number " + std::to_string(i));
    }
    Ask<sd::SetDeviceConfiguration::Reply>(request);  // Gain has no property here: stored as given
    EXPECT_EQ(State().GetValue("Gain").string(), "not a number 1999");
  }
  ExpectStillServing();
}

TEST_F(HostileRequests, UnknownTypesAndEnvelopesOfTheWrongShapeDoNotStopTheDevice) {
  LogCapture logs;
  const std::optional<Frames> unknown = AnswerOnce("qv.sd.NoSuchRequest", "");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(ErrorText(*unknown), "unhandled request: unknown command type: qv.sd.NoSuchRequest");
  ExpectStillServing();
  const Frames shapes[] = {{""}, {"", "qv.sd.QuitDevice"}, {"", "qv.sd.QuitDevice", "", "surplus"}};
  for (const Frames& shape : shapes) {
    SCOPED_TRACE(shape.size());
    bench.SendApplicationFrames(shape);
    const std::optional<Frames> answer = ServeUntilAnswered();
    ASSERT_TRUE(answer.has_value());
    EXPECT_THAT(ErrorText(*answer), HasSubstr("malformed request"));
    EXPECT_FALSE(bench.Answer(5).has_value());
    ExpectStillServing();
  }
  ExpectUntouched();
}

}  // namespace
}  // namespace qv
