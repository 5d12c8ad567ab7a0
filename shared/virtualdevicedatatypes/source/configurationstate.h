// One device's configuration: its schema (definitions), its configuration
// properties, the current value of every setting and the listeners that hear
// of changes.
//
// Settings come into being on first use (EnsureValue and everything built on
// it), holding the default of the property of the same name when there is
// one; without a property they start without a value. SetValue stores and
// then notifies: first the value listeners of that setting, then every change
// listener with the setting's name, each from a copy of its list taken before
// the first call (a listener added meanwhile hears only later changes).
// Nothing else notifies: changes made through GetMutableValue, and settings
// registered directly in Settings() by the parsers, are silent.
//
// Limits: when the property's type names a simple type with limits, the
// variant, float and integer forms of SetValue hold numbers within them
// (always clamping; the out-of-range rule is not consulted). The variant
// form clamps a float by float limits and an integer by integer limits and
// reports a limit of another kind (the value is then stored unclamped); the
// float and integer forms compare across kinds and stay silent.
//
// Copies share their property and setting records: a value stored into an
// existing setting through one copy is seen through the others, while
// settings created or removed, and listeners added, belong to one copy.
// No locking: one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "configurationdefinitions.h"
#include "configurationsettings.pb.h"
#include "simpleregistry.h"

namespace qv {

class ConfigurationState {
 public:
  using PropertyRegistry = SimpleRegistry<std::string, cfg::ConfigurationProperty>;
  using SettingRegistry = SimpleRegistry<std::string, cfg::ConfigurationSetting>;
  using ValueListener = std::function<void()>;
  using ChangeListener = std::function<void(const std::string&)>;

  ConfigurationDefinitions& Definitions() { return definitions_; }
  const ConfigurationDefinitions& Definitions() const { return definitions_; }
  PropertyRegistry& Properties() { return properties_; }
  const PropertyRegistry& Properties() const { return properties_; }
  SettingRegistry& Settings() { return settings_; }
  const SettingRegistry& Settings() const { return settings_; }

  // The setting `name`, made (and registered) when missing. A new setting of
  // a declared property holds the property's default; one without a property
  // has no value (a raw warning at verbosity 4 and above).
  cfg::ConfigurationSetting* EnsureValue(const std::string& name);
  // The setting's value; the empty variant when it has none. Valid while the
  // setting stays registered somewhere.
  const cfg::Variant& GetValue(const std::string& name);
  // The setting's value, made empty when missing. Changes notify nobody.
  cfg::Variant* GetMutableValue(const std::string& name);

  void SetValue(const std::string& name, const std::string& value);
  void SetValue(const std::string& name, const std::vector<int32_t>& value);
  void SetValue(const std::string& name, const std::vector<float>& value);
  void SetValue(const std::string& name, const std::vector<std::string>& value);
  void SetValue(const std::string& name, std::vector<std::string>&& value);
  void SetValue(const std::string& name, const std::vector<bool>& value);
  void SetValue(const std::string& name, const cfg::Variant& value);
  void SetValue(const std::string& name, float value);
  void SetValue(const std::string& name, const char* value);
  void SetValue(const std::string& name, int64_t value);
  void SetValue(const std::string& name, bool value);

  // Removes the setting `name` and notifies; false, notifying nobody, when
  // there is none. Its next use makes it anew with the property's default.
  bool ResetValue(const std::string& name);

  void NotifyValueChanged(const std::string& name);
  // Empty callables are refused (logged).
  void AddChangeListener(ChangeListener listener);
  // Adds `listener` for the setting `name` and calls it once right away.
  void AddValueListener(const std::string& name, ValueListener listener);

 private:
  // The simple type named exactly by the type of the property `name`.
  std::shared_ptr<cfg::SimpleType> LimitsOf(const std::string& name) const;
  void StoreAndNotify(const std::string& name, cfg::Variant&& value);

  ConfigurationDefinitions definitions_;
  PropertyRegistry properties_;
  SettingRegistry settings_;
  std::map<std::string, std::vector<ValueListener>> valueListeners_;
  std::vector<ChangeListener> changeListeners_;
};

// CoerceVariantToType (variantutils.h) against the state's definitions.
bool CoerceVariantToType(cfg::Variant& value, const std::string& type, const ConfigurationState& state);

}  // namespace qv
