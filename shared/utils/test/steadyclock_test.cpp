/*
 * Checks that the steady and system clocks give plausible real readings and can be replaced by
 * plain functions, and that the process id matches getpid.
 */
#include "steadyclock.h"

#include <ctime>

#include <gtest/gtest.h>

#include "process.h"

#include <unistd.h>

namespace qv {
namespace {

int64_t FakeSteady() { return 42; }
int64_t FakeSystem() { return 7; }

TEST(SteadyClockTest, ClocksAdvanceAndCanBeReplaced) {
  const int64_t a = SteadyClockNs();
  const int64_t b = SteadyClockNs();
  EXPECT_GT(a, 0);
  EXPECT_LE(a, b);
  const int64_t wallSeconds = static_cast<int64_t>(std::time(nullptr));
  // The ticks are divided down to whole seconds; the tolerance absorbs a second boundary between
  // the two readings.
  EXPECT_NEAR(static_cast<double>(SystemClockTicks() / kTicksPerSecond), static_cast<double>(wallSeconds), 2.0);

  SetSteadyClockForTesting(&FakeSteady);
  SetSystemClockForTesting(&FakeSystem);
  EXPECT_EQ(SteadyClockNs(), 42);
  EXPECT_EQ(SystemClockTicks(), 7);
  // Null puts the real clocks back; without it later tests in this process would still read 42 and
  // 7.
  SetSteadyClockForTesting(nullptr);
  SetSystemClockForTesting(nullptr);
  EXPECT_GE(SteadyClockNs(), b);
  EXPECT_GT(SystemClockTicks(), 7);
}

TEST(ProcessTest, CurrentProcessId) {
  EXPECT_EQ(Process::GetCurrentProcessId(), static_cast<uint32_t>(::getpid()));
}

}  // namespace
}  // namespace qv
