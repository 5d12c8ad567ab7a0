// JSON to configuration values and back.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logcapture.h"
#include "variantutils.h"
#include "varianttestutil.h"

namespace qv {
namespace {

using testing::Bool;
using testing::BoolList;
using testing::FloatList;
using testing::Int;
using testing::IntList;
using testing::LogCapture;
using testing::Map;
using testing::ParseJson;
using testing::Str;
using testing::StringList;
using testing::VariantIs;

TEST(JsonToVariant, ConvertsEveryKind) {
  struct Case {
    const char* json;
    cfg::Variant expected;
  };
  // One real number makes the whole list a float list, wherever it stands, so [1, 2.5] and [2.5,
  // 1] both convert. An empty array has no element to take a kind from and becomes a string list.
  // Map fields are expected in key order, a before b, although the JSON has b first.
  const Case cases[] = {
      {"42", Int(42)},
      {"-7", Int(-7)},
      {"2147483648", Int(2147483648LL)},     // stored as unsigned by the parser
      {"18446744073709551615", Int(-1)},     // above the signed range: same bit pattern
      {"2.0", testing::Float(2.0f)},         // integral real stays a float
      {"0.1", testing::Float(0.1f)},
      {"\"text\"", Str("text")},
      {"true", Bool(true)},
      {"[1, 2.5]", FloatList({1, 2.5f})},
      {"[2.5, 1]", FloatList({2.5f, 1})},
      {"[1, 2]", IntList({1, 2})},
      {"[\"a\", \"b\"]", StringList({"a", "b"})},
      {"[true, false]", BoolList({true, false})},
      {"[]", StringList({})},
      {"{\"b\": 1, \"a\": \"x\"}", Map({{"a", Str("x")}, {"b", Int(1)}})},
      {"{\"m\": {\"k\": [1]}}", Map({{"m", Map({{"k", IntList({1})}})}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Declared anew for each case, so a conversion that wrote nothing could not pass on an earlier
    // result.
    cfg::Variant out;
    ASSERT_TRUE(ConvertJsonToVariant("X", ParseJson(c.json), out));
    EXPECT_THAT(out, VariantIs(c.expected));
  }
}

TEST(JsonToVariant, ArrayOfObjectsIsAListOfNamedMaps) {
  cfg::Variant out;
  ASSERT_TRUE(ConvertJsonToVariant("X", ParseJson("[{\"a\": 1}, {\"b\": true}]"), out));
  // Asserted before the accesses below, because reading a protobuf oneof member that is not set
  // gives an empty default and maps(1) would then be out of range.
  ASSERT_EQ(out.value_case(), cfg::Variant::kNamedMapList);
  ASSERT_EQ(out.named_map_list().maps_size(), 2);
  EXPECT_EQ(out.named_map_list().maps(1).fields(0).key(), "b");
}

TEST(JsonToVariant, EmptyObjectLeavesTheOutputAlone) {
  // A caller that reuses a variable keeps its old content here in spite of the true result.
  // Starting from 5 makes that visible, which an unset variant would not.
  cfg::Variant out = Int(5);
  EXPECT_TRUE(ConvertJsonToVariant("X", ParseJson("{}"), out));
  EXPECT_THAT(out, VariantIs(Int(5)));
}

TEST(JsonToVariant, RefusedInputNamesItsPlace) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The place is the given name followed by a dot and the key or index, so a null in the second
  // element is Size.1. Since an empty object sets no value, [{"a": 1}, {}] mixes two kinds and is
  // not homogenous, whereas [{}, {}] agrees on having no kind and is refused as unexpected. Lists
  // of scalars inside a list get their own message, while a list of maps inside a list falls under
  // the unexpected one.
  const Case cases[] = {
      {"null", "Size cannot contain null value"},
      {"[1, null]", "Size.1 cannot contain null value"},
      {"{\"a\": {\"b\": null}}", "Size.a.b cannot contain null value"},
      {"[1, \"a\"]", "Array in Size must have homogenous elements"},
      {"[{\"a\": 1}, {}]", "Array in Size must have homogenous elements"},
      {"[[1], [2]]", "Array in Size must consist of scalar elements (not lists)"},
      {"[{}, {}]", "Unexpected value in Size"},
      {"[[{\"a\": 1}]]", "Unexpected value in Size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    LogCapture log(LOG_LEVEL_TRACE);
    cfg::Variant out;
    EXPECT_FALSE(ConvertJsonToVariant("Size", ParseJson(c.json), out));
    EXPECT_EQ(log.FirstError(), c.error);
  }
}

TEST(VariantToJson, RoundTripsEveryKind) {
  // The integer -9000000000 does not fit in 32 bits, so a narrowing step on either side would
  // show. An empty map is not among the values, because it would be written as {} and leave back
  // unset on the return trip.
  const cfg::Variant values[] = {
      Str("s"),
      Int(-9000000000LL),
      testing::Float(0.5f),
      Bool(false),
      StringList({"a", ""}),
      IntList({1, -2}),
      FloatList({0.25f, 3}),
      BoolList({true}),
      Map({{"k", Map({{"inner", StringList({"x"})}})}, {"n", Int(1)}}),
  };
  for (const cfg::Variant& value : values) {
    SCOPED_TRACE(VariantToString(value, true));
    Json::Value json;
    ASSERT_TRUE(ConvertVariantToJson(value, json));
    cfg::Variant back;
    ASSERT_TRUE(ConvertJsonToVariant("X", json, back));
    EXPECT_THAT(back, VariantIs(value));
  }
  // The list of maps is built by hand. Map returns a whole variant, so its named_map part is taken
  // out for each entry.
  cfg::Variant maps;
  *maps.mutable_named_map_list()->add_maps() = Map({{"a", Int(1)}}).named_map();
  *maps.mutable_named_map_list()->add_maps() = Map({{"b", Bool(true)}}).named_map();
  Json::Value json;
  ASSERT_TRUE(ConvertVariantToJson(maps, json));
  cfg::Variant back;
  ASSERT_TRUE(ConvertJsonToVariant("X", json, back));
  EXPECT_THAT(back, VariantIs(maps));
}

TEST(VariantToJson, LaterDuplicateKeyWinsAndUnsetValuesFail) {
  Json::Value json;
  // A named map is a list of fields and can hold the same key twice. A JSON object cannot, so the
  // fields are written in order and the 2 overwrites the 1.
  ASSERT_TRUE(ConvertVariantToJson(Map({{"k", Int(1)}, {"k", Int(2)}}), json));
  EXPECT_EQ(json["k"].asInt(), 2);

  LogCapture log(LOG_LEVEL_TRACE);
  EXPECT_FALSE(ConvertVariantToJson(cfg::Variant(), json));
  // An unset value inside a map makes the whole conversion fail. It logs one message, the same as
  // at top level and without the key, hence two equal errors below. Type 0 is the unset case.
  EXPECT_FALSE(ConvertVariantToJson(Map({{"k", cfg::Variant()}}), json));
  EXPECT_EQ(log.Errors(), (std::vector<std::string>(2, "Unexpected variant type 0 not processed")));
}

TEST(VariantToString, DisplayText) {
  cfg::Variant maps;
  *maps.mutable_named_map_list()->add_maps() = Map({{"a", Int(1)}}).named_map();
  *maps.mutable_named_map_list()->add_maps() = Map({}).named_map();
  struct Case {
    cfg::Variant value;
    bool quote;
    const char* text;
  };
  // The quote flag affects only a string that is itself the value. List elements stay bare even
  // with the flag set, and strings inside a map are quoted even without it. Floats use a short
  // form, so 0.1f prints as 0.1 rather than its longer exact value, 1.0 loses its fraction and 1e7
  // switches to an exponent.
  const Case cases[] = {
      {cfg::Variant(), false, "(not set)"},
      {Str("x"), false, "x"},
      {Str("x"), true, "\"x\""},
      {Int(-12), false, "-12"},
      {testing::Float(0.1f), false, "0.1"},
      {testing::Float(1.0f), false, "1"},
      {testing::Float(1e7f), false, "1e+07"},
      {Bool(true), false, "true"},
      {StringList({"a", "b"}), true, "[a, b]"},
      {FloatList({0.5f, 2}), false, "[0.5, 2]"},
      {BoolList({true, false}), false, "[true, false]"},
      {IntList({}), false, "[]"},
      {Map({{"a", Str("x")}}), false, "{\"a\": \"x\"}"},
      {Map({{"k", StringList({"a", "b"})}, {"n", Int(3)}}), false, "{\"k\": [a, b], \"n\": 3}"},
      {maps, false, "[{\"a\": 1}, {}]"},
  };
  for (const Case& c : cases) EXPECT_EQ(VariantToString(c.value, c.quote), c.text);
}

TEST(VariantTypeName, NamesEveryMember) {
  // The names are those used in configuration types, so a bool list is "booleanList" and does not
  // follow the spelling of the enum constant.
  EXPECT_EQ(VariantTypeName(cfg::Variant::kBoolList), "booleanList");
  EXPECT_EQ(VariantTypeName(cfg::Variant::kNamedMapList), "namedMapList");
  EXPECT_EQ(VariantTypeName(cfg::Variant::kFloat), "float");
  // 0 is the case of an unset variant. It and the numbers outside the known kinds give an empty
  // name instead of failing.
  EXPECT_EQ(VariantTypeName(0), "");
  EXPECT_EQ(VariantTypeName(11), "");
  EXPECT_EQ(VariantTypeName(-1), "");
}

TEST(GetVariantFloat, NumbersOrTheDefault) {
  EXPECT_EQ(GetVariantFloat("f", testing::Float(1.5f), 9), 1.5f);
  EXPECT_EQ(GetVariantFloat("f", Int(3), 9), 3.0f);
  LogCapture log(LOG_LEVEL_TRACE);
  // Text is not parsed here, even when it holds a number, so "3" gives the default 9. The warning
  // names the kind by its case number, which is 1 for a string.
  EXPECT_EQ(GetVariantFloat("f", Str("3"), 9), 9.0f);
  EXPECT_EQ(log.Warnings(), std::vector<std::string>{"Expected float or integer for 'f', got type 1"});
}

}  // namespace
}  // namespace qv
