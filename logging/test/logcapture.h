// Captures the records of the process-wide logger while the object lives and
// raises the verbosity to `verbosity` (both restored afterwards). Captured
// records reach no handler, so nothing is printed. Shared by the tests of
// every module.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logger.h"

namespace qv {
namespace testing {

class LogCapture {
 public:
  explicit LogCapture(int verbosity = LOG_LEVEL_INFO)
      : state_(std::make_shared<State>()), previousLevel_(Logger::Instance().SetLogLevel(verbosity)) {
    std::shared_ptr<State> state = state_;
    previousFilter_ = Logger::Instance().SetLogFilter([state](const LogRecord& record) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->records.push_back(record);
      return false;
    });
  }
  ~LogCapture() {
    Logger::Instance().SetLogFilter(previousFilter_);
    Logger::Instance().SetLogLevel(previousLevel_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> Records() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->records;
  }

  // Messages of exactly `level`, in order.
  std::vector<std::string> AtLevel(int level) const {
    std::vector<std::string> out;
    for (const LogRecord& record : Records()) {
      if (record.level == level) out.push_back(record.message);
    }
    return out;
  }
  std::vector<std::string> Errors() const { return AtLevel(LOG_LEVEL_ERROR); }
  std::vector<std::string> Warnings() const { return AtLevel(LOG_LEVEL_WARNING); }
  // The first error, or "" when there is none.
  std::string FirstError() const {
    const auto errors = Errors();
    return errors.empty() ? std::string() : errors.front();
  }
  // The record whose message is exactly `message`, or null. The pointer stays
  // valid until the next call.
  const LogRecord* Find(const std::string& message) {
    found_ = Records();
    for (const LogRecord& record : found_) {
      if (record.message == message) return &record;
    }
    return nullptr;
  }
  bool Has(const std::string& message) { return Find(message) != nullptr; }

 private:
  struct State {
    std::mutex mutex;
    std::vector<LogRecord> records;
  };
  std::shared_ptr<State> state_;
  int previousLevel_;
  Logger::Filter previousFilter_;
  std::vector<LogRecord> found_;
};

}  // namespace testing
}  // namespace qv
