/*
 * Turns manifest JSON into device records and back. Files, texts and ready documents all end in
 * ProcessDocument, which reads the application keys and then parses either the elements of
 * "Manifests" or the document itself. Each parser fills a local ManifestData and hands it to
 * Insert only when it was read in full. Insert keeps datas_ sorted by device name, and the lookups
 * depend on that order for their binary searches. The writing side stores a device's identity and
 * its settings, not its definitions, properties or channels.
 */
#include "manifestprocessor.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <utility>

#include "configjson.h"
#include "logalways.h"
#include "configurationschema.h"
#include "configurationsettingutils.h"
#include "jsonutils.h"
#include "logger.h"
#include "propertyutils.h"
#include "stringutils.h"
#include "variantutils.h"

namespace qv {
namespace {

using ManifestData = ManifestProcessor::ManifestData;

// Ordering for the binary searches; it must agree with the order Insert keeps.
bool ByName(const ManifestData& data, const std::string& name) { return data.deviceName < name; }

// The text of the member `key` (any scalar; null is ""). False, logged, for
// an array or object; `present` says whether the member is there.
bool ReadText(const Json::Value& object, const char* key, std::string& out, bool& present) {
  const Json::Value* member = FindJsonMember(object, key);
  present = member != nullptr;
  // A missing member is a success that leaves `out` alone, so callers decide through `present`
  // whether that is an error or calls for a default.
  if (!member || JsonScalarText(*member, out)) return true;
  QV_LOG(LOG_LEVEL_ERROR, "Manifest field %s should be text", key);
  return false;
}

// Logs missingMessage only for an absent key; a member of the wrong shape has already been logged
// by ReadText.
bool ReadRequiredText(const Json::Value& object, const char* key, const char* missingMessage, std::string& out) {
  bool present = false;
  if (!ReadText(object, key, out, present)) return false;
  if (present) return true;
  QV_LOG(LOG_LEVEL_ERROR, "%s", missingMessage);
  return false;
}

// An absent list is accepted and adds nothing. When an element is refused, the names before it are
// already in `names`; the caller then drops the whole record.
bool ReadChannelNames(const Json::Value& manifest, const char* key, const char* notArrayMessage,
                      std::vector<std::string>& names) {
  const Json::Value* list = FindJsonMember(manifest, key);
  if (!list) return true;
  if (!list->isArray()) {
    QV_LOG(LOG_LEVEL_ERROR, "%s", notArrayMessage);
    return false;
  }
  for (const Json::Value& element : *list) {
    std::string name;
    if (!JsonScalarText(element, name)) {
      QV_LOG(LOG_LEVEL_ERROR, "%s should hold channel names", key);
      return false;
    }
    names.push_back(std::move(name));
  }
  return true;
}

// A missing key succeeds and leaves `out` at the value the caller gave it.
bool ReadFlag(const Json::Value& object, const char* key, bool& out) {
  const Json::Value* member = FindJsonMember(object, key);
  if (!member || JsonTruth(*member, out)) return true;
  QV_LOG(LOG_LEVEL_ERROR, "Custom Channel %s should be a boolean", key);
  return false;
}

// Properties, then settings, into the record's configuration state.
bool ParseStateSections(const Json::Value& manifest, ManifestData& data) {
  ConfigurationState& state = data.configurationState;
  const auto addProperty = [&state](const Json::Value&, const cfg::CommonProperty& property) {
    auto record = std::make_shared<cfg::ConfigurationProperty>();
    *record->mutable_common_property() = property;
    state.Properties().Register(property.name(), record);
    return true;
  };
  // The && registers the properties before the settings are parsed, and leaves the settings unread
  // when a property fails.
  return ParseProperties("ConfigurationProperties for '" + data.deviceName + "'", manifest,
                         "ConfigurationProperties", state.Definitions(), addProperty) &&
         ParseConfigurationSettings(manifest, "ConfigurationSettings", state);
}

// Warns without failing the manifest. It runs once the whole schema is parsed, so an array type
// may name an element type that is declared after it.
void WarnAboutUnknownElementTypes(const ManifestData& data) {
  const ConfigurationDefinitions& definitions = data.configurationState.Definitions();
  auto arrayTypes = definitions.ArrayTypes().GetAll();
  // Sorted so that the order of the warnings does not depend on the order GetAll gives.
  std::sort(arrayTypes.begin(), arrayTypes.end(),
            [](const auto& a, const auto& b) { return a->name() < b->name(); });
  for (const auto& arrayType : arrayTypes) {
    if (definitions.IsKnownType(arrayType->element_type())) continue;
    const std::string place = data.deviceName + "." + arrayType->name();
    QV_LOG_RAW_ALWAYS(LOG_LEVEL_WARNING, "%s has undefined element type '%s'", place.c_str(),
                      arrayType->element_type().c_str());
  }
}

// Applies the application keys of a document; false for a key that holds an
// array or object.
bool ReadApplication(const Json::Value& document, ManifestProcessor::ApplicationData& application) {
  struct Key {
    const char* name;
    std::string* field;
    const char* fallback;
  };
  for (const Key& key : {Key{"ApplicationLabel", &application.applicationLabel, "Unknown Application"},
                         Key{"ApplicationName", &application.applicationName, "UnknownApplication"}}) {
    bool present = false;
    std::string text;
    if (!ReadText(document, key.name, text, present)) return false;
    // The fallback goes only into an empty field. If one document sets the label to "A" and the
    // next one handled by this processor lacks the key, the label stays "A".
    if (present) {
      *key.field = text;
    } else if (key.field->empty()) {
      *key.field = key.fallback;
    }
  }
  return true;
}

}  // namespace

// The caller owns the clones. Null entries are skipped, so the result can be shorter than
// customChannels.
std::vector<std::unique_ptr<ChannelDescriptor>> ManifestData::CloneCustomChannels() const {
  std::vector<std::unique_ptr<ChannelDescriptor>> clones;
  for (const auto& descriptor : customChannels) {
    if (descriptor) clones.push_back(descriptor->Clone());
  }
  return clones;
}

bool ManifestProcessor::ProcessManifest(const std::string& path) {
  // An empty path counts as success: nothing is loaded and the records stay as they are.
  if (path.empty()) {
    QV_LOG(LOG_LEVEL_WARNING, "Empty path passed to ManifestProcessor::ProcessManifest");
    return true;
  }
  QV_LOG(LOG_LEVEL_VERBOSE, "Loading sparse device manifest: %s", path.c_str());
  Json::Value document;
  std::ostringstream errors;
  if (!GetJsonRootOfFile(path, document, errors)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to parse manifest JSON data from %s\n%s", path.c_str(), errors.str().c_str());
    return false;
  }
  return ProcessManifest(document);
}

bool ManifestProcessor::ProcessManifestString(const std::string& text) {
  Json::Value document;
  std::string errors;
  // Text that does not parse returns before any record is touched.
  if (!ParseJsonText(text, document, errors)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to parse manifest JSON data\n%s", errors.c_str());
    return false;
  }
  return ProcessManifest(document);
}

bool ManifestProcessor::ProcessManifest(const Json::Value& document) {
  // JsonCpp throws when a value is read as a type it cannot convert to. Such an exception ends
  // here as a plain false, with the records gathered so far discarded.
  try {
    return ProcessDocument(document);
  } catch (const std::exception& e) {
    QV_LOG(LOG_LEVEL_ERROR, "Manifest processing failed: %s", e.what());
    ClearDatas();
    return false;
  }
}

bool ManifestProcessor::ProcessDocument(const Json::Value& document) {
  if (!document.isObject()) {
    QV_LOG(LOG_LEVEL_ERROR, "Manifest should be a JSON object");
    return false;
  }
  if (!ReadApplication(document, application_)) return false;

  // With "Manifests" present the document's own ManifestType is not read, and each element goes
  // through ParseDeviceManifest even when it is marked "Configuration". That is the path for text
  // written by SerializeManifests.
  if (const Json::Value* manifests = FindJsonMember(document, "Manifests")) {
    if (!manifests->isArray()) {
      QV_LOG(LOG_LEVEL_ERROR, "Found Manifests entry for multiple manifests, but not expected array type");
      return false;
    }
    QV_LOG(LOG_LEVEL_VERBOSE, "Processing multiple manifests...");
    for (const Json::Value& manifest : *manifests) {
      // A null element ends the list: of [A, null, B] only A is read, and the call still succeeds.
      if (manifest.isNull()) break;
      if (!ParseDeviceManifest(manifest)) {
        // One bad element fails the whole list, so the good elements before it are dropped too.
        ClearDatas();
        return false;
      }
    }
    return true;
  }

  std::string type;
  bool present = false;
  const bool readable = ReadText(document, "ManifestType", type, present);
  // A missing key leaves `type` empty with `readable` true, so the last branch below logs a second
  // error and `ok` stays false.
  if (!present) QV_LOG(LOG_LEVEL_ERROR, "Manifest does not contain a ManifestType field which is required");
  bool ok = false;
  if (readable && type == "SparseDevice") {
    ok = ParseDeviceManifest(document);
  } else if (readable && type == "Configuration") {
    ok = ParseConfigurationManifest(document);
  } else {
    QV_LOG(LOG_LEVEL_ERROR, "Invalid Manifest type");
  }
  if (present && ok) return true;
  ClearDatas();
  return false;
}

// Adds a single manifest to the records. Unlike ProcessDocument it clears nothing on failure; the
// refused manifest is simply not inserted.
bool ManifestProcessor::ProcessSparseDeviceManifest(const Json::Value& manifest) {
  return CatchJsonErrors("ProcessSparseDeviceManifest", [&] { return ParseDeviceManifest(manifest); });
}

bool ManifestProcessor::ProcessConfigurationManifest(const Json::Value& manifest) {
  return CatchJsonErrors("ProcessConfigurationManifest", [&] { return ParseConfigurationManifest(manifest); });
}

bool ManifestProcessor::ReadIdentity(const Json::Value& manifest, bool deviceManifest, ManifestData& data) const {
  if (!manifest.isObject()) {
    QV_LOG(LOG_LEVEL_ERROR, "Manifest should be a JSON object");
    return false;
  }
  if (!ReadRequiredText(manifest, "DeviceName", "Manifest does not contain a DeviceName field which is required",
                        data.deviceName)) {
    return false;
  }
  // A device manifest marked as a configuration manifest (the serialised
  // form) may repeat a name.
  std::string manifestType;
  bool present = false;
  if (deviceManifest && !ReadText(manifest, "ManifestType", manifestType, present)) return false;
  // A name already taken is refused, except for an element of "Manifests" or other device manifest
  // marked "Configuration". Two such elements named "cam" are both kept, while two marked
  // "SparseDevice" fail on the second.
  if ((!deviceManifest || manifestType != "Configuration") && FindData(data.deviceName)) {
    QV_LOG(LOG_LEVEL_ERROR, "Found duplicate entry for device %s in multi-manifest, which is forbidden",
           data.deviceName.c_str());
    return false;
  }
  if (!ReadText(manifest, "DeviceLabel", data.deviceLabel, present)) return false;
  if (!present) data.deviceLabel = data.deviceName;
  return true;
}

bool ManifestProcessor::ParseDeviceManifest(const Json::Value& manifest) {
  ManifestData data;
  if (!ReadIdentity(manifest, true, data)) return false;
  if (!ReadRequiredText(manifest, "DeviceType", "Manifest does not contain a DeviceType field which is required",
                        data.deviceType)) {
    return false;
  }
  // The schema comes first because ParseStateSections passes these definitions on to
  // ParseProperties.
  if (!ParseConfigurationSchema(manifest, data.configurationState.Definitions())) return false;
  WarnAboutUnknownElementTypes(data);
  if (!ParseStateSections(manifest, data)) return false;

  // Without the key the record keeps its default rate.
  if (const Json::Value* rate = FindJsonMember(manifest, "UpdateHertz")) {
    if (!ParseUpdateHertz(*rate, data.updateHertz)) return false;
  }
  if (!ReadChannelNames(manifest, "ProducerChannels", "Producer Channels should be an array",
                        data.producerChannels) ||
      !ReadChannelNames(manifest, "ObserverChannels", "Observer Channels should be an array",
                        data.observerChannels)) {
    return false;
  }
  const Json::Value* custom = FindJsonMember(manifest, "CustomChannels");
  // A CustomChannels member that is not an array is passed over, whereas a producer or observer
  // list of the wrong type fails the manifest.
  if (custom && custom->isArray()) {
    for (const Json::Value& element : *custom) {
      auto descriptor = std::make_shared<ChannelDescriptor>(
          ChannelDescriptor::kUndefined, ChannelDescriptor::kUndefined, ChannelDescriptor::kUndefined,
          ChannelDescriptor::kUndefined, false, true);
      if (!ParseCustomChannel(element, *descriptor)) return false;
      data.customChannels.push_back(std::move(descriptor));
    }
  }
  const Json::Value* automap = FindJsonMember(manifest, "AutomapProducerChannels");
  if (automap && automap->isBool()) data.automapProducerChannels = automap->asBool();

  // Inserted last, so none of the early returns above leaves a half-read record in datas_.
  Insert(std::move(data));
  return true;
}

// The smaller form: DeviceType is optional, and definitions, update rate and channels are not
// read. A name already in datas_ is refused whatever the manifest's type says.
bool ManifestProcessor::ParseConfigurationManifest(const Json::Value& manifest) {
  ManifestData data;
  if (!ReadIdentity(manifest, false, data)) return false;
  bool present = false;
  if (!ReadText(manifest, "DeviceType", data.deviceType, present)) return false;
  if (!ParseStateSections(manifest, data)) return false;
  Insert(std::move(data));
  return true;
}

void ManifestProcessor::Insert(ManifestData&& data) {
  // upper_bound places a record after those of equal name, so repeats stay in order of arrival.
  // With a, b, b stored, another b goes to index 3, and lower_bound in FindData still finds the
  // first b.
  const auto at = std::upper_bound(datas_.begin(), datas_.end(), data.deviceName,
                                   [](const std::string& name, const ManifestData& entry) {
                                     return name < entry.deviceName;
                                   });
  datas_.insert(at, std::move(data));
}

// Takes a number, or one of three words in any letter case: "RealTime" is lowered to "realtime"
// and gives 30. A quoted number such as "15" is text, matches no word and is refused. `out` is
// written only on success.
bool ManifestProcessor::ParseUpdateHertz(const Json::Value& value, float& out) {
  if (value.isNumeric()) {
    out = NarrowToFloat(value.asDouble());
    return true;
  }
  if (!value.isString()) {
    QV_LOG_RAW_ALWAYS(LOG_LEVEL_ERROR, "UpdateHertz should be a numeric or a string");
    return false;
  }
  const std::string word = ToLower(value.asString());
  if (word == "standard") {
    out = 10.0f;
  } else if (word == "realtime") {
    out = 30.0f;
  } else if (word == "unlimited") {
    out = 1001.0f;
  } else {
    QV_LOG_RAW_ALWAYS(LOG_LEVEL_ERROR, "UpdateHertz should be standard, realtime, or unlimited");
    return false;
  }
  return true;
}

bool ManifestProcessor::ParseCustomChannel(const Json::Value& json, ChannelDescriptor& descriptor) {
  if (!ReadRequiredText(json, "ChannelName", "Custom Channel does not have a ChannelName field which is required",
                        descriptor.name)) {
    return false;
  }
  bool present = false;
  if (!ReadText(json, "ChannelLabel", descriptor.label, present)) return false;
  if (!present) descriptor.label = descriptor.name;
  if (!ReadRequiredText(json, "ChannelType", "Custom Channel does not have a ChannelType field which is required",
                        descriptor.channelType)) {
    return false;
  }
  // These three keys are optional. A missing one leaves what the caller built the descriptor with,
  // and the chain stops at the first one of the wrong shape.
  return ReadText(json, "DefaultProducer", descriptor.defaultProducer, present) &&
         ReadFlag(json, "Resizable", descriptor.resizable) && ReadFlag(json, "UserVisible", descriptor.userVisible);
}

// Creates a record when there is none, so the call has something to return. The reference points
// into a vector and may dangle after the next insertion.
ManifestData& ManifestProcessor::GetData() {
  if (datas_.empty()) {
    QV_LOG(LOG_LEVEL_WARNING, "No manifest data found, creating empty data...");
    datas_.emplace_back();
  } else if (datas_.size() > 1) {
    QV_LOG(LOG_LEVEL_WARNING, "More than one manifest data entry found, returning first data entry");
  }
  return datas_.front();
}

ManifestData& ManifestProcessor::GetData(const std::string& deviceName) {
  const auto it = std::lower_bound(datas_.begin(), datas_.end(), deviceName, ByName);
  if (it != datas_.end() && it->deviceName == deviceName) return *it;
  QV_LOG(LOG_LEVEL_WARNING, "Unable to find manifest entry for %s, creating empty data...", deviceName.c_str());
  ManifestData data;
  // Set before the insertion, because the sorted order depends on it. `it` already marks where the
  // name belongs, so no second search is needed.
  data.deviceName = deviceName;
  return *datas_.insert(it, std::move(data));
}

// Unlike GetData this creates nothing and returns null for an unknown name. For a repeated name it
// gives the first record. The pointer is good only until datas_ changes.
const ManifestData* ManifestProcessor::FindData(const std::string& deviceName) const {
  const auto it = std::lower_bound(datas_.begin(), datas_.end(), deviceName, ByName);
  return it != datas_.end() && it->deviceName == deviceName ? &*it : nullptr;
}

const std::vector<ManifestData>& ManifestProcessor::GetDatas() const {
  if (datas_.empty()) QV_LOG(LOG_LEVEL_WARNING, "Manifest datas empty");
  return datas_;
}

Json::Value ManifestProcessor::ManifestDataToJson(const ManifestData& data) {
  Json::Value json(Json::objectValue);
  json["DeviceName"] = data.deviceName;
  json["DeviceLabel"] = data.deviceLabel;
  json["DeviceType"] = data.deviceType;
  // The mark sends a lone document to ParseConfigurationManifest when it is read back, and lets
  // ReadIdentity accept repeated names inside "Manifests".
  json["ManifestType"] = "Configuration";
  // Starts as null and becomes an object at the first keyed assignment, so a record without usable
  // settings is written with a null section.
  Json::Value settings(Json::nullValue);
  for (const auto& setting : data.configurationState.Settings().GetAll()) {
    // Settings without a value are left out, as are those ConvertVariantToJson refuses, so the
    // text can hold fewer settings than the record.
    if (!setting || !setting->has_value() || setting->value().value_case() == cfg::Variant::VALUE_NOT_SET) {
      continue;
    }
    Json::Value value;
    if (ConvertVariantToJson(setting->value(), value)) settings[setting->name()] = std::move(value);
  }
  json["ConfigurationSettings"] = std::move(settings);
  return json;
}

std::string ManifestProcessor::SerializeManifestData(const ManifestData& data) {
  return StyledJsonText(ManifestDataToJson(data));
}

std::string ManifestProcessor::SerializeManifests(const std::vector<ManifestData>& datas) {
  Json::Value manifests(Json::arrayValue);
  // Keeps the caller's order; sorting by name happens only when the text is read back through
  // Insert.
  for (const ManifestData& data : datas) manifests.append(ManifestDataToJson(data));
  Json::Value json(Json::objectValue);
  json["Manifests"] = std::move(manifests);
  json["Version"] = 2;
  return StyledJsonText(json);
}

}  // namespace qv
