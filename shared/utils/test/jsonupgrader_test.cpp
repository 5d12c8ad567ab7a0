/*
 * Checks how a JsonUpgrader chooses and runs version steps on a JSON document. The steps come from
 * plain specs, and each one writes its version pair into the document before it succeeds, fails or
 * throws, so the document itself shows afterwards what ran and in which order. Registration order
 * matters, because the search tries earlier steps first. The other tests ask for paths directly
 * and pin down when the latest version stops following new steps.
 */
#include "jsonupgrader.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv {
namespace {

enum class Outcome { Succeed, Fail, Throw };

struct StepSpec {
  uint32_t from;
  uint32_t to;
  Outcome outcome = Outcome::Succeed;
};

// Appends "from-to" to the document's "Ran" array, then does as told.
class RecordingStep : public JsonVersionUpgrader {
 public:
  explicit RecordingStep(const StepSpec& spec)
      : JsonVersionUpgrader(spec.from, spec.to), outcome_(spec.outcome) {}

  bool Upgrade(Json::Value& document) override {
    // The entry is written before the outcome takes effect, so a step that fails or throws still
    // shows up in the trace.
    document["Ran"].append(std::to_string(GetFromVersion()) + "-" + std::to_string(GetToVersion()));
    if (outcome_ == Outcome::Throw) throw std::runtime_error("bad document");
    return outcome_ == Outcome::Succeed;
  }

 private:
  Outcome outcome_;
};

class TestUpgrader : public JsonUpgrader {
 public:
  explicit TestUpgrader(const std::vector<StepSpec>& steps) {
    for (const StepSpec& step : steps) Add(step);
  }
  void Add(const StepSpec& step) { AddUpgrader(std::make_shared<RecordingStep>(step)); }
};

// The steps run by Upgrade, in order.
std::vector<std::string> Ran(const Json::Value& document) {
  // The const lookup of a missing "Ran", also on a null document, gives a null value that iterates
  // as empty, so "nothing ran" is an empty vector.
  std::vector<std::string> ran;
  for (const Json::Value& step : document["Ran"]) ran.push_back(step.asString());
  return ran;
}

TEST(JsonUpgraderTest, UpgradePaths) {
  struct Case {
    const char* name;
    std::vector<StepSpec> steps;
    uint32_t from;
    bool ok;
    std::vector<std::string> ran;
  };
  const std::vector<StepSpec> chain = {{1, 2}, {2, 3}};
  const std::vector<StepSpec> gap = {{1, 2}, {3, 4}};
  // The search follows steps in registration order and does not look for the shortest way: with
  // 1-2, 2-3, 1-3 it runs two steps although 1-3 alone would do. The target is the latest version,
  // so in the gap chain version 1 runs nothing, as no step leads from 2 on to 4.
  const Case cases[] = {
      {"no steps, latest", {}, 1, true, {}},
      {"no steps, below", {}, 0, false, {}},
      {"no steps, above", {}, 2, false, {}},
      {"chain from 1", chain, 1, true, {"1-2", "2-3"}},
      {"chain from 2", chain, 2, true, {"2-3"}},
      {"chain at latest", chain, 3, true, {}},
      {"chain above latest", chain, 4, false, {}},
      {"first step wins", {{1, 3}, {1, 2}, {2, 3}}, 1, true, {"1-3"}},
      {"first step wins, long way", {{1, 2}, {2, 3}, {1, 3}}, 1, true, {"1-2", "2-3"}},
      {"step fails", {{1, 2, Outcome::Fail}, {2, 3}}, 1, false, {"1-2"}},
      {"step throws", {{1, 2}, {2, 3, Outcome::Throw}}, 1, false, {"1-2", "2-3"}},
      {"gap below", gap, 2, false, {}},
      {"gap above", gap, 3, true, {"3-4"}},
      {"gap from 1", gap, 1, false, {}},
      // Versions that form a cycle: the search ends, and a way out is found.
      {"cycle without way out", {{1, 2}, {2, 1}, {4, 3}}, 1, false, {}},
      {"cycle, way out after it", {{1, 2}, {2, 1}, {2, 3}}, 1, true, {"1-2", "2-3"}},
      {"cycle, way out before it", {{1, 2}, {2, 1}, {1, 3}}, 1, true, {"1-3"}},
      {"self step", {{1, 1}, {1, 2}}, 1, true, {"1-2"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TestUpgrader upgrader(test.steps);
    Json::Value document(Json::objectValue);
    EXPECT_EQ(upgrader.Upgrade(test.from, document), test.ok);
    EXPECT_EQ(Ran(document), test.ran);
    // This asks only whether a path exists. "step fails" has ok false but ran "1-2", so the answer
    // is still true.
    EXPECT_EQ(upgrader.CanUpgradeFrom(test.from), test.ok || !test.ran.empty());
  }
}

TEST(JsonUpgraderTest, PathQueries) {
  TestUpgrader upgrader({{1, 2}, {2, 1}, {2, 3}, {5, 6}});
  EXPECT_TRUE(upgrader.HasUpgradePath(7, 7));
  EXPECT_TRUE(upgrader.HasUpgradePath(2, 1));
  EXPECT_TRUE(upgrader.HasUpgradePath(1, 3));
  EXPECT_FALSE(upgrader.HasUpgradePath(3, 1));
  EXPECT_FALSE(upgrader.HasUpgradePath(1, 6));

  std::vector<JsonUpgrader::StepPtr> path;
  EXPECT_TRUE(upgrader.FindUpgradePath(4, 4, path));
  EXPECT_TRUE(path.empty());
  EXPECT_FALSE(upgrader.FindUpgradePath(1, 6, path));
  EXPECT_TRUE(path.empty());
  // Asserted, because the lines below index into the path.
  ASSERT_TRUE(upgrader.FindUpgradePath(1, 3, path));
  ASSERT_EQ(path.size(), 2u);
  EXPECT_EQ(path[0]->GetFromVersion(), 1u);
  EXPECT_EQ(path[1]->GetToVersion(), 3u);
}

TEST(JsonUpgraderTest, LatestVersionIsKeptOnceAboveOne) {
  TestUpgrader upgrader({{0, 1}});
  EXPECT_EQ(upgrader.GetLatestVersion(), 1u);
  // While the latest version is 1 a new step can still raise it, here to 3; after that 3 stays,
  // and Upgrade from 3 succeeds without running 3-5.
  upgrader.Add({1, 3});
  EXPECT_EQ(upgrader.GetLatestVersion(), 3u);
  upgrader.Add({3, 5});
  EXPECT_EQ(upgrader.GetLatestVersion(), 3u);
  Json::Value document;
  EXPECT_TRUE(upgrader.Upgrade(3, document));
  EXPECT_TRUE(Ran(document).empty());
}

}  // namespace
}  // namespace qv
