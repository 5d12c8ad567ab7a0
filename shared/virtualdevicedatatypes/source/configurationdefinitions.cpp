/*
 * Resolves type names and default values for configuration properties. A constant table describes
 * the built-in types, while the registries hold the types added at run time. A default is searched
 * from the most specific source to the most general: the property, its simple type, an
 * enumeration, then the built-in table. For handing the schema on, the registered records are
 * copied into a protobuf message.
 */
#include "configurationdefinitions.h"

#include <vector>
#include <unordered_map>

namespace qv {
namespace {

// Selects which kind of value GetBuiltinTypeDefault writes. Several names can share a kind, as
// quat and rgb share kFloatList; kNone marks a name that is known but has no default.
enum class DefaultKind { kInteger, kFloat, kString, kBoolean, kIntegerList, kFloatList,
                         kStringList, kBooleanList, kNamedMap, kNamedMapList, kNone };

struct BuiltinType {
  DefaultKind kind;
  std::vector<float> floats;  // elements of a float-list default
  // True in exactly the rows whose kind is kFloatList. IsFloatListType reads this flag and
  // GetBuiltinTypeDefault reads the kind, so a new float-list row has to set both.
  bool floatList;
};

const std::unordered_map<std::string, BuiltinType>& BuiltinTypes() {
  // Built on the first call, which the language guards against concurrent initialisation, and only
  // read afterwards.
  static const std::unordered_map<std::string, BuiltinType> types = {
      {"integer", {DefaultKind::kInteger, {}, false}},
      {"float", {DefaultKind::kFloat, {}, false}},
      {"string", {DefaultKind::kString, {}, false}},
      {"boolean", {DefaultKind::kBoolean, {}, false}},
      {"integerList", {DefaultKind::kIntegerList, {}, false}},
      {"floatList", {DefaultKind::kFloatList, {}, true}},
      {"stringList", {DefaultKind::kStringList, {}, false}},
      {"booleanList", {DefaultKind::kBooleanList, {}, false}},
      {"namedMap", {DefaultKind::kNamedMap, {}, false}},
      {"namedMapList", {DefaultKind::kNamedMapList, {}, false}},
      {"point2", {DefaultKind::kFloatList, {0, 0}, true}},
      {"point3", {DefaultKind::kFloatList, {0, 0, 0}, true}},
      {"vec3", {DefaultKind::kFloatList, {0, 0, 0}, true}},
      {"vec4", {DefaultKind::kFloatList, {0, 0, 0, 0}, true}},
      {"quat", {DefaultKind::kFloatList, {1, 0, 0, 0}, true}},
      {"rgb", {DefaultKind::kFloatList, {0, 0, 0}, true}},
      {"rgba", {DefaultKind::kFloatList, {0, 0, 0, 1}, true}},
      {"keyOrButton", {DefaultKind::kNone, {}, false}},
      {"analogInput", {DefaultKind::kNone, {}, false}},
      {"any", {DefaultKind::kNone, {}, false}},
  };
  return types;
}

// Clears the list first, so filling the same message twice does not double its entries. Each
// record is copied into a new element, so later edits to the message do not reach the registry;
// null records are skipped.
template <typename Record, typename Repeated>
void CopyRecords(const SimpleRegistry<std::string, Record>& registry, Repeated* list) {
  list->Clear();
  for (const auto& record : registry.GetAll()) {
    if (record) *list->Add() = *record;
  }
}

}  // namespace

bool ConfigurationDefinitions::IsBuiltinType(const std::string& name) {
  return BuiltinTypes().count(name) != 0;
}

bool ConfigurationDefinitions::IsKnownType(const std::string& name) const {
  return IsBuiltinType(name) || enumerations_.Find(name) || simpleTypes_.Find(name) ||
         arrayTypes_.Find(name);
}

std::string ConfigurationDefinitions::EffectiveBaseType(const std::string& name) const {
  // Built-in, enumeration, array and unknown names all come back unchanged, so the result does not
  // tell whether the name exists.
  const auto simpleType = simpleTypes_.Find(name);
  return simpleType ? simpleType->base_type() : name;
}

bool ConfigurationDefinitions::GetPropertyDefault(const cfg::CommonProperty& property,
                                                  cfg::Variant& out) const {
  if (property.has_default_value()) {
    out = property.default_value();
    return true;
  }
  // A copy, because a simple type's base replaces it for the steps below. For a simple type based
  // on rgba, with no default on the property or the type, the search goes on as "rgba" and ends
  // with [0,0,0,1].
  std::string type = property.type();
  if (const auto simpleType = simpleTypes_.Find(type)) {
    if (simpleType->has_default_value()) {
      out = simpleType->default_value();
      return true;
    }
    // From here the base name is looked up only among enumerations and built-in types, so if the
    // base is itself a simple type, that one's default is not consulted.
    type = simpleType->base_type();
  }
  if (const auto enumeration = enumerations_.Find(type)) {
    // An empty text counts as no default. A given one is passed on as it stands, without a check
    // that it names one of the enumerants.
    if (!enumeration->default_value().empty()) {
      out.set_string(enumeration->default_value());
      return true;
    }
    // An enumeration without enumerants has nothing to offer.
    if (enumeration->enumerants_size() == 0) return false;
    out.set_string(enumeration->enumerants(0).name());
    return true;
  }
  // The table comes last, so a simple type or enumeration registered under a built-in name wins
  // over it. Array types are not looked up, so a property of one gets a default here only if the
  // name is also built in.
  return GetBuiltinTypeDefault(type, out);
}

bool GetBuiltinTypeDefault(const std::string& name, cfg::Variant& out) {
  const auto& types = BuiltinTypes();
  const auto it = types.find(name);
  if (it == types.end()) return false;
  switch (it->second.kind) {
    case DefaultKind::kInteger: out.set_integer(0); break;
    case DefaultKind::kFloat: out.set_float_(0.0f); break;
    case DefaultKind::kString: out.set_string(""); break;
    case DefaultKind::kBoolean: out.set_boolean(false); break;
    // The mutable accessor marks the list as present even though it stays empty, and Clear drops
    // elements that out may have held before.
    case DefaultKind::kIntegerList: out.mutable_integer_list()->Clear(); break;
    case DefaultKind::kStringList: out.mutable_string_list()->Clear(); break;
    case DefaultKind::kBooleanList: out.mutable_bool_list()->Clear(); break;
    case DefaultKind::kNamedMap: out.mutable_named_map()->Clear(); break;
    case DefaultKind::kNamedMapList: out.mutable_named_map_list()->Clear(); break;
    case DefaultKind::kFloatList: {
      auto* list = out.mutable_float_list();
      list->Clear();
      // The components come from the table: quat gives 1, 0, 0, 0, while the plain floatList row
      // has none and gives an empty list.
      for (float value : it->second.floats) list->add_value(value);
      break;
    }
    // Nothing has been written to out here, nor for an unknown name, and GetPropertyDefault relies
    // on that to leave its own out untouched.
    case DefaultKind::kNone: return false;
  }
  return true;
}

bool IsFloatListType(const std::string& name) {
  const auto& types = BuiltinTypes();
  const auto it = types.find(name);
  return it != types.end() && it->second.floatList;
}

void FillConfigurationPropertyInfo(const ConfigurationDefinitions& definitions,
                                   cfg::CommonPropertyInfo& info) {
  // The mutable accessors return the lists inside info, so the copies land there directly, in the
  // order GetAll gives them.
  CopyRecords(definitions.Categories(), info.mutable_categories());
  CopyRecords(definitions.Constants(), info.mutable_constants());
  CopyRecords(definitions.SimpleTypes(), info.mutable_simple_types());
  CopyRecords(definitions.Enumerations(), info.mutable_enumerations());
  CopyRecords(definitions.ArrayTypes(), info.mutable_array_types());
}

}  // namespace qv
