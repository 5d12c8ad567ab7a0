// Reading a manifest's configuration settings into a configuration state.
//
// The section is an object of setting name -> value (any JSON value the
// variant conversion accepts). Members are read in ascending name order. A
// value for a declared property is coerced to the property's type; a value
// the type refuses is a raw error, logged whatever the verbosity ("<setting>
// has defined Type <type> but value <value>"). A setting without a declared
// property gets a hidden property of its value's kind whose default is the
// value. Settings are registered directly: no listener hears of them and no
// limit applies. The first faulty member ends the parse with false; the
// members before it stay registered.
#pragma once

#include <map>
#include <string>

#include <json/json.h>

#include "configurationsettings.pb.h"
#include "configurationstate.h"

namespace qv {

// Reads the member `key` of `manifest` (missing or null: true, nothing
// changes) into `state`.
bool ParseConfigurationSettings(const Json::Value& manifest, const std::string& key, ConfigurationState& state);

// Converts each member of `json` into `settings[name]` (the setting's own
// name left unset). `what` names the input in the error for a non-object.
// Members converted before a failure stay in the map.
bool ConvertJsonObjectToConfigurationSettings(const std::string& what, const Json::Value& json,
                                              std::map<std::string, cfg::ConfigurationSetting>& settings);

}  // namespace qv
