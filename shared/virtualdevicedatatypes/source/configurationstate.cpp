/*
 * Keeps the current values of settings, holds numbers within their limits and tells listeners
 * about changes. A SetValue call clamps where its overload supports limits, obtains the record
 * through EnsureValue, writes the new value and then calls NotifyValueChanged. Limits come from
 * the simple type named by the setting's property. Reading goes through EnsureValue as well, so
 * asking for a missing setting creates it, filled from the property's default if there is a
 * property.
 */
#include "configurationstate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "logalways.h"
#include "logger.h"
#include "variantutils.h"

namespace qv {
namespace {

// The end of the range a limit stands for; it selects max or min, and the rounding direction for
// float limits.
enum class Bound { kLower, kUpper };

// Gives false for a limit that is not a number and leaves out untouched. Integers beyond 2^53 may
// lose their lowest digits in the conversion.
bool LimitAsDouble(const cfg::Variant& limit, double& out) {
  if (limit.value_case() == cfg::Variant::kFloat) {
    out = limit.float_();
    return true;
  }
  if (limit.value_case() == cfg::Variant::kInteger) {
    out = static_cast<double>(limit.integer());
    return true;
  }
  return false;
}

float ClampFloat(float value, const cfg::Variant& limit, Bound bound) {
  double number = 0;
  if (!LimitAsDouble(limit, number)) return value;
  const float limitValue = static_cast<float>(number);
  // The argument order matters for NaN: std::max and std::min return their first argument when a
  // comparison is false, so a NaN value stays NaN and a NaN limit changes nothing.
  return bound == Bound::kLower ? std::max(value, limitValue) : std::min(value, limitValue);
}

// An integer held within an integer or float limit: a float lower limit
// rounds up and a float upper limit rounds down to the nearest integer that
// lies within it.
int64_t ClampInteger(int64_t value, const cfg::Variant& limit, Bound bound) {
  // Two integers are compared directly, without a detour through double that would blur large
  // values.
  if (limit.value_case() == cfg::Variant::kInteger) {
    return bound == Bound::kLower ? std::max(value, limit.integer()) : std::min(value, limit.integer());
  }
  if (limit.value_case() != cfg::Variant::kFloat || std::isnan(limit.float_())) return value;
  // A lower limit of 2.5 gives the edge 3, so 2 becomes 3; an upper limit of 7.9 gives 7, so 8
  // becomes 7.
  const double edge = bound == Bound::kLower ? std::ceil(double{limit.float_()}) : std::floor(double{limit.float_()});
  const bool outside = bound == Bound::kLower ? static_cast<double>(value) < edge : static_cast<double>(value) > edge;
  if (!outside) return value;
  constexpr double kTop = 9223372036854775808.0;  // 2^63
  // Casting a double outside the int64_t range is undefined, so such edges are replaced first.
  // 2^63 is one above the largest value, hence >=, while -2^63 itself fits, hence <.
  if (edge >= kTop) return std::numeric_limits<int64_t>::max();
  if (edge < -kTop) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(edge);
}

// The variant form: like kinds only, a limit of another kind is reported.
void ClampVariant(const std::string& name, cfg::Variant& value, const cfg::Variant& limit, Bound bound) {
  // When the kinds differ the value is left as it is, and SetValue still stores it. An integer is
  // not held to a float limit here, unlike in ClampInteger.
  const bool lower = bound == Bound::kLower;
  if (value.value_case() == cfg::Variant::kFloat && limit.value_case() == cfg::Variant::kFloat) {
    value.set_float_(lower ? std::max(value.float_(), limit.float_()) : std::min(value.float_(), limit.float_()));
  } else if (value.value_case() == cfg::Variant::kInteger && limit.value_case() == cfg::Variant::kInteger) {
    value.set_integer(lower ? std::max(value.integer(), limit.integer())
                            : std::min(value.integer(), limit.integer()));
  } else if (lower) {
    QV_LOG(LOG_LEVEL_ERROR, "Lower limit type does not match property type for setting %s", name.c_str());
  } else {
    QV_LOG(LOG_LEVEL_ERROR, "Upper limit type does not match property type for setting %s", name.c_str());
  }
}

// Replaces the elements of `list` with copies of `values`.
template <typename List, typename Values>
void AssignList(List* list, const Values& values) {
  // The setting may already hold a list of this kind, and without clearing it the new elements
  // would be appended to the old ones.
  list->Clear();
  for (const auto& element : values) list->add_value(element);
}

}  // namespace

// Returns the existing record or registers a new one. The raw pointer does not own the record and
// relies on the registry to keep it alive, so it should not be kept across a ResetValue of the
// same name.
cfg::ConfigurationSetting* ConfigurationState::EnsureValue(const std::string& name) {
  if (const auto existing = settings_.Find(name)) return existing.get();
  auto setting = std::make_shared<cfg::ConfigurationSetting>();
  setting->set_name(name);
  settings_.Register(name, setting);
  if (const auto property = properties_.Find(name)) {
    definitions_.GetPropertyDefault(property->common_property(), *setting->mutable_value());
  } else if (Logger::ProcessLogLevel() >= LOG_LEVEL_VERBOSE) {
    QV_LOG_RAW_ALWAYS(LOG_LEVEL_WARNING, "Configuration setting %s does not exist, creating empty setting",
                      name.c_str());
  }
  return setting.get();
}

// The reference points into the stored setting, so a later change of that setting shows through
// it.
const cfg::Variant& ConfigurationState::GetValue(const std::string& name) { return EnsureValue(name)->value(); }

// Writing through this pointer bypasses both the limits and the listeners.
cfg::Variant* ConfigurationState::GetMutableValue(const std::string& name) {
  return EnsureValue(name)->mutable_value();
}

// Null when the setting has no property or the property's type is not a registered simple type;
// the setters then store the value unclamped.
std::shared_ptr<cfg::SimpleType> ConfigurationState::LimitsOf(const std::string& name) const {
  const auto property = properties_.Find(name);
  if (!property) return nullptr;
  return definitions_.SimpleTypes().Find(property->common_property().type());
}

// Storing comes first so that a listener reading the setting sees the new value.
void ConfigurationState::StoreAndNotify(const std::string& name, cfg::Variant&& value) {
  *GetMutableValue(name) = std::move(value);
  NotifyValueChanged(name);
}

void ConfigurationState::SetValue(const std::string& name, const std::string& value) {
  GetMutableValue(name)->set_string(value);
  NotifyValueChanged(name);
}

void ConfigurationState::SetValue(const std::string& name, const std::vector<int32_t>& value) {
  // The kinds share a protobuf oneof, so asking for the list discards a value of another kind.
  AssignList(GetMutableValue(name)->mutable_integer_list(), value);
  NotifyValueChanged(name);
}

void ConfigurationState::SetValue(const std::string& name, const std::vector<float>& value) {
  AssignList(GetMutableValue(name)->mutable_float_list(), value);
  NotifyValueChanged(name);
}

void ConfigurationState::SetValue(const std::string& name, const std::vector<std::string>& value) {
  AssignList(GetMutableValue(name)->mutable_string_list(), value);
  NotifyValueChanged(name);
}

void ConfigurationState::SetValue(const std::string& name, std::vector<std::string>&& value) {
  cfg::StringList* list = GetMutableValue(name)->mutable_string_list();
  list->Clear();
  // The strings are moved out, so the caller's vector keeps its size but not its contents.
  for (std::string& element : value) list->add_value(std::move(element));
  NotifyValueChanged(name);
}

void ConfigurationState::SetValue(const std::string& name, const std::vector<bool>& value) {
  AssignList(GetMutableValue(name)->mutable_bool_list(), value);
  NotifyValueChanged(name);
}

void ConfigurationState::SetValue(const std::string& name, const cfg::Variant& value) {
  cfg::Variant copy = value;
  if (const auto limits = LimitsOf(name)) {
    // The upper limit is applied last and wins if the two cross: with lower 10 and upper 5, 7
    // becomes 10 and then 5.
    if (limits->has_lower_limit()) ClampVariant(name, copy, limits->lower_limit(), Bound::kLower);
    if (limits->has_upper_limit()) ClampVariant(name, copy, limits->upper_limit(), Bound::kUpper);
  }
  StoreAndNotify(name, std::move(copy));
}

void ConfigurationState::SetValue(const std::string& name, float value) {
  if (const auto limits = LimitsOf(name)) {
    if (limits->has_lower_limit()) value = ClampFloat(value, limits->lower_limit(), Bound::kLower);
    if (limits->has_upper_limit()) value = ClampFloat(value, limits->upper_limit(), Bound::kUpper);
  }
  GetMutableValue(name)->set_float_(value);
  NotifyValueChanged(name);
}

// Without this overload a string literal would select the bool one, since pointer to bool is a
// standard conversion and beats the conversion to std::string. A null pointer is stored as empty
// text.
void ConfigurationState::SetValue(const std::string& name, const char* value) {
  SetValue(name, std::string(value ? value : ""));
}

void ConfigurationState::SetValue(const std::string& name, int64_t value) {
  if (const auto limits = LimitsOf(name)) {
    if (limits->has_lower_limit()) value = ClampInteger(value, limits->lower_limit(), Bound::kLower);
    if (limits->has_upper_limit()) value = ClampInteger(value, limits->upper_limit(), Bound::kUpper);
  }
  GetMutableValue(name)->set_integer(value);
  NotifyValueChanged(name);
}

void ConfigurationState::SetValue(const std::string& name, bool value) {
  GetMutableValue(name)->set_boolean(value);
  NotifyValueChanged(name);
}

// Removes the record instead of writing a default; the next read recreates it through EnsureValue.
// Nothing is announced if there was no record.
bool ConfigurationState::ResetValue(const std::string& name) {
  if (!settings_.Unregister(name)) return false;
  NotifyValueChanged(name);
  return true;
}

void ConfigurationState::NotifyValueChanged(const std::string& name) {
  const auto it = valueListeners_.find(name);
  if (it != valueListeners_.end()) {
    // Iterating over a copy lets a listener add further listeners without invalidating the loop;
    // those added for this name are first called at the next change.
    const std::vector<ValueListener> listeners = it->second;
    for (const ValueListener& listener : listeners) listener();
  }
  // This copy is taken after the value listeners have run, so a change listener that one of them
  // adds still hears of this change.
  const std::vector<ChangeListener> listeners = changeListeners_;
  for (const ChangeListener& listener : listeners) listener(name);
}

void ConfigurationState::AddChangeListener(ChangeListener listener) {
  // Refused here because NotifyValueChanged calls its listeners without checking them.
  if (!listener) {
    QV_LOG(LOG_LEVEL_ERROR, "Refusing an empty change listener");
    return;
  }
  changeListeners_.push_back(std::move(listener));
}

void ConfigurationState::AddValueListener(const std::string& name, ValueListener listener) {
  if (!listener) {
    QV_LOG(LOG_LEVEL_ERROR, "Refusing an empty value listener for setting %s", name.c_str());
    return;
  }
  valueListeners_[name].push_back(listener);
  // The immediate call lets a new listener pick up the current value without waiting for a change.
  // The listener is stored first, so a change it makes to this setting reaches it too.
  listener();
}

bool CoerceVariantToType(cfg::Variant& value, const std::string& type, const ConfigurationState& state) {
  return CoerceVariantToType(value, type, state.Definitions());
}

}  // namespace qv
