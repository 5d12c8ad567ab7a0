/*
 * Feeds JSON schemas to the parser and compares the return value, the logged messages and the
 * definitions that result. Most tests are tables run by one helper, which gives each case a fresh
 * set of definitions and its own log capture. The tables also fix the order of the sections, what
 * survives a failed parse, and which problems are only warnings or logged without failing. The
 * last test covers the making of display labels from names, which the parser cases rely on when a
 * label is missing.
 */
#include "configurationschema.h"

#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logcapture.h"
#include "varianttestutil.h"

namespace qv {
namespace {

using testing::Int;
using testing::LogCapture;
using testing::ParseJson;
using testing::Str;
using testing::VariantIs;

// One row of a table. The check is optional and also runs after a failed parse, so a row can state
// what was kept up to the failure.
struct SchemaCase {
  const char* name;
  const char* json;
  bool ok;
  std::string firstError;  // "" when no error is expected
  std::function<void(const ConfigurationDefinitions&)> check;
};

// The capture has to exist before the parse to see its messages. Only the first error is compared,
// so further errors logged on the way out do not affect a case.
void RunCases(const std::vector<SchemaCase>& cases) {
  for (const SchemaCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(LOG_LEVEL_TRACE);
    // A new set for each case lets rows reuse names such as "M" or "T" without running into the
    // redefinition error.
    ConfigurationDefinitions defs;
    EXPECT_EQ(ParseConfigurationSchema(ParseJson(c.json), defs), c.ok);
    EXPECT_EQ(log.FirstError(), c.firstError);
    // Rows that pass {} hold an empty function, and calling one would throw.
    if (c.check) c.check(defs);
  }
}

// A null section counts as absent, while any other wrong kind fails the parse. The message wording
// differs between sections and is compared in full.
TEST(SchemaParser, SectionsOfTheWrongKind) {
  RunCases({
      {"empty", "{}", true, "", [](const ConfigurationDefinitions& d) { EXPECT_TRUE(d.Constants().Empty()); }},
      {"null sections", R"({"Constants": null, "SimpleTypes": null, "PropertyCategories": null})", true, "", {}},
      {"constants", R"({"Constants": []})", false, "Constants is not an object", {}},
      {"enumerations", R"({"EnumerationTypes": 1})", false, "EnumerationTypes should be an object", {}},
      {"simple types", R"({"SimpleTypes": {}})", false, "SimpleTypes is not an array", {}},
      {"array types", R"({"ArrayTypes": "x"})", false, "ArrayTypes is not an array", {}},
      {"categories", R"({"PropertyCategories": {}})", false, "PropertyCategories should be an array", {}},
      {"stops at the first failing section", R"({"Constants": {"N": 3}, "SimpleTypes": {}, "ArrayTypes": [
          {"Name": "A", "ElementType": "integer"}]})",
       false, "SimpleTypes is not an array",
       [](const ConfigurationDefinitions& d) {
         // Constants are read before simple types and array types after them. The failure in the
         // middle keeps "N" and never reaches "A": there is no rollback, so after a false result
         // the definitions may be partly filled.
         EXPECT_NE(d.Constants().Find("N"), nullptr);
         EXPECT_TRUE(d.ArrayTypes().Empty());
       }},
  });
}

// An enumeration has a short form, "Values" with bare scalars, and a full form, "Enums" with
// objects; at least one must be present and "Values" wins when both are. Names must be unique
// within an enumeration. "UserVisible" may be a boolean or the number 0, but a text such as "no"
// is refused.
TEST(SchemaParser, ConstantsAndEnumerations) {
  RunCases({
      {"constant values", R"({"Constants": {"Size": [1, 2], "Name": "x"}})", true, "",
       [](const ConfigurationDefinitions& d) {
         EXPECT_THAT(d.Constants().Find("Size")->value(), VariantIs(testing::IntList({1, 2})));
         EXPECT_EQ(d.Constants().Find("Name")->name(), "Name");
       }},
      {"null constant", R"({"Constants": {"X": null}})", false, "Constants.X cannot contain null value", {}},
      {"simple form", R"({"EnumerationTypes": {"Mode": {"Values": ["a", 2, true], "Default": "a"}}})", true, "",
       [](const ConfigurationDefinitions& d) {
         const auto mode = d.Enumerations().Find("Mode");
         // A failed ASSERT leaves only this lambda, so the remaining rows still run.
         ASSERT_EQ(mode->enumerants_size(), 3);
         // Scalars are stored as text: the number 2 becomes the name "2" and true becomes "true",
         // which also serves as the label. Enumerants in this form are visible to the user.
         EXPECT_EQ(mode->enumerants(1).name(), "2");
         EXPECT_EQ(mode->enumerants(2).label(), "true");
         EXPECT_TRUE(mode->enumerants(2).user_visible());
         EXPECT_EQ(mode->default_value(), "a");
       }},
      {"values win over enums", R"({"EnumerationTypes": {"M": {"Values": ["v"], "Enums": [{"Name": "e"}]}}})",
       true, "",
       [](const ConfigurationDefinitions& d) { EXPECT_EQ(d.Enumerations().Find("M")->enumerants(0).name(), "v"); }},
      {"repeated value", R"({"EnumerationTypes": {"M": {"Values": ["a", "b", "a"]}}})", false,
       "Enumeration 'M' reused value a", {}},
      {"values not a list", R"({"EnumerationTypes": {"M": {"Values": "a"}}})", false,
       "Enumeration 'M' Values should be a list", {}},
      {"object among values", R"({"EnumerationTypes": {"M": {"Values": [{"a": 1}]}}})", false,
       "Enumeration 'M' Values should hold only scalars", {}},
      {"neither form", R"({"EnumerationTypes": {"M": {"Default": "a"}}})", false,
       "Enumeration 'M' defines neither Values nor Enums", {}},
      {"number as definition", R"({"EnumerationTypes": {"M": 5}})", false, "Enumeration 'M' should be an object",
       {}},
      {"default not text", R"({"EnumerationTypes": {"M": {"Values": ["a"], "Default": 1}}})", false,
       "Enumeration 'M' Default should be a string", {}},
      {"full form", R"({"EnumerationTypes": {"Speed": {"Enums": [
          {"Name": "LowSpeed"}, {"Name": "Fast", "Label": "Quick", "UserVisible": false},
          {"Name": "Hidden", "Label": "Quick", "UserVisible": 0}]}}})",
       true, "",
       [](const ConfigurationDefinitions& d) {
         const auto speed = d.Enumerations().Find("Speed");
         // "Fast" and "Hidden" share the label "Quick", which is accepted because the later one is
         // hidden. The next row is the counterpart: a visible enumerant may not reuse a label,
         // even one first used by a hidden enumerant.
         ASSERT_EQ(speed->enumerants_size(), 3);
         // No label was given, so it is made from the name: "LowSpeed" becomes "Low speed".
         EXPECT_EQ(speed->enumerants(0).label(), "Low speed");
         EXPECT_FALSE(speed->enumerants(1).user_visible());
         EXPECT_FALSE(speed->enumerants(2).user_visible());
       }},
      {"visible reuses a label", R"({"EnumerationTypes": {"S": {"Enums": [
          {"Name": "a", "Label": "L", "UserVisible": false}, {"Name": "b", "Label": "L"}]}}})",
       false, "Enumeration 'S' reused Label L for b", {}},
      {"reused name", R"({"EnumerationTypes": {"S": {"Enums": [{"Name": "a"}, {"Name": "a", "Label": "x"}]}}})",
       false, "Enumeration 'S' reused Name a", {}},
      {"enumerant without name", R"({"EnumerationTypes": {"S": {"Enums": [{"Label": "x"}]}}})", false,
       "expected string for Enumeration 'S'.0.Name field", {}},
      {"enumerant not an object", R"({"EnumerationTypes": {"S": {"Enums": [3]}}})", false,
       "expected object for Enumeration 'S'.0", {}},
      {"user visible as text", R"({"EnumerationTypes": {"S": {"Enums": [{"Name": "a", "UserVisible": "no"}]}}})",
       false, "Enumeration 'S'.0 UserVisible should be a boolean", {}},
  });
}

// Limits are coerced to the base type, and the first error depends on where that fails. The number
// 2.5 for an integer is a silent mismatch in the coercion, so the parser's own message comes
// first; the text "x" for a boolean is logged by the coercion itself before the parser can speak.
// A redefined type fails the parse, yet the second record has already replaced the first.
TEST(SchemaParser, SimpleTypes) {
  RunCases({
      {"limits coerced to the base", R"({"SimpleTypes": [{"Name": "Pct", "BaseType": "integer", "Default": "7",
          "LowerLimit": "5", "UpperLimit": 10, "OutOfRangeHandling": "WRAP"}]})",
       true, "",
       [](const ConfigurationDefinitions& d) {
         const auto pct = d.SimpleTypes().Find("Pct");
         // The text "5" has become the integer 5, so code that compares against a limit can rely
         // on the kind of the base type.
         EXPECT_THAT(pct->lower_limit(), VariantIs(Int(5)));
         EXPECT_THAT(pct->upper_limit(), VariantIs(Int(10)));
         EXPECT_THAT(pct->default_value(), VariantIs(Str("7")));  // defaults are not coerced
         EXPECT_EQ(pct->out_of_range_handling(), cfg::OUT_OF_RANGE_HANDLING_WRAP);
       }},
      {"no handling given", R"({"SimpleTypes": [{"Name": "T", "BaseType": "float", "LowerLimit": 1}]})", true, "",
       [](const ConfigurationDefinitions& d) {
         const auto t = d.SimpleTypes().Find("T");
         // Fields missing from the JSON stay unset instead of taking a default, so presence has to
         // be tested before use. The integer 1 is widened to a float because the base is float.
         EXPECT_FALSE(t->has_out_of_range_handling());
         EXPECT_FALSE(t->has_upper_limit());
         EXPECT_THAT(t->lower_limit(), VariantIs(testing::Float(1)));
       }},
      {"mismatched limit", R"({"SimpleTypes": [{"Name": "T", "BaseType": "integer", "LowerLimit": 2.5}]})", false,
       "SimpleTypes[T] has mismatched Type integer and Lower Limit 2.5", {}},
      {"mismatched upper limit", R"({"SimpleTypes": [{"Name": "T", "BaseType": "boolean", "UpperLimit": "x"}]})",
       false, "Unexpected value for boolean: x", {}},
      {"handling needs both limits", R"({"SimpleTypes": [{"Name": "T", "BaseType": "float", "UpperLimit": 1,
          "OutOfRangeHandling": "clamp"}]})",
       false,
       "SimpleTypes[T] cannot define OutOfRangeHandling unless both LowerLimit and UpperLimit are provided", {}},
      {"unknown handling", R"({"SimpleTypes": [{"Name": "T", "BaseType": "float", "LowerLimit": 0,
          "UpperLimit": 1, "OutOfRangeHandling": "Bounce"}]})",
       false, "SimpleTypes[T] has unknown OutOfRangeHandling value 'Bounce'", {}},
      {"undefined base is only a warning", R"({"SimpleTypes": [{"Name": "T", "BaseType": "Nope"}]})", true, "",
       [](const ConfigurationDefinitions& d) { EXPECT_NE(d.SimpleTypes().Find("T"), nullptr); }},
      {"redefinition keeps the second", R"({"SimpleTypes": [{"Name": "T", "BaseType": "float"},
          {"Name": "T", "BaseType": "integer"}]})",
       false, "Redefined SimpleTypes 'T'",
       [](const ConfigurationDefinitions& d) { EXPECT_EQ(d.SimpleTypes().Find("T")->base_type(), "integer"); }},
      {"missing name", R"({"SimpleTypes": [{"BaseType": "float"}]})", false, "expected string for SimpleType.Name field",
       {}},
      {"string as element", R"({"SimpleTypes": ["T"]})", false, "expected object for SimpleType", {}},
      {"base type not text", R"({"SimpleTypes": [{"Name": "T", "BaseType": ["float"]}]})", false,
       "expected string for SimpleTypes[T].BaseType field", {}},
  });
}

// Base types are checked while the list is read, so "Late" does not yet see "Early", and no simple
// type sees an array type because that section is read later. Both cases are warnings and the
// parse still succeeds.
TEST(SchemaParser, SimpleTypeSeesOnlyWhatCameBefore) {
  LogCapture log(LOG_LEVEL_TRACE);
  ConfigurationDefinitions defs;
  EXPECT_TRUE(ParseConfigurationSchema(ParseJson(R"({
      "SimpleTypes": [{"Name": "Late", "BaseType": "Early"}, {"Name": "Early", "BaseType": "float"},
                      {"Name": "OnArray", "BaseType": "Points"}],
      "ArrayTypes": [{"Name": "Points", "ElementType": "point3"}]})"),
                                       defs));
  // The match is exact in number and order, which also proves that "Early", based on the built-in
  // float, causes no warning.
  EXPECT_THAT(log.Warnings(), ::testing::ElementsAre("SimpleTypes[Late] has undefined base type 'Early'",
                                                     "SimpleTypes[OnArray] has undefined base type 'Points'"));
}

// An element count is an integer, the word "resizable", or the name of a constant. Constants are
// read first, so an unknown name can be refused at once: "M" fails because the schema defines no
// such constant.
TEST(SchemaParser, ArrayTypes) {
  RunCases({
      {"counts", R"({"Constants": {"N": 4}, "ArrayTypes": [
          {"Name": "Fixed", "ElementType": "integer", "ElementCount": 3, "Description": "d"},
          {"Name": "MaxPoints", "ElementType": "point3", "ElementCount": "resizable", "Label": ""},
          {"Name": "Named", "ElementType": "float", "ElementCount": "N", "Label": "My label"}]})",
       true, "",
       [](const ConfigurationDefinitions& d) {
         const auto fixed = d.ArrayTypes().Find("Fixed");
         EXPECT_THAT(fixed->element_count(), VariantIs(Int(3)));
         // A missing label is made from the name.
         EXPECT_EQ(fixed->label(), "Fixed");
         EXPECT_EQ(fixed->description(), "d");
         const auto points = d.ArrayTypes().Find("MaxPoints");
         // "resizable" is expressed by leaving the count unset, so readers must test for its
         // presence and not look for a special number.
         EXPECT_FALSE(points->has_element_count());
         // An empty label is treated like a missing one: "" gives way to "Max points".
         EXPECT_EQ(points->label(), "Max points");
         // The description is set even though the JSON gives none, unlike the count above.
         EXPECT_TRUE(points->has_description());
         // The constant's name is stored, not its value 4, so whoever needs the size has to look
         // "N" up among the constants.
         EXPECT_THAT(d.ArrayTypes().Find("Named")->element_count(), VariantIs(Str("N")));
       }},
      {"unknown constant", R"({"ArrayTypes": [{"Name": "A", "ElementType": "float", "ElementCount": "M"}]})", false,
       "expected integer or Constants name for ArrayTypes[A].Size, got M", {}},
      {"boolean count", R"({"ArrayTypes": [{"Name": "A", "ElementType": "float", "ElementCount": true}]})", false,
       "expected integer or constant name for ArrayTypes[A].Size", {}},
      {"missing element type", R"({"ArrayTypes": [{"Name": "A"}]})", false,
       "expected string for ArrayTypes[A].ElementType field", {}},
      {"redefinition", R"({"ArrayTypes": [{"Name": "A", "ElementType": "float"},
          {"Name": "A", "ElementType": "integer"}]})",
       false, "Redefined ArrayTypes A", {}},
  });
}

// Unlike the other sections, faulty entries here log an error but do not fail the parse, so the
// row expects true together with an error text. The first one comes from "NoLabel".
TEST(SchemaParser, CategoriesAreKeptEvenWhenIncomplete) {
  RunCases({
      {"categories", R"({"PropertyCategories": [{"Path": "Display", "Label": "Display settings"},
          {"Path": "NoLabel"}, {"Label": "no path"}, 7]})",
       true, "PropertyCategories does not have a string Label field",
       [](const ConfigurationDefinitions& d) {
         EXPECT_EQ(d.Categories().Find("Display")->label(), "Display settings");
         EXPECT_EQ(d.Categories().Find("NoLabel")->label(), "");
         // An entry without a path is registered under the empty key.
         EXPECT_NE(d.Categories().Find(""), nullptr);
         cfg::CommonPropertyInfo info;
         FillConfigurationPropertyInfo(d, info);
         // Four entries leave three categories: "Display", "NoLabel" and a single one under the
         // empty key, since a key holds one record.
         EXPECT_EQ(info.categories_size(), 3);
         // This would be false if a required field of an exported record were unset, so incomplete
         // categories must still carry empty texts.
         EXPECT_TRUE(info.IsInitialized());
       }},
  });
}

// The outputs are fixed exactly, irregular ones included. Underscores and hyphens become spaces
// and the first letter keeps its case, so "max_speed" stays lower-case. Capitals do not always
// start a new word: "URLPath" is unchanged, and "maxSpeedLimit" is split only before "Limit".
TEST(SynthesizeLabel, MakesLabelsFromNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"MaxSpeedLimit", "Max speed limit"}, {"max_speed", "max speed"},       {"URLPath", "URLPath"},
      {"maxSpeedLimit", "maxSpeed limit"},   {"Max_speedLimit", "Max speedlimit"}, {"LowSpeed", "Low speed"},
      {"", ""},                              {"a-b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(SynthesizeLabel(c.first), c.second) << c.first;
}

}  // namespace
}  // namespace qv
