// Coercion of configuration values to the kind of a configuration type.
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logcapture.h"
#include "variantutils.h"
#include "varianttestutil.h"

namespace qv {
namespace {

using testing::Bool;
using testing::FloatList;
using testing::Int;
using testing::IntList;
using testing::LogCapture;
using testing::Map;
using testing::Str;
using testing::StringList;
using testing::VariantIs;

// Registers one enumeration and two simple types, so coercion has to look names up in the
// definitions as well as handle built-in types. Percent leads to integer and Pos to point3, and
// both must then behave like their base type.
class CoerceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto enumeration = std::make_shared<cfg::Enumeration>();
    enumeration->set_name("Switch");
    enumeration->add_enumerants()->set_name("Off");
    enumeration->add_enumerants()->set_name("On");
    defs.Enumerations().Register("Switch", enumeration);
    // The first pair is spelled out so that the list's element type can be deduced; the second may
    // then use bare braces.
    for (auto [name, base] : {std::pair<const char*, const char*>{"Percent", "integer"}, {"Pos", "point3"}}) {
      auto type = std::make_shared<cfg::SimpleType>();
      type->set_name(name);
      type->set_base_type(base);
      defs.SimpleTypes().Register(name, type);
    }
  }

  ConfigurationDefinitions defs;
};

struct CoerceCase {
  // May be a built-in type, a simple type, an enumeration or an unknown name. An unknown type
  // accepts the value unchanged, as NoSuchType shows.
  const char* type;
  // An empty StringList is also what an empty JSON array turns into, so it counts as an empty
  // value of unknown kind. It coerces to 0 for integer and to three zeros for point3, while a list
  // holding "a" is refused.
  cfg::Variant input;
  bool ok;
  // Also compared when coercion fails, because a failure does not always leave the input as it
  // was.
  cfg::Variant expected;   // the value afterwards
  // Empty also for some refusals: a value of the wrong kind, such as 2.5 for integer, returns
  // false without logging. Only a start is given because parser messages continue with details.
  std::string errorStart;  // the start of the one error expected; "" for none
};

TEST_F(CoerceTest, CoercesToTheTypesKind) {
  const std::string syntaxError = "Failed to convert from string: * Line 1, Column 1\n  Syntax error";
  // Boolean words are matched with case, so "yes" works and "Yes" fails, while enumerants ignore
  // case and take the declared spelling: "OFF" becomes "Off". A number followed by other
  // characters fails but leaves the part that was read: "12abc" leaves 12, and "-0x1" leaves 0
  // because reading stops at the x. Text without digits, or out of range like 1e999 and 1e-50,
  // stays text.
  const CoerceCase cases[] = {
      {"boolean", Str("yes"), true, Bool(true), ""},
      {"boolean", Str("t"), true, Bool(true), ""},
      {"boolean", Str("0"), true, Bool(false), ""},
      {"boolean", Str("Yes"), false, Str("Yes"), "Unexpected value for boolean: Yes"},
      {"boolean", Str("True"), false, Str("True"), "Unexpected value for boolean: True"},
      {"integer", Str(" 42"), true, Int(42), ""},
      {"integer", Str("-0x1"), false, Int(0), "Unexpected value for integer: -0x1"},
      {"integer", Str("12abc"), false, Int(12), "Unexpected value for integer: 12abc"},
      {"integer", Str("abc"), false, Str("abc"), "Unexpected value for integer: abc"},
      {"integer", Str(""), false, Str(""), "Unexpected value for integer: "},
      {"integer", Str("99999999999999999999"), false, Str("99999999999999999999"),
       "Unexpected value for integer: 99999999999999999999"},
      {"Percent", Str("-3"), true, Int(-3), ""},
      {"float", Str("2.5"), true, testing::Float(2.5f), ""},
      {"float", Str("1e999"), false, Str("1e999"), "Unexpected value for float: 1e999"},
      {"float", Str("1e-50"), false, Str("1e-50"), "Unexpected value for float: 1e-50"},
      {"float", Str("x1"), false, Str("x1"), "Unexpected value for float: x1"},
      {"float", Int(3), true, testing::Float(3), ""},
      {"integer", testing::Float(2.5f), false, testing::Float(2.5f), ""},
      {"string", Int(3), false, Int(3), ""},
      {"string", Str("12"), true, Str("12"), ""},
      {"any", Str("abc"), true, Str("abc"), ""},
      {"any", Int(1), true, Int(1), ""},
      {"Switch", Str("on"), true, Str("On"), ""},
      {"Switch", Str("OFF"), true, Str("Off"), ""},
      {"Switch", Str("dim"), false, Str("dim"), "Unrecognized enumerant 'dim' for 'Switch'"},
      {"Switch", Int(1), true, Int(1), ""},
      // Texts for other types are read as JSON and then coerced like any value.
      {"point3", Str("[1,2,3]"), true, FloatList({1, 2, 3}), ""},
      {"Pos", Str("[1, 2.5, 3]"), true, FloatList({1, 2.5f, 3}), ""},
      {"keyOrButton", Str("5"), true, Int(5), ""},
      {"keyOrButton", Str("abc"), false, Str("abc"), syntaxError},
      {"namedMap", Str("{\"a\": 1}"), true, Map({{"a", Int(1)}}), ""},
      {"namedMap", Str("{}"), true, Map({}), ""},
      {"namedMap", Str("[1]"), false, IntList({1}), ""},
      {"point3", Str("[1, null]"), false, Str("[1, null]"), "[1, null].1 cannot contain null value"},
      // Values that are not text.
      {"point3", IntList({1, 2, 3}), true, FloatList({1, 2, 3}), ""},
      {"point3", FloatList({1}), true, FloatList({1}), ""},  // element counts are not checked
      {"floatList", StringList({}), true, FloatList({}), ""},
      {"integer", StringList({}), true, Int(0), ""},
      {"point3", StringList({}), true, FloatList({0, 0, 0}), ""},
      {"point3", StringList({"a"}), false, StringList({"a"}), ""},
      {"integerList", IntList({4}), true, IntList({4}), ""},
      {"NoSuchType", Int(5), true, Int(5), ""},
  };
  for (const CoerceCase& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " <- " + VariantToString(c.input, true));
    LogCapture log(LOG_LEVEL_TRACE);
    // Coercion works in place, so each case gets a copy of its constant input.
    cfg::Variant value = c.input;
    EXPECT_EQ(CoerceVariantToType(value, c.type, defs), c.ok);
    // Shows how far a failed coercion got. "[1]" for namedMap is read as JSON first and then
    // refused for its kind, which leaves an integer list. "[1, null]" already fails while being
    // read, so the text remains.
    EXPECT_THAT(value, VariantIs(c.expected));
    const auto errors = log.Errors();
    if (c.errorStart.empty()) {
      EXPECT_THAT(errors, ::testing::IsEmpty());
    } else {
      // Guards errors[0] below. As a fatal assertion it also ends the test, so later cases do not
      // run after it fails.
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_THAT(errors[0], ::testing::StartsWith(c.errorStart));
    }
  }
}

TEST_F(CoerceTest, DeeplyNestedTextIsRefusedWithoutAnException) {
  // 2000 levels exceed JsonCpp's default nesting limit of 1000, which its reader signals by
  // throwing. The coercion has to turn that into a false result and a logged error. The type
  // keyOrButton is used because its text is read as JSON.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  LogCapture log(LOG_LEVEL_TRACE);
  cfg::Variant value = Str(deep);
  EXPECT_FALSE(CoerceVariantToType(value, "keyOrButton", defs));
  EXPECT_THAT(log.FirstError(), ::testing::StartsWith("Failed to convert from string: "));
}

TEST_F(CoerceTest, SetVariantFromStringCoercesTheText) {
  // The earlier integer has no influence: the type name alone decides the result. The second call
  // then replaces "On" with "on", since a plain string keeps its spelling.
  cfg::Variant out = Int(1);
  EXPECT_TRUE(SetVariantFromString("Switch", "on", defs, out));
  EXPECT_THAT(out, VariantIs(Str("On")));
  EXPECT_TRUE(SetVariantFromString("string", "on", defs, out));
  EXPECT_THAT(out, VariantIs(Str("on")));
}

}  // namespace
}  // namespace qv
