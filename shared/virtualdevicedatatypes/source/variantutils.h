// Conversion of configuration values (qv::cfg::Variant) to and from JSON,
// coercion of a value to the kind a configuration type demands, and display
// text. Free functions without state; every failure is logged (errors at
// level 1) and reported as false, except that a kind mismatch found by
// coercion is left to the caller to report.
//
// Variant member numbers and their type names (VariantTypeName):
//   1 string "string", 2 integer "integer", 3 float "float",
//   4 boolean "boolean", 5 "stringList", 6 "integerList", 7 "floatList",
//   8 "booleanList", 9 "namedMap", 10 "namedMapList"; 0 (not set) and any
//   other number give "".
//
// JSON to variant: null fails ("<context> cannot contain null value");
// integers (also those above the signed 64-bit range, keeping the bit
// pattern) become integer, reals float, texts string, booleans boolean.
// An array becomes a list of its elements' kind (integers and floats mix
// into a float list; [] is an empty string list); lists of lists, mixed
// kinds and empty objects inside arrays fail. An object becomes a named map
// of its members in ascending key order; an empty object leaves the output
// as it was. Element contexts are "<context>.<index>" and
// "<context>.<key>".
//
// Coercion to a type T (B = the base type of T): a text is read as B
// (boolean words "true" "1" "yes" "y" "t" / "false" "0" "no" "n" "f",
// case-sensitive; a decimal integer; a float; an enumerant of B matched
// without regard to case, stored as the schema writes it; "any" keeps the
// text; any other B reads the text as JSON). A value read from JSON text is
// then coerced on like any non-text value: an integer becomes a float for
// "float", an integer list a float list for the float-list types, and an
// empty list of another kind than B's built-in default becomes that
// default. Other kind mismatches give false without a message.
#pragma once

#include <string>

#include <json/json.h>

#include "configurationdefinitions.h"
#include "properties.pb.h"

namespace qv {

bool ConvertJsonToVariant(const std::string& context, const Json::Value& json, cfg::Variant& out);
bool ConvertVariantToJson(const cfg::Variant& value, Json::Value& out);
bool NamedMapToJson(const cfg::NamedMap& map, Json::Value& out);

// Coerces `value` in place to `type`, resolved against `definitions`.
bool CoerceVariantToType(cfg::Variant& value, const std::string& type,
                         const ConfigurationDefinitions& definitions);
// Sets `out` to `text` as a string value, then coerces it to `type`.
bool SetVariantFromString(const std::string& type, const std::string& text,
                          const ConfigurationDefinitions& definitions, cfg::Variant& out);

// Display text: "(not set)"; strings as they are (between double quotes with
// quoteStrings); floats in the stream's default format (0.1, 1, 1e+07);
// lists as "[a, b]"; named maps as {"key": value} with the values' strings
// quoted.
std::string VariantToString(const cfg::Variant& value, bool quoteStrings);
std::string NamedMapToString(const cfg::NamedMap& map);
std::string VariantTypeName(int valueCase);

// A float or integer value as float; otherwise a warning and defaultValue.
float GetVariantFloat(const std::string& name, const cfg::Variant& value, float defaultValue);

// A string, integer, float or boolean list, or a list of named maps, without
// elements.
bool IsEmptyList(const cfg::Variant& value);

}  // namespace qv
