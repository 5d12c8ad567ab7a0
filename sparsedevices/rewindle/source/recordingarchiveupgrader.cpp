#include "recordingarchiveupgrader.h"

#include <memory>

namespace qv {

bool RecordingArchiveV1ToV2Upgrader::Upgrade(Json::Value& document) {
  if (!document.isObject()) return false;
  document["RecordingVersion"] = 2;
  document["RecordingDuration"] = 0;
  return true;
}

RecordingArchiveUpgrader::RecordingArchiveUpgrader() {
  AddUpgrader(std::make_shared<RecordingArchiveV1ToV2Upgrader>());
  GetLatestVersion();  // computed once here, so later const calls only read it
}

}  // namespace qv
