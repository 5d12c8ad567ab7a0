// Looking entries up, sharing between copies, and the serialised form.
#include "manifestprocessor.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logcapture.h"
#include "varianttestutil.h"

namespace qv {
namespace {

using testing::FloatList;
using testing::Int;
using testing::LogCapture;
using testing::Map;
using testing::ParseJson;
using testing::Str;
using testing::VariantIs;
using ::testing::ElementsAre;

// Checks how a ManifestProcessor hands out the ManifestData records it holds, what two copies of a
// record share, and which JSON text records turn into. The lookup tests fill a processor through
// GetData or ProcessManifestString and compare the stored order, which Names reduces to device
// names. The serialisation tests build records by hand and feed the written text to a second
// processor, so that writer and reader are held to the same format. Warnings are matched as exact
// lists, so a LogCapture has to exist before the calls it observes.
std::vector<std::string> Names(const std::vector<ManifestProcessor::ManifestData>& datas) {
  std::vector<std::string> names;
  for (const auto& data : datas) names.push_back(data.deviceName);
  return names;
}

TEST(ManifestLookups, GetDataMakesWhatIsMissing) {
  ManifestProcessor processor;
  {
    LogCapture log(LOG_LEVEL_TRACE);
    EXPECT_TRUE(processor.GetDatas().empty());
    EXPECT_EQ(processor.FindData("x"), nullptr);
    ManifestProcessor::ManifestData& data = processor.GetData();
    EXPECT_EQ(data.deviceName, "");
    EXPECT_EQ(data.updateHertz, 0.0f);
    EXPECT_TRUE(data.automapProducerChannels);
    // The list is exact, so the lookups in this block log these two warnings and nothing else; the
    // null result of FindData adds no warning about "x".
    EXPECT_THAT(log.Warnings(), ElementsAre("Manifest datas empty", "No manifest data found, creating empty data..."));
  }
  // Removes the nameless entry made above. Left in place, it would show up as a fourth name in the
  // list below.
  processor.ClearDatas();
  LogCapture log(LOG_LEVEL_TRACE);
  processor.GetData("ab");
  processor.GetData("a");
  processor.GetData("B");
  // GetData returns a reference to the stored entry, so the label set here is seen by the FindData
  // call below. The name already exists, so this call adds no warning.
  processor.GetData("a").deviceLabel = "found";
  // Entries are kept sorted by name, not in the order of creation. The comparison is by character
  // code: "B" comes before "a", and "a" before the longer "ab".
  EXPECT_THAT(Names(processor.GetDatas()), ElementsAre("B", "a", "ab"));
  EXPECT_EQ(processor.FindData("a")->deviceLabel, "found");
  // With three entries, a lookup without a name gives the first in sorted order and logs the last
  // warning of the list below.
  EXPECT_EQ(processor.GetData().deviceName, "B");
  EXPECT_THAT(log.Warnings(), ElementsAre("Unable to find manifest entry for ab, creating empty data...",
                                          "Unable to find manifest entry for a, creating empty data...",
                                          "Unable to find manifest entry for B, creating empty data...",
                                          "More than one manifest data entry found, returning first data entry"));
}

TEST(ManifestLookups, EntriesAccumulateUntilCleared) {
  ManifestProcessor processor;
  ASSERT_TRUE(processor.ProcessManifestString(R"({"Manifests": [{"DeviceName": "b", "DeviceType": "t"}]})"));
  ASSERT_TRUE(processor.ProcessManifestString(R"({"Manifests": [{"DeviceName": "a", "DeviceType": "t"},
                                                                {"DeviceName": "c", "DeviceType": "t"}]})"));
  // Entries of the second document are sorted in among those of the first: "b" was loaded first,
  // yet ends up between "a" and "c".
  EXPECT_THAT(Names(processor.GetDatas()), ElementsAre("a", "b", "c"));
  processor.GetMutableApplication().applicationName = "App";
  processor.ClearDatas();
  EXPECT_TRUE(processor.GetMutableDatas().empty());
  EXPECT_EQ(processor.GetApplication().applicationName, "App");
}

const char kDevice[] = R"({"ManifestType": "SparseDevice", "DeviceName": "d", "DeviceType": "t",
    "CustomChannels": [{"ChannelName": "Clock", "ChannelType": "Timestamp"}],
    "ConfigurationProperties": {"Path": {"Default": "a"}}})";

TEST(ManifestData, CopiesShareSettingsAndDescriptors) {
  ManifestProcessor processor;
  ASSERT_TRUE(processor.ProcessManifestString(kDevice));
  ManifestProcessor::ManifestData& original = processor.GetData();
  original.configurationState.GetValue("Path");  // the setting exists before copying
  ManifestProcessor::ManifestData copy = original;
  copy.configurationState.SetValue("Path", "b");
  // The original reads "b" instead of its default "a": copying a record copies the handle to a
  // setting, not the setting, so a write through either record shows in both.
  EXPECT_THAT(original.configurationState.GetValue("Path"), VariantIs(Str("b")));
  // Compares pointers, not contents: both records refer to one descriptor object.
  EXPECT_EQ(copy.customChannels[0], original.customChannels[0]);

  copy = copy;  // self-assignment keeps everything
  EXPECT_EQ(copy.deviceName, "d");
  EXPECT_THAT(copy.configurationState.GetValue("Path"), VariantIs(Str("b")));

  auto clones = copy.CloneCustomChannels();
  ASSERT_EQ(clones.size(), 1u);
  // Cloning is the deep counterpart to copying the record: the pointers differ while the
  // descriptors they point to compare equal.
  EXPECT_NE(clones[0].get(), original.customChannels[0].get());
  EXPECT_EQ(*clones[0], *original.customChannels[0]);
  clones.clear();  // an owner that destroys its clones leaves the record's own intact
  EXPECT_EQ(original.customChannels[0]->name, "Clock");
}

TEST(ManifestSerialisation, ConfigurationManifestOfOneDevice) {
  ManifestProcessor::ManifestData data;
  data.deviceName = "Cam";
  data.deviceLabel = "Camera";
  data.updateHertz = 30;  // not written
  data.configurationState.SetValue("Exposure", int64_t{5});
  data.configurationState.SetValue("Gains", std::vector<float>{0.5f, 2});
  data.configurationState.GetValue("Empty");  // no value: left out
  // The whole text is compared, so key order, the three-space indent and the final newline are
  // part of the format. An empty DeviceType is still written, and the float 2 appears as 2.0 while
  // the integer 5 stays 5.
  EXPECT_EQ(ManifestProcessor::SerializeManifestData(data),
            "{\n"
            "   \"ConfigurationSettings\" : {\n"
            "      \"Exposure\" : 5,\n"
            "      \"Gains\" : [ 0.5, 2.0 ]\n"
            "   },\n"
            "   \"DeviceLabel\" : \"Camera\",\n"
            "   \"DeviceName\" : \"Cam\",\n"
            "   \"DeviceType\" : \"\",\n"
            "   \"ManifestType\" : \"Configuration\"\n"
            "}\n");
  ManifestProcessor::ManifestData bare;
  // A record without settings has no settings object at all; isNull holds for an absent member as
  // well as for an explicit null.
  EXPECT_TRUE(ManifestProcessor::ManifestDataToJson(bare)["ConfigurationSettings"].isNull());
}

TEST(ManifestSerialisation, ReadsBackWhatItWrites) {
  std::vector<ManifestProcessor::ManifestData> datas(3);
  datas[0].deviceName = "b";
  datas[0].configurationState.SetValue("Point", std::vector<float>{1, 2, 3});
  datas[0].configurationState.SetValue("Map", Map({{"k", Str("v")}, {"n", Int(2)}}));
  datas[1].deviceName = "a";
  datas[1].deviceLabel = "A";
  datas[1].configurationState.SetValue("On", true);
  datas[2].deviceName = "a";  // a second entry of the same name reads back too

  ManifestProcessor reader;
  ASSERT_TRUE(reader.ProcessManifestString(ManifestProcessor::SerializeManifests(datas)));
  // Written in the order b, a, a and read back sorted. The two "a" entries pass because records
  // are written as Configuration manifests, which may repeat a name within one document.
  ASSERT_THAT(Names(reader.GetDatas()), ElementsAre("a", "a", "b"));
  const auto* b = reader.FindData("b");
  EXPECT_EQ(b->deviceType, "");
  // b points to a const record, and GetValue can add a setting, so the reads go through a copy of
  // the state.
  ConfigurationState state = b->configurationState;
  EXPECT_THAT(state.GetValue("Point"), VariantIs(FloatList({1, 2, 3})));
  EXPECT_THAT(state.GetValue("Map"), VariantIs(Map({{"k", Str("v")}, {"n", Int(2)}})));
  // Two entries are called "a", and only datas[1] has the setting "On". The lookup therefore has
  // to give the earlier of the two.
  EXPECT_THAT(reader.FindData("a")->configurationState.Settings().Find("On")->value(), VariantIs(testing::Bool(true)));
  EXPECT_EQ(reader.SerializeManifests(), ManifestProcessor::SerializeManifests(reader.GetDatas()));

  ManifestProcessor single;
  // The text of a single record carries its own ManifestType, so it loads without a surrounding
  // Manifests array.
  ASSERT_TRUE(single.ProcessManifestString(ManifestProcessor::SerializeManifestData(datas[1])));
  EXPECT_EQ(single.GetData().deviceLabel, "A");

  ManifestProcessor empty;
  ASSERT_TRUE(empty.ProcessManifestString(ManifestProcessor::SerializeManifestData(ManifestProcessor::ManifestData())));
  EXPECT_TRUE(empty.GetData().configurationState.Settings().Empty());
}

TEST(ManifestSerialisation, EmptyListStillHasTheShape) {
  const Json::Value json = ParseJson(ManifestProcessor::SerializeManifests({}));
  // The array is written even with nothing in it. Without the Manifests member a reader would take
  // the document for a single manifest and refuse it for its missing ManifestType.
  EXPECT_TRUE(json["Manifests"].isArray());
  EXPECT_EQ(json["Manifests"].size(), 0u);
  EXPECT_EQ(json["Version"].asInt(), 2);
}

TEST(PlaybackManifest, DeclaresTheRecordingPath) {
  ManifestProcessor processor;
  ASSERT_TRUE(processor.ProcessManifestString(R"({
    "ApplicationName": "Rewindle",
    "ApplicationLabel": "Rewindle Playback",
    "ManifestType": "SparseDevice",
    "DeviceName": "Rewindle",
    "DeviceLabel": "Rewindle Playback Device",
    "DeviceType": "Playback",
    "UpdateHertz": "realtime",
    "ProducerChannels": [],
    "ObserverChannels": [],
    "PropertyCategories": [{"Path": "Playback", "Label": "Playback"}],
    "ConfigurationProperties": {
      "RecordingPath": {"Type": "string", "Default": "default.recording", "Label": "Recording path",
                        "Description": "Recording archive to play back", "Category": "Playback"}
    }
  })"));
  ManifestProcessor::ManifestData device = processor.GetData();
  EXPECT_EQ(device.updateHertz, 30.0f);
  // No setting was given, so the value comes from the property's Default.
  EXPECT_THAT(*device.configurationState.GetMutableValue("RecordingPath"), VariantIs(Str("default.recording")));
  cfg::CommonPropertyInfo info;
  FillConfigurationPropertyInfo(device.configurationState.Definitions(), info);
  // IsInitialized is protobuf's check that all required fields are set, so the property
  // description filled in from the manifest is complete enough to serialise.
  EXPECT_TRUE(info.IsInitialized());
  EXPECT_EQ(info.categories_size(), 1);
}

}  // namespace
}  // namespace qv
