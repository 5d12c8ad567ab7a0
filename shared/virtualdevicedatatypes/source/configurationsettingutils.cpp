/*
 * Turns JSON settings into setting records, either registered in a ConfigurationState or collected
 * in a plain map. ParseConfigurationSettings hands each member to ParseSetting, which converts the
 * value and then fits it to the property of that name or creates a hidden property for it.
 * Declared properties and definitions must therefore be in the state before the settings are read.
 * The map form uses no state, so it neither coerces values nor creates properties.
 */
#include "configurationsettingutils.h"

#include <memory>

#include "configjson.h"
#include "logalways.h"
#include "logger.h"
#include "propertyutils.h"
#include "variantutils.h"

namespace qv {
namespace {

// The hidden property of a setting that the manifest does not declare.
std::shared_ptr<cfg::ConfigurationProperty> MakeImplicitProperty(const std::string& context,
                                                                 const cfg::ConfigurationSetting& setting,
                                                                 const ConfigurationDefinitions& definitions) {
  auto property = std::make_shared<cfg::ConfigurationProperty>();
  cfg::CommonProperty* common = property->mutable_common_property();
  common->set_name(setting.name());
  common->set_user_visible(false);
  // The type name is taken from the kind of the converted value, so the property's type and its
  // default agree from the start.
  common->set_type(VariantTypeName(setting.value().value_case()));
  *common->mutable_default_value() = setting.value();
  if (!CompleteProperty(context, definitions, *common)) return nullptr;
  return property;
}

// Nothing is registered until all checks have passed, so a faulty member leaves neither a setting
// nor a hidden property behind.
bool ParseSetting(const std::string& key, const std::string& name, const Json::Value& json,
                  ConfigurationState& state) {
  QV_LOG(LOG_LEVEL_TRACE, "processing %s '%s'...", key.c_str(), name.c_str());
  const std::string settingContext = "Configuration setting '" + name + "'";
  const std::string propertyContext = "Configuration property '" + name + "'";
  auto setting = std::make_shared<cfg::ConfigurationSetting>();
  setting->set_name(name);
  if (!ConvertJsonToVariant(settingContext, json, *setting->mutable_value())) return false;

  // A hidden property made by an earlier parse is found here too, so a later value for the same
  // name is coerced to the type that the first value set.
  if (const auto property = state.Properties().Find(name)) {
    const std::string& type = property->common_property().type();
    if (!CoerceVariantToType(*setting->mutable_value(), type, state.Definitions())) {
      QV_LOG_RAW_ALWAYS(LOG_LEVEL_ERROR, "%s has defined Type %s but value %s", settingContext.c_str(),
                        type.c_str(), VariantToString(setting->value(), false).c_str());
      return false;
    }
  } else {
    const auto implicit = MakeImplicitProperty(propertyContext, *setting, state.Definitions());
    if (!implicit) return false;
    state.Properties().Register(name, implicit);
  }
  state.Settings().Register(name, setting);
  return true;
}

}  // namespace

bool ParseConfigurationSettings(const Json::Value& manifest, const std::string& key, ConfigurationState& state) {
  return CatchJsonErrors("ParseConfigurationSettings", [&] {
    const Json::Value* section = FindPresentJsonMember(manifest, key.c_str());
    if (!section) return true;
    if (!section->isObject()) {
      QV_LOG(LOG_LEVEL_ERROR, "%s is expected to be an object", key.c_str());
      return false;
    }
    for (auto it = section->begin(); it != section->end(); ++it) {
      if (!ParseSetting(key, it.name(), *it, state)) return false;
    }
    return true;
  });
}

bool ConvertJsonObjectToConfigurationSettings(const std::string& what, const Json::Value& json,
                                              std::map<std::string, cfg::ConfigurationSetting>& settings) {
  if (!json.isObject()) {
    QV_LOG(LOG_LEVEL_ERROR, "setting contains unexpected %s type (expected object)", what.c_str());
    return false;
  }
  for (auto it = json.begin(); it != json.end(); ++it) {
    const std::string name = it.name();
    // The value is converted into a local record, so a failure leaves any entry already in the map
    // under this name untouched; a success replaces it.
    cfg::ConfigurationSetting setting;
    if (!ConvertJsonToVariant("Configuaration setting '" + name + "'", *it, *setting.mutable_value())) {
      return false;
    }
    settings[name] = setting;
  }
  return true;
}

}  // namespace qv
