/*
 * Checks how JSON values become C++ ints, doubles, bools and strings, and which error records each
 * attempt logs. The int and double tests are tables: a shared runner passes each row's value to
 * the function under test and compares return value, output and log. The other tests call the
 * functions by hand under one log capture and compare the collected records at the end, so the
 * order of the calls must match the order of the expected messages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "json_testsupport.h"
#include "jsonutils.h"

namespace qv {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::Parse;

// A JSON text, or "absent" for a null value.
Json::Value Field(const std::string& text) {
  // The text becomes the only element of an array, so "3" is parsed as [3] and element 0 is
  // returned. "absent" is tested first because it is not JSON.
  return text == "absent" ? Json::Value() : Parse("[" + text + "]")[0];
}

template <typename T>
struct Case {
  const char* json;  // or "absent"
  bool ok;
  T out;
  const char* error;  // the one error record, "" for none
};

// Runs tryGet over cases, each with a fresh log capture.
template <typename T, size_t N>
void ExpectCases(bool (*tryGet)(const Json::Value&, const std::string&, T&), const char* name,
                 const Case<T> (&cases)[N]) {
  for (const Case<T>& test : cases) {
    SCOPED_TRACE(test.json);
    LogCapture log;
    // No row expects 77, so a function that fails without writing to its output is caught here.
    T out = T(77);
    EXPECT_EQ(tryGet(Field(test.json), name, out), test.ok);
    EXPECT_EQ(out, test.out);
    const std::vector<std::string> logged = log.AtLevel(LOG_LEVEL_ERROR);
    if (*test.error == '\0') {
      EXPECT_THAT(logged, IsEmpty());
    } else {
      EXPECT_THAT(logged, ElementsAre(test.error));
    }
  }
}

// Numbers must fit int32_t without loss: 3.0 passes, while 3.5 and 3000000000 both get the
// "contains a double" message. Strings may have leading blanks and trailing text, so " 42abc"
// gives 42. A null value fails without any record, and every failure sets the output to 0.
TEST(JsonFieldsTest, IntFields) {
  const char* const kDouble =
      "n field contains a double instead of an int, value will not convert without truncation";
  const Case<int32_t> cases[] = {
      {"3", true, 3, ""},
      {"-2147483648", true, INT32_MIN, ""},
      {"3.0", true, 3, ""},
      {"3.5", false, 0, kDouble},
      {"3000000000", false, 0, kDouble},
      {"-2147483649", false, 0, kDouble},
      {"\"42\"", true, 42, ""},
      {"\" 42abc\"", true, 42, ""},
      {"\"abc\"", false, 0, "n field string does not contain an int"},
      {"\"99999999999\"", false, 0, "n field string does not contain an int"},
      {"true", false, 0, "n field is not an int"},
      {"[1]", false, 0, "n field is not an int"},
      {"{}", false, 0, "n field is not an int"},
      {"absent", false, 0, ""},
  };
  ExpectCases(TryGetIntField, "n", cases);
}

TEST(JsonFieldsTest, DoubleFields) {
  // 18446744073709551615 is 2^64 - 1, which no double holds exactly; the expected literal rounds
  // the same way, so comparing with == works.
  const Case<double> cases[] = {
      {"7", true, 7.0, ""},
      {"-0.25", true, -0.25, ""},
      {"18446744073709551615", true, 18446744073709551615.0, ""},
      {"\"1e3\"", true, 1000.0, ""},
      {"\"x1\"", false, 0.0, "d field string does not contain a double"},
      {"false", false, 0.0, "d field is not a double"},
      {"absent", false, 0.0, ""},
  };
  ExpectCases(TryGetDoubleField, "d", cases);
}

// The Get forms log "does not exist" after any failure, even when the value has the wrong type:
// for true, "n field is not an int" comes first and "n field does not exist" second. The Or forms
// return the default and add no record of their own, so 2.5 leaves just the one about truncation.
TEST(JsonFieldsTest, GetAndOrFormsAddTheirOwnReport) {
  LogCapture log;
  int32_t i = 5;
  EXPECT_FALSE(GetIntField(Json::Value(), "n", i));
  EXPECT_EQ(i, 0);
  EXPECT_FALSE(GetIntField(Json::Value(true), "n", i));
  EXPECT_EQ(GetIntFieldOr(Json::Value(2.5), "n", -1), -1);
  EXPECT_EQ(GetIntFieldOr(Json::Value(8), "n", -1), 8);
  double d = 5.0;
  EXPECT_FALSE(GetDoubleField(Json::Value("x"), "d", d));
  EXPECT_EQ(d, 0.0);
  EXPECT_EQ(GetDoubleFieldOr(Json::Value(), "d", 1.5), 1.5);
  bool b = true;
  EXPECT_FALSE(GetBoolField(Json::Value(1), "b", b));
  EXPECT_FALSE(b);
  EXPECT_TRUE(GetBoolField(Json::Value(true), "b", b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(TryGetBoolField(Json::Value("true"), "b", b));
  EXPECT_TRUE(GetBoolFieldOr(Json::Value(), "b", true));
  EXPECT_FALSE(GetBoolFieldOr(Json::Value(false), "b", true));

  EXPECT_THAT(
      log.AtLevel(LOG_LEVEL_ERROR),
      ElementsAre("n field does not exist", "n field is not an int", "n field does not exist",
                  "n field contains a double instead of an int, value will not convert "
                  "without truncation",
                  "d field string does not contain a double", "d field does not exist",
                  "b field does not exist"));
  // The function name shows which layer logged: the type error comes from the inner Try function
  // although the test called GetIntField.
  for (const LogRecord& record : log.Records()) {
    const std::string message = record.message;
    const std::string function = record.function;
    if (message == "n field is not an int") {
      EXPECT_EQ(function, "TryGetIntField");
    } else if (message == "b field does not exist") {
      EXPECT_EQ(function, "GetBoolField");
    } else if (message == "d field does not exist") {
      EXPECT_EQ(function, "GetDoubleField");
    }
  }
}

TEST(JsonFieldsTest, StringFields) {
  LogCapture log;
  std::string out = "old";
  EXPECT_TRUE(TryGetStringField(Json::Value("text"), "s", out));
  EXPECT_EQ(out, "text");
  EXPECT_FALSE(TryGetStringField(Json::Value(3), "s", out));
  EXPECT_EQ(out, "");

  const Json::Value object = Parse(R"({"Name": "n", "Number": 3})");
  struct ObjectCase {
    const Json::Value* object;
    const char* key;
    bool optional;
    bool ok;
    const char* out;
  };
  // Declared before the table because its rows keep pointers to these values.
  const Json::Value null;
  const Json::Value array = Parse("[1]");
  const ObjectCase cases[] = {
      {&object, "Name", false, true, "n"},        {&object, "Missing", true, true, "dflt"},
      {&object, "Missing", false, false, "dflt"}, {&object, "Number", true, false, "dflt"},
      {&null, "Name", true, true, "dflt"},        {&null, "Name", false, false, "dflt"},
      {&array, "Name", true, false, "dflt"},
  };
  // The default is written on failure as well as for a missing optional key. Optional excuses a
  // missing key or a null object, but not a wrong type: Number holds 3 and still fails.
  for (const ObjectCase& test : cases) {
    SCOPED_TRACE(std::string(test.key) + (test.optional ? " optional" : ""));
    EXPECT_EQ(TryGetStringField("obj", *test.object, test.key, out, test.optional, "dflt"),
              test.ok);
    EXPECT_EQ(out, test.out);
  }
  EXPECT_THAT(log.AtLevel(LOG_LEVEL_ERROR),
              ElementsAre("expected string for s field", "expected string for obj.Missing field",
                          "expected string for obj.Number field",
                          "expected string for obj.Name field", "expected object for obj"));
}

}  // namespace
}  // namespace qv
