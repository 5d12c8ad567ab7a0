/*
 * Checks the timeout conversions at their limits: unlimited and negative values, saturation at
 * INT_MAX and INT64_MAX, and rounding up on the way back to milliseconds.
 */
#include <gtest/gtest.h>

#include "timeouts.h"

namespace qv {
namespace {

TEST(Timeouts, PollTimeoutsAndDeadlinesNeverOverflow) {
  EXPECT_EQ(ToPollTimeout(InfiniteTimeout), -1);
  EXPECT_EQ(ToPollTimeout(-5), -1);
  EXPECT_EQ(ToPollTimeout(0), 0);
  EXPECT_EQ(ToPollTimeout(int64_t{INT_MAX} + 1), INT_MAX);

  EXPECT_EQ(DeadlineAfterMs(100, -3), 100);
  EXPECT_EQ(DeadlineAfterMs(100, 2), 2000100);
  EXPECT_EQ(DeadlineAfterMs(100, InfiniteTimeout), INT64_MAX);
  // 1 ms is 1000000 ns, but only 10 are left below INT64_MAX, so the sum saturates.
  EXPECT_EQ(DeadlineAfterMs(INT64_MAX - 10, 1), INT64_MAX);
  EXPECT_EQ(DeadlineAfterSeconds(0, INT64_MAX / 10), INT64_MAX);
  // Negative seconds: no time at all, without overflowing on the way.
  EXPECT_EQ(DeadlineAfterSeconds(100, -1), 100);
  EXPECT_EQ(DeadlineAfterSeconds(100, INT64_MIN / 1000 - 1), 100);
  EXPECT_EQ(DeadlineAfterSeconds(100, INT64_MIN), 100);
}

TEST(Timeouts, MillisecondsUntilADeadlineRoundUp) {
  // From 100 to 1000100 is exactly 1 ms and gives 1; one nanosecond more gives 2, so a wait is
  // never too short.
  const struct {
    int64_t deadline, now, expected;
  } cases[] = {
      {100, 100, 0},           {100, 200, 0},       {1000100, 100, 1},
      {1000101, 100, 2},       {101, 100, 1},       {INT64_MAX, 0, INT64_MAX / 1000000 + 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MsUntil(c.deadline, c.now), c.expected) << c.deadline << " - " << c.now;
  }
}

}  // namespace
}  // namespace qv
