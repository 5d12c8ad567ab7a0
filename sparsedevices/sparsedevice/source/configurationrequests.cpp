/*
 * Carries settings between a ConfigurationState, protobuf reply lists and manifest text. The
 * listing functions sort the record pointers through SortedByName and copy each record into the
 * reply. FillEntry and MakeEntry are the two directions of the manifest conversion: the readers
 * run a ManifestProcessor and pass its records to FillEntry, while the writers build temporary
 * records with MakeEntry and serialise them. Only ApplySettings and ResetSettings change a state
 * that the caller passes in.
 */
#include "configurationrequests.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "logalways.h"
#include "configurationdefinitions.h"
#include "logger.h"
#include "manifestprocessor.h"
#include "stringutils.h"
#include "variantutils.h"

namespace qv {
namespace {

// Takes the vector by value, so reordering it does not affect the caller's list. Nulls are removed
// first because the comparison dereferences both pointers; the stable sort keeps records of equal
// name in their incoming order.
template <typename Record>
std::vector<std::shared_ptr<Record>> SortedByName(std::vector<std::shared_ptr<Record>> records,
                                                  const std::string& (*nameOf)(const Record&)) {
  records.erase(std::remove(records.begin(), records.end(), nullptr), records.end());
  std::stable_sort(records.begin(), records.end(),
                   [nameOf](const auto& a, const auto& b) { return nameOf(*a) < nameOf(*b); });
  return records;
}

const std::string& SettingName(const cfg::ConfigurationSetting& setting) { return setting.name(); }
const std::string& PropertyName(const cfg::ConfigurationProperty& property) {
  return property.common_property().name();
}

// One setting as a reply lists it: a copy with a value, empty when it has none.
void AppendSetting(const cfg::ConfigurationSetting& setting, SettingList& out) {
  cfg::ConfigurationSetting* copy = out.Add();
  *copy = setting;
  // Asking for the mutable value creates the submessage when it is absent, so has_value() holds
  // for the copy.
  copy->mutable_value();
}

void FillEntry(const ManifestProcessor::ManifestData& data, std::string* name, std::string* label,
               SettingList* settings) {
  *name = data.deviceName;
  *label = data.deviceLabel;
  FillSettings(data.configurationState, *settings);
}

ManifestProcessor::ManifestData MakeEntry(const std::string& deviceName, const std::string& deviceLabel,
                                          const SettingList& settings) {
  // The deviceType is not filled in, so the manifest text carries the default of a new record.
  ManifestProcessor::ManifestData data;
  for (const cfg::ConfigurationSetting& setting : settings) {
    data.configurationState.SetValue(setting.name(), setting.value());
  }
  data.deviceName = deviceName;
  data.deviceLabel = deviceLabel;
  return data;
}

}  // namespace

void FillPropertyInfo(const ConfigurationState& state, sd::ConfigurationPropertyInfo& info) {
  // Cleared first, so filling the same message twice does not double the list. FillSettings, in
  // contrast, appends to what `out` already holds.
  info.clear_properties();
  for (const auto& property : SortedByName(state.Properties().GetValues(), &PropertyName)) {
    *info.add_properties() = *property;
  }
  FillConfigurationPropertyInfo(state.Definitions(), *info.mutable_common_property_info());
}

void FillSettings(const ConfigurationState& state, SettingList& out) {
  for (const auto& setting : SortedByName(state.Settings().GetValues(), &SettingName)) {
    AppendSetting(*setting, out);
  }
}

bool ApplySettings(ConfigurationState& state, const SettingList& settings, const std::string& deviceName,
                   std::string& error) {
  for (const cfg::ConfigurationSetting& setting : settings) {
    const std::string& name = setting.name();
    // Converted on a copy, because the error text below still needs the value as sent.
    cfg::Variant value = setting.value();
    if (const auto property = state.Properties().Find(name)) {
      const std::string& type = property->common_property().type();
      if (!CoerceVariantToType(value, type, state)) {
        // A failed conversion may have changed the copy part way ("12abc"
        // becomes 12): name the value as it was sent.
        error = "Cannot set property '" + name + "' to incompatible value " +
                VariantToString(setting.value(), false) + "; type is " + type;
        return false;
      }
    } else {
      QV_LOG_RAW_ALWAYS(LOG_LEVEL_WARNING, "Setting unknown property '%s' on %s",
                        PrintableText(name, kLoggedNameBytes).c_str(),
                        deviceName.c_str());
    }
    // Stores the converted value for a known property and the value as sent for an unknown one.
    state.SetValue(name, value);
  }
  return true;
}

void ResetSettings(ConfigurationState& state, const google::protobuf::RepeatedPtrField<std::string>& names,
                   bool hardReset) {
  for (const std::string& name : names) {
    // A hard reset skips the lookup, so a name with a default also takes the ResetValue path.
    const auto property = hardReset ? nullptr : state.Properties().Find(name);
    if (property) {
      state.SetValue(name, property->common_property().default_value());
    } else {
      state.ResetValue(name);
    }
  }
}

bool ReadConfigurationManifest(const std::string& text, sd::DeserializeDeviceConfiguration::Reply& reply) {
  ManifestProcessor processor;
  if (!processor.ProcessManifestString(text)) return false;
  // GetData() creates an empty record when the text held none, so there is a record to read in
  // either case.
  FillEntry(processor.GetData(), reply.mutable_device_name(), reply.mutable_device_label(),
            reply.mutable_settings());
  return true;
}

bool ReadMultiConfigurationManifest(const std::string& text,
                                    sd::DeserializeMultiDeviceConfiguration::Reply& reply) {
  // A processor of its own for each call, so records of an earlier text cannot mix in.
  ManifestProcessor processor;
  if (!processor.ProcessManifestString(text)) return false;
  for (const ManifestProcessor::ManifestData& data : processor.GetMutableDatas()) {
    sd::DeviceConfigurationData* device = reply.add_devices();
    FillEntry(data, device->mutable_device_name(), device->mutable_device_label(), device->mutable_settings());
  }
  return true;
}

std::string WriteConfigurationManifest(const std::string& deviceName, const std::string& deviceLabel,
                                       const SettingList& settings) {
  return ManifestProcessor::SerializeManifestData(MakeEntry(deviceName, deviceLabel, settings));
}

std::string WriteMultiConfigurationManifest(
    const google::protobuf::RepeatedPtrField<sd::DeviceConfigurationData>& devices) {
  std::vector<ManifestProcessor::ManifestData> datas;
  datas.reserve(static_cast<size_t>(devices.size()));
  for (const sd::DeviceConfigurationData& device : devices) {
    datas.push_back(MakeEntry(device.device_name(), device.device_label(), device.settings()));
  }
  // The records are written in vector order without a check for repeats, so a device listed twice
  // yields two manifests.
  return ManifestProcessor::SerializeManifests(datas);
}

}  // namespace qv
