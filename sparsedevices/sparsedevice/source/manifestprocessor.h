// Reads device manifests (JSON) into one record per device plus one
// application record, and writes devices' settings back out as configuration
// manifest text.
//
// A document is one JSON object:
//   "ApplicationName", "ApplicationLabel"  the application record (defaults
//       "UnknownApplication" / "Unknown Application" while still empty)
//   "Manifests": [device, ...]   several devices (each read as a device
//       manifest whatever its "ManifestType"; reading stops at a null element)
//   or "ManifestType": "SparseDevice" | "Configuration"   the document itself
//       is one device manifest or one configuration manifest.
// A device manifest has "DeviceName" and "DeviceType" (required),
// "DeviceLabel", the configuration schema sections, "ConfigurationProperties",
// "ConfigurationSettings", "UpdateHertz" (a number, or "standard" 10,
// "realtime" 30, "unlimited" 1001 in any letter case), "ProducerChannels",
// "ObserverChannels", "CustomChannels" and "AutomapProducerChannels". A
// configuration manifest reads only the names, the label, the type, the
// properties and the settings. Text fields take any scalar as its text.
//
// Entries stay sorted by device name (byte-wise; equal names keep their
// arrival order). A device name may appear only once, except for device
// manifests that say "ManifestType": "Configuration" (the serialised form).
// A document whose manifests fail leaves no entries at all; one that cannot
// be read (not JSON, not an object, "Manifests" not an array) leaves the
// entries as they were. Manifest files have their "Includes" merged; manifest
// text (ProcessManifestString, which serves requests from other processes)
// never reads other files. Every failure is logged and returns false; no
// input makes these operations throw.
//
// Copies of a record share their configuration state's property and setting
// records and their custom channel descriptors. No locking: one thread at a
// time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "channeldescriptor.h"
#include "configurationstate.h"

namespace qv {

class ManifestProcessor {
 public:
  struct ApplicationData {
    std::string applicationName;
    std::string applicationLabel;
    bool disableAutoMapping = false;  // set by the command line, never by a manifest
  };

  struct ManifestData {
    std::string deviceType;
    std::string deviceName;
    std::string deviceLabel;
    float updateHertz = 0.0f;  // 0: no rate given
    std::vector<std::string> producerChannels;
    std::vector<std::string> observerChannels;
    std::vector<std::shared_ptr<ChannelDescriptor>> customChannels;
    ConfigurationState configurationState;
    bool automapProducerChannels = true;

    // Heap copies of the custom channel descriptors, for an owner that takes
    // descriptors over (the record keeps its own).
    std::vector<std::unique_ptr<ChannelDescriptor>> CloneCustomChannels() const;
  };

  // Loads a manifest file (includes merged). An empty path does nothing and
  // succeeds.
  bool ProcessManifest(const std::string& path);
  bool ProcessManifest(const char* path) { return ProcessManifest(std::string(path ? path : "")); }
  bool ProcessManifest(const Json::Value& document);
  // Parses manifest text (no includes) and processes it.
  bool ProcessManifestString(const std::string& text);
  // One manifest object; on success its entry joins the list.
  bool ProcessSparseDeviceManifest(const Json::Value& manifest);
  bool ProcessConfigurationManifest(const Json::Value& manifest);

  // `out` is written only on success.
  static bool ParseUpdateHertz(const Json::Value& value, float& out);
  static bool ParseCustomChannel(const Json::Value& json, ChannelDescriptor& descriptor);

  // The first entry (smallest name), made when there is none.
  ManifestData& GetData();
  ManifestData& GetMutableData() { return GetData(); }
  // The entry of `deviceName`, made (in name order) when there is none.
  ManifestData& GetData(const std::string& deviceName);
  // The entry of `deviceName`, or null; logs nothing.
  const ManifestData* FindData(const std::string& deviceName) const;
  // Every entry; warns when there is none.
  const std::vector<ManifestData>& GetDatas() const;
  std::vector<ManifestData>& GetMutableDatas() { return datas_; }
  const ApplicationData& GetApplication() const { return application_; }
  ApplicationData& GetMutableApplication() { return application_; }
  void ClearDatas() { datas_.clear(); }

  // The configuration manifest of a record: "DeviceName", "DeviceLabel",
  // "DeviceType", "ManifestType": "Configuration" and "ConfigurationSettings"
  // (setting name -> value; null when no setting has a value).
  static Json::Value ManifestDataToJson(const ManifestData& data);
  // Its styled text.
  static std::string SerializeManifestData(const ManifestData& data);
  // {"Manifests": [each record's configuration manifest], "Version": 2}.
  static std::string SerializeManifests(const std::vector<ManifestData>& datas);
  // The same for this processor's entries.
  std::string SerializeManifests() const { return SerializeManifests(datas_); }

 private:
  bool ProcessDocument(const Json::Value& document);
  // The manifest's kind, name (with the duplicate check) and label.
  bool ReadIdentity(const Json::Value& manifest, bool deviceManifest, ManifestData& data) const;
  bool ParseDeviceManifest(const Json::Value& manifest);
  bool ParseConfigurationManifest(const Json::Value& manifest);
  void Insert(ManifestData&& data);

  ApplicationData application_;
  std::vector<ManifestData> datas_;
};

}  // namespace qv
