/*
 * Checks that the fake clock moves only on request and counts its sleeps, and that the real one
 * does not wake early.
 */
#include "timesource.h"

#include <gtest/gtest.h>

#include "steadyclock.h"

namespace qv {
namespace {

TEST(TimeSourceTest, FakeClockMovesOnlyBySleepingOrAdvancing) {
  FakeTimeSource t(100);
  EXPECT_EQ(t.NowNs(), 100);
  t.SleepUntilNs(50);  // in the past: no move
  EXPECT_EQ(t.NowNs(), 100);
  t.SleepUntilNs(250);
  EXPECT_EQ(t.NowNs(), 250);
  t.SleepForNs(10);
  EXPECT_EQ(t.NowNs(), 260);
  t.SleepForNs(-5);
  EXPECT_EQ(t.NowNs(), 260);
  t.Advance(40);
  EXPECT_EQ(t.NowNs(), 300);
  // Four sleep calls but three counted: SleepForNs(-5) never reaches SleepUntilNs, while the past
  // deadline of 50 still counts.
  EXPECT_EQ(t.SleepCount(), 3);
}

TEST(TimeSourceTest, RealClockSleepsUntilTheDeadline) {
  auto t = RealTimeSource();
  int64_t deadline = t->NowNs() + 2000000;  // 2 ms
  t->SleepUntilNs(deadline);
  EXPECT_GE(SteadyClockNs(), deadline);
}

}  // namespace
}  // namespace qv
