// What the configuration requests of a device do to its configuration state,
// and the conversions between settings and configuration manifest text, kept
// apart from the request plumbing.
//
// Listings (property info, settings) are in ascending name order, so a reply
// does not depend on hash order. Every listed setting carries a value (an
// empty one when it has none), so the replies are complete.
//
// ApplySettings stores the settings one by one, in order. A setting whose
// name has a property is first converted to the property's type; the first
// one that cannot be converted stops the run with the error text (the
// settings before it stay stored). A setting without a property is stored
// all the same, with the raw warning "Setting unknown property '<name>' on
// <device>" at any verbosity. Storing goes through ConfigurationState::
// SetValue, so limits apply and the state's listeners hear of each change.
//
// ResetSettings: a soft reset returns a name with a property to the
// property's default (an empty value without one); a hard reset, or a name
// without a property, removes the stored setting.
//
// The manifest readers parse text without merging "Includes" and never
// throw; false means the text is no readable manifest (the manifest
// processor has logged why). The conversions never touch a device.
//
// Threads: the thread that owns `state` (the device thread).
#pragma once

#include <string>

#include <google/protobuf/repeated_ptr_field.h>

#include "configurationsettings.pb.h"
#include "configurationstate.h"
#include "sparsedevice.pb.h"
#include "sparsedevicerequests.pb.h"

namespace qv {

using SettingList = google::protobuf::RepeatedPtrField<cfg::ConfigurationSetting>;

void FillPropertyInfo(const ConfigurationState& state, sd::ConfigurationPropertyInfo& info);
void FillSettings(const ConfigurationState& state, SettingList& out);

// False, with `error` set, at the first value its property's type refuses.
bool ApplySettings(ConfigurationState& state, const SettingList& settings, const std::string& deviceName,
                   std::string& error);
void ResetSettings(ConfigurationState& state, const google::protobuf::RepeatedPtrField<std::string>& names,
                   bool hardReset);

// The first device of the text (smallest name), or an empty record when the
// text holds none.
bool ReadConfigurationManifest(const std::string& text, sd::DeserializeDeviceConfiguration::Reply& reply);
// Every device of the text, in ascending name order.
bool ReadMultiConfigurationManifest(const std::string& text,
                                    sd::DeserializeMultiDeviceConfiguration::Reply& reply);

// The configuration manifest of one device; a setting named twice keeps its
// later value.
std::string WriteConfigurationManifest(const std::string& deviceName, const std::string& deviceLabel,
                                       const SettingList& settings);
// {"Manifests": [...], "Version": 2}, one manifest per record in list order.
std::string WriteMultiConfigurationManifest(
    const google::protobuf::RepeatedPtrField<sd::DeviceConfigurationData>& devices);

}  // namespace qv
