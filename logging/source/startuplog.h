// Start-up log file set-up.
//
// ConfigureTestLogging runs first thing in a device application: it makes
// sure the process-wide logger has a file handler, points it at
// $VEK_TEST_DIR/VEKTests.log when that variable is set (non-empty) and the
// handler still has its default path, and opens the file at once, so that
// every process writes a log from its start. While it runs, every record is
// diverted to standard error (ScopedLogFilter), so that start-up reports
// such as "Logging to ..." never reach standard output.
//
// ScopedLogFilter diverts, for its lifetime, every record of a logger to a
// private standard-error handler that is not in the logger's list; the
// record is printed as a severe one of its level and the logger's own
// handlers receive nothing. The filter that was installed before is put back
// when the scope ends.
#pragma once

#include <memory>

#include "logger.h"

namespace qv {

class LogHandler;

class ScopedLogFilter {
 public:
  explicit ScopedLogFilter(Logger& logger);
  ~ScopedLogFilter();
  ScopedLogFilter(const ScopedLogFilter&) = delete;
  ScopedLogFilter& operator=(const ScopedLogFilter&) = delete;

 private:
  Logger& logger_;
  std::shared_ptr<LogHandler> handler_;
  Logger::Filter previousFilter_;
};

void ConfigureTestLogging();

}  // namespace qv
