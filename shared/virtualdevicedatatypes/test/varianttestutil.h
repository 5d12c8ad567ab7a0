// Building and comparing configuration values in tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include <gmock/gmock.h>
#include <json/json.h>

#include "configjson.h"
#include "properties.pb.h"
#include "variantutils.h"

namespace qv {
namespace testing {

// Builds cfg::Variant values from plain C++ ones and matches them in gmock assertions. The
// builders return their variant by value, so results nest as entries of Map and serve as the
// expected side of VariantIs, while ParseJson turns JSON text into a document a test can use.
inline cfg::Variant Int(int64_t value) {
  cfg::Variant v;
  v.set_integer(value);
  return v;
}
inline cfg::Variant Float(float value) {
  cfg::Variant v;
  v.set_float_(value);
  return v;
}
inline cfg::Variant Str(const std::string& value) {
  cfg::Variant v;
  v.set_string(value);
  return v;
}
inline cfg::Variant Bool(bool value) {
  cfg::Variant v;
  v.set_boolean(value);
  return v;
}
inline cfg::Variant IntList(std::initializer_list<int64_t> values) {
  cfg::Variant v;
  // Selects the list kind before the loop, so IntList({}) is an empty integer list rather than a
  // variant with no kind set; the other list builders and Map do the same.
  v.mutable_integer_list();
  for (int64_t value : values) v.mutable_integer_list()->add_value(value);
  return v;
}
inline cfg::Variant FloatList(std::initializer_list<float> values) {
  cfg::Variant v;
  v.mutable_float_list();
  for (float value : values) v.mutable_float_list()->add_value(value);
  return v;
}
inline cfg::Variant StringList(std::initializer_list<const char*> values) {
  cfg::Variant v;
  v.mutable_string_list();
  for (const char* value : values) v.mutable_string_list()->add_value(value);
  return v;
}
inline cfg::Variant BoolList(std::initializer_list<bool> values) {
  cfg::Variant v;
  v.mutable_bool_list();
  for (bool value : values) v.mutable_bool_list()->add_value(value);
  return v;
}
// A named map of (key, value) entries, in the given order.
inline cfg::Variant Map(std::initializer_list<std::pair<const char*, cfg::Variant>> entries) {
  cfg::Variant v;
  v.mutable_named_map();
  for (const auto& entry : entries) {
    // Appends without looking for the key, so a repeated key gives two entries.
    auto* field = v.mutable_named_map()->add_fields();
    field->set_key(entry.first);
    *field->mutable_value() = entry.second;
  }
  return v;
}

// Parses JSON text that a test knows to be valid.
inline Json::Value ParseJson(const std::string& text) {
  Json::Value root;
  std::string errors;
  // A failed expectation does not end the test: the caller still gets root back.
  EXPECT_TRUE(ParseJsonText(text, root, errors)) << text << ": " << errors;
  return root;
}

// Same kind and same contents (compared through the wire form).
MATCHER_P(VariantIs, expected, VariantTypeName(expected.value_case()) + " " + VariantToString(expected, true)) {
  // Serialized bytes are compared, so order counts: Map entries a, b do not match b, a, and 0.0f
  // does not match -0.0f.
  if (arg.value_case() != expected.value_case() || arg.SerializeAsString() != expected.SerializeAsString()) {
    *result_listener << "is " << VariantTypeName(arg.value_case()) << " " << VariantToString(arg, true);
    return false;
  }
  return true;
}

}  // namespace testing
}  // namespace qv
