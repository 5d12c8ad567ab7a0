/*
 * Converts cfg::Variant values from and to JSON, fits them to a declared type and prints them.
 * ConvertJsonToVariant and the array and object helpers call each other down the nesting,
 * extending the context by index or key so that a message names the exact element. Coercion starts
 * in CoerceVariantToType, which reduces the type to its base and sends strings to the text readers
 * and other values to CoerceValue; text of a structured type is parsed as JSON and then also goes
 * through CoerceValue. The functions keep no state between calls, and failures are reported by
 * returning false, in many cases after logging.
 */
#include "variantutils.h"

#include <cstdint>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "configjson.h"
#include "logger.h"
#include "stringutils.h"

namespace qv {
namespace {

// The two kinds that may be mixed in one array, which then becomes a float list.
bool IsNumberCase(int kind) { return kind == cfg::Variant::kInteger || kind == cfg::Variant::kFloat; }

// Converts every element first, then finds one kind that fits them all and copies them into the
// list of that kind.
bool ConvertJsonArray(const std::string& context, const Json::Value& json, cfg::Variant& out) {
  std::vector<cfg::Variant> elements(json.size());
  for (Json::ArrayIndex i = 0; i < json.size(); ++i) {
    if (!ConvertJsonToVariant(context + "." + std::to_string(i), json[i], elements[i])) return false;
  }
  if (elements.empty()) {
    // An empty array gives no hint of its element kind, so it becomes an empty string list.
    // CoerceValue can exchange it once the wanted type is known.
    out.mutable_string_list()->Clear();
    return true;
  }
  // The first element sets the kind, and a mix of numbers widens it to float for good. In [1, 2.5,
  // 3] it goes from integer to float at 2.5 and stays there at 3, giving 1, 2.5, 3 as floats. [1,
  // "a"] is refused.
  int kind = elements[0].value_case();
  for (const cfg::Variant& element : elements) {
    const int elementKind = element.value_case();
    if (elementKind == kind) continue;
    if (IsNumberCase(kind) && IsNumberCase(elementKind)) {
      kind = cfg::Variant::kFloat;
      continue;
    }
    QV_LOG(LOG_LEVEL_ERROR, "Array in %s must have homogenous elements", context.c_str());
    return false;
  }
  // Built apart and moved at the end, so `out` stays untouched when the switch refuses the kind.
  cfg::Variant result;
  switch (kind) {
    case cfg::Variant::kString:
      for (const auto& element : elements) result.mutable_string_list()->add_value(element.string());
      break;
    case cfg::Variant::kInteger:
      for (const auto& element : elements) result.mutable_integer_list()->add_value(element.integer());
      break;
    case cfg::Variant::kFloat:
      for (const auto& element : elements) {
        // The list may be float only because of a later element, so integers can still turn up
        // here. Those beyond 2^24 may be rounded: 16777217 becomes 16777216.
        const float number = element.value_case() == cfg::Variant::kInteger
                                 ? static_cast<float>(element.integer())
                                 : element.float_();
        result.mutable_float_list()->add_value(number);
      }
      break;
    case cfg::Variant::kBoolean:
      for (const auto& element : elements) result.mutable_bool_list()->add_value(element.boolean());
      break;
    case cfg::Variant::kNamedMap:
      for (auto& element : elements) {
        // Swap takes the map out of the temporary element instead of copying it.
        result.mutable_named_map_list()->add_maps()->Swap(element.mutable_named_map());
      }
      break;
    case cfg::Variant::kStringList:
    case cfg::Variant::kIntegerList:
    case cfg::Variant::kFloatList:
    case cfg::Variant::kBoolList:
      QV_LOG(LOG_LEVEL_ERROR, "Array in %s must consist of scalar elements (not lists)", context.c_str());
      return false;
    default:  // lists of named maps, or empty objects
      QV_LOG(LOG_LEVEL_ERROR, "Unexpected value in %s", context.c_str());
      return false;
  }
  out = std::move(result);
  return true;
}

bool ConvertJsonObject(const std::string& context, const Json::Value& json, cfg::Variant& out) {
  // An empty object stores nothing, so a fresh `out` stays without a value. A caller that needs an
  // empty map has to set it, as CoerceJsonText does.
  if (json.empty()) return true;
  for (auto it = json.begin(); it != json.end(); ++it) {
    const std::string key = it.name();
    // Entries go straight into `out`, unlike array elements, so after a failure it holds the
    // entries made so far, including the refused one.
    cfg::NamedMapFieldEntry* entry = out.mutable_named_map()->add_fields();
    entry->set_key(key);
    if (!ConvertJsonToVariant(context + "." + key, *it, *entry->mutable_value())) return false;
  }
  return true;
}

// The coercion of a value that is not read from text.
bool CoerceValue(cfg::Variant& value, const std::string& base) {
  const int kind = value.value_case();
  // Integers widen to float, but a float is not narrowed to an integer.
  if (kind == cfg::Variant::kInteger && base == "float") {
    value.set_float_(static_cast<float>(value.integer()));
    return true;
  }
  if (kind == cfg::Variant::kIntegerList && IsFloatListType(base)) {
    // Filled apart because the list kinds share one slot of the variant: mutable_float_list would
    // discard the integers still being read.
    cfg::FloatList floats;
    for (int64_t number : value.integer_list().value()) floats.add_value(static_cast<float>(number));
    value.mutable_float_list()->Swap(&floats);
    return true;
  }
  // Named maps are accepted by name before the comparison with the built-in defaults.
  if ((kind == cfg::Variant::kNamedMap && base == "namedMap") ||
      (kind == cfg::Variant::kNamedMapList && base == "namedMapList")) {
    return true;
  }
  cfg::Variant builtin;
  // The built-in default serves as a sample of the kind that `base` expects. On a mismatch only an
  // empty list gets through, replaced by that default, since [] is read as a string list whatever
  // type was meant. A base without a built-in default accepts the value unchanged.
  if (GetBuiltinTypeDefault(base, builtin) && builtin.value_case() != kind) {
    if (!IsEmptyList(value)) return false;
    value = std::move(builtin);
  }
  return true;
}

// The words are compared exactly: "yes" and "1" are true, while "Yes" or " true" is refused and
// the value keeps its text.
bool CoerceBooleanText(cfg::Variant& value, const std::string& text) {
  for (const char* word : {"true", "1", "yes", "y", "t"}) {
    if (text == word) {
      value.set_boolean(true);
      return true;
    }
  }
  for (const char* word : {"false", "0", "no", "n", "f"}) {
    if (text == word) {
      value.set_boolean(false);
      return true;
    }
  }
  QV_LOG(LOG_LEVEL_ERROR, "Unexpected value for boolean: %s", text.c_str());
  return false;
}

// Reads `text` with the standard conversion `read` (std::stoll or std::stof
// style), stores what was read and refuses trailing characters. Text that
// holds no number, or one out of range, is refused without a value.
template <typename Number, typename Read, typename Store>
bool CoerceNumberText(cfg::Variant& value, const std::string& text, const char* kindName, Read read,
                      Store store) {
  std::size_t used = 0;
  Number number{};
  try {
    number = read(text, &used);
  } catch (const std::invalid_argument&) {
    // npos marks that no number was read. With `used` left at 0, an empty text would match its own
    // size below and be accepted.
    used = std::string::npos;
  } catch (const std::out_of_range&) {
    used = std::string::npos;
  }
  // The number is stored before the check for trailing characters. For "12abc" as an integer,
  // `used` is 3 short of the size 5, so the value already holds 12 when false is returned. Leading
  // blanks count as read, so " 12" passes and "12 " does not.
  if (used != std::string::npos) store(value, number);
  if (used == text.size()) return true;
  QV_LOG(LOG_LEVEL_ERROR, "Unexpected value for %s: %s", kindName, text.c_str());
  return false;
}

// Case is ignored, and the value takes the spelling of the schema: "FAST" becomes "Fast" if the
// enumerant is so named. If two names differ only in case, the first one wins.
bool CoerceEnumerantText(cfg::Variant& value, const std::string& text, const std::string& base,
                         const cfg::Enumeration& enumeration) {
  const std::string lowered = ToLower(text);
  for (const cfg::Enumerant& enumerant : enumeration.enumerants()) {
    if (ToLower(enumerant.name()) == lowered) {
      value.set_string(enumerant.name());
      return true;
    }
  }
  QV_LOG(LOG_LEVEL_ERROR, "Unrecognized enumerant '%s' for '%s'", text.c_str(), base.c_str());
  return false;
}

bool CoerceJsonText(cfg::Variant& value, const std::string& text, const std::string& base) {
  try {
    Json::Value json;
    std::string errors;
    if (!ParseJsonText(text, json, errors)) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to convert from string: %s", errors.c_str());
      return false;
    }
    cfg::Variant parsed;
    if (!ConvertJsonToVariant(text, json, parsed)) return false;
    // The conversion leaves an empty object without a value, so "{}" gets its empty map here;
    // CoerceValue could not recognize it as a namedMap otherwise.
    if (json.isObject() && json.empty()) parsed.mutable_named_map();
    // From here on the original text is gone, even if CoerceValue refuses the parsed value. "[1,
    // 2]" for a float list arrives as an integer list and is widened there.
    value = std::move(parsed);
    return CoerceValue(value, base);
  } catch (const std::exception& e) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to convert from string: %s", e.what());
    return false;
  }
}

bool CoerceText(cfg::Variant& value, const std::string& base, const ConfigurationDefinitions& definitions) {
  // A copy, because storing a number, boolean or parsed value replaces the string inside the
  // variant while the text is still needed for checks and messages.
  const std::string text = value.string();
  if (base == "boolean") return CoerceBooleanText(value, text);
  if (base == "integer") {
    return CoerceNumberText<long long>(
        value, text, "integer", [](const std::string& s, std::size_t* used) { return std::stoll(s, used); },
        [](cfg::Variant& v, long long n) { v.set_integer(n); });
  }
  if (base == "float") {
    return CoerceNumberText<float>(
        value, text, "float", [](const std::string& s, std::size_t* used) { return std::stof(s, used); },
        [](cfg::Variant& v, float n) { v.set_float_(n); });
  }
  // Text for "any" stays a string and is not parsed, so "12" does not become a number.
  if (base == "any") return true;
  if (const auto enumeration = definitions.Enumerations().Find(base)) {
    return CoerceEnumerantText(value, text, base, *enumeration);
  }
  // Reached by the bases not handled above, such as lists and named maps, whose text form is JSON.
  return CoerceJsonText(value, text, base);
}

// Elements are printed by their stream operator, so strings appear without quotes: [a, b]. An
// empty list gives [].
template <typename List>
void AppendJoined(std::ostringstream& out, const List& list) {
  out << '[';
  bool first = true;
  for (const auto& element : list) {
    if (!first) out << ", ";
    first = false;
    out << element;
  }
  out << ']';
}

}  // namespace

// On success `out` holds the value in the kind its JSON has; no declared type is consulted here.
// An empty object is the one success that stores nothing.
bool ConvertJsonToVariant(const std::string& context, const Json::Value& json, cfg::Variant& out) {
  switch (json.type()) {
    case Json::nullValue:
      QV_LOG(LOG_LEVEL_ERROR, "%s cannot contain null value", context.c_str());
      return false;
    case Json::intValue:
      out.set_integer(json.asInt64());
      return true;
    case Json::uintValue:
      out.set_integer(static_cast<int64_t>(json.asUInt64()));
      return true;
    case Json::realValue:
      out.set_float_(NarrowToFloat(json.asDouble()));
      return true;
    case Json::stringValue:
      out.set_string(json.asString());
      return true;
    case Json::booleanValue:
      out.set_boolean(json.asBool());
      return true;
    case Json::arrayValue:
      return ConvertJsonArray(context, json, out);
    case Json::objectValue:
      return ConvertJsonObject(context, json, out);
  }
  return false;
}

bool ConvertVariantToJson(const cfg::Variant& value, Json::Value& out) {
  switch (value.value_case()) {
    case cfg::Variant::kString:
      out = value.string();
      return true;
    case cfg::Variant::kInteger:
      out = Json::Value(static_cast<Json::Int64>(value.integer()));
      return true;
    case cfg::Variant::kFloat:
      // Widening keeps the float's exact value, so 0.1 stored as a float appears in JSON as about
      // 0.10000000149.
      out = static_cast<double>(value.float_());
      return true;
    case cfg::Variant::kBoolean:
      out = value.boolean();
      return true;
    case cfg::Variant::kStringList:
      out = Json::Value(Json::arrayValue);
      for (const auto& element : value.string_list().value()) out.append(element);
      return true;
    case cfg::Variant::kIntegerList:
      out = Json::Value(Json::arrayValue);
      for (int64_t element : value.integer_list().value()) out.append(static_cast<Json::Int64>(element));
      return true;
    case cfg::Variant::kFloatList:
      out = Json::Value(Json::arrayValue);
      for (float element : value.float_list().value()) out.append(static_cast<double>(element));
      return true;
    case cfg::Variant::kBoolList:
      out = Json::Value(Json::arrayValue);
      for (bool element : value.bool_list().value()) out.append(element);
      return true;
    case cfg::Variant::kNamedMap:
      return NamedMapToJson(value.named_map(), out);
    case cfg::Variant::kNamedMapList: {
      // Collected apart, so a map that cannot be converted leaves `out` as it was.
      Json::Value maps(Json::arrayValue);
      for (const cfg::NamedMap& map : value.named_map_list().maps()) {
        Json::Value object;
        if (!NamedMapToJson(map, object)) return false;
        maps.append(std::move(object));
      }
      out = std::move(maps);
      return true;
    }
    // Reached for a variant without a value as well, so one unset entry makes the conversion of
    // the whole enclosing map fail.
    default:
      QV_LOG(LOG_LEVEL_ERROR, "Unexpected variant type %d not processed", static_cast<int>(value.value_case()));
      return false;
  }
}

// Starts from an object value, so an empty map gives {} and not null. `out` is assigned only after
// all entries are converted.
bool NamedMapToJson(const cfg::NamedMap& map, Json::Value& out) {
  Json::Value object(Json::objectValue);
  for (const cfg::NamedMapFieldEntry& entry : map.fields()) {
    Json::Value member;
    if (!ConvertVariantToJson(entry.value(), member)) return false;
    // When a key occurs twice, the later entry replaces the earlier one, as a JSON object holds
    // each key once.
    object[entry.key()] = std::move(member);
  }
  out = std::move(object);
  return true;
}

bool CoerceVariantToType(cfg::Variant& value, const std::string& type,
                         const ConfigurationDefinitions& definitions) {
  const std::string base = definitions.EffectiveBaseType(type);
  // Strings are read as text unless a string is wanted. There is no conversion the other way: a
  // number is not turned into text for a string type.
  if (base != "string" && value.value_case() == cfg::Variant::kString) {
    return CoerceText(value, base, definitions);
  }
  return CoerceValue(value, base);
}

bool SetVariantFromString(const std::string& type, const std::string& text,
                          const ConfigurationDefinitions& definitions, cfg::Variant& out) {
  // The raw text is stored first, and the coercion then works on it in place. On failure `out` is
  // not cleared: it may hold the text or what was read of it, such as 12 from "12abc" for an
  // integer.
  out.set_string(text);
  return CoerceVariantToType(out, type, definitions);
}

// Text for people and logs, not for reading back: quotes inside strings are not escaped and list
// strings are not quoted. `quoteStrings` affects only a value that is itself a string.
std::string VariantToString(const cfg::Variant& value, bool quoteStrings) {
  std::ostringstream out;
  switch (value.value_case()) {
    case cfg::Variant::VALUE_NOT_SET:
      return "(not set)";
    case cfg::Variant::kString:
      return quoteStrings ? "\"" + value.string() + "\"" : value.string();
    case cfg::Variant::kInteger:
      out << value.integer();
      break;
    case cfg::Variant::kFloat:
      // The stream's default precision of six digits applies, so 1234567 prints as 1.23457e+06.
      out << value.float_();
      break;
    case cfg::Variant::kBoolean:
      return value.boolean() ? "true" : "false";
    case cfg::Variant::kStringList:
      AppendJoined(out, value.string_list().value());
      break;
    case cfg::Variant::kIntegerList:
      AppendJoined(out, value.integer_list().value());
      break;
    case cfg::Variant::kFloatList:
      AppendJoined(out, value.float_list().value());
      break;
    case cfg::Variant::kBoolList: {
      // Turned into words first, since the stream would print booleans as 1 and 0.
      std::vector<const char*> words;
      for (bool element : value.bool_list().value()) words.push_back(element ? "true" : "false");
      AppendJoined(out, words);
      break;
    }
    case cfg::Variant::kNamedMap:
      return NamedMapToString(value.named_map());
    case cfg::Variant::kNamedMapList: {
      std::vector<std::string> maps;
      for (const cfg::NamedMap& map : value.named_map_list().maps()) maps.push_back(NamedMapToString(map));
      AppendJoined(out, maps);
      break;
    }
    default:
      out << "(unsupported setting data type " << static_cast<int>(value.value_case()) << ")";
      break;
  }
  return out.str();
}

// Works hand in hand with VariantToString, which calls it for nested maps. Strings inside a map
// are always quoted, giving for example {"a": 1, "b": "x"}; entries keep their stored order,
// duplicates included.
std::string NamedMapToString(const cfg::NamedMap& map) {
  std::string text = "{";
  bool first = true;
  for (const cfg::NamedMapFieldEntry& entry : map.fields()) {
    if (!first) text += ", ";
    first = false;
    text += "\"" + entry.key() + "\": " + VariantToString(entry.value(), true);
  }
  return text + "}";
}

// The value case is the index into the table, so the order of the names must follow the case
// numbers of cfg::Variant. Case 0, a variant without a value, gives the empty name.
// CompleteProperty uses the result as the type of a property that has only a default.
std::string VariantTypeName(int valueCase) {
  static const char* const kNames[] = {"",            "string",    "integer",     "float",
                                       "boolean",     "stringList", "integerList", "floatList",
                                       "booleanList", "namedMap",  "namedMapList"};
  // 10 is the last index of the table and has to grow with it; a larger case would read past the
  // end.
  if (valueCase < 0 || valueCase > 10) return "";
  return kNames[valueCase];
}

// Numeric text is not parsed: a string, like any other kind, gives a warning with `name` and
// returns `defaultValue`.
float GetVariantFloat(const std::string& name, const cfg::Variant& value, float defaultValue) {
  if (value.value_case() == cfg::Variant::kFloat) return value.float_();
  if (value.value_case() == cfg::Variant::kInteger) return static_cast<float>(value.integer());
  QV_LOG(LOG_LEVEL_WARNING, "Expected float or integer for '%s', got type %d", name.c_str(),
         static_cast<int>(value.value_case()));
  return defaultValue;
}

// Scalars, unset values and a single named map without entries all count as not empty, so
// CoerceValue does not replace them with a default.
bool IsEmptyList(const cfg::Variant& value) {
  switch (value.value_case()) {
    case cfg::Variant::kStringList: return value.string_list().value_size() == 0;
    case cfg::Variant::kIntegerList: return value.integer_list().value_size() == 0;
    case cfg::Variant::kFloatList: return value.float_list().value_size() == 0;
    case cfg::Variant::kBoolList: return value.bool_list().value_size() == 0;
    case cfg::Variant::kNamedMapList: return value.named_map_list().maps_size() == 0;
    default: return false;
  }
}

}  // namespace qv
