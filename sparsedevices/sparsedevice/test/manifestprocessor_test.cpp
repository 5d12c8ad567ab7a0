// Reading device and configuration manifests.
#include "manifestprocessor.h"

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logcapture.h"
#include "testenv.h"
#include "varianttestutil.h"

namespace qv {
namespace {

using testing::FloatList;
using testing::Int;
using testing::LogCapture;
using testing::Str;
using testing::VariantIs;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Feeds JSON text and files to ManifestProcessor and checks the return value, the stored entries,
// the application names and the logged messages together. Most rules sit in tables whose rows each
// run on a new processor, so no row sees the entries of another. A document can fail at two
// stages: before its manifests are read, which leaves earlier entries alone, or while they are
// read, which empties the whole list. Application names are taken over ahead of the manifests and
// survive a later failure. Loading from a file differs from loading text in that it merges the
// files listed under Includes.
std::vector<std::string> Names(const ManifestProcessor& processor) {
  std::vector<std::string> names;
  for (const auto& data : processor.GetDatas()) names.push_back(data.deviceName);
  return names;
}

TEST(ManifestProcessor, FileWithIncludesFillsEveryField) {
  const std::string dir = testing::MakeTempDir("manifest");
  // The observer channels are given only in this file, so finding them in the result shows that
  // the include was merged.
  ASSERT_TRUE(testing::WriteTextFile(dir + "/channels.json", R"({"ObserverChannels": ["Head", "Eyes"]})"));
  ASSERT_TRUE(testing::WriteTextFile(dir + "/device.json", R"({
    // comments are allowed in files
    "Includes": ["channels.json"],
    "ApplicationName": "Rewindle",
    "ApplicationLabel": "Rewindle Playback",
    "ManifestType": "SparseDevice",
    "DeviceName": "Player",
    "DeviceLabel": "Playback device",
    "DeviceType": "Playback",
    "UpdateHertz": "realtime",
    "ProducerChannels": ["Clock", 7],
    "CustomChannels": [{"ChannelName": "Clock", "ChannelType": "Timestamp", "ChannelLabel": "Playback clock",
                        "DefaultProducer": "Player", "Resizable": 1, "UserVisible": false}],
    "AutomapProducerChannels": false,
    "EnumerationTypes": {"Mode": {"Values": ["Loop", "Once"]}},
    "PropertyCategories": [{"Path": "Playback", "Label": "Playback"}],
    "ConfigurationProperties": {
      "RecordingPath": {"Type": "string", "Default": "default.recording", "Category": "Playback"},
      "Mode": {"Type": "Mode"},
      "Speed": {"Type": "float", "Default": 1, "LowerLimit": 0.25, "UpperLimit": 4}
    },
    "ConfigurationSettings": {"Mode": "once", "Speed": "2", "Loose": [1, 2]}
  })"));
  ManifestProcessor processor;
  ASSERT_TRUE(processor.ProcessManifest(dir + "/device.json"));
  EXPECT_EQ(processor.GetApplication().applicationName, "Rewindle");
  EXPECT_EQ(processor.GetApplication().applicationLabel, "Rewindle Playback");
  // The device's AutomapProducerChannels is false in this manifest, but that setting stays with
  // the device and does not switch on the application-wide flag.
  EXPECT_FALSE(processor.GetApplication().disableAutoMapping);
  ASSERT_EQ(processor.GetDatas().size(), 1u);
  ManifestProcessor::ManifestData& data = processor.GetData();
  EXPECT_EQ(data.deviceName, "Player");
  EXPECT_EQ(data.deviceLabel, "Playback device");
  EXPECT_EQ(data.deviceType, "Playback");
  EXPECT_EQ(data.updateHertz, 30.0f);
  // A number in a channel list is accepted and becomes its text, here 7 to "7".
  EXPECT_THAT(data.producerChannels, ElementsAre("Clock", "7"));
  EXPECT_THAT(data.observerChannels, ElementsAre("Head", "Eyes"));
  ASSERT_EQ(data.customChannels.size(), 1u);
  const ChannelDescriptor& clock = *data.customChannels[0];
  EXPECT_EQ(clock.name, "Clock");
  EXPECT_EQ(clock.label, "Playback clock");
  EXPECT_EQ(clock.channelType, "Timestamp");
  EXPECT_EQ(clock.defaultProducer, "Player");
  // The manifest gives the number 1, which counts as true.
  EXPECT_TRUE(clock.resizable);
  EXPECT_FALSE(clock.userVisible);
  EXPECT_FALSE(data.automapProducerChannels);

  ConfigurationState& state = data.configurationState;
  EXPECT_NE(state.Definitions().Categories().Find("Playback"), nullptr);
  EXPECT_THAT(state.GetValue("RecordingPath"), VariantIs(Str("default.recording")));
  // The setting says "once"; it is matched to the enumeration without regard to case and stored in
  // the declared spelling, "Once". It also replaces the need for a Default, which Mode does not
  // have.
  EXPECT_THAT(state.GetValue("Mode"), VariantIs(Str("Once")));
  // The setting is the text "2", converted to a float because the property is declared as one. It
  // takes precedence over the Default of 1.
  EXPECT_THAT(state.GetValue("Speed"), VariantIs(testing::Float(2)));
  // The property is declared as "float" but reports a type named after itself; code that looks at
  // the type must expect this name.
  EXPECT_EQ(state.Properties().Find("Speed")->common_property().type(), "SpeedSimpleType");
  // No property declares "Loose", so its type is worked out from the value [1, 2].
  EXPECT_EQ(state.Properties().Find("Loose")->common_property().type(), "integerList");
  state.SetValue("Speed", testing::Float(10));
  // Values are held to the declared limits: 10 is above the UpperLimit of 4 and is stored as 4
  // rather than refused.
  EXPECT_THAT(state.GetValue("Speed"), VariantIs(testing::Float(4)));
}

TEST(ManifestProcessor, MinimalManifestsTakeTheDefaults) {
  ManifestProcessor processor;
  ASSERT_TRUE(processor.ProcessManifestString(R"({"ManifestType": "SparseDevice", "DeviceName": "d",
                                                  "DeviceType": "t"})"));
  // Loaded into the same processor to show that a lone Configuration manifest needs no DeviceType,
  // whereas a SparseDevice manifest does.
  ASSERT_TRUE(processor.ProcessManifestString(R"({"ManifestType": "Configuration", "DeviceName": "c"})"));
  EXPECT_EQ(processor.GetApplication().applicationName, "UnknownApplication");
  EXPECT_EQ(processor.GetApplication().applicationLabel, "Unknown Application");
  ASSERT_THAT(Names(processor), ElementsAre("c", "d"));
  const auto* device = processor.FindData("d");
  // Without a DeviceLabel the device name serves as the label.
  EXPECT_EQ(device->deviceLabel, "d");
  EXPECT_EQ(device->updateHertz, 0.0f);
  EXPECT_TRUE(device->producerChannels.empty());
  EXPECT_TRUE(device->customChannels.empty());
  EXPECT_TRUE(device->automapProducerChannels);
  EXPECT_TRUE(device->configurationState.Settings().Empty());
  const auto* configuration = processor.FindData("c");
  EXPECT_EQ(configuration->deviceLabel, "c");
  EXPECT_EQ(configuration->deviceType, "");
}

TEST(ManifestProcessor, ApplicationDefaultsDoNotOverwriteEarlierNames) {
  ManifestProcessor processor;
  processor.GetMutableApplication().applicationName = "Given";
  EXPECT_TRUE(processor.ProcessManifestString(R"({"Manifests": []})"));
  // The document names no application. The name set beforehand stays, and only the label, which
  // nobody set, gets its default.
  EXPECT_EQ(processor.GetApplication().applicationName, "Given");
  EXPECT_EQ(processor.GetApplication().applicationLabel, "Unknown Application");
  EXPECT_FALSE(processor.ProcessManifestString(R"({"ApplicationName": "Other", "ManifestType": "Bad"})"));
  EXPECT_EQ(processor.GetApplication().applicationName, "Other");  // applied although the manifest failed
}

// One row of the Documents table. The errors are the complete list in the order logged, so a row
// that succeeds must log no error, and a row that fails must log no extra one.
struct DocumentCase {
  const char* name;
  const char* json;
  bool ok;
  std::vector<std::string> errors;
  std::vector<std::string> names;  // the entries afterwards (the processor starts with "kept")
};

TEST(ManifestProcessor, Documents) {
  // The same wording is logged when a single manifest repeats an entry that an earlier call
  // loaded, as the row for "kept" shows.
  const std::string duplicate = "Found duplicate entry for device a in multi-manifest, which is forbidden";
  // Where a failure strikes decides what is left. Broken JSON, a root that is no object, a bad
  // ApplicationName or a Manifests member that is no array leave "kept" in place. Any failure
  // inside a manifest empties the list, including good elements read before it: with [a, 5], both
  // "a" and "kept" are gone. In a Manifests array each element is read as a device and needs a
  // DeviceType, even if its own type says Configuration; that type only lifts the ban on
  // duplicates. A null element ends the array, so the 5 after it is not reached and causes no
  // error.
  const DocumentCase cases[] = {
      {"no type", R"({"DeviceName": "a", "DeviceType": "t"})", false,
       {"Manifest does not contain a ManifestType field which is required", "Invalid Manifest type"}, {}},
      {"lower-case type", R"({"ManifestType": "sparsedevice", "DeviceName": "a", "DeviceType": "t"})", false,
       {"Invalid Manifest type"}, {}},
      {"type not text", R"({"ManifestType": ["SparseDevice"], "DeviceName": "a"})", false,
       {"Manifest field ManifestType should be text", "Invalid Manifest type"}, {}},
      {"manifests not an array", R"({"Manifests": {"DeviceName": "a"}})", false,
       {"Found Manifests entry for multiple manifests, but not expected array type"}, {"kept"}},
      {"manifests win over the type", R"({"ManifestType": "Bad", "Manifests": [
          {"DeviceName": "b", "DeviceType": "t"}, {"DeviceName": "a", "DeviceType": "t"}]})",
       true, {}, {"a", "b", "kept"}},
      {"device path for every element", R"({"Manifests": [{"ManifestType": "Configuration", "DeviceName": "a"}]})",
       false, {"Manifest does not contain a DeviceType field which is required"}, {}},
      {"duplicates clear everything", R"({"Manifests": [{"DeviceName": "a", "DeviceType": "t"},
          {"DeviceName": "a", "DeviceType": "t"}]})",
       false, {duplicate}, {}},
      {"configuration duplicates are allowed", R"({"Manifests": [
          {"ManifestType": "Configuration", "DeviceName": "a", "DeviceType": ""},
          {"ManifestType": "Configuration", "DeviceName": "a", "DeviceType": ""}]})",
       true, {}, {"a", "a", "kept"}},
      {"duplicate of an existing entry", R"({"ManifestType": "Configuration", "DeviceName": "kept"})", false,
       {"Found duplicate entry for device kept in multi-manifest, which is forbidden"}, {}},
      {"stops at null", R"({"Manifests": [{"DeviceName": "a", "DeviceType": "t"}, null, 5]})", true, {},
       {"a", "kept"}},
      {"element not an object", R"({"Manifests": [{"DeviceName": "a", "DeviceType": "t"}, 5]})", false,
       {"Manifest should be a JSON object"}, {}},
      {"no device name", R"({"ManifestType": "SparseDevice", "DeviceType": "t"})", false,
       {"Manifest does not contain a DeviceName field which is required"}, {}},
      {"device name an object", R"({"ManifestType": "SparseDevice", "DeviceName": {}, "DeviceType": "t"})", false,
       {"Manifest field DeviceName should be text"}, {}},
      {"failing schema", R"({"ManifestType": "SparseDevice", "DeviceName": "a", "DeviceType": "t",
          "Constants": []})",
       false, {"Constants is not an object"}, {}},
      {"failing property", R"({"ManifestType": "Configuration", "DeviceName": "a",
          "ConfigurationProperties": {"P": {}}})",
       false, {"ConfigurationProperties for 'a' 'P' should have a Type or Default"}, {}},
      {"producers not an array", R"({"ManifestType": "SparseDevice", "DeviceName": "a", "DeviceType": "t",
          "ProducerChannels": "Clock"})",
       false, {"Producer Channels should be an array"}, {}},
      {"observers not an array", R"({"ManifestType": "SparseDevice", "DeviceName": "a", "DeviceType": "t",
          "ObserverChannels": {}})",
       false, {"Observer Channels should be an array"}, {}},
      {"channel name a list", R"({"ManifestType": "SparseDevice", "DeviceName": "a", "DeviceType": "t",
          "ObserverChannels": [["x"]]})",
       false, {"ObserverChannels should hold channel names"}, {}},
      {"root an array", "[]", false, {"Manifest should be a JSON object"}, {"kept"}},
      {"root a number", "5", false, {"Manifest should be a JSON object"}, {"kept"}},
      {"root a text", "\"x\"", false, {"Manifest should be a JSON object"}, {"kept"}},
      {"application name an object", R"({"ApplicationName": {}, "Manifests": []})", false,
       {"Manifest field ApplicationName should be text"}, {"kept"}},
      {"not JSON", R"({"ManifestType": )", false,
       {"Failed to parse manifest JSON data\n* Line 1, Column 18\n  Syntax error: value, object or array expected.\n"},
       {"kept"}},
  };
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestProcessor processor;
    // Loaded before the capture starts, so that only messages from the document under test are
    // compared.
    ASSERT_TRUE(processor.ProcessManifestString(R"({"ManifestType": "Configuration", "DeviceName": "kept"})"));
    LogCapture log(LOG_LEVEL_TRACE);
    EXPECT_EQ(processor.ProcessManifestString(c.json), c.ok);
    EXPECT_EQ(log.Errors(), c.errors);
    EXPECT_EQ(Names(processor), c.names);
  }
}

TEST(ManifestProcessor, UpdateRates) {
  // A row gives the raw JSON for UpdateHertz, so text values carry their own quotes. The rate is
  // checked only in rows that succeed and the error only in rows that fail.
  struct Case {
    const char* json;
    bool ok;
    float hertz;
    const char* error;
  };
  // The three words are matched without regard to case and stand for 10, 30 and 1001. Numbers pass
  // unchanged, zero and negative ones included, and 1e300 is too large for a float and becomes
  // infinity. An explicit null is an error, unlike a missing UpdateHertz, which gives 0.
  const Case cases[] = {
      {"\"REALTIME\"", true, 30, ""},
      {"\"standard\"", true, 10, ""},
      {"\"Unlimited\"", true, 1001, ""},
      {"0", true, 0, ""},
      {"-5", true, -5, ""},
      {"2.5", true, 2.5f, ""},
      {"1e300", true, std::numeric_limits<float>::infinity(), ""},
      {"true", false, 0, "UpdateHertz should be a numeric or a string"},
      {"null", false, 0, "UpdateHertz should be a numeric or a string"},
      {"[10]", false, 0, "UpdateHertz should be a numeric or a string"},
      {"\"fast\"", false, 0, "UpdateHertz should be standard, realtime, or unlimited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    LogCapture log(LOG_LEVEL_FATAL);  // the rate errors are written whatever the verbosity
    ManifestProcessor processor;
    EXPECT_EQ(processor.ProcessManifestString(std::string(R"({"ManifestType": "SparseDevice", "DeviceName": "d",
        "DeviceType": "t", "UpdateHertz": )") + c.json + "}"),
              c.ok);
    if (c.ok) {
      EXPECT_EQ(processor.GetData().updateHertz, c.hertz);
    } else {
      const LogRecord* error = log.Find(c.error);
      ASSERT_NE(error, nullptr);
      EXPECT_TRUE(error->raw);
    }
  }
  // 7 is neither zero nor one of the named rates, so any write to the output by the failing call
  // would be noticed.
  float untouched = 7;
  LogCapture log(LOG_LEVEL_TRACE);
  EXPECT_FALSE(ManifestProcessor::ParseUpdateHertz(Json::Value("slow"), untouched));
  EXPECT_EQ(untouched, 7);
}

TEST(ManifestProcessor, CustomChannels) {
  // Left open after a comma: each use appends one CustomChannels member and the closing brace.
  const std::string prefix = R"({"ManifestType": "SparseDevice", "DeviceName": "d", "DeviceType": "t", )";
  {
    ManifestProcessor processor;
    // Only the two required fields carry a value, which brings out the defaults: the label repeats
    // the name, the producer is "undefined" and the channel is visible. A null Resizable is
    // accepted and counts as false.
    ASSERT_TRUE(processor.ProcessManifestString(
        prefix + R"("CustomChannels": [{"ChannelName": "Gaze", "ChannelType": "Vec3", "Resizable": null}]})"));
    const ChannelDescriptor& gaze = *processor.GetData().customChannels.at(0);
    EXPECT_EQ(gaze.label, "Gaze");
    EXPECT_EQ(gaze.defaultProducer, "undefined");
    EXPECT_FALSE(gaze.resizable);
    EXPECT_TRUE(gaze.userVisible);
  }
  struct Case {
    const char* channels;
    bool ok;
    const char* error;
  };
  // One bad channel fails the whole manifest even when a good one precedes it. An element that is
  // no object is reported as lacking a ChannelName. The text "no" is not converted to a boolean,
  // although Resizable accepts the number 1.
  const Case cases[] = {
      {R"({"ChannelName": "Gaze", "ChannelType": "Vec3"})", true, ""},  // not an array: ignored
      {R"([{"ChannelName": "Gaze", "ChannelType": "Vec3"}, {"ChannelName": "Bad"}])", false,
       "Custom Channel does not have a ChannelType field which is required"},
      {R"([{"ChannelType": "Vec3"}])", false, "Custom Channel does not have a ChannelName field which is required"},
      {R"([3])", false, "Custom Channel does not have a ChannelName field which is required"},
      {R"([{"ChannelName": "G", "ChannelType": "Vec3", "UserVisible": "no"}])", false,
       "Custom Channel UserVisible should be a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    LogCapture log(LOG_LEVEL_TRACE);
    ManifestProcessor processor;
    EXPECT_EQ(processor.ProcessManifestString(prefix + R"("CustomChannels": )" + c.channels + "}"), c.ok);
    // The row that succeeds expects an empty text here, so ignoring a CustomChannels value that is
    // no array must not log an error.
    EXPECT_EQ(log.FirstError(), c.error);
    if (c.ok) {
      EXPECT_TRUE(processor.GetData().customChannels.empty());
    }
  }
}

TEST(ManifestProcessor, AutomapNeedsAJsonBoolean) {
  ManifestProcessor processor;
  ASSERT_TRUE(processor.ProcessManifestString(
      R"({"ManifestType": "SparseDevice", "DeviceName": "d", "DeviceType": "t", "AutomapProducerChannels": "false"})"));
  // The text "false" is neither converted nor refused: the manifest loads and the flag keeps its
  // default of true. This is more lenient than UserVisible, where text fails the manifest.
  EXPECT_TRUE(processor.GetData().automapProducerChannels);
}

TEST(ManifestProcessor, UnknownArrayElementTypeIsARawWarning) {
  // At this level an ordinary warning would not be recorded, so finding one shows that it is
  // written past the verbosity setting.
  LogCapture log(LOG_LEVEL_FATAL);
  ManifestProcessor processor;
  ASSERT_TRUE(processor.ProcessManifestString(R"({"ManifestType": "SparseDevice", "DeviceName": "d",
      "DeviceType": "t", "ArrayTypes": [{"Name": "Grid", "ElementType": "cell"},
                                        {"Name": "Line", "ElementType": "point2"}]})"));
  // The type is named with its device in front, "d.Grid", and the unknown element type is only
  // warned about; the manifest still loads.
  const LogRecord* warning = log.Find("d.Grid has undefined element type 'cell'");
  ASSERT_NE(warning, nullptr);
  EXPECT_TRUE(warning->raw);
  // Exactly one record: "point2" is a known element type, so "Line" adds nothing.
  EXPECT_EQ(log.Records().size(), 1u);
}

TEST(ManifestProcessor, FileLoads) {
  ManifestProcessor processor;
  LogCapture log(LOG_LEVEL_TRACE);
  // An empty path counts as success: it is logged and adds no entry. A path to a file that does
  // not exist fails.
  EXPECT_TRUE(processor.ProcessManifest(""));
  EXPECT_TRUE(log.Has("Empty path passed to ManifestProcessor::ProcessManifest"));
  EXPECT_FALSE(processor.ProcessManifest(testing::TestRoot() + "/missing.json"));
  // Only the start of the message is compared, up to the line break after the path; the details
  // that follow are left open.
  EXPECT_THAT(log.Errors(), ::testing::Contains(::testing::StartsWith(
                                "Failed to parse manifest JSON data from " + testing::TestRoot() + "/missing.json\n")));
  EXPECT_TRUE(processor.GetMutableDatas().empty());
}

// Text from other processes: never a crash, never a file read.
TEST(ManifestProcessor, HostileTextFailsCleanly) {
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  // The 990 nested objects sit inside ConfigurationSettings inside the root, which makes 992
  // levels. The 2000 levels of the text above are refused, so the reader's limit lies between the
  // two.
  const std::string deepObject = [] {
    std::string text = R"({"ManifestType": "Configuration", "DeviceName": "d", "ConfigurationSettings": {"s": )";
    for (int i = 0; i < 990; ++i) text += R"({"a": )";
    text += "1";
    for (int i = 0; i < 990; ++i) text += "}";
    return text + "}}";
  }();
  // A root array would be refused at any depth, so the second text repeats the nesting within an
  // object. The others are well-formed JSON with a value the manifest cannot use: numbers outside
  // the integer or float range, given as numbers or as text, and objects or lists where a name or
  // a plain value belongs. Out of range is an error for a property Default, while UpdateHertz
  // turns it into infinity.
  const std::string texts[] = {
      deep,
      R"({"ManifestType": "SparseDevice", "DeviceName": "d", "DeviceType": "t", "Constants": {"X": )" + deep + "}}",
      R"({"ManifestType": "SparseDevice", "DeviceName": "d", "DeviceType": "t",
          "ConfigurationProperties": {"P": {"Type": "integer", "Default": 99999999999999999999999}}})",
      R"({"ManifestType": "SparseDevice", "DeviceName": "d", "DeviceType": "t",
          "ConfigurationProperties": {"P": {"Type": "integer", "Default": "99999999999999999999999"}}})",
      R"({"ManifestType": "SparseDevice", "DeviceName": "d", "DeviceType": "t",
          "ConfigurationProperties": {"P": {"Type": "float", "Default": "1e99999"}}})",
      R"({"ManifestType": "SparseDevice", "DeviceName": "d", "DeviceType": "t",
          "EnumerationTypes": {"E": {"Enums": [{"Name": {"x": 1}}]}}})",
      R"({"ManifestType": "SparseDevice", "DeviceName": "d", "DeviceType": "t", "SimpleTypes": [[1]]})",
      R"({"ManifestType": "SparseDevice", "DeviceName": "d", "DeviceType": "t",
          "ConfigurationProperties": {"P": {"Default": 1, "Category": {}}}})",
      R"({"ManifestType": "Configuration", "DeviceName": "d", "ConfigurationSettings": {"s": [[1]]}})",
  };
  for (const std::string& text : texts) {
    // Shortened because the nested texts run to thousands of characters.
    SCOPED_TRACE(text.substr(0, 120));
    LogCapture log(LOG_LEVEL_TRACE);
    ManifestProcessor processor;
    EXPECT_FALSE(processor.ProcessManifestString(text));
    // A refusal must also say why, so each failing text has to leave at least one error in the
    // log.
    EXPECT_FALSE(log.Errors().empty());
    EXPECT_TRUE(processor.GetMutableDatas().empty());
  }
  // Deep but within the reader's limit: accepted.
  ManifestProcessor processor;
  EXPECT_TRUE(processor.ProcessManifestString(deepObject));
}

TEST(ManifestProcessor, TextNeverMergesIncludes) {
  const std::string dir = testing::MakeTempDir("includes");
  // Supplies just the DeviceType, the one required field the main document leaves out. Whether
  // loading succeeds thus shows whether the include was merged.
  ASSERT_TRUE(testing::WriteTextFile(dir + "/extra.json", R"({"DeviceType": "FromFile"})"));
  // The data directory is where a file's includes are also looked for.
  ASSERT_EQ(setenv("QV_VEK_DATA", dir.c_str(), 1), 0);
  const std::string text = R"({"ManifestType": "SparseDevice", "DeviceName": "d", "Includes": ["extra.json"]})";

  ManifestProcessor processor;
  LogCapture log(LOG_LEVEL_TRACE);
  // Fails even though the data directory now holds extra.json: for text, the Includes member has
  // no effect.
  EXPECT_FALSE(processor.ProcessManifestString(text));
  EXPECT_EQ(log.FirstError(), "Manifest does not contain a DeviceType field which is required");

  // The same document loaded as a file does merge it.
  ASSERT_TRUE(testing::WriteTextFile(dir + "/main.json", text));
  // The same processor can be used again, because the failed attempt left no entry "d" that would
  // now count as a duplicate.
  ASSERT_TRUE(processor.ProcessManifest(dir + "/main.json"));
  EXPECT_EQ(processor.GetData().deviceType, "FromFile");
  // The environment belongs to the whole process, so the variable is removed to keep later tests
  // from finding includes in this directory.
  unsetenv("QV_VEK_DATA");
}

}  // namespace
}  // namespace qv
