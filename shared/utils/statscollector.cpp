// Counter and timer bookkeeping, and their export to the statistics message.
#include "statscollector.h"

#include "stats.pb.h"
#include "steadyclock.h"

namespace qv {
namespace {

// Two's-complement arithmetic without signed overflow.
int64_t WrappingAdd(int64_t a, int64_t b) {
  // The sum is taken modulo 2^64, so INT64_MAX plus 1 comes out as INT64_MIN.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

template <typename Stat, typename Sample>
void RecordSample(Stat& stat, Sample sample) {
  // A zero count marks min and max as unset. Without this case a first sample of 5 would leave min
  // at its initial 0.
  if (stat.count == 0) {
    stat.min = sample;
    stat.max = sample;
  } else {
    if (sample < stat.min) stat.min = sample;
    if (sample > stat.max) stat.max = sample;
  }
  ++stat.count;
  stat.last = sample;
}

template <typename Map>
typename Map::mapped_type& Entry(Map& map, const ProfileMarker& marker) {
  // One lookup serves both cases: try_emplace inserts a zeroed stat for a new id and otherwise
  // leaves the entry and its name alone. References into a std::map survive later insertions, so
  // callers may hold the result while other markers are added.
  return map.try_emplace(marker).first->second;
}

}  // namespace

void StatsCollector::AddIntegerSample(const ProfileMarker& marker, int32_t delta) {
  IntegerStat& stat = Entry(integers_, marker);
  stat.value = WrappingAdd(stat.value, delta);
  RecordSample(stat, delta);
}

void StatsCollector::SubtractIntegerSample(const ProfileMarker& marker, int32_t delta) {
  IntegerStat& stat = Entry(integers_, marker);
  // The delta is widened before it is negated, because -INT32_MIN does not fit in 32 bits; the
  // running value then correctly rises by 2147483648.
  stat.value = WrappingAdd(stat.value, -static_cast<int64_t>(delta));
  RecordSample(stat, static_cast<int32_t>(0u - static_cast<uint32_t>(delta)));
}

void StatsCollector::SetIntegerSample(const ProfileMarker& marker, int32_t v) {
  IntegerStat& stat = Entry(integers_, marker);
  stat.value = v;
  RecordSample(stat, v);
}

void StatsCollector::AddTimingSample(const ProfileMarker& marker, int64_t nanoseconds) {
  TimingStat& stat = Entry(timings_, marker);
  stat.totalNs = WrappingAdd(stat.totalNs, nanoseconds);
  RecordSample(stat, nanoseconds);
}

IntegerStat& StatsCollector::GetIntegerStat(const ProfileMarker& marker) {
  return Entry(integers_, marker);
}

TimingStat& StatsCollector::GetTimingStat(const ProfileMarker& marker) {
  return Entry(timings_, marker);
}

IntegerStat& StatsCollector::ResetIntegerStat(const ProfileMarker& marker) {
  // Assigning to the mapped value keeps the map node, so references obtained earlier stay valid
  // and see the zeroes.
  return Entry(integers_, marker) = IntegerStat();
}

TimingStat& StatsCollector::ResetTimingStat(const ProfileMarker& marker) {
  return Entry(timings_, marker) = TimingStat();
}

namespace {

// The fields a counter record and a timer record share.
template <typename Record, typename Stat>
void WriteRecord(Record& record, const ProfileMarker& marker, const Stat& stat) {
  record.set_name(marker.name);
  record.set_id(marker.id);
  // A count above 2147483647 is stored as a negative number; the cast back to uint32_t in
  // ReadRecord restores it.
  record.set_num_samples(static_cast<int32_t>(stat.count));
  record.set_min(stat.min);
  record.set_max(stat.max);
  record.set_last(stat.last);
}

// Inserts the record's entry, with `total` as its running value, unless its
// id is there already.
template <typename Map, typename Record>
void ReadRecord(Map& map, const Record& record, int64_t Map::mapped_type::*field, int64_t total) {
  typename Map::mapped_type stat;
  // The member pointer selects the running value, the one field whose name differs between the two
  // stat types.
  stat.*field = total;
  stat.count = static_cast<uint32_t>(record.num_samples());
  stat.min = record.min();
  stat.max = record.max();
  stat.last = record.last();
  map.try_emplace(ProfileMarker{record.id(), record.name()}, stat);
}

}  // namespace

void StatsCollector::FillStatsMessage(st::StatsCollection& message) const {
  message.Clear();
  for (const auto& [marker, stat] : integers_) {
    st::CounterData* counter = message.add_counters();
    WriteRecord(*counter, marker, stat);
    counter->set_count(stat.value);
  }
  for (const auto& [marker, stat] : timings_) {
    st::TimerData* timer = message.add_timers();
    WriteRecord(*timer, marker, stat);
    timer->set_nanoseconds(stat.totalNs);
  }
}

void StatsCollector::ReadStatsMessage(const st::StatsCollection& message) {
  // Clearing destroys the entries, so references from the Get and Reset methods must not be used
  // after this call.
  integers_.clear();
  timings_.clear();
  for (const st::CounterData& counter : message.counters()) {
    ReadRecord(integers_, counter, &IntegerStat::value, counter.count());
  }
  for (const st::TimerData& timer : message.timers()) {
    ReadRecord(timings_, timer, &TimingStat::totalNs, timer.nanoseconds());
  }
}

// Members are initialized in declaration order, so the marker is copied before the clock is read
// and the copy is not timed. Only a pointer to the collector is kept: it must outlive the timer.
ScopedStatTimer::ScopedStatTimer(const ProfileMarker& marker, StatsCollector& collector)
    : marker_(marker), startNs_(SteadyClockNs()), collector_(&collector) {}

ScopedStatTimer::~ScopedStatTimer() {
  // The clock is read before the map lookup, which keeps the cost of recording out of the sample.
  const int64_t elapsed = WrappingAdd(SteadyClockNs(), -startNs_);
  // Destructors are noexcept by default, so an exception leaving this one would end the process.
  try {
    collector_->AddTimingSample(marker_, elapsed);
  } catch (...) {
    // Out of memory for a new entry: the sample is lost, the scope ends.
  }
}

}  // namespace qv
