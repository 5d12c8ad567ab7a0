/*
 * Parses the settings section of a manifest into a configuration state and checks the stored
 * values, the properties created for unknown names, and the errors. The fixture declares an
 * integer and a boolean property, whose types decide how incoming values are read, and counts the
 * calls of a change listener. The last test uses the conversion into a plain map, which needs
 * neither a state nor declared properties.
 */
#include "configurationsettingutils.h"

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logcapture.h"
#include "varianttestutil.h"

namespace qv {
namespace {

using testing::Bool;
using testing::Int;
using testing::LogCapture;
using testing::ParseJson;
using testing::Str;
using testing::VariantIs;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first pair is spelled out because braces alone would give the loop no element type to
    // deduce.
    for (auto [name, type] : {std::pair<const char*, const char*>{"Count", "integer"}, {"Flag", "boolean"}}) {
      auto property = std::make_shared<cfg::ConfigurationProperty>();
      property->mutable_common_property()->set_name(name);
      property->mutable_common_property()->set_type(type);
      state.Properties().Register(name, property);
    }
    state.AddChangeListener([this](const std::string&) { ++notifications; });
  }

  // The second argument names the member to read, so each manifest has to wrap its settings in an
  // object under that name.
  bool Parse(const std::string& manifest) {
    return ParseConfigurationSettings(ParseJson(manifest), "ConfigurationSettings", state);
  }

  ConfigurationState state;
  int notifications = 0;
};

// Texts are coerced to the declared type: "7" is stored as the integer 7 and "y" as true.
TEST_F(SettingsTest, DeclaredSettingsTakeThePropertysType) {
  ASSERT_TRUE(Parse(R"({"ConfigurationSettings": {"Count": "7", "Flag": "y"}})"));
  EXPECT_THAT(state.GetValue("Count"), VariantIs(Int(7)));
  EXPECT_THAT(state.GetValue("Flag"), VariantIs(Bool(true)));
  EXPECT_EQ(state.Settings().Find("Count")->name(), "Count");
  // Filling the state from a manifest must not call the change listeners.
  EXPECT_EQ(notifications, 0);
}

// The property is derived from the value: true gives type "boolean" with true as its default, and
// 0.5 gives "float". It is marked as not visible to the user.
TEST_F(SettingsTest, UndeclaredSettingGetsAHiddenPropertyOfItsKind) {
  ASSERT_TRUE(Parse(R"({"ConfigurationSettings": {"Extra": true, "Ratio": 0.5}})"));
  const auto extra = state.Properties().Find("Extra");
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(extra->common_property().type(), "boolean");
  EXPECT_FALSE(extra->common_property().user_visible());
  EXPECT_THAT(extra->common_property().default_value(), VariantIs(Bool(true)));
  EXPECT_EQ(extra->common_property().label(), "Extra");
  EXPECT_EQ(state.Properties().Find("Ratio")->common_property().type(), "float");
  EXPECT_TRUE(extra->IsInitialized());
}

TEST_F(SettingsTest, RefusedValueStopsAtThatSettingAndKeepsTheEarlierOnes) {
  LogCapture log(LOG_LEVEL_FATAL);  // the refusal is logged whatever the verbosity
  // Members are visited in ascending key order, so "A" is stored, "Count" is refused and "Flag" is
  // never reached. What was stored before the failure stays.
  EXPECT_FALSE(Parse(R"({"ConfigurationSettings": {"A": 1, "Count": "many", "Flag": "maybe"}})"));
  EXPECT_NE(state.Settings().Find("A"), nullptr);
  EXPECT_EQ(state.Settings().Find("Count"), nullptr);
  EXPECT_EQ(state.Settings().Find("Flag"), nullptr);
  const LogRecord* refusal = log.Find("Configuration setting 'Count' has defined Type integer but value many");
  ASSERT_NE(refusal, nullptr);
  EXPECT_TRUE(refusal->raw);
  EXPECT_EQ(refusal->level, LOG_LEVEL_ERROR);
}

TEST_F(SettingsTest, SectionShapes) {
  // A missing section, a null one and an empty one all succeed and store nothing.
  for (const char* manifest : {"{}", R"({"ConfigurationSettings": null})", R"({"ConfigurationSettings": {}})"}) {
    EXPECT_TRUE(Parse(manifest)) << manifest;
  }
  EXPECT_TRUE(state.Settings().Empty());

  LogCapture log(LOG_LEVEL_TRACE);
  EXPECT_FALSE(Parse(R"({"ConfigurationSettings": [1]})"));
  EXPECT_EQ(log.FirstError(), "ConfigurationSettings is expected to be an object");
  EXPECT_FALSE(Parse(R"({"ConfigurationSettings": {"Z": null}})"));
  // The capture spans both parses, so the last error is the one that belongs to the null value.
  EXPECT_EQ(log.Errors().back(), "Configuration setting 'Z' cannot contain null value");
}

TEST(SettingsObject, ConvertsMembersIntoAMap) {
  std::map<std::string, cfg::ConfigurationSetting> settings;
  ASSERT_TRUE(ConvertJsonObjectToConfigurationSettings("x", ParseJson(R"({"b": "t", "a": 2})"), settings));
  ASSERT_EQ(settings.size(), 2u);
  EXPECT_THAT(settings["a"].value(), VariantIs(Int(2)));
  // The map key is the only place that holds the name here, whereas settings parsed into a state
  // also carry it in the record.
  EXPECT_FALSE(settings["b"].has_name());

  LogCapture log(LOG_LEVEL_TRACE);
  EXPECT_FALSE(ConvertJsonObjectToConfigurationSettings("array", ParseJson("[1]"), settings));
  EXPECT_FALSE(ConvertJsonObjectToConfigurationSettings("x", ParseJson(R"({"c": 1, "d": null})"), settings));
  EXPECT_THAT(log.Errors(), ::testing::ElementsAre("setting contains unexpected array type (expected object)",
                                                   "Configuaration setting 'd' cannot contain null value"));
  // The map is filled member by member and not restored on failure: "c" was added before "d" was
  // refused.
  EXPECT_EQ(settings.count("c"), 1u);
}

}  // namespace
}  // namespace qv
