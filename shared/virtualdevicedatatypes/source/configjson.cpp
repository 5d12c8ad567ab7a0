/*
 * Puts a kind check in front of the jsoncpp calls that throw on a wrong kind, so a mismatch comes
 * back as null or false. The lookups hand out pointers into the caller's tree, which hold only as
 * long as that tree is neither changed nor destroyed. The rest narrows numbers and turns text into
 * a tree and back.
 */
#include "configjson.h"

#include <cmath>
#include <limits>
#include <sstream>

#include "jsonutils.h"

namespace qv {

const Json::Value* FindJsonMember(const Json::Value& object, const char* key) {
  if (!object.isObject()) return nullptr;
  // Gives null for a missing member, where the const operator[] would give a null value that looks
  // just like an explicit JSON null.
  return object.find(key, key + std::char_traits<char>::length(key));
}

const Json::Value* FindPresentJsonMember(const Json::Value& object, const char* key) {
  const Json::Value* member = FindJsonMember(object, key);
  return member && !member->isNull() ? member : nullptr;
}

bool JsonScalarText(const Json::Value& value, std::string& out) {
  if (value.isArray() || value.isObject()) return false;
  out = value.asString();
  return true;
}

bool JsonTruth(const Json::Value& value, bool& out) {
  switch (value.type()) {
    case Json::nullValue:
    case Json::booleanValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      out = value.asBool();
      return true;
    // Text lands here along with arrays and objects, since asBool would throw for it.
    default:
      return false;
  }
}

float NarrowToFloat(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Casting a finite double beyond float's range is undefined behaviour, so both ends are handled
  // before the cast.
  if (value > kMax) return std::numeric_limits<float>::infinity();
  if (value < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);  // NaN stays NaN
}

bool ParseJsonText(const std::string& text, Json::Value& root, std::string& errors) {
  std::ostringstream stream;
  // On success errors keeps its old content, so callers must go by the return value and not by the
  // text.
  if (ParseJsonString(text, root, stream)) return true;
  errors = stream.str();
  // A failed parse may leave a partly filled tree; the caller gets a null value instead.
  root = Json::Value();
  return false;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// StyledWriter is deprecated in jsoncpp, so the warning is silenced around this function alone.
std::string StyledJsonText(const Json::Value& value) {
  Json::StyledWriter writer;
  return writer.write(value);
}

#pragma GCC diagnostic pop

}  // namespace qv
