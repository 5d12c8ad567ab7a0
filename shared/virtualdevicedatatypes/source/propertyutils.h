// Configuration properties: parsing a manifest's property section, completing
// a property against the schema, and anchoring relative path values.
//
// A property is a member of the section object; its value is an object with
// optional keys "Label" (default: SynthesizeLabel of the name),
// "Description" (""), "Default" (any non-null value), "Type" (default: the
// default's kind), "UserVisible" (true), "Category" (a category path),
// "Priority" (32-bit integer), "Metadata" (object -> named map) and the
// limit keys "LowerLimit", "UpperLimit", "OutOfRangeHandling". Text keys take
// any scalar as its text. A property needs a "Type" or a "Default".
//
// Limit keys (any of them present, even as null) make a simple type named
// "<property>SimpleType" whose base type is the property's "Type" as written
// (empty when there is none); it is registered in the definitions and
// becomes the property's type.
//
// Messages name the property as "<owner> '<name>'", for example
// ConfigurationProperties for 'Cam' 'Speed'. Errors (level 1) end the parse
// with false; types and categories that resolve to nothing are warnings.
#pragma once

#include <functional>
#include <string>

#include <json/json.h>

#include "configurationdefinitions.h"
#include "configurationschema.h"
#include "properties.pb.h"

namespace qv {

// Receives each accepted property with its JSON value; false stops the parse.
using PropertyCallback = std::function<bool(const Json::Value& json, const cfg::CommonProperty& property)>;

// Parses the member `key` of `object` (missing or null: nothing to do) in
// ascending name order and hands each property to `callback`.
bool ParseProperties(const std::string& owner, const Json::Value& object, const std::string& key,
                     ConfigurationDefinitions& definitions, const PropertyCallback& callback);

bool ParseCommonProperty(const std::string& context, const std::string& name, const Json::Value& json,
                         ConfigurationDefinitions& definitions, cfg::CommonProperty& property);

// The member `key` of `object` (missing or null: true, nothing added) as
// named map entries in key order, each value converted with `context`.
bool ParseNamedMap(const std::string& context, const Json::Value& object, const std::string& key,
                   cfg::NamedMap& map);

// Fills in label, description and visibility, then settles type and default:
// a default alone gives the type; a type alone gives the default when one can
// be derived (array and built-in types may stay without); both are checked
// against each other (an enumeration's default must name an enumerant).
bool CompleteProperty(const std::string& context, const ConfigurationDefinitions& definitions,
                      cfg::CommonProperty& property);

// `value` anchored at `root`: "NONE" (unchanged), "QVSDK" (the directory in
// $QVSDK; unchanged when unset), "QV_VEK_DATA" (the data directory),
// "USER_HOME" (the per-user directory), "USER_TEMP" (the per-user
// configuration directory). Absolute values are never changed; an unknown
// root is a warning and leaves the value as it is.
std::string ResolveRelativePathPropertyValue(const std::string& root, const std::string& value);

}  // namespace qv
