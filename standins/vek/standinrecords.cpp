/*
 * Collects what was received into vectors and counters under one mutex and lets other threads read
 * or wait for it. Each adding method changes the state under the lock, releases it and then wakes
 * the waiters; readers get copies, so later additions do not touch what they hold. The waiting
 * methods share WaitUntil() and differ in the condition they pass. They look at everything
 * recorded since the last Clear(), so a record that came in before the wait began counts too.
 */
#include "standinrecords.h"

#include <algorithm>
#include <chrono>

namespace qv {
namespace standins {

void StandInLog::AddRequest(RequestRecord record) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken before the push, so the first record gets 0; numbering starts again at 0 after
    // Clear().
    record.index = requests_.size();
    requests_.push_back(std::move(record));
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a held
  // mutex.
  changed_.notify_all();
}

void StandInLog::AddDataEvent(DataEventRecord record, bool keep) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the record is moved away, because the move may empty its channel name.
    // Counting does not depend on `keep`.
    ++dataCounts_[record.channel];
    ++dataTotal_;
    if (keep) dataEvents_.push_back(std::move(record));
  }
  changed_.notify_all();
}

// Leaves the caller's vector empty, so it can be filled again. An empty batch returns at once and
// wakes nobody.
void StandInLog::AddDataEvents(std::vector<DataEventRecord>& records, bool keep) {
  if (records.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (DataEventRecord& record : records) {
      ++dataCounts_[record.channel];
      ++dataTotal_;
      if (keep) dataEvents_.push_back(std::move(record));
    }
  }
  records.clear();
  changed_.notify_all();
}

void StandInLog::AddDeviceEvent(DeviceEventRecord record) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    deviceEvents_.push_back(std::move(record));
  }
  changed_.notify_all();
}

void StandInLog::AddMalformed(const std::string& what) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    malformed_.push_back(what);
  }
  changed_.notify_all();
}

std::vector<RequestRecord> StandInLog::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<std::string> StandInLog::RequestTypes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> types;
  for (const RequestRecord& request : requests_) types.push_back(request.type);
  return types;
}

std::vector<RequestRecord> StandInLog::RequestsOfType(const std::string& type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RequestRecord> found;
  for (const RequestRecord& request : requests_) {
    if (request.type == type) found.push_back(request);
  }
  return found;
}

std::vector<DataEventRecord> StandInLog::DataEvents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dataEvents_;
}

std::vector<DeviceEventRecord> StandInLog::DeviceEvents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deviceEvents_;
}

std::map<std::string, uint64_t> StandInLog::DataEventCounts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dataCounts_;
}

uint64_t StandInLog::DataEventTotal() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dataTotal_;
}

std::vector<std::string> StandInLog::Malformed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return malformed_;
}

// Does not signal waiters: clearing only lowers the counts, and each wait is for a count to be
// reached.
void StandInLog::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
  dataEvents_.clear();
  deviceEvents_.clear();
  dataCounts_.clear();
  dataTotal_ = 0;
  malformed_.clear();
}

// Tests `done` first and then after each wake-up, with mutex_ held. So `done` must read the
// members directly: a call to a public reader such as Requests() would lock the same mutex twice.
// A negative timeout becomes 0, which means one look without waiting.
bool StandInLog::WaitUntil(int timeoutMs, const std::function<bool()>& done) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)), done);
}

bool StandInLog::WaitForRequests(size_t count, int timeoutMs) const {
  return WaitUntil(timeoutMs, [&] { return requests_.size() >= count; });
}

// Counts matching records afresh on each wake-up. With count 2, one match already in the log and
// one arriving during the wait are enough.
bool StandInLog::WaitForRequest(const std::string& type, int timeoutMs, size_t count) const {
  return WaitUntil(timeoutMs, [&] {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const RequestRecord& r) { return r.type == type; })) >= count;
  });
}

// Looks at the kept events, not at dataTotal_. Events added with keep false raise the total but
// never satisfy this wait or the next one.
bool StandInLog::WaitForDataEvents(size_t count, int timeoutMs) const {
  return WaitUntil(timeoutMs, [&] { return dataEvents_.size() >= count; });
}

bool StandInLog::WaitForDataEvent(const std::string& channel, const std::string& type, int timeoutMs,
                                  size_t count) const {
  return WaitUntil(timeoutMs, [&] {
    return static_cast<size_t>(std::count_if(dataEvents_.begin(), dataEvents_.end(), [&](const DataEventRecord& e) {
             return e.channel == channel && (type.empty() || e.type == type);
           })) >= count;
  });
}

bool StandInLog::WaitForDeviceEvent(const std::string& type, int timeoutMs, size_t count) const {
  return WaitUntil(timeoutMs, [&] {
    return static_cast<size_t>(std::count_if(deviceEvents_.begin(), deviceEvents_.end(),
                                             [&](const DeviceEventRecord& e) { return e.type == type; })) >= count;
  });
}

bool StandInLog::WaitForMalformed(size_t count, int timeoutMs) const {
  return WaitUntil(timeoutMs, [&] { return malformed_.size() >= count; });
}

}  // namespace standins
}  // namespace qv
