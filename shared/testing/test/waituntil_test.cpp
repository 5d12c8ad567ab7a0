// The tests' bounded wait: it runs the step between looks at the condition,
// stops stepping once the condition holds, and gives up at the bound.
#include <gtest/gtest.h>

#include "waituntil.h"

namespace qv {
namespace testing {
namespace {

TEST(WaitUntilTest, StepsUntilTheConditionHoldsAndGivesUpAtTheBound) {
  int steps = 0;
  EXPECT_TRUE(WaitUntil([&] { return steps == 3; }, kDefaultWaitMs, [&] { ++steps; }));
  EXPECT_EQ(steps, 3) << "a step ran after the condition held";

  steps = 0;
  EXPECT_TRUE(WaitUntil([] { return true; }, 0, [&] { ++steps; })) << "a condition that holds at once";
  EXPECT_EQ(steps, 0);

  EXPECT_FALSE(WaitUntil([] { return false; }, 20, [&] { ++steps; }));
  EXPECT_GT(steps, 0);
}

}  // namespace
}  // namespace testing
}  // namespace qv
