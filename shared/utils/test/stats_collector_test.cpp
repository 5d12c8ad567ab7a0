/*
 * Checks a collector that keeps integer and timing statistics per marker, and their way into and
 * out of a protobuf message. Samples update value, count, minimum, maximum and last in one step;
 * entries are keyed and sorted by the marker id, and the name is only carried along. Filling a
 * message and reading one both replace what the target held before. Scoped timers feed the same
 * timing entries, here driven by a fake clock so that durations are exact.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "stats.pb.h"
#include "statscollector.h"
#include "steadyclock.h"

namespace qv {
namespace {

// Ids: "abc" 0x352441C2 < "SparseDevice_UpdateCalls" 0x54C2220F < "123456789" 0xCBF43926 <
// "a" 0xE8B7BE43 (the last two have the top bit set).
const ProfileMarker kAbc = QV_PROFILE_MARKER("abc");
const ProfileMarker kCalls = QV_PROFILE_MARKER("SparseDevice_UpdateCalls");
const ProfileMarker kDigits = QV_PROFILE_MARKER("123456789");
const ProfileMarker kA = QV_PROFILE_MARKER("a");

// The order of the fields is the order of the braced expectations: value, count, min, max, last.
struct Integer {
  int64_t value;
  uint32_t count;
  int32_t min, max, last;
};

void ExpectStat(const IntegerStat& stat, const Integer& expected) {
  EXPECT_EQ(stat.value, expected.value);
  EXPECT_EQ(stat.count, expected.count);
  EXPECT_EQ(stat.min, expected.min);
  EXPECT_EQ(stat.max, expected.max);
  EXPECT_EQ(stat.last, expected.last);
}

TEST(StatsCollectorTest, IntegerSampleRule) {
  using Op = std::function<void(StatsCollector&)>;
  // Each helper wraps its argument into an Op, so that a case can list adds, subtracts and sets in
  // one vector and replay them in order on a new collector.
  const auto add = [](int32_t d) {
    return Op([d](StatsCollector& c) { c.AddIntegerSample(kAbc, d); });
  };
  const auto sub = [](int32_t d) {
    return Op([d](StatsCollector& c) { c.SubtractIntegerSample(kAbc, d); });
  };
  const auto set = [](int32_t v) {
    return Op([v](StatsCollector& c) { c.SetIntegerSample(kAbc, v); });
  };
  const Op increment = [](StatsCollector& c) { c.Increment(kAbc); };
  struct Case {
    const char* name;
    std::vector<Op> ops;
    Integer expected;
  };
  // Adding 5 and -3 sums to 2 with minimum -3 and maximum 5. A set replaces the value but still
  // counts as a sample: after 1 and 2, setting 7 gives value 7, count 3, minimum 1. Subtracting
  // INT32_MIN gives 2147483648 in the 64-bit value, while the 32-bit fields hold INT32_MIN, as its
  // negation does not fit there.
  const Case cases[] = {
      {"add 5, add -3", {add(5), add(-3)}, {2, 2, -3, 5, -3}},
      {"subtract 4", {sub(4)}, {-4, 1, -4, -4, -4}},
      {"subtract INT32_MIN", {sub(INT32_MIN)}, {2147483648LL, 1, INT32_MIN, INT32_MIN, INT32_MIN}},
      {"set after adds", {add(1), add(2), set(7)}, {7, 3, 1, 7, 7}},
      {"set below the minimum", {add(4), set(-9)}, {-9, 2, -9, 4, -9}},
      {"increments", {increment, increment, increment}, {3, 3, 1, 1, 1}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    StatsCollector collector;
    for (const Op& op : test.ops) op(collector);
    ExpectStat(collector.GetIntegerStat(kAbc), test.expected);
  }
}

TEST(StatsCollectorTest, TimingSamplesAndResets) {
  StatsCollector collector;
  collector.AddTimingSample(kA, 1000);
  collector.AddTimingSample(kA, 500);
  const TimingStat& timing = collector.GetTimingStat(kA);
  EXPECT_EQ(timing.totalNs, 1500);
  EXPECT_EQ(timing.count, 2u);
  EXPECT_EQ(timing.min, 500);
  EXPECT_EQ(timing.max, 1000);
  EXPECT_EQ(timing.last, 500);

  collector.AddIntegerSample(kAbc, 3);
  collector.AddIntegerSample(kAbc, 20);
  // A reset also forgets the extremes. The next sample, 9, becomes minimum and maximum at once;
  // compared with a leftover 0, the minimum would wrongly stay 0.
  ExpectStat(collector.ResetIntegerStat(kAbc), {0, 0, 0, 0, 0});
  collector.AddIntegerSample(kAbc, 9);
  ExpectStat(collector.GetIntegerStat(kAbc), {9, 1, 9, 9, 9});

  const TimingStat& reset = collector.ResetTimingStat(kA);
  EXPECT_EQ(reset.count, 0u);
  EXPECT_EQ(reset.totalNs, 0);
  collector.AddTimingSample(kA, 7);
  EXPECT_EQ(collector.GetTimingStat(kA).min, 7);
}

// Entries are added from the highest id down, so insertion order cannot pass for id order. Two of
// the ids have the top bit set and would sort first if compared as signed numbers.
TEST(StatsCollectorTest, FillExportsEveryEntryInIdOrder) {
  StatsCollector collector;
  collector.AddIntegerSample(kA, 1);       // first used, highest id
  collector.AddIntegerSample(kDigits, 2);  // top bit set: after the smaller ids
  // Merely reading a marker creates its entry, which is why four counters are expected below
  // although only three received samples.
  collector.GetIntegerStat(kAbc);          // read only: exported with zeros
  collector.AddIntegerSample(ProfileMarker{kCalls.id, "first name"}, 4);
  collector.AddIntegerSample(ProfileMarker{kCalls.id, "second name"}, 5);  // same entry
  collector.AddTimingSample(kDigits, 30);
  collector.AddTimingSample(kAbc, 10);

  st::StatsCollection message;
  // Old content in the message must be gone after the fill, or the counts of 4 and 2 below would
  // be one too high.
  message.add_counters()->set_name("stale");
  message.add_timers()->set_name("stale");
  collector.FillStatsMessage(message);

  ASSERT_TRUE(message.IsInitialized());
  ASSERT_EQ(message.counters_size(), 4);
  const uint32_t ids[] = {kAbc.id, kCalls.id, kDigits.id, kA.id};
  // The second marker was used under two names; the one from its first use is kept, and the
  // samples 4 and 5 share one entry with count 9.
  const char* names[] = {"abc", "first name", "123456789", "a"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(message.counters(i).id(), ids[i]);
    EXPECT_EQ(message.counters(i).name(), names[i]);
  }
  const st::CounterData& zero = message.counters(0);
  EXPECT_EQ(zero.count(), 0);
  EXPECT_EQ(zero.num_samples(), 0);
  const st::CounterData& shared = message.counters(1);
  EXPECT_EQ(shared.count(), 9);
  EXPECT_EQ(shared.num_samples(), 2);
  EXPECT_EQ(shared.min(), 4);
  EXPECT_EQ(shared.max(), 5);
  EXPECT_EQ(shared.last(), 5);

  ASSERT_EQ(message.timers_size(), 2);
  EXPECT_EQ(message.timers(0).name(), "abc");
  EXPECT_EQ(message.timers(1).name(), "123456789");
  EXPECT_EQ(message.timers(1).nanoseconds(), 30);
  EXPECT_EQ(message.timers(1).num_samples(), 1);
  EXPECT_EQ(message.timers(1).last(), 30);
}

// Reads a message made by hand, writes it out, and reads and writes it again. The first output is
// already sorted and free of duplicates, so the second must match it byte for byte.
TEST(StatsCollectorTest, ReadReplacesAndRoundTrips) {
  st::StatsCollection message;
  const auto addCounter = [&message](uint32_t id, const char* name, int64_t count) {
    st::CounterData* counter = message.add_counters();
    counter->set_name(name);
    counter->set_id(id);
    counter->set_count(count);
    counter->set_num_samples(3);
    counter->set_min(-1);
    counter->set_max(8);
    counter->set_last(2);
  };
  addCounter(7, "seven", INT64_MAX);
  addCounter(3, "three", 30);
  addCounter(7, "seven again", 70);  // the first record of an id wins
  st::TimerData* timer = message.add_timers();
  timer->set_name("timer");
  timer->set_id(9);
  timer->set_nanoseconds(900);
  timer->set_num_samples(2);
  timer->set_min(100);
  timer->set_max(800);
  timer->set_last(800);

  StatsCollector collector;
  collector.AddIntegerSample(kAbc, 1);  // dropped by the read
  collector.ReadStatsMessage(message);
  // Three counter records leave two entries, because id 7 occurs twice, and the sample added
  // before the read is gone.
  ASSERT_EQ(collector.IntegerStats().size(), 2u);
  EXPECT_EQ(collector.IntegerStats().count(kAbc), 0u);

  st::StatsCollection first;
  collector.FillStatsMessage(first);
  ASSERT_EQ(first.counters_size(), 2);
  EXPECT_EQ(first.counters(0).name(), "three");
  EXPECT_EQ(first.counters(1).name(), "seven");
  EXPECT_EQ(first.counters(1).count(), INT64_MAX);
  EXPECT_EQ(first.counters(1).num_samples(), 3);
  ASSERT_EQ(first.timers_size(), 1);
  EXPECT_EQ(first.timers(0).SerializeAsString(), timer->SerializeAsString());

  StatsCollector copy;
  copy.ReadStatsMessage(first);
  st::StatsCollection second;
  copy.FillStatsMessage(second);
  EXPECT_EQ(second.SerializeAsString(), first.SerializeAsString());

  // A running value read from outside wraps instead of overflowing.
  copy.AddIntegerSample(ProfileMarker{7, "seven"}, 1);
  EXPECT_EQ(copy.IntegerStats().begin()->first.id, 3u);
  // INT64_MAX plus 1 becomes INT64_MIN. Id 7 is the larger of the two, so it is the last entry of
  // the sorted map.
  EXPECT_EQ(copy.IntegerStats().rbegin()->second.value, INT64_MIN);
}

int64_t g_fakeNow = 0;
// A plain function that returns a global, so that a test can move time forward between two
// statements.
int64_t FakeClock() { return g_fakeNow; }

// The first timer runs from 1000 to 1250 and records 250; the second starts at 1250, ends at 1300
// through the exception and records 50. That makes a total of 300 with minimum 50 and maximum 250.
TEST(StatsCollectorTest, ScopedTimerRecordsOnceWhenItsScopeEnds) {
  SetSteadyClockForTesting(FakeClock);
  StatsCollector collector;
  g_fakeNow = 1000;
  {
    ScopedStatTimer timer(kCalls, collector);
    g_fakeNow = 1250;
    // A running timer leaves no trace yet, not even an empty entry.
    EXPECT_EQ(collector.TimingStats().size(), 0u);
  }
  try {
    ScopedStatTimer timer(kCalls, collector);
    g_fakeNow = 1300;
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }
  SetSteadyClockForTesting(nullptr);
  const TimingStat& stat = collector.GetTimingStat(kCalls);
  EXPECT_EQ(stat.count, 2u);
  EXPECT_EQ(stat.totalNs, 300);
  EXPECT_EQ(stat.min, 50);
  EXPECT_EQ(stat.max, 250);
  EXPECT_EQ(stat.last, 50);
  EXPECT_EQ(collector.IntegerStats().size(), 0u);
}

// The timer has to own a copy of the marker. One that kept a reference would store a dead name
// when its scope ends, and the long name together with the overwriting string makes that likely to
// show.
TEST(StatsCollectorTest, ScopedTimerKeepsATemporaryMarker) {
  StatsCollector collector;
  {
    // The marker is a temporary that ends with the declaration; its name is
    // longer than any small-string buffer.
    ScopedStatTimer timer(QV_PROFILE_MARKER("a scoped timer marker whose name lives on the heap"), collector);
    std::string overwrite(64, 'x');  // reuses the freed name's storage
    EXPECT_EQ(overwrite.size(), 64u);
  }
  ASSERT_EQ(collector.TimingStats().size(), 1u);
  const ProfileMarker& kept = collector.TimingStats().begin()->first;
  EXPECT_EQ(kept.id, Crc32("a scoped timer marker whose name lives on the heap"));
  EXPECT_EQ(kept.name, "a scoped timer marker whose name lives on the heap");
  EXPECT_EQ(collector.TimingStats().begin()->second.count, 1u);
}

}  // namespace
}  // namespace qv
