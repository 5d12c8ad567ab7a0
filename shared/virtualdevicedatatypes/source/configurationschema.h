// Reads a device's configuration schema from its manifest object into
// configuration definitions.
//
// Sections, read in this order (stopping at the first that fails; what was
// registered before a failure stays registered):
//   "Constants"          object  name -> any non-null JSON value
//   "EnumerationTypes"   object  name -> { "Values": [scalars] | "Enums": [
//                                 { "Name", "Label"?, "UserVisible"? } ],
//                                 "Default"?: text }   ("Values" wins)
//   "SimpleTypes"        array   { "Name", "BaseType", "Default"?,
//                                 "LowerLimit"?, "UpperLimit"?,
//                                 "OutOfRangeHandling"?: "clamp" | "wrap" }
//   "ArrayTypes"         array   { "Name", "Label"?, "Description"?,
//                                 "ElementType", "ElementCount"?: integer |
//                                 "resizable" | name of a constant }
//   "PropertyCategories" array   { "Path", "Label" }
// A missing or null section is empty. A later section may refer to what an
// earlier one registered (an array type to a constant; a simple type to the
// simple types before it in the same array).
//
// Errors are logged at level 1 with the place of the fault ("Constants.X",
// "Enumeration 'E'", "SimpleTypes[T]", "ArrayTypes[A]") and give false;
// names that resolve to nothing are warnings. A value of the wrong JSON kind
// is an error like any other, never an exception. Categories are registered
// even when their path or label is missing (as empty text); the fault is
// only logged.
#pragma once

#include <string>

#include <json/json.h>

#include "configurationdefinitions.h"

namespace qv {

bool ParseConfigurationSchema(const Json::Value& object, ConfigurationDefinitions& definitions);

bool ParseConstants(const Json::Value& object, const std::string& key,
                    ConfigurationDefinitions::ConstantRegistry& constants);

bool ParseEnumerations(const Json::Value& object, const std::string& key,
                       ConfigurationDefinitions::EnumerationRegistry& enumerations);
bool ParseEnumeration(const std::string& name, const Json::Value& definition, cfg::Enumeration& enumeration);
bool ParseEnumerantsSimple(const std::string& context, const Json::Value& definition,
                           cfg::Enumeration& enumeration);
bool ParseEnumerantsFull(const std::string& context, const Json::Value& definition,
                         cfg::Enumeration& enumeration);

bool ParseSimpleTypes(const Json::Value& object, const std::string& key, ConfigurationDefinitions& definitions);
bool ParseSimpleType(const Json::Value& definition, const ConfigurationDefinitions& definitions,
                     cfg::SimpleType& simpleType);
// Limits and out-of-range rule of a simple type (also of a property's own
// limits): limits are converted, then coerced to the type's base type.
bool ParseRangeInfo(const std::string& context, const Json::Value& definition,
                    const ConfigurationDefinitions& definitions, cfg::SimpleType& simpleType);

bool ParseArrayTypes(const Json::Value& object, const std::string& key, ConfigurationDefinitions& definitions);
bool ParseArrayType(const std::string& key, const Json::Value& definition,
                    const ConfigurationDefinitions& definitions, cfg::ArrayType& arrayType);

bool ParseCategories(const Json::Value& object, const std::string& key,
                     ConfigurationDefinitions::CategoryRegistry& categories);
// False when the path or the label is missing; the record is filled anyway.
bool ParsePropertyCategory(const std::string& key, const Json::Value& definition,
                           cfg::PropertyCategory& category);

// A display label made from a name: MaxSpeedLimit -> "Max speed limit",
// max_speed -> "max speed", URLPath -> "URLPath" (runs of capitals stay),
// maxSpeedLimit -> "maxSpeed limit", Max_speedLimit -> "Max speedlimit".
std::string SynthesizeLabel(const std::string& name);

}  // namespace qv
