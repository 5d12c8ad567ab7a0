// Bringing a JSON document of an older layout up to the newest one.
//
// A JsonVersionUpgrader is one step: it rewrites a document of its
// from-version into its to-version (the document's own version field
// included, when it has one). A concrete JsonUpgrader registers its steps in
// its constructor with AddUpgrader; registration order is the order of
// preference. Where a document keeps its version is the caller's business.
//
// Upgrade(from, document) runs a chain of steps from `from` to the latest
// version (the highest to-version of all steps, at least 1). At every
// version the chain takes the first registered step that still leads to the
// target, so it is not necessarily the shortest chain. A chain never visits
// a version twice, so steps that form a cycle cannot make the search run
// forever. A failing step (false or an exception) stops the run and leaves the document partly
// upgraded: callers discard it on false. Nothing here logs.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace qv {

class JsonVersionUpgrader {
 public:
  JsonVersionUpgrader(uint32_t fromVersion, uint32_t toVersion)
      : fromVersion_(fromVersion), toVersion_(toVersion) {}
  virtual ~JsonVersionUpgrader() = default;

  // Rewrites document from GetFromVersion() to GetToVersion(); false when it
  // cannot.
  virtual bool Upgrade(Json::Value& document) = 0;

  uint32_t GetFromVersion() const { return fromVersion_; }
  uint32_t GetToVersion() const { return toVersion_; }

 private:
  const uint32_t fromVersion_;
  const uint32_t toVersion_;
};

class JsonUpgrader {
 public:
  using StepPtr = std::shared_ptr<JsonVersionUpgrader>;

  JsonUpgrader() = default;
  virtual ~JsonUpgrader() = default;

  // The highest to-version of all steps, at least 1. Computed on first use
  // above 1 and then kept: steps registered later do not change it.
  uint32_t GetLatestVersion() const;
  // The version is the latest, or a chain of steps leads from it there.
  bool CanUpgradeFrom(uint32_t version) const;
  // from == to, or a chain of steps leads from `from` to `to`.
  bool HasUpgradePath(uint32_t from, uint32_t to) const;
  // Appends the chain from `from` to `to` to path (nothing for from == to).
  // On false, path keeps what was appended before the search got stuck.
  bool FindUpgradePath(uint32_t from, uint32_t to, std::vector<StepPtr>& path) const;
  // Brings document from fromVersion to the latest version; true at once
  // when it is the latest already.
  bool Upgrade(uint32_t fromVersion, Json::Value& document) const;

 protected:
  // Registers a step (null is ignored).
  void AddUpgrader(StepPtr step);

 private:
  std::vector<StepPtr> upgraders_;
  mutable uint32_t latestVersion_ = 1;  // 1: not computed yet (or no step above 1)
};

}  // namespace qv
