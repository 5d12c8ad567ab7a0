// Device configuration requests: set, reset, read, and the conversions
// between settings and configuration manifest text.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logcapture.h"
#include "sparsedevicerequests.pb.h"
#include "standardrequestsfixture.h"
#include "testenv.h"
#include "varianttestutil.h"

namespace qv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Float;
using testing::Int;
using testing::LogCapture;
using testing::Setting;
using testing::Str;
using testing::VariantIs;

// These tests put configuration requests to a device and check the answers, the log and the
// settings left behind. The fixture defines three properties before each test: Gain with default
// 1, Count with default 7 and Label without a default. Requests that change the device are checked
// through Settings, which reads the state back by another request. The conversions to and from
// manifest text work on the request's data alone, so after them Settings is expected to be empty.
class ConfigurationRequests : public testing::StandardRequestsTest {
 protected:
  ConfigurationRequests() {
    AddProperty("Gain", "float", Float(1.0f));
    AddProperty("Count", "integer", Int(7));
    AddProperty("Label", "string", std::nullopt);
  }

  void AddProperty(const std::string& name, const std::string& type, std::optional<cfg::Variant> defaultValue) {
    testing::AddProperty(State(), name, type, defaultValue);
  }

  // The device's settings as GetDeviceConfiguration reports them: "name=value".
  std::vector<std::string> Settings() {
    // Only stored settings are reported: with nothing set the list is empty, although Gain and
    // Count have defaults. The tests expect the entries sorted by name, not in the order they were
    // sent.
    const auto reply = Ask<sd::GetDeviceConfiguration::Reply>(sd::GetDeviceConfiguration());
    std::vector<std::string> out;
    for (const auto& setting : reply.settings()) {
      out.push_back(setting.name() + "=" + VariantToString(setting.value(), false));
    }
    return out;
  }
};

TEST_F(ConfigurationRequests, SettingsAreStoredInOrderUntilTheFirstIncompatibleValue) {
  // The string "2.5" converts to Gain's float type and is stored, "abc" does not convert to an
  // integer and ends the request, and Label is never reached. What was stored before the failure
  // stays, so the result is Gain=2.5 and not an empty list.
  sd::SetDeviceConfiguration request;
  *request.add_settings() = Setting("Gain", Str("2.5"));
  *request.add_settings() = Setting("Count", Str("abc"));
  *request.add_settings() = Setting("Label", Str("never"));
  LogCapture logs;
  const std::optional<testing::Frames> answer = Exchange(request);
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->at(1), "qv.sd.SetDeviceConfiguration.Error");
  sd::SetDeviceConfiguration::Error error;
  ASSERT_TRUE(error.ParseFromString(answer->at(2)));
  const std::string text = "Cannot set property 'Count' to incompatible value abc; type is integer";
  EXPECT_EQ(error.message(), text);
  EXPECT_TRUE(logs.Has(text));
  // The failed request gets the error and nothing more; a reply sent after it would show up within
  // these 10 ms.
  EXPECT_FALSE(bench.Answer(10).has_value());
  EXPECT_THAT(Settings(), ElementsAre("Gain=2.5"));
}

TEST_F(ConfigurationRequests, TheErrorNamesTheValueAsItWasSent) {
  // A failed conversion of "12abc" leaves 12 behind in its copy; the error
  // still quotes what the peer sent.
  sd::SetDeviceConfiguration request;
  *request.add_settings() = Setting("Count", Str("12abc"));
  LogCapture logs;
  const std::optional<testing::Frames> answer = Exchange(request);
  ASSERT_TRUE(answer.has_value());
  sd::SetDeviceConfiguration::Error error;
  ASSERT_TRUE(error.ParseFromString(answer->at(2)));
  EXPECT_EQ(error.message(), "Cannot set property 'Count' to incompatible value 12abc; type is integer");
  // The 12 left over from the partial conversion must not reach the device either.
  EXPECT_THAT(Settings(), ::testing::IsEmpty());
}

TEST_F(ConfigurationRequests, AnUnknownPropertyIsStoredWithAWarningAtAnyVerbosity) {
  sd::SetDeviceConfiguration request;
  *request.add_settings() = Setting("Extra", Int(5));
  *request.add_settings() = Setting("Count", Str("8"));
  // The capture is set to the fatal level, far above a warning, and the warning is still expected
  // in it.
  LogCapture logs(LOG_LEVEL_FATAL);
  // Ask expects the normal reply type here, so an unknown property is no reason to refuse the
  // request.
  Ask<sd::SetDeviceConfiguration::Reply>(request);
  const LogRecord* warning = logs.Find("Setting unknown property 'Extra' on dev");
  ASSERT_NE(warning, nullptr);
  EXPECT_TRUE(warning->raw);
  EXPECT_EQ(warning->level, LOG_LEVEL_WARNING);
  // Extra was sent first but is listed second, because the report is ordered by name.
  EXPECT_THAT(Settings(), ElementsAre("Count=8", "Extra=5"));
}

TEST_F(ConfigurationRequests, SoftResetRestoresDefaultsAndHardResetRemoves) {
  struct Case {
    const char* name;
    std::optional<bool> hard;
    std::vector<std::string> after;
  };
  // Five values are stored and four names are reset. A soft reset puts Gain back to 1, leaves
  // Label present but not set, and drops Extra, which has no property to take a default from: 5 -
  // 1 = 4 keys. A hard reset removes all three: 5 - 3 = 2 keys. Count and Other are not named and
  // keep their values.
  const Case cases[] = {
      // Gain has a default, Label a property without one, Extra no property.
      {"soft (absent)", std::nullopt, {"Count=9", "Gain=1", "Label=(not set)", "Other=1"}},
      {"soft (false)", false, {"Count=9", "Gain=1", "Label=(not set)", "Other=1"}},
      {"hard", true, {"Count=9", "Other=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The device lives through all the cases, and each reset changes or removes some of these
    // values, so every case stores all five again.
    State().SetValue("Gain", 3.0f);
    State().SetValue("Count", int64_t{9});
    State().SetValue("Label", "text");
    State().SetValue("Extra", int64_t{2});
    State().SetValue("Other", int64_t{1});
    sd::ResetDeviceConfiguration reset;
    // Missing was never stored; naming it must neither fail the request nor add a key.
    for (const char* name : {"Gain", "Label", "Extra", "Missing"}) reset.add_setting_names(name);
    // The field is left out when the case has no value, so an absent flag and an explicit false
    // are tested separately.
    if (c.hard) reset.set_hard_reset(*c.hard);
    LogCapture logs(LOG_LEVEL_VERBOSE);
    Ask<sd::ResetDeviceConfiguration::Reply>(reset);
    EXPECT_TRUE(logs.Has("Before ResetDeviceConfiguration: 5 keys"));
    EXPECT_TRUE(logs.Has("After ResetDeviceConfiguration: " + std::to_string(c.after.size()) + " keys"));
    EXPECT_EQ(Settings(), c.after);
  }
}

TEST_F(ConfigurationRequests, PropertyInfoListsThePropertiesAndTheSchema) {
  auto category = std::make_shared<cfg::PropertyCategory>();
  category->set_path("Audio");
  category->set_label("Audio settings");
  State().Definitions().Categories().Register("Audio", category);
  const auto reply = Ask<sd::GetConfigurationPropertyInfo::Reply>(sd::GetConfigurationPropertyInfo());
  std::vector<std::string> names;
  for (const auto& property : reply.info().properties()) names.push_back(property.common_property().name());
  // The properties were added as Gain, Count, Label and come back sorted by name.
  EXPECT_THAT(names, ElementsAre("Count", "Gain", "Label"));
  ASSERT_EQ(reply.info().common_property_info().categories_size(), 1);
  EXPECT_EQ(reply.info().common_property_info().categories(0).path(), "Audio");
}

TEST_F(ConfigurationRequests, OneDeviceRoundTripsThroughManifestText) {
  sd::SerializeDeviceConfiguration serialize;
  serialize.set_device_name("cam");
  serialize.set_device_label("Camera");
  *serialize.add_settings() = Setting("Gain", Float(2.5f));
  *serialize.add_settings() = Setting("Mode", Str("first"));
  *serialize.add_settings() = Setting("Mode", Str("later"));
  const std::string text = Ask<sd::SerializeDeviceConfiguration::Reply>(serialize).manifest();
  // The match includes the spaces around the colon, so it depends on the writer's formatting as
  // well as on the content.
  EXPECT_THAT(text, HasSubstr("\"ManifestType\" : \"Configuration\""));
  EXPECT_THAT(text, HasSubstr("\"ConfigurationSettings\""));

  sd::DeserializeDeviceConfiguration deserialize;
  deserialize.set_manifest(text);
  const auto reply = Ask<sd::DeserializeDeviceConfiguration::Reply>(deserialize);
  EXPECT_EQ(reply.device_name(), "cam");
  EXPECT_EQ(reply.device_label(), "Camera");
  // Three settings went in and two come out: Mode was given twice, and the later value replaces
  // the first. Mode is not a defined property of the device, which does not matter to the
  // conversion.
  ASSERT_EQ(reply.settings_size(), 2);
  EXPECT_EQ(reply.settings(0).name(), "Gain");
  // The value must come back as a float and not as text; 2.5 has an exact binary form, so nothing
  // is lost on the way.
  EXPECT_THAT(reply.settings(0).value(), VariantIs(Float(2.5f)));
  EXPECT_EQ(reply.settings(1).name(), "Mode");
  EXPECT_THAT(reply.settings(1).value(), VariantIs(Str("later")));
  // The conversions leave the device alone.
  EXPECT_THAT(Settings(), ::testing::IsEmpty());
}

TEST_F(ConfigurationRequests, SeveralDevicesRoundTripInNameOrder) {
  sd::SerializeMultiDeviceConfiguration serialize;
  for (const char* name : {"zed", "alpha", "zed"}) {
    sd::DeviceConfigurationData* device = serialize.add_devices();
    device->set_device_name(name);
    device->set_device_label(std::string(name) + " label");
    *device->add_settings() = Setting("Gain", Float(1.5f));
  }
  const std::string text = Ask<sd::SerializeMultiDeviceConfiguration::Reply>(serialize).manifest();
  EXPECT_THAT(text, HasSubstr("\"Version\" : 2"));
  // Request order in the text, duplicates kept.
  const size_t firstZed = text.find("\"zed\"");
  // The closing quote in the search text keeps it from matching the labels, such as "alpha label".
  // The second zed is then searched from alpha onwards, which proves the order zed, alpha, zed.
  const size_t alpha = text.find("\"alpha\"");
  ASSERT_NE(firstZed, std::string::npos);
  EXPECT_LT(firstZed, alpha);
  EXPECT_NE(text.find("\"zed\"", alpha), std::string::npos);

  sd::DeserializeMultiDeviceConfiguration deserialize;
  deserialize.set_manifest(text);
  const auto reply = Ask<sd::DeserializeMultiDeviceConfiguration::Reply>(deserialize);
  std::vector<std::string> names;
  for (const auto& device : reply.devices()) {
    names.push_back(device.device_name() + "/" + device.device_label() + "/" + std::to_string(device.settings_size()));
  }
  // Reading sorts the records by device name, unlike writing, and both records named zed survive.
  EXPECT_THAT(names, ElementsAre("alpha/alpha label/1", "zed/zed label/1", "zed/zed label/1"));

  // One manifest without a "Manifests" list is one record.
  deserialize.set_manifest(R"({"ManifestType": "Configuration", "DeviceName": "solo", "DeviceType": ""})");
  const auto single = Ask<sd::DeserializeMultiDeviceConfiguration::Reply>(deserialize);
  ASSERT_EQ(single.devices_size(), 1);
  EXPECT_EQ(single.devices(0).device_name(), "solo");
}

TEST_F(ConfigurationRequests, ManifestTextFromARequestNeverReadsIncludes) {
  const std::string dir = testing::MakeTempDir("includes");
  const std::string included = dir + "/extra.json";
  // The included file has to exist; otherwise the absence of Secret below would prove nothing
  // about includes being skipped.
  ASSERT_TRUE(testing::WriteTextFile(
      included, R"({"ManifestType": "Configuration", "DeviceName": "cam", "DeviceType": "",
                    "ConfigurationSettings": {"Secret": 42}})"));
  sd::DeserializeDeviceConfiguration request;
  request.set_manifest(R"({"ManifestType": "Configuration", "DeviceName": "cam", "DeviceType": "",
                          "Includes": [")" + included + R"("], "ConfigurationSettings": {"Gain": 2}})");
  LogCapture logs;
  const auto reply = Ask<sd::DeserializeDeviceConfiguration::Reply>(request);
  std::vector<std::string> names;
  for (const auto& setting : reply.settings()) names.push_back(setting.name());
  // Reading the include would add Secret to the list. The request is also answered normally, so an
  // include entry is ignored rather than refused.
  EXPECT_THAT(names, ElementsAre("Gain"));
}

TEST_F(ConfigurationRequests, UnreadableManifestTextIsAnsweredWithTheParseError) {
  // The brackets balance, 100000 opening and 100000 closing, so the nesting depth is what this
  // text puts to the test. It is used both as a settings value and as the whole text.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The texts range from no JSON at all, through a root that is not an object, to members that are
  // missing or of the wrong type; all of them get the same error message.
  const std::string texts[] = {
      "",
      "not json",
      "[1, 2]",
      "{\"ManifestType\": \"Configuration\"}",  // no device name
      "{\"ManifestType\": \"Nonsense\", \"DeviceName\": \"x\"}",
      "{\"Manifests\": 5}",
      "{\"Manifests\": [{\"DeviceName\": {\"a\": 1}}]}",
      "{\"ManifestType\": \"Configuration\", \"DeviceName\": \"x\", \"ConfigurationSettings\": " + deep + "}",
      deep,
  };
  for (const std::string& text : texts) {
    // The trace is cut to 60 characters because the nested texts are over 200000 characters long.
    SCOPED_TRACE(text.substr(0, 60));
    LogCapture logs;
    sd::DeserializeDeviceConfiguration single;
    single.set_manifest(text);
    EXPECT_EQ(AskError(single), "manifest parse error (see log)");
    // The log is checked before the second request, since both conversions write to the same
    // capture and the line could otherwise be the other one's.
    EXPECT_TRUE(logs.Has("manifest parse error (see log)"));
    sd::DeserializeMultiDeviceConfiguration multi;
    multi.set_manifest(text);
    EXPECT_EQ(AskError(multi), "manifest parse error (see log)");
    EXPECT_FALSE(bench.Answer(5).has_value());
  }
  EXPECT_THAT(Settings(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace qv
