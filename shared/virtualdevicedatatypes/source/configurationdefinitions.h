// The schema half of a device's configuration: the 20 built-in type names and
// the registries of enumerations, constants, simple types, array types and
// property categories (categories are keyed by their path).
//
// Built-in types and their defaults (GetBuiltinTypeDefault):
//   integer 0, float 0, string "", boolean false, integerList [], floatList [],
//   stringList [], booleanList [], namedMap {}, namedMapList [],
//   point2 [0,0], point3 [0,0,0], vec3 [0,0,0], vec4 [0,0,0,0],
//   quat [1,0,0,0], rgb [0,0,0], rgba [0,0,0,1],
//   keyOrButton, analogInput, any (no default).
// The float-list types (IsFloatListType) are floatList, point2, point3, vec3,
// vec4, quat, rgb and rgba: an integer list given for them becomes a float
// list.
//
// Copies share their records (see SimpleRegistry). No locking.
#pragma once

#include <string>

#include "properties.pb.h"
#include "simpleregistry.h"

namespace qv {

class ConfigurationDefinitions {
 public:
  using EnumerationRegistry = SimpleRegistry<std::string, cfg::Enumeration>;
  using ConstantRegistry = SimpleRegistry<std::string, cfg::Constant>;
  using SimpleTypeRegistry = SimpleRegistry<std::string, cfg::SimpleType>;
  using ArrayTypeRegistry = SimpleRegistry<std::string, cfg::ArrayType>;
  using CategoryRegistry = SimpleRegistry<std::string, cfg::PropertyCategory>;

  EnumerationRegistry& Enumerations() { return enumerations_; }
  const EnumerationRegistry& Enumerations() const { return enumerations_; }
  ConstantRegistry& Constants() { return constants_; }
  const ConstantRegistry& Constants() const { return constants_; }
  SimpleTypeRegistry& SimpleTypes() { return simpleTypes_; }
  const SimpleTypeRegistry& SimpleTypes() const { return simpleTypes_; }
  ArrayTypeRegistry& ArrayTypes() { return arrayTypes_; }
  const ArrayTypeRegistry& ArrayTypes() const { return arrayTypes_; }
  CategoryRegistry& Categories() { return categories_; }
  const CategoryRegistry& Categories() const { return categories_; }

  // One of the 20 built-in names.
  static bool IsBuiltinType(const std::string& name);
  // A built-in name, or the name of a registered enumeration, simple type or
  // array type. Constants and categories name no type.
  bool IsKnownType(const std::string& name) const;
  // The base type of the simple type `name`, else `name` itself. One level
  // only: a simple type based on another simple type gives that one's name.
  std::string EffectiveBaseType(const std::string& name) const;
  // The default of `property`, preferring its own default, then its simple
  // type's default (else that type's base type is used from here on), then
  // an enumeration's default (or its first enumerant), then the built-in
  // default. False, with `out` untouched, when none applies.
  bool GetPropertyDefault(const cfg::CommonProperty& property, cfg::Variant& out) const;

 private:
  EnumerationRegistry enumerations_;
  ConstantRegistry constants_;
  SimpleTypeRegistry simpleTypes_;
  ArrayTypeRegistry arrayTypes_;
  CategoryRegistry categories_;
};

// Sets `out` to the default of the built-in type `name`; false for the three
// built-in types without a default and for every other name.
bool GetBuiltinTypeDefault(const std::string& name, cfg::Variant& out);

// Whether an integer list given for `name` becomes a float list.
bool IsFloatListType(const std::string& name);

// Replaces the five lists of `info` with copies of every registered record:
// categories, constants, simple types, enumerations, array types.
void FillConfigurationPropertyInfo(const ConfigurationDefinitions& definitions,
                                   cfg::CommonPropertyInfo& info);

}  // namespace qv
