// Kind-checked access to jsoncpp values for the configuration parsers.
//
// jsoncpp raises an exception when a member is looked up in a value that is
// neither an object nor null, or when an array or object is read as text or
// a text as a boolean. Manifest text arrives from other processes, so the
// parsers read every value through these helpers, which test the kind first
// and report a mismatch as a false result instead.
#pragma once

#include <exception>
#include <string>

#include <json/json.h>

#include "logger.h"

namespace qv {

// The member `key` of `object`; null when `object` is no object or has no
// such member.
const Json::Value* FindJsonMember(const Json::Value& object, const char* key);
// The same, also null when the member is JSON null (a section or key that
// is given as null counts as missing).
const Json::Value* FindPresentJsonMember(const Json::Value& object, const char* key);

// jsoncpp's text of a scalar: a string as it is, a number or a boolean as
// jsoncpp writes it, null as "". False (out untouched) for arrays and objects.
bool JsonScalarText(const Json::Value& value, std::string& out);

// jsoncpp's truth of a scalar: a boolean, a number that is not zero, null as
// false. False (out untouched) for text, arrays and objects.
bool JsonTruth(const Json::Value& value, bool& out);

// `value` narrowed to float; out-of-range values become +/-infinity.
float NarrowToFloat(double value);

// ParseJsonString (jsoncpp's Reader: comments allowed, any value at the top
// level, no includes) with the error text collected in `errors`: the
// reader's formatted messages, or why it gave up (nesting too deep).
bool ParseJsonText(const std::string& text, Json::Value& root, std::string& errors);

// jsoncpp's styled text of `value` (3-space indentation, one member per line,
// members in ascending key order, ending with a newline).
std::string StyledJsonText(const Json::Value& value);

// Runs `body` (returning bool); an exception it lets out is logged as an
// error naming `operation` and becomes false. The public parsing entry points
// use it as a last line of defence behind their own kind checks.
template <typename Body>
bool CatchJsonErrors(const char* operation, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    QV_LOG(LOG_LEVEL_ERROR, "%s failed: %s", operation, e.what());
    return false;
  }
}

}  // namespace qv
