// The upgrade chain of recording archive manifests.
//
// RecordingArchiveUpgrader holds one step, version 1 to version 2, so its
// latest version (GetLatestVersion) is the supported archive version, 2.
// The step sets "RecordingVersion" to 2 and "RecordingDuration" to 0: a
// version-1 manifest loads with a duration of 0. Nothing is written back to
// the file.
//
// Threads: const use from any thread; the cached latest version is computed
// in the constructor.
#pragma once

#include <json/json.h>

#include "jsonupgrader.h"

namespace qv {

class RecordingArchiveV1ToV2Upgrader : public JsonVersionUpgrader {
 public:
  RecordingArchiveV1ToV2Upgrader() : JsonVersionUpgrader(1, 2) {}
  bool Upgrade(Json::Value& document) override;
};

class RecordingArchiveUpgrader : public JsonUpgrader {
 public:
  RecordingArchiveUpgrader();
  ~RecordingArchiveUpgrader() override = default;
};

}  // namespace qv
