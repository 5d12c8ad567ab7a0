/*
 * Turns the sections of a JSON schema object into protobuf records and files them in the
 * registries of a ConfigurationDefinitions. Each section parser fills a fresh record per entry and
 * registers it once it is filled, so a record that fails on the way is dropped. The definitions
 * are shared by the whole run: array types look up element counts among the constants read
 * earlier, and each simple type is registered before the next is parsed. Outside the categories, a
 * faulty entry passes false up the chain and ends the run.
 */
#include "configurationschema.h"

#include <memory>
#include <set>

#include "configjson.h"
#include "jsonutils.h"
#include "logger.h"
#include "stringutils.h"
#include "variantutils.h"

namespace qv {
namespace {

// The member pointer selects the limit to fill, so one body serves both ends of the range. An
// absent or null limit counts as success and the accessor is then not called: a protobuf mutable_
// accessor marks its field as present, which would make has_lower_limit() or has_upper_limit()
// true for a limit that nobody gave.
bool ParseLimit(const std::string& context, const Json::Value& definition, const char* key,
                cfg::Variant* (cfg::SimpleType::*mutableLimit)(), cfg::SimpleType& simpleType) {
  const Json::Value* limit = FindPresentJsonMember(definition, key);
  return !limit || ConvertJsonToVariant(context, *limit, *(simpleType.*mutableLimit)());
}

// Converts the limit in place to the kind its base type calls for, so the stored limit does not
// depend on how the JSON wrote it. The base type must already be set in the record, which
// ParseSimpleType does before it calls ParseRangeInfo.
bool CoerceLimit(const std::string& context, const char* which, cfg::Variant& limit,
                 const cfg::SimpleType& simpleType, const ConfigurationDefinitions& definitions) {
  if (CoerceVariantToType(limit, simpleType.base_type(), definitions)) return true;
  QV_LOG(LOG_LEVEL_ERROR, "%s has mismatched Type %s and %s %s", context.c_str(), simpleType.base_type().c_str(),
         which, VariantToString(limit, false).c_str());
  return false;
}

}  // namespace

bool ParseConfigurationSchema(const Json::Value& object, ConfigurationDefinitions& definitions) {
  // JsonCpp accessors throw when a value has the wrong kind; the wrapper turns that into a false
  // result. The section parsers have no such guard of their own, so a caller that uses one
  // directly has to allow for exceptions.
  return CatchJsonErrors("ParseConfigurationSchema", [&] {
    return ParseConstants(object, "Constants", definitions.Constants()) &&
           ParseEnumerations(object, "EnumerationTypes", definitions.Enumerations()) &&
           ParseSimpleTypes(object, "SimpleTypes", definitions) &&
           ParseArrayTypes(object, "ArrayTypes", definitions) &&
           ParseCategories(object, "PropertyCategories", definitions.Categories());
  });
}

// A constant has no declared type to be checked against, so its kind follows from its JSON value
// alone.
bool ParseConstants(const Json::Value& object, const std::string& key,
                    ConfigurationDefinitions::ConstantRegistry& constants) {
  const Json::Value* section = FindPresentJsonMember(object, key.c_str());
  if (!section) return true;
  if (!section->isObject()) {
    QV_LOG(LOG_LEVEL_ERROR, "%s is not an object", key.c_str());
    return false;
  }
  QV_LOG(LOG_LEVEL_VERBOSE, "processing Constants");
  for (auto it = section->begin(); it != section->end(); ++it) {
    const std::string name = it.name();
    const std::string context = key + "." + name;
    auto constant = std::make_shared<cfg::Constant>();
    if (!ConvertJsonToVariant(context, *it, *constant->mutable_value())) return false;
    constant->set_name(name);
    // A true result means the name was taken. Member names are unique within a Json::Value object,
    // so the clash is with a constant registered before this call, for example by an earlier
    // schema read into the same definitions.
    if (constants.Register(name, constant)) {
      QV_LOG(LOG_LEVEL_ERROR, "Redefining %s '%s'", context.c_str(), name.c_str());
      return false;
    }
  }
  return true;
}

// An enumeration is registered only after ParseEnumeration has succeeded, so one that fails
// halfway through its enumerants leaves no partial entry behind.
bool ParseEnumerations(const Json::Value& object, const std::string& key,
                       ConfigurationDefinitions::EnumerationRegistry& enumerations) {
  const Json::Value* section = FindPresentJsonMember(object, key.c_str());
  if (!section) return true;
  if (!section->isObject()) {
    QV_LOG(LOG_LEVEL_ERROR, "%s should be an object", key.c_str());
    return false;
  }
  for (auto it = section->begin(); it != section->end(); ++it) {
    const std::string name = it.name();
    auto enumeration = std::make_shared<cfg::Enumeration>();
    if (!ParseEnumeration(name, *it, *enumeration)) return false;
    enumerations.Register(name, enumeration);
  }
  return true;
}

// The form is chosen by which member exists, not by its kind: a Values member that is not a list
// is an error even when a well-formed Enums list stands beside it.
bool ParseEnumeration(const std::string& name, const Json::Value& definition, cfg::Enumeration& enumeration) {
  const std::string context = "Enumeration '" + name + "'";
  enumeration.set_name(name);
  if (!definition.isObject()) {
    QV_LOG(LOG_LEVEL_ERROR, "%s should be an object", context.c_str());
    return false;
  }
  if (FindJsonMember(definition, "Values")) {
    if (!ParseEnumerantsSimple(context, definition, enumeration)) return false;
  } else if (FindJsonMember(definition, "Enums")) {
    if (!ParseEnumerantsFull(context, definition, enumeration)) return false;
  } else {
    QV_LOG(LOG_LEVEL_ERROR, "%s defines neither Values nor Enums", context.c_str());
    return false;
  }
  const Json::Value* defaultValue = FindPresentJsonMember(definition, "Default");
  if (!defaultValue) return true;
  // Enumerants are stored by their text, so the default has to be text as well. With Values [1,
  // 2], a Default of 2 is refused while "2" is accepted.
  if (!defaultValue->isString()) {
    QV_LOG(LOG_LEVEL_ERROR, "%s Default should be a string", context.c_str());
    return false;
  }
  enumeration.set_default_value(defaultValue->asString());
  return true;
}

// Each scalar serves as both name and label, and every enumerant is visible: ["Low", "High"] gives
// two enumerants whose labels equal their names.
bool ParseEnumerantsSimple(const std::string& context, const Json::Value& definition,
                           cfg::Enumeration& enumeration) {
  const Json::Value* values = FindJsonMember(definition, "Values");
  if (!values || !values->isArray()) {
    QV_LOG(LOG_LEVEL_ERROR, "%s Values should be a list", context.c_str());
    return false;
  }
  std::set<std::string> seen;
  for (const Json::Value& value : *values) {
    std::string text;
    if (!JsonScalarText(value, text)) {
      QV_LOG(LOG_LEVEL_ERROR, "%s Values should hold only scalars", context.c_str());
      return false;
    }
    // Uniqueness is judged on the text, so two scalars of different JSON kinds clash when their
    // text is the same.
    if (!seen.insert(text).second) {
      QV_LOG(LOG_LEVEL_ERROR, "%s reused value %s", context.c_str(), text.c_str());
      return false;
    }
    cfg::Enumerant* enumerant = enumeration.add_enumerants();
    enumerant->set_name(text);
    enumerant->set_label(text);
    enumerant->set_user_visible(true);
  }
  return true;
}

// Enumerants are added in list order. Messages about a single field carry the index, such as
// "Enumeration 'Mode'.0" for the first element, because the name may be the very thing that is
// missing.
bool ParseEnumerantsFull(const std::string& context, const Json::Value& definition,
                         cfg::Enumeration& enumeration) {
  const Json::Value* enums = FindJsonMember(definition, "Enums");
  if (!enums || !enums->isArray()) {
    QV_LOG(LOG_LEVEL_ERROR, "%s Enums should be a list", context.c_str());
    return false;
  }
  std::set<std::string> names;
  std::set<std::string> labels;
  for (Json::ArrayIndex i = 0; i < enums->size(); ++i) {
    const Json::Value& element = (*enums)[i];
    const std::string elementContext = context + "." + std::to_string(i);
    std::string name;
    std::string label;
    if (!TryGetStringField(elementContext, element, "Name", name, false, "") ||
        !TryGetStringField(elementContext, element, "Label", label, true, "")) {
      return false;
    }
    // A missing Label and an explicitly empty one both arrive here as empty text, so both get a
    // label made from the name: "MaxSpeed" becomes "Max speed".
    if (label.empty()) label = SynthesizeLabel(name);
    // An enumerant is visible unless UserVisible says otherwise.
    bool userVisible = true;
    if (const Json::Value* visible = FindJsonMember(element, "UserVisible")) {
      if (!JsonTruth(*visible, userVisible)) {
        QV_LOG(LOG_LEVEL_ERROR, "%s UserVisible should be a boolean", elementContext.c_str());
        return false;
      }
    }
    if (!names.insert(name).second) {
      QV_LOG(LOG_LEVEL_ERROR, "%s reused Name %s", context.c_str(), name.c_str());
      return false;
    }
    // The label is recorded whether or not the enumerant is visible, but a repeat is refused only
    // for a visible one. A visible "Off" followed by a hidden "Off" passes, while a hidden "Off"
    // followed by a visible "Off" is an error. Names, by contrast, must be unique in both cases.
    const bool labelSeen = !labels.insert(label).second;
    if (labelSeen && userVisible) {
      QV_LOG(LOG_LEVEL_ERROR, "%s reused Label %s for %s", context.c_str(), label.c_str(), name.c_str());
      return false;
    }
    cfg::Enumerant* enumerant = enumeration.add_enumerants();
    enumerant->set_name(name);
    enumerant->set_label(label);
    enumerant->set_user_visible(userVisible);
  }
  return true;
}

// Registering each type before parsing the next lets a later type build on an earlier one. With
// Speed listed before CitySpeed, CitySpeed can name Speed as its base; in the reverse order it
// draws the undefined base type warning.
bool ParseSimpleTypes(const Json::Value& object, const std::string& key, ConfigurationDefinitions& definitions) {
  const Json::Value* section = FindPresentJsonMember(object, key.c_str());
  if (!section) return true;
  if (!section->isArray()) {
    QV_LOG(LOG_LEVEL_ERROR, "%s is not an array", key.c_str());
    return false;
  }
  QV_LOG(LOG_LEVEL_VERBOSE, "processing %s", key.c_str());
  for (const Json::Value& definition : *section) {
    auto simpleType = std::make_shared<cfg::SimpleType>();
    if (!ParseSimpleType(definition, definitions, *simpleType)) return false;
    // The name comes from a field rather than an object key, so one list can hold the same name
    // twice, and the repeat ends the parse.
    if (definitions.SimpleTypes().Register(simpleType->name(), simpleType)) {
      QV_LOG(LOG_LEVEL_ERROR, "Redefined %s '%s'", key.c_str(), simpleType->name().c_str());
      return false;
    }
  }
  return true;
}

// The steps depend on each other: the name supplies the context for all later messages, and the
// base type must be stored before ParseRangeInfo coerces the limits to it.
bool ParseSimpleType(const Json::Value& definition, const ConfigurationDefinitions& definitions,
                     cfg::SimpleType& simpleType) {
  std::string name;
  if (!TryGetStringField("SimpleType", definition, "Name", name, false, "")) return false;
  simpleType.set_name(name);
  const std::string context = "SimpleTypes[" + name + "]";
  QV_LOG(LOG_LEVEL_VERBOSE, "processing %s...", context.c_str());
  std::string baseType;
  if (!TryGetStringField(context, definition, "BaseType", baseType, false, "")) return false;
  simpleType.set_base_type(baseType);
  // An unknown base type does not stop the parse; its name is stored as written.
  if (!definitions.IsKnownType(baseType)) {
    QV_LOG(LOG_LEVEL_WARNING, "%s has undefined base type '%s'", context.c_str(), baseType.c_str());
  }
  // The default keeps the kind its JSON value converts to; the coercion further on covers the
  // limits only.
  if (const Json::Value* defaultValue = FindJsonMember(definition, "Default")) {
    if (!ConvertJsonToVariant(context, *defaultValue, *simpleType.mutable_default_value())) return false;
  }
  return ParseRangeInfo(context, definition, definitions, simpleType);
}

// Works in three passes: both limits are converted, OutOfRangeHandling is checked against the
// presence flags this has set, and only then are the limits coerced. A failure can leave the
// record partly filled, so the caller must discard it, as ParseSimpleTypes does.
bool ParseRangeInfo(const std::string& context, const Json::Value& definition,
                    const ConfigurationDefinitions& definitions, cfg::SimpleType& simpleType) {
  if (!ParseLimit(context, definition, "LowerLimit", &cfg::SimpleType::mutable_lower_limit, simpleType) ||
      !ParseLimit(context, definition, "UpperLimit", &cfg::SimpleType::mutable_upper_limit, simpleType)) {
    return false;
  }
  if (FindPresentJsonMember(definition, "OutOfRangeHandling")) {
    // A handling rule needs both ends of the range. A LowerLimit of 0 alone is accepted, but
    // adding "clamp" without an UpperLimit is an error.
    if (!simpleType.has_lower_limit() || !simpleType.has_upper_limit()) {
      QV_LOG(LOG_LEVEL_ERROR,
             "%s cannot define OutOfRangeHandling unless both LowerLimit and UpperLimit are provided",
             context.c_str());
      return false;
    }
    std::string handling;
    if (!TryGetStringField(context, definition, "OutOfRangeHandling", handling, false, "")) return false;
    // Case is ignored, so "Clamp" and "WRAP" are accepted; the error below still shows the text as
    // it was written.
    const std::string word = ToLower(handling);
    if (word == "clamp") {
      simpleType.set_out_of_range_handling(cfg::OUT_OF_RANGE_HANDLING_CLAMP);
    } else if (word == "wrap") {
      simpleType.set_out_of_range_handling(cfg::OUT_OF_RANGE_HANDLING_WRAP);
    } else {
      QV_LOG(LOG_LEVEL_ERROR, "%s has unknown OutOfRangeHandling value '%s'", context.c_str(), handling.c_str());
      return false;
    }
  }
  // Presence is tested first because asking for the mutable limit would create an empty one.
  if (simpleType.has_lower_limit() &&
      !CoerceLimit(context, "Lower Limit", *simpleType.mutable_lower_limit(), simpleType, definitions)) {
    return false;
  }
  return !simpleType.has_upper_limit() ||
         CoerceLimit(context, "Upper Limit", *simpleType.mutable_upper_limit(), simpleType, definitions);
}

// A type is registered under the name that ParseArrayType puts into the record, so registration
// has to follow the parse. A repeated name ends the run.
bool ParseArrayTypes(const Json::Value& object, const std::string& key, ConfigurationDefinitions& definitions) {
  const Json::Value* section = FindPresentJsonMember(object, key.c_str());
  if (!section) return true;
  if (!section->isArray()) {
    QV_LOG(LOG_LEVEL_ERROR, "%s is not an array", key.c_str());
    return false;
  }
  QV_LOG(LOG_LEVEL_VERBOSE, "processing %s", key.c_str());
  for (const Json::Value& definition : *section) {
    auto arrayType = std::make_shared<cfg::ArrayType>();
    if (!ParseArrayType(key, definition, definitions, *arrayType)) return false;
    if (definitions.ArrayTypes().Register(arrayType->name(), arrayType)) {
      QV_LOG(LOG_LEVEL_ERROR, "Redefined %s %s", key.c_str(), arrayType->name().c_str());
      return false;
    }
  }
  return true;
}

// The key is used only to build the message context, for example "ArrayTypes[Zones]". Fields are
// stored as they are read, so after a false result the record is incomplete.
bool ParseArrayType(const std::string& key, const Json::Value& definition,
                    const ConfigurationDefinitions& definitions, cfg::ArrayType& arrayType) {
  std::string name;
  if (!TryGetStringField(key, definition, "Name", name, false, "")) return false;
  arrayType.set_name(name);
  const std::string context = key + "[" + name + "]";
  QV_LOG(LOG_LEVEL_VERBOSE, "processing %s...", context.c_str());
  std::string label;
  std::string description;
  std::string elementType;
  if (!TryGetStringField(context, definition, "Label", label, true, "") ||
      !TryGetStringField(context, definition, "Description", description, true, "") ||
      !TryGetStringField(context, definition, "ElementType", elementType, false, "")) {
    return false;
  }
  arrayType.set_label(label.empty() ? SynthesizeLabel(name) : label);
  arrayType.set_description(description);
  arrayType.set_element_type(elementType);

  const Json::Value* count = FindPresentJsonMember(definition, "ElementCount");
  // Without a count the element_count field stays unset, the same state that "resizable" leaves.
  if (!count) return true;
  cfg::Variant value;
  if (!ConvertJsonToVariant(context, *count, value)) return false;
  // An integer is stored directly; of the other kinds only a string goes on, to be read as a
  // keyword or a constant name.
  if (value.value_case() == cfg::Variant::kInteger) {
    *arrayType.mutable_element_count() = value;
    return true;
  }
  if (value.value_case() != cfg::Variant::kString) {
    QV_LOG(LOG_LEVEL_ERROR, "expected integer or constant name for %s.Size", context.c_str());
    return false;
  }
  // This test precedes the lookup, so a constant named "resizable" cannot serve as a count.
  if (value.string() == "resizable") return true;
  // The lookup only proves that the constant exists. What gets stored is its name: with a constant
  // MaxZones of 8, element_count holds the string "MaxZones", and a reader of the count has to
  // resolve it.
  if (!definitions.Constants().Find(value.string())) {
    QV_LOG(LOG_LEVEL_ERROR, "expected integer or Constants name for %s.Size, got %s", context.c_str(),
           value.string().c_str());
    return false;
  }
  *arrayType.mutable_element_count() = value;
  return true;
}

// Once the section is known to be an array, no entry can make this return false, so a faulty
// category does not fail the whole schema.
bool ParseCategories(const Json::Value& object, const std::string& key,
                     ConfigurationDefinitions::CategoryRegistry& categories) {
  const Json::Value* section = FindPresentJsonMember(object, key.c_str());
  if (!section) return true;
  if (!section->isArray()) {
    QV_LOG(LOG_LEVEL_ERROR, "%s should be an array", key.c_str());
    return false;
  }
  for (const Json::Value& definition : *section) {
    auto category = std::make_shared<cfg::PropertyCategory>();
    ParsePropertyCategory(key, definition, *category);  // registered even when incomplete
    categories.Register(category->path(), category);
  }
  return true;
}

bool ParsePropertyCategory(const std::string& key, const Json::Value& definition,
                           cfg::PropertyCategory& category) {
  // Both fields are required in the record: an incomplete category still
  // gets empty text so that property information carrying it stays sendable.
  category.set_path("");
  category.set_label("");
  const Json::Value* path = FindJsonMember(definition, "Path");
  // Returning here skips the label, so a category without a usable Path keeps an empty label even
  // if the JSON has one.
  if (!path || !path->isString()) {
    QV_LOG(LOG_LEVEL_ERROR, "%s does not have a string Path field", key.c_str());
    return false;
  }
  category.set_path(path->asString());
  const Json::Value* label = FindJsonMember(definition, "Label");
  if (!label || !label->isString()) {
    QV_LOG(LOG_LEVEL_ERROR, "%s does not have a string Label field", key.c_str());
    return false;
  }
  category.set_label(label->asString());
  return true;
}

// Makes a single pass with three flags. Only ASCII capitals, '-' and '_' are treated specially;
// other bytes, including those of multi-byte UTF-8 characters, are copied unchanged.
std::string SynthesizeLabel(const std::string& name) {
  std::string label;
  bool firstCapital = true;
  bool afterSeparator = false;
  bool inRun = false;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      // Inside a run, capitals are copied as they stand, which keeps "URL" whole.
      if (inRun) {
        label += c;
      } else if (firstCapital) {
        // The first capital outside a run keeps its case and gets no space, wherever it stands in
        // the name.
        label += c;
        firstCapital = false;
        inRun = true;
      } else {
        // A later capital starts a new word: it gets a space, unless a separator has already
        // supplied one, and turns to lower case.
        if (!afterSeparator) label += ' ';
        label += static_cast<char>(c - 'A' + 'a');
        inRun = true;
      }
      afterSeparator = false;
    } else if (c == '-' || c == '_') {
      label += ' ';
      afterSeparator = true;
      // Treating the separator as part of a run preserves the case of a capital right after it:
      // "Max_Speed" becomes "Max Speed", not "Max speed".
      inRun = true;
    } else {
      label += c;
      // Any other character ends the run but leaves afterSeparator set until the next capital
      // clears it.
      inRun = false;
    }
  }
  return label;
}

}  // namespace qv
