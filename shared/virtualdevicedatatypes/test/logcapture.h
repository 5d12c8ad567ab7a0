// Captures the records of the process-wide logger for the lifetime of the
// object, at a chosen verbosity (restored afterwards).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "capturehandler.h"
#include "logger.h"

namespace qv {
namespace testing {

class LogCapture {
 public:
  explicit LogCapture(int verbosity = LOG_LEVEL_TRACE)
      : handler_(std::make_shared<CaptureHandler>(&Logger::Instance())),
        previousLevel_(Logger::Instance().SetLogLevel(verbosity)) {
    Logger::Instance().AddLogHandler(handler_);
  }
  ~LogCapture() {
    Logger::Instance().RemoveLogHandler(handler_.get());
    Logger::Instance().SetLogLevel(previousLevel_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> Records() const { return handler_->Records(); }

  // Messages of exactly `level`.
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
  // The record whose message is exactly `message`, or null.
  const LogRecord* Find(const std::string& message) {
    records_ = Records();
    for (const LogRecord& record : records_) {
      if (record.message == message) return &record;
    }
    return nullptr;
  }
  bool Has(const std::string& message) { return Find(message) != nullptr; }

 private:
  std::shared_ptr<CaptureHandler> handler_;
  int previousLevel_;
  std::vector<LogRecord> records_;
};

}  // namespace testing
}  // namespace qv
