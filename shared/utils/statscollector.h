// In-process statistics: named counters and timers.
//
// Each statistic is named by a ProfileMarker, a static whose id is the
// CRC-32 of its name (crc32.h), fixed when the program is compiled:
//   static const qv::ProfileMarker kUpdateMarker = QV_PROFILE_MARKER("Update");
// Markers are ordered and compared by id alone: two markers with equal ids
// are the same statistic.
//
// A StatsCollector keeps one IntegerStat per counter and one TimingStat per
// timer. An entry is created (zeroed, with a copy of the marker) on the first
// update, read or reset of its marker and lives as long as the collector;
// it keeps the name of the marker that created it. Every update is one
// sample: the first sample sets min and max, later ones widen them (signed),
// and each one counts and becomes `last`. Running values wrap around instead
// of overflowing.
//
// FillStatsMessage exports everything into a qv::st::StatsCollection:
// counters in ascending (unsigned) id order, then timers in the same order,
// every field set. ReadStatsMessage replaces the collector's content with a
// collection's (for a repeated id the first record wins).
//
// A ScopedStatTimer measures the lifetime of a scope on the steady clock and
// records it as one timing sample when it is destroyed, also during stack
// unwinding. It keeps its own copy of the marker, so a temporary one
// (ScopedStatTimer t(QV_PROFILE_MARKER("x"), stats)) is as good as a static.
//
// Nothing here locks: a collector belongs to one thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>

#include "crc32.h"

namespace qv {
namespace st {
class StatsCollection;
}

struct ProfileMarker {
  uint32_t id = 0;
  std::string name;
};

inline bool operator<(const ProfileMarker& a, const ProfileMarker& b) { return a.id < b.id; }

// A marker whose id is computed at compile time from the string literal.
#define QV_PROFILE_MARKER(literal) \
  (::qv::ProfileMarker{std::integral_constant<uint32_t, ::qv::Crc32(literal)>::value, literal})

struct IntegerStat {
  int64_t value = 0;  // sum of the deltas, or the value last set
  uint32_t count = 0;
  int32_t min = 0;
  int32_t max = 0;
  int32_t last = 0;
};

struct TimingStat {
  int64_t totalNs = 0;
  uint32_t count = 0;
  int64_t min = 0;
  int64_t max = 0;
  int64_t last = 0;
};

class StatsCollector {
 public:
  using IntegerMap = std::map<ProfileMarker, IntegerStat>;
  using TimingMap = std::map<ProfileMarker, TimingStat>;

  // value += delta; the sample is delta.
  void AddIntegerSample(const ProfileMarker& marker, int32_t delta);
  void Increment(const ProfileMarker& marker) { AddIntegerSample(marker, 1); }
  // value -= delta; the sample is -delta (32-bit, so INT32_MIN stays itself).
  void SubtractIntegerSample(const ProfileMarker& marker, int32_t delta);
  // value = v; the sample is v.
  void SetIntegerSample(const ProfileMarker& marker, int32_t v);
  // totalNs += nanoseconds; the sample is nanoseconds.
  void AddTimingSample(const ProfileMarker& marker, int64_t nanoseconds);

  IntegerStat& GetIntegerStat(const ProfileMarker& marker);
  TimingStat& GetTimingStat(const ProfileMarker& marker);
  // Zeroes the stat (created when missing); the entry keeps its name.
  IntegerStat& ResetIntegerStat(const ProfileMarker& marker);
  TimingStat& ResetTimingStat(const ProfileMarker& marker);

  // Clears message and writes every counter and timer into it.
  void FillStatsMessage(st::StatsCollection& message) const;
  // Replaces every counter and timer with the message's.
  void ReadStatsMessage(const st::StatsCollection& message);

  const IntegerMap& IntegerStats() const { return integers_; }
  const TimingMap& TimingStats() const { return timings_; }

 private:
  IntegerMap integers_;
  TimingMap timings_;
};

class ScopedStatTimer {
 public:
  ScopedStatTimer(const ProfileMarker& marker, StatsCollector& collector);
  ~ScopedStatTimer();
  ScopedStatTimer(const ScopedStatTimer&) = delete;
  ScopedStatTimer& operator=(const ScopedStatTimer&) = delete;

 private:
  const ProfileMarker marker_;
  int64_t startNs_;
  StatsCollector* collector_;
};

}  // namespace qv
