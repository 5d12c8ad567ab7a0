/*
 * Checks how a JSON section of properties is turned into CommonProperty records, and how relative
 * path values are anchored at a named root. The fixture loads a small schema into defs, and Parse
 * wraps a section, runs ParseProperties and collects what the receiver gets in parsed. Parsing can
 * also write to defs, because a property with its own limits registers a simple type there, so the
 * order of parses within one test matters. The path test works on process environment variables
 * instead and needs no fixture.
 */
#include "propertyutils.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logcapture.h"
#include "osutils.h"
#include "varianttestutil.h"

namespace qv {
namespace {

using testing::FloatList;
using testing::Int;
using testing::LogCapture;
using testing::ParseJson;
using testing::Str;
using testing::VariantIs;
using ::testing::Contains;
using ::testing::IsEmpty;

// Supplies the names the cases use: an enumeration whose first value is Off, an array type, and
// one category. Names outside this schema, such as Nope, are deliberately undefined.
const char kSchema[] = R"({
  "EnumerationTypes": {"Switch": {"Values": ["Off", "On"]}},
  "ArrayTypes": [{"Name": "Points", "ElementType": "point3"}],
  "PropertyCategories": [{"Path": "Display", "Label": "Display"}]
})";

class PropertiesTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no case runs against a
  // half-loaded schema.
  void SetUp() override { ASSERT_TRUE(ParseConfigurationSchema(ParseJson(kSchema), defs)); }

  // Section is pasted into the surrounding object as it is, so it must be valid JSON. The receiver
  // accepts each property it is given, so a false result comes from the parser. Properties
  // delivered before a failure stay in parsed.
  bool Parse(const std::string& section) {
    parsed.clear();
    return ParseProperties("ConfigurationProperties for 'Dev'",
                           ParseJson(R"({"ConfigurationProperties": )" + section + "}"), "ConfigurationProperties",
                           defs, [this](const Json::Value&, const cfg::CommonProperty& property) {
                             parsed[property.name()] = property;
                             return true;
                           });
  }

  ConfigurationDefinitions defs;
  std::map<std::string, cfg::CommonProperty> parsed;
};

struct PropertyCase {
  const char* json;  // the value of property "P"
  bool ok;
  std::string lastError;  // "" when no error is expected
  // Runs only when the parse is expected to succeed. An empty function means the result and the
  // errors are checked but not the property.
  std::function<void(const cfg::CommonProperty&)> check;
};

TEST_F(PropertiesTest, CompletesTypeAndDefault) {
  const std::string p = "ConfigurationProperties for 'Dev' 'P'";
  // Type and Default complete each other. A missing Type is inferred from the Default, so 5 gives
  // integer and [1.5, 2] gives floatList. A missing Default comes from the Type: three zeros for
  // vec3, the first value Off for Switch. Types such as keyOrButton and Points have no such
  // default and still pass, while an undefined type without a Default fails. The "12abc" case
  // reports Default 12 because a failed coercion has already replaced the text with the number it
  // could read.
  const PropertyCase cases[] = {
      {R"({"Default": 5})", true, "",
       [](const cfg::CommonProperty& c) {
         EXPECT_EQ(c.type(), "integer");
         // The label falls back to the property's name, while a missing description becomes an
         // empty string.
         EXPECT_EQ(c.label(), "P");
         EXPECT_EQ(c.description(), "");
         EXPECT_TRUE(c.has_user_visible());
         EXPECT_TRUE(c.user_visible());
         // In protobuf this holds only when the required fields are set, so it shows that a
         // property given nothing but a Default comes out complete.
         EXPECT_TRUE(c.IsInitialized());
       }},
      {R"({"Default": [1.5, 2]})", true, "", [](const cfg::CommonProperty& c) { EXPECT_EQ(c.type(), "floatList"); }},
      {R"({"Type": "vec3"})", true, "",
       [](const cfg::CommonProperty& c) { EXPECT_THAT(c.default_value(), VariantIs(FloatList({0, 0, 0}))); }},
      {R"({"Type": "keyOrButton"})", true, "", [](const cfg::CommonProperty& c) { EXPECT_FALSE(c.has_default_value()); }},
      {R"({"Type": "Points"})", true, "", [](const cfg::CommonProperty& c) { EXPECT_FALSE(c.has_default_value()); }},
      {R"({"Type": "Switch"})", true, "",
       [](const cfg::CommonProperty& c) { EXPECT_THAT(c.default_value(), VariantIs(Str("Off"))); }},
      {R"({"Type": "Nope"})", false, p + " should have a Default (I can't guess for type Nope)", {}},
      {R"({"Type": "float", "Default": 3})", true, "",
       [](const cfg::CommonProperty& c) { EXPECT_THAT(c.default_value(), VariantIs(testing::Float(3))); }},
      {R"({"Type": "integer", "Default": "12abc"})", false, p + " has mismatched Type integer and Default 12", {}},
      {R"({"Type": "integer", "Default": "abc"})", false, p + " has mismatched Type integer and Default abc", {}},
      {R"({"Type": "Switch", "Default": "off"})", false, p + " has unknown value 'off' for enumeration Switch", {}},
      {R"({"Type": "Switch", "Default": ""})", true, "", {}},
      {R"({"Type": "Switch", "Default": 1})", false, p + " should have a string value for enumeration Switch", {}},
      {R"({})", false, p + " should have a Type or Default", {}},
      {R"(5)", false, p + " should be an object", {}},
      {R"({"Default": null})", false, p + " cannot contain null value", {}},
      {R"({"Default": 1, "Metadata": {"unit": "m"}})", true, "",
       [](const cfg::CommonProperty& c) {
         ASSERT_EQ(c.metadata().fields_size(), 1);
         EXPECT_EQ(c.metadata().fields(0).key(), "unit");
         EXPECT_THAT(c.metadata().fields(0).value(), VariantIs(Str("m")));
       }},
      {R"({"Default": 1, "Metadata": null})", true, "",
       [](const cfg::CommonProperty& c) { EXPECT_TRUE(c.has_metadata()); }},
      {R"({"Default": 1, "Metadata": 5})", false, "Metadata is not an object", {}},
      {R"({"Default": 1, "Priority": 3, "UserVisible": false, "Label": "L", "Description": 5,
           "Category": "Display"})",
       true, "",
       [](const cfg::CommonProperty& c) {
         EXPECT_EQ(c.priority(), 3);
         EXPECT_FALSE(c.user_visible());
         EXPECT_EQ(c.label(), "L");
         // A number is accepted as text and becomes "5". The Label case with an array further down
         // shows that a list is not.
         EXPECT_EQ(c.description(), "5");
         EXPECT_EQ(c.category(), "Display");
       }},
      {R"({"Default": 1, "Priority": 10000000000})", false, p + " Priority should be a 32-bit integer", {}},
      {R"({"Default": 1, "Priority": "3"})", false, p + " Priority should be a 32-bit integer", {}},
      {R"({"Default": 1, "Label": ["L"]})", false, p + " Label should be text", {}},
      {R"({"Default": 1, "UserVisible": "yes"})", false, p + " UserVisible should be a boolean", {}},
      {R"({"Type": "float", "LowerLimit": 0, "UpperLimit": 10})", true, "",
       [this](const cfg::CommonProperty& c) {
         // Limits cannot be kept on the property itself, so a simple type named after it, P plus
         // SimpleType, is registered in defs and takes the place of the declared type float.
         EXPECT_EQ(c.type(), "PSimpleType");
         EXPECT_THAT(c.default_value(), VariantIs(testing::Float(0)));
         const auto type = defs.SimpleTypes().Find("PSimpleType");
         ASSERT_NE(type, nullptr);
         EXPECT_EQ(type->base_type(), "float");
         // The JSON limits 0 and 10 are integers. They are converted to the base type, so later
         // clamping compares floats with floats.
         EXPECT_THAT(type->lower_limit(), VariantIs(testing::Float(0)));
         EXPECT_THAT(type->upper_limit(), VariantIs(testing::Float(10)));
       }},
      {R"({"Default": 2, "LowerLimit": null})", true, "",
       [this](const cfg::CommonProperty& c) {
         // A LowerLimit of null is not an error and still leads to a simple type of its own. The
         // Default keeps its integer kind.
         EXPECT_EQ(c.type(), "PSimpleType");
         EXPECT_TRUE(defs.SimpleTypes().Find("PSimpleType")->has_base_type());
         EXPECT_THAT(c.default_value(), VariantIs(Int(2)));
       }},
      {R"({"Type": "float", "UpperLimit": 1, "OutOfRangeHandling": "clamp"})", false,
       p + " cannot define OutOfRangeHandling unless both LowerLimit and UpperLimit are provided", {}},
  };
  for (const PropertyCase& c : cases) {
    SCOPED_TRACE(c.json);
    // The definitions outlive each case. Without this, the second case with limits would find
    // PSimpleType already registered and fail with the overlap error.
    defs.SimpleTypes().Unregister("PSimpleType");
    LogCapture log(LOG_LEVEL_TRACE);
    EXPECT_EQ(Parse(std::string(R"({"P": )") + c.json + "}"), c.ok);
    const auto errors = log.Errors();
    // Only the last error is compared, so messages logged earlier on the way to the final one do
    // not matter. An unexpected error in a passing case is still caught, because lastError is then
    // empty.
    EXPECT_EQ(errors.empty() ? "" : errors.back(), c.lastError);
    if (c.ok && c.check) {
      // Stops before parsed["P"], which would otherwise insert an empty property and let the check
      // run on it.
      ASSERT_EQ(parsed.count("P"), 1u);
      c.check(parsed["P"]);
    }
  }
}

TEST_F(PropertiesTest, UnresolvedNamesAreWarnings) {
  LogCapture log(LOG_LEVEL_TRACE);
  // Q carries a Default on purpose: an undefined type only gets as far as a warning when there is
  // no default to guess. Both unresolved names are kept in the property as written.
  EXPECT_TRUE(Parse(R"({"P": {"Type": "integer", "Category": "Nope"}, "Q": {"Type": "Nope", "Default": 1}})"));
  EXPECT_THAT(log.Warnings(), ::testing::ElementsAre(
                                  "ConfigurationProperties for 'Dev' 'P' has undefined category 'Nope'",
                                  "ConfigurationProperties for 'Dev' 'Q' has undefined type 'Nope'"));
  EXPECT_EQ(parsed["P"].category(), "Nope");
  EXPECT_EQ(parsed["Q"].type(), "Nope");
}

TEST_F(PropertiesTest, SectionShapes) {
  {
    LogCapture log(LOG_LEVEL_TRACE);
    EXPECT_TRUE(Parse("{}"));
    // A null receiver is fine here because the section is absent and there is nothing to deliver.
    // An absent section counts as success, just like an empty one, but leaves a verbose trace.
    EXPECT_TRUE(ParseProperties("Owner", ParseJson("{}"), "ConfigurationProperties", defs, nullptr));
    const LogRecord* trace = log.Find("Owner: no ConfigurationProperties found");
    ASSERT_NE(trace, nullptr);
    EXPECT_EQ(trace->level, LOG_LEVEL_VERBOSE);
  }
  // The first capture has ended with its block, so the two never overlap and FirstError cannot
  // pick up a record from above.
  LogCapture log(LOG_LEVEL_TRACE);
  EXPECT_FALSE(ParseProperties("Owner", ParseJson(R"({"ConfigurationProperties": []})"), "ConfigurationProperties",
                               defs, [](const Json::Value&, const cfg::CommonProperty&) { return true; }));
  EXPECT_EQ(log.FirstError(), "Owner: ConfigurationProperties is expected to be an object");
}

TEST_F(PropertiesTest, ReadsInNameOrderAndStopsWhenTheReceiverRefuses) {
  std::vector<std::string> seen;
  const Json::Value manifest =
      ParseJson(R"({"ConfigurationProperties": {"b": {"Default": 1}, "a": {"Default": 2}, "c": {"Default": 3}}})");
  // The manifest lists b, a, c, but JsonCpp keeps object members sorted by key, so a arrives
  // first. The receiver refuses b, which ends the reading before c and makes the whole call return
  // false.
  EXPECT_FALSE(ParseProperties("Owner", manifest, "ConfigurationProperties", defs,
                               [&](const Json::Value& json, const cfg::CommonProperty& property) {
                                 EXPECT_TRUE(json.isObject());
                                 seen.push_back(property.name());
                                 return property.name() != "b";
                               }));
  EXPECT_THAT(seen, ::testing::ElementsAre("a", "b"));
}

TEST_F(PropertiesTest, SecondParseOfOwnLimitsOverlaps) {
  const std::string section = R"({"Speed": {"Type": "integer", "LowerLimit": 0, "UpperLimit": 10}})";
  // The first parse registers SpeedSimpleType in defs. The second finds that name taken and fails,
  // although the section is identical, so the same definitions cannot take one section with limits
  // twice.
  ASSERT_TRUE(Parse(section));
  LogCapture log(LOG_LEVEL_TRACE);
  EXPECT_FALSE(Parse(section));
  EXPECT_EQ(log.FirstError(),
            "ConfigurationProperties for 'Dev' 'Speed' unexpectedly overlaps another simple type (SpeedSimpleType); "
            "make an explicit type or fix this bug");
}

TEST(ResolveRelativePath, AnchorsAtTheNamedRoot) {
  // The expected paths below are formed by plain appending, so they depend on both directories
  // ending in a separator.
  const std::string home = GetUserHomeDirectory();
  const std::string config = GetUserConfigDirectory();
  ASSERT_EQ(unsetenv("QVSDK"), 0);
  // With the variable unset there is no root to anchor at, and the relative path comes back
  // unchanged.
  EXPECT_EQ(ResolveRelativePathPropertyValue("QVSDK", "lib/x"), "lib/x");
  ASSERT_EQ(setenv("QVSDK", "/opt/sdk", 1), 0);
  ASSERT_EQ(setenv("QV_VEK_DATA", "/srv/data", 1), 0);
  // The path "a/../a/b" shows that the result is normalized: it collapses to a/b even for NONE,
  // where no root is added. USER_TEMP resolves to the user's config directory. An absolute path
  // ignores the root in each case.
  const std::pair<const char*, std::string> cases[] = {
      {"NONE", "a/../a/b"},
      {"QVSDK", "/opt/sdk/a/b"},
      {"QV_VEK_DATA", "/srv/data/a/b"},
      {"USER_HOME", home + "a/b"},
      {"USER_TEMP", config + "a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveRelativePathPropertyValue(c.first, "a/../a/b"), c.second) << c.first;
    EXPECT_EQ(ResolveRelativePathPropertyValue(c.first, "/abs/file"), "/abs/file") << c.first;
  }
  LogCapture log(LOG_LEVEL_TRACE);
  // Root names are matched with case. The lower-case spelling is treated as unknown, which gives a
  // warning and the path as it was.
  EXPECT_EQ(ResolveRelativePathPropertyValue("qvsdk", "a"), "a");
  EXPECT_EQ(log.Warnings(), std::vector<std::string>{"Unhandled RelativePathRoot 'qvsdk'"});
  // The environment belongs to the whole process, so the variables are removed for tests that run
  // later.
  unsetenv("QVSDK");
  unsetenv("QV_VEK_DATA");
}

}  // namespace
}  // namespace qv
