/*
 * Exercises ConfigurationState from the outside: values go in through the SetValue forms, are
 * clamped by the limits of the property's simple type, and come back through GetValue, which
 * creates a missing setting from its property default. The fixture registers the limited types and
 * the properties that name them in a fresh state for each test. Other tests follow the
 * notifications that setting and resetting send, and what a copied state shares with its source.
 * Tests that check messages open a LogCapture before the call under test, because the logger is
 * process-wide and filters by level.
 */
#include "configurationstate.h"

#include <memory>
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
using testing::IntList;
using testing::LogCapture;
using testing::Str;
using testing::StringList;
using testing::VariantIs;
using ::testing::ElementsAre;

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddLimitedType("GainRange", "float", testing::Float(0.5f), testing::Float(1.5f));
    AddLimitedType("CountRange", "integer", Int(0), Int(10));
    AddProperty("Gain", "GainRange");
    AddProperty("Count", "CountRange");
    AddProperty("Plain", "float");
    AddProperty("Orientation", "quat");
    AddProperty("Path", "string", Str("default.recording"));
  }

  // The registry key and the type's own name are the same string, since properties refer to a type
  // by that name. The limits are copied in, so temporaries may be passed. Their kind matters:
  // float limits and integer limits clamp different variant kinds.
  void AddLimitedType(const std::string& name, const std::string& base, const cfg::Variant& lower,
                      const cfg::Variant& upper) {
    auto type = std::make_shared<cfg::SimpleType>();
    type->set_name(name);
    type->set_base_type(base);
    *type->mutable_lower_limit() = lower;
    *type->mutable_upper_limit() = upper;
    type->set_out_of_range_handling(cfg::OUT_OF_RANGE_HANDLING_WRAP);  // not consulted: always clamped
    state.Definitions().SimpleTypes().Register(name, type);
  }

  // With a null def the default field stays unset rather than holding an empty value, so the state
  // has to derive a default from the type. Orientation relies on this.
  void AddProperty(const std::string& name, const std::string& type, const cfg::Variant* def = nullptr) {
    auto property = std::make_shared<cfg::ConfigurationProperty>();
    property->mutable_common_property()->set_name(name);
    property->mutable_common_property()->set_type(type);
    if (def) *property->mutable_common_property()->mutable_default_value() = *def;
    state.Properties().Register(name, property);
  }
  // Lets a temporary such as Str("default.recording") be passed. Its address is only used during
  // the call, where the value is copied into the property.
  void AddProperty(const std::string& name, const std::string& type, const cfg::Variant& def) {
    AddProperty(name, type, &def);
  }

  ConfigurationState state;
};

TEST_F(StateTest, NumbersAreHeldWithinTheLimitsOfThePropertysSimpleType) {
  struct FloatCase {
    const char* name;
    float in;
    float out;
  };
  // The plain float form clamps for both kinds of limit and stores a float: Count set to 11.5 is
  // held at 10 and reads back as Float(10), not as an integer. Plain has no limits, so 99 passes
  // through.
  for (const FloatCase& c : {FloatCase{"Gain", 2.0f, 1.5f}, {"Gain", -1.0f, 0.5f}, {"Gain", 1.0f, 1.0f},
                             {"Count", 11.5f, 10.0f}, {"Count", -1.0f, 0.0f}, {"Plain", 99.0f, 99.0f}}) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.in));
    state.SetValue(c.name, c.in);
    EXPECT_THAT(state.GetValue(c.name), VariantIs(testing::Float(c.out)));
    if (std::string(c.name) != "Count") {  // the variant form clamps floats by float limits only
      state.SetValue(c.name, testing::Float(c.in));
      EXPECT_THAT(state.GetValue(c.name), VariantIs(testing::Float(c.out)));
    }
  }
  // Gain allows 0.5 to 1.5, and 1 is the only whole number in that range. So 0 is raised to 1 and
  // 5 is lowered to 1, and the result stays an integer although the property's base type is float.
  struct IntegerCase {
    const char* name;
    int64_t in;
    int64_t out;
  };
  // Float limits hold an integer at the nearest whole numbers inside them.
  for (const IntegerCase& c : {IntegerCase{"Count", 20, 10}, {"Count", -5, 0}, {"Count", 7, 7},
                               {"Gain", 0, 1}, {"Gain", 5, 1}}) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.in));
    state.SetValue(c.name, c.in);
    EXPECT_THAT(state.GetValue(c.name), VariantIs(Int(c.out)));
    if (std::string(c.name) == "Count") {  // likewise integers by integer limits
      state.SetValue(c.name, Int(c.in));
      EXPECT_THAT(state.GetValue(c.name), VariantIs(Int(c.out)));
    }
  }
}

TEST_F(StateTest, VariantOfAnotherKindThanTheLimitsIsStoredUnclampedAndReported) {
  LogCapture log(LOG_LEVEL_TRACE);
  // 7 lies above Gain's upper limit of 1.5, yet it is stored as given because an integer variant
  // is not compared with float limits. Each limit is checked separately, which gives two errors,
  // the lower one first.
  state.SetValue("Gain", Int(7));
  EXPECT_THAT(state.GetValue("Gain"), VariantIs(Int(7)));
  EXPECT_THAT(log.Errors(), ElementsAre("Lower limit type does not match property type for setting Gain",
                                        "Upper limit type does not match property type for setting Gain"));
}

TEST_F(StateTest, FirstUseMakesTheSettingWithThePropertyDefault) {
  // Orientation was declared without a default, so its type supplies one: a quat starts as 1, 0,
  // 0, 0 and not as four zeros.
  EXPECT_THAT(state.GetValue("Orientation"), VariantIs(FloatList({1, 0, 0, 0})));
  EXPECT_THAT(*state.GetMutableValue("Path"), VariantIs(Str("default.recording")));
  // The read above inserted the setting. GetValue therefore changes the state, and Find is the way
  // to look without creating anything.
  EXPECT_NE(state.Settings().Find("Orientation"), nullptr);

  // The warning checked below is withheld at LOG_LEVEL_INFO, so the capture needs at least verbose
  // level even though the record itself is a warning.
  LogCapture log(LOG_LEVEL_VERBOSE);
  const cfg::Variant& none = state.GetValue("Undeclared");
  EXPECT_EQ(none.value_case(), cfg::Variant::VALUE_NOT_SET);
  const auto setting = state.Settings().Find("Undeclared");
  ASSERT_NE(setting, nullptr);
  EXPECT_EQ(setting->name(), "Undeclared");
  EXPECT_FALSE(setting->has_value());
  const LogRecord* warning = log.Find("Configuration setting Undeclared does not exist, creating empty setting");
  ASSERT_NE(warning, nullptr);
  EXPECT_TRUE(warning->raw);
  EXPECT_EQ(warning->level, LOG_LEVEL_WARNING);
}

TEST_F(StateTest, MissingPropertyWarningOnlyAtVerboseLevel) {
  LogCapture log(LOG_LEVEL_INFO);
  state.GetValue("Undeclared");
  EXPECT_TRUE(log.Records().empty());
}

// The name x has no property, hence no type or limits, and each call may switch the stored kind
// freely.
TEST_F(StateTest, SetValueFormsReplaceTheValueWhateverItsKind) {
  state.SetValue("x", std::vector<int32_t>{1, -2});
  EXPECT_THAT(state.GetValue("x"), VariantIs(IntList({1, -2})));
  state.SetValue("x", std::vector<std::string>{"a", "b"});
  EXPECT_THAT(state.GetValue("x"), VariantIs(StringList({"a", "b"})));
  state.SetValue("x", std::vector<float>{0.5f});
  EXPECT_THAT(state.GetValue("x"), VariantIs(FloatList({0.5f})));
  state.SetValue("x", std::vector<bool>{true});
  EXPECT_THAT(state.GetValue("x"), VariantIs(testing::BoolList({true})));
  // A literal would convert to bool in preference to std::string if no form took a character
  // pointer or otherwise caught it. Expecting text here, and a boolean two lines on, keeps the two
  // apart.
  state.SetValue("x", "text");
  EXPECT_THAT(state.GetValue("x"), VariantIs(Str("text")));
  state.SetValue("x", true);
  EXPECT_THAT(state.GetValue("x"), VariantIs(testing::Bool(true)));
}

TEST_F(StateTest, ValueListenersRunBeforeChangeListenersAndLateAdditionsWait) {
  std::vector<std::string> calls;
  state.AddValueListener("Gain", [&] { calls.push_back("value"); });
  EXPECT_THAT(calls, ElementsAre("value"));  // called once on adding
  calls.clear();
  state.AddChangeListener([&](const std::string& name) {
    calls.push_back("change " + name);
    // Adding a listener from inside a notification must neither disturb the running pass nor join
    // it. The first SetValue thus gives no "late" entry. The second runs the one added before it,
    // while the listener added during that pass waits again.
    state.AddChangeListener([&](const std::string& n) { calls.push_back("late " + n); });
  });
  state.SetValue("Gain", 1.0f);
  EXPECT_THAT(calls, ElementsAre("value", "change Gain"));
  calls.clear();
  state.SetValue("Other", "x");
  EXPECT_THAT(calls, ElementsAre("change Other", "late Other"));
}

TEST_F(StateTest, ResetRemovesTheSettingAndNotifies) {
  std::vector<std::string> changes;
  state.AddChangeListener([&](const std::string& name) { changes.push_back(name); });
  // Declaring Path does not create a setting, so there is nothing to remove: the result is false
  // and no listener is called.
  EXPECT_FALSE(state.ResetValue("Path"));
  EXPECT_TRUE(changes.empty());

  state.SetValue("Path", "other.recording");
  changes.clear();
  EXPECT_TRUE(state.ResetValue("Path"));
  EXPECT_THAT(changes, ElementsAre("Path"));
  // Checked with Find before the GetValue below, because that read would create the setting again
  // from the property default.
  EXPECT_EQ(state.Settings().Find("Path"), nullptr);
  EXPECT_THAT(state.GetValue("Path"), VariantIs(Str("default.recording")));
}

TEST_F(StateTest, CopiesShareSettingsButKeepTheirOwnListeners) {
  state.SetValue("Path", "first");
  int originalCalls = 0;
  state.AddChangeListener([&](const std::string&) { ++originalCalls; });

  ConfigurationState copy = state;
  int copyCalls = 0;
  copy.AddChangeListener([&](const std::string&) { ++copyCalls; });
  originalCalls = 0;

  // Both states still refer to the same setting record for Path, so this write is visible through
  // the original as well.
  copy.SetValue("Path", "second");
  EXPECT_THAT(state.GetValue("Path"), VariantIs(Str("second")));
  EXPECT_EQ(copyCalls, 1);
  EXPECT_EQ(originalCalls, 1);  // the copy carries the listeners it was copied with

  state.SetValue("Path", "third");
  EXPECT_EQ(copyCalls, 1);

  // The reset drops the record from the copy's own collection only. The original keeps it, with
  // the value "third".
  EXPECT_TRUE(copy.ResetValue("Path"));
  EXPECT_THAT(state.GetValue("Path"), VariantIs(Str("third")));
  copy.SetValue("Path", "fresh");  // a new record, only in the copy
  EXPECT_THAT(state.GetValue("Path"), VariantIs(Str("third")));
}

TEST_F(StateTest, CoercesAgainstTheStatesDefinitions) {
  cfg::Variant value = Str("12");
  // The state is passed where other callers pass plain definitions. CountRange is found through it
  // and leads to its base type integer, so the text "12" becomes the integer 12.
  EXPECT_TRUE(CoerceVariantToType(value, "CountRange", state));
  EXPECT_THAT(value, VariantIs(Int(12)));
}

}  // namespace
}  // namespace qv
