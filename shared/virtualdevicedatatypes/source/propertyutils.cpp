/*
 * Turns the members of a JSON property section into CommonProperty records and settles them
 * against the schema. ParseProperties walks the section and gives each member to
 * ParseCommonProperty, which copies the written keys, builds a simple type when limits are given
 * and lets CompleteProperty decide type and default; after that the callback sees the record. The
 * steps share the definitions, which can grow during a parse: a synthetic type must be registered
 * before CompleteProperty looks up the property's type. The first error ends the walk. The path
 * resolution at the end works on its own.
 */
#include "propertyutils.h"

#include <cstdlib>
#include <memory>

#include "configjson.h"
#include "logger.h"
#include "osutils.h"
#include "variantutils.h"

namespace qv {
namespace {

// A text key of a property: any scalar as its text. False (logged) for an
// array or object; `present` tells whether the key was there.
bool ReadText(const std::string& context, const Json::Value& json, const char* key, std::string& out,
              bool& present) {
  const Json::Value* member = FindJsonMember(json, key);
  present = member != nullptr;
  // A missing key is no error. `out` then keeps its old text, which may belong to the key read
  // before, so callers test `present` before using it.
  if (!member) return true;
  if (JsonScalarText(*member, out)) return true;
  QV_LOG(LOG_LEVEL_ERROR, "%s %s should be text", context.c_str(), key);
  return false;
}

// Sets only the fields whose keys are written. The others stay unset, because CompleteProperty
// tells a missing label, type or default from an empty one by the has_ checks.
bool ReadScalars(const std::string& context, const Json::Value& json, cfg::CommonProperty& property,
                 const ConfigurationDefinitions& definitions) {
  std::string text;
  bool present = false;
  if (!ReadText(context, json, "Label", text, present)) return false;
  if (present) property.set_label(text);
  if (!ReadText(context, json, "Description", text, present)) return false;
  if (present) property.set_description(text);
  // The default is stored in the kind its JSON has, before the type is read; CompleteProperty
  // coerces it later. With Type "float" and Default 3 the property holds the integer 3 here and a
  // float 3 after completion.
  if (const Json::Value* defaultValue = FindJsonMember(json, "Default")) {
    if (!ConvertJsonToVariant(context, *defaultValue, *property.mutable_default_value())) return false;
  }
  if (!ReadText(context, json, "Type", text, present)) return false;
  if (present) {
    // An unresolved name is still stored as written; CompleteProperty decides whether the property
    // can stand with it.
    if (!definitions.IsKnownType(text)) {
      QV_LOG(LOG_LEVEL_WARNING, "%s has undefined type '%s'", context.c_str(), text.c_str());
    }
    property.set_type(text);
  }
  if (const Json::Value* visible = FindJsonMember(json, "UserVisible")) {
    bool userVisible = true;
    if (!JsonTruth(*visible, userVisible)) {
      QV_LOG(LOG_LEVEL_ERROR, "%s UserVisible should be a boolean", context.c_str());
      return false;
    }
    property.set_user_visible(userVisible);
  }
  if (!ReadText(context, json, "Category", text, present)) return false;
  if (present) {
    if (!definitions.Categories().Find(text)) {
      QV_LOG(LOG_LEVEL_WARNING, "%s has undefined category '%s'", context.c_str(), text.c_str());
    }
    property.set_category(text);
  }
  if (const Json::Value* priority = FindJsonMember(json, "Priority")) {
    // isInt also accepts a real number that is whole and within range: 5.0 is stored as 5, while
    // 5.5 and 3000000000 are refused.
    if (!priority->isNumeric() || !priority->isInt()) {
      QV_LOG(LOG_LEVEL_ERROR, "%s Priority should be a 32-bit integer", context.c_str());
      return false;
    }
    property.set_priority(priority->asInt());
  }
  return true;
}

// The property's own limits become a simple type of its own.
bool ParseSyntheticType(const std::string& context, const std::string& name, const Json::Value& json,
                        ConfigurationDefinitions& definitions, cfg::CommonProperty& property) {
  const std::string typeName = name + "SimpleType";
  auto simpleType = std::make_shared<cfg::SimpleType>();
  simpleType->set_name(typeName);
  // Reads the type before set_type below replaces it; the other way round the simple type would
  // name itself as its base. A property Speed of type integer ends up with type SpeedSimpleType,
  // whose base type is integer.
  simpleType->set_base_type(property.type());
  // A non-null result is the record that held this name before. The name is built from the
  // property name alone, without the owner, so equal property names under two owners lead to the
  // same entry.
  if (definitions.SimpleTypes().Register(typeName, simpleType)) {
    QV_LOG(LOG_LEVEL_ERROR, "%s unexpectedly overlaps another simple type (%s); make an explicit type or fix this bug",
           context.c_str(), typeName.c_str());
    return false;
  }
  if (!ParseRangeInfo(context, json, definitions, *simpleType)) return false;
  QV_LOG(LOG_LEVEL_VERBOSE, "Created synthetic SimpleType '%s' for '%s'", typeName.c_str(), name.c_str());
  property.set_type(typeName);
  return true;
}

// The default must be a string that spells an enumerant exactly. Case counts here, unlike in the
// text coercion of variantutils.cpp, and the value is not rewritten.
bool CheckEnumerationDefault(const std::string& context, const cfg::Enumeration& enumeration,
                             const cfg::CommonProperty& property) {
  const cfg::Variant& value = property.default_value();
  if (value.value_case() != cfg::Variant::kString) {
    QV_LOG(LOG_LEVEL_ERROR, "%s should have a string value for enumeration %s", context.c_str(),
           property.type().c_str());
    return false;
  }
  // An empty string stands for the enumeration's own default, which is then the text looked up
  // among the enumerants. When that is empty too, there is nothing to check and the property
  // passes.
  const std::string& text = value.string().empty() ? enumeration.default_value() : value.string();
  if (text.empty()) return true;
  for (const cfg::Enumerant& enumerant : enumeration.enumerants()) {
    if (enumerant.name() == text) return true;
  }
  QV_LOG(LOG_LEVEL_ERROR, "%s has unknown value '%s' for enumeration %s", context.c_str(), text.c_str(),
         property.type().c_str());
  return false;
}

}  // namespace

bool ParseProperties(const std::string& owner, const Json::Value& object, const std::string& key,
                     ConfigurationDefinitions& definitions, const PropertyCallback& callback) {
  return CatchJsonErrors("ParseProperties", [&] {
    const Json::Value* section = FindPresentJsonMember(object, key.c_str());
    if (!section) {
      QV_LOG(LOG_LEVEL_VERBOSE, "%s: no %s found", owner.c_str(), key.c_str());
      return true;
    }
    if (!section->isObject()) {
      QV_LOG(LOG_LEVEL_ERROR, "%s: %s is expected to be an object", owner.c_str(), key.c_str());
      return false;
    }
    // Tested only once there is a section to deliver, so a missing section succeeds even without a
    // callback.
    if (!callback) {
      QV_LOG(LOG_LEVEL_ERROR, "%s: no receiver for %s", owner.c_str(), key.c_str());
      return false;
    }
    for (auto it = section->begin(); it != section->end(); ++it) {
      const std::string name = it.name();
      const std::string context = owner + " '" + name + "'";
      QV_LOG(LOG_LEVEL_VERBOSE, "processing %s...", context.c_str());
      // A new record for each member: a reused one would carry fields of the property before, and
      // the has_ checks would take them for written ones.
      cfg::CommonProperty property;
      if (!ParseCommonProperty(context, name, *it, definitions, property)) return false;
      // Each property is delivered before the next is read. If the third fails, the callback has
      // already received the first two.
      if (!callback(*it, property)) return false;
    }
    return true;
  });
}

bool ParseCommonProperty(const std::string& context, const std::string& name, const Json::Value& json,
                         ConfigurationDefinitions& definitions, cfg::CommonProperty& property) {
  property.set_name(name);
  if (!json.isObject()) {
    QV_LOG(LOG_LEVEL_ERROR, "%s should be an object", context.c_str());
    return false;
  }
  // Has to run first: the synthetic type takes its base from the type read here, and its name must
  // be final before CompleteProperty looks it up.
  if (!ReadScalars(context, json, property, definitions)) return false;
  // mutable_metadata marks the field as set, so it is called only when the key is written.
  if (FindJsonMember(json, "Metadata")) {
    if (!ParseNamedMap(context, json, "Metadata", *property.mutable_metadata())) return false;
  }
  if (FindJsonMember(json, "LowerLimit") || FindJsonMember(json, "UpperLimit") ||
      FindJsonMember(json, "OutOfRangeHandling")) {
    if (!ParseSyntheticType(context, name, json, definitions, property)) return false;
  }
  return CompleteProperty(context, definitions, property);
}

bool ParseNamedMap(const std::string& context, const Json::Value& object, const std::string& key,
                   cfg::NamedMap& map) {
  const Json::Value* member = FindPresentJsonMember(object, key.c_str());
  if (!member) return true;
  if (!member->isObject()) {
    QV_LOG(LOG_LEVEL_ERROR, "%s is not an object", key.c_str());
    return false;
  }
  QV_LOG(LOG_LEVEL_VERBOSE, "processing %s", key.c_str());
  for (auto it = member->begin(); it != member->end(); ++it) {
    // Converted into a local first, so a refused value adds no entry. Entries added before it stay
    // in `map`.
    cfg::Variant value;
    if (!ConvertJsonToVariant(context, *it, value)) return false;
    cfg::NamedMapFieldEntry* entry = map.add_fields();
    entry->set_key(it.name());
    *entry->mutable_value() = std::move(value);
  }
  return true;
}

bool CompleteProperty(const std::string& context, const ConfigurationDefinitions& definitions,
                      cfg::CommonProperty& property) {
  if (!property.has_label()) property.set_label(SynthesizeLabel(property.name()));
  if (!property.has_description()) property.set_description("");
  if (!property.has_user_visible()) property.set_user_visible(true);

  const std::string& type = property.type();
  const auto enumeration = definitions.Enumerations().Find(type);
  const auto arrayType = definitions.ArrayTypes().Find(type);
  const auto simpleType = definitions.SimpleTypes().Find(type);
  const bool builtin = ConfigurationDefinitions::IsBuiltinType(type);

  if (!property.has_type() && !property.has_default_value()) {
    QV_LOG(LOG_LEVEL_ERROR, "%s should have a Type or Default", context.c_str());
    return false;
  }
  // With a default alone, its kind names the type: a Default of [1, 2.5] was read as a float list
  // and gives floatList. Nothing is left to coerce.
  if (!property.has_type()) {
    property.set_type(VariantTypeName(property.default_value().value_case()));
    return true;
  }
  // With a type alone, the default has to come from the schema. If none can be derived, only array
  // and built-in types may go without; for other types it is an error.
  if (!property.has_default_value()) {
    cfg::Variant value;
    if (definitions.GetPropertyDefault(property, value)) {
      *property.mutable_default_value() = std::move(value);
      return true;
    }
    if (arrayType || builtin) return true;
    QV_LOG(LOG_LEVEL_ERROR, "%s should have a Default (I can't guess for type %s)", context.c_str(), type.c_str());
    return false;
  }
  if (enumeration) return CheckEnumerationDefault(context, *enumeration, property);
  // A simple type is checked through its base type: for SpeedSimpleType over integer, a default
  // written as "12" becomes the integer 12.
  const std::string target = simpleType ? simpleType->base_type() : type;
  if (CoerceVariantToType(*property.mutable_default_value(), target, definitions)) return true;
  QV_LOG(LOG_LEVEL_ERROR, "%s has mismatched Type %s and Default %s", context.c_str(), type.c_str(),
         VariantToString(property.default_value(), false).c_str());
  return false;
}

std::string ResolveRelativePathPropertyValue(const std::string& root, const std::string& value) {
  // Comes before the root names are compared, so an absolute value passes even with an unknown
  // root and without the warning below.
  if (root == "NONE" || IsAbsolutePath(value)) return value;
  if (root == "QVSDK") {
    const char* sdk = std::getenv("QVSDK");
    // The variable may lack a trailing separator, so one is ensured before joining: /opt/sdk and
    // cfg/a.json give /opt/sdk/cfg/a.json.
    return sdk ? GetAbsolutePath(EnsureTrailingSeparator(sdk) + value) : value;
  }
  if (root == "QV_VEK_DATA") return GetAbsolutePath(GetDataDirectory() + value);
  if (root == "USER_HOME") return GetAbsolutePath(GetUserHomeDirectory() + value);
  if (root == "USER_TEMP") return GetAbsolutePath(GetUserConfigDirectory() + value);
  QV_LOG(LOG_LEVEL_WARNING, "Unhandled RelativePathRoot '%s'", root.c_str());
  return value;
}

}  // namespace qv
