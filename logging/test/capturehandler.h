// A log handler for tests: keeps a copy of every record it receives.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "loghandler.h"

namespace qv {
namespace testing {

// Stores copies of records under a mutex, so that tests may log from several threads and inspect
// the result meanwhile. The message text is copied, but tag, file and function stay borrowed
// pointers.
class CaptureHandler : public LogHandler {
 public:
  explicit CaptureHandler(Logger* owner = nullptr, int target = LOG_TARGET_STDOUT)
      : LogHandler(owner, target) {}

  void Write(const LogRecord& record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  }
  void Flush() override { ++flushes; }

  // Returns a copy, so callers iterate without holding the lock.
  std::vector<LogRecord> Records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    // Records() takes the lock itself; locking here as well would deadlock, since the mutex is not
    // recursive.
    for (const LogRecord& record : Records()) out.push_back(record.message);
    return out;
  }

  std::atomic<int> flushes{0};

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

}  // namespace testing
}  // namespace qv
