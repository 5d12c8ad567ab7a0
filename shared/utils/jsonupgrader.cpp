// Path search over registered upgrade steps, and running the chain found.
#include "jsonupgrader.h"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

namespace qv {
namespace {

using StepList = std::vector<JsonUpgrader::StepPtr>;
using VersionSet = std::set<uint32_t>;

// Whether a chain of steps leads from `from` to `to` without entering a
// version in `blocked`. Every version explored is added to `blocked`, so
// each is expanded at most once.
bool Reaches(const StepList& steps, uint32_t from, uint32_t to, VersionSet& blocked) {
  if (from == to) return true;
  blocked.insert(from);
  for (const JsonUpgrader::StepPtr& step : steps) {
    if (step->GetFromVersion() != from) continue;
    const uint32_t next = step->GetToVersion();
    if (next == to) return true;
    if (blocked.count(next) == 0 && Reaches(steps, next, to, blocked)) return true;
  }
  return false;
}

}  // namespace

void JsonUpgrader::AddUpgrader(StepPtr step) {
  if (step) upgraders_.push_back(std::move(step));
}

uint32_t JsonUpgrader::GetLatestVersion() const {
  if (latestVersion_ != 1) return latestVersion_;
  for (const StepPtr& step : upgraders_) {
    latestVersion_ = std::max(latestVersion_, step->GetToVersion());
  }
  return latestVersion_;
}

bool JsonUpgrader::CanUpgradeFrom(uint32_t version) const {
  const uint32_t latest = GetLatestVersion();
  return version == latest || HasUpgradePath(version, latest);
}

bool JsonUpgrader::HasUpgradePath(uint32_t from, uint32_t to) const {
  VersionSet blocked;
  return Reaches(upgraders_, from, to, blocked);
}

bool JsonUpgrader::FindUpgradePath(uint32_t from, uint32_t to, std::vector<StepPtr>& path) const {
  VersionSet visited{from};
  uint32_t current = from;
  while (current != to) {
    // The first step that leads on to `to` without coming back to a version
    // the chain has already passed.
    StepPtr chosen;
    for (const StepPtr& step : upgraders_) {
      if (step->GetFromVersion() != current) continue;
      const uint32_t next = step->GetToVersion();
      if (next == to) {
        chosen = step;
        break;
      }
      if (visited.count(next) != 0) continue;
      VersionSet blocked = visited;
      if (Reaches(upgraders_, next, to, blocked)) {
        chosen = step;
        break;
      }
    }
    if (!chosen) return false;
    path.push_back(chosen);
    current = chosen->GetToVersion();
    visited.insert(current);
  }
  return true;
}

bool JsonUpgrader::Upgrade(uint32_t fromVersion, Json::Value& document) const {
  const uint32_t latest = GetLatestVersion();
  if (fromVersion == latest) return true;
  // The search fails at once when no chain leads to the latest version.
  std::vector<StepPtr> path;
  if (!FindUpgradePath(fromVersion, latest, path)) return false;
  for (const StepPtr& step : path) {
    // A step that throws (jsoncpp does on a document of an unexpected shape)
    // has failed like one that returns false.
    try {
      if (!step->Upgrade(document)) return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

}  // namespace qv
